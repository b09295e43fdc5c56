/*
 * Presents the grid's data set to Qt as a flat table, reading cell values through the columns'
 * fields on demand. The row and column counts are copies that views rely on, changed only between
 * Qt's begin and end calls. The grid reports a change after the data set has made it, so DataRow
 * translates row numbers while views are still being told. A report that doesn't fit the stored
 * row count falls back to Reset, which copies both counts again.
 */
#include "platform/ui/gridmodel.h"

#include "platform/data/dataset.h"
#include "platform/data/field.h"
#include "platform/ui/dbgrid.h"

#include <QHeaderView>
#include <QTableView>
#include <exception>

namespace kvl::ui {

GridModel::GridModel(TDBGrid& grid) : QAbstractTableModel(&grid), m_grid(grid) {}

int GridModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : m_rows;
}

int GridModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : m_columns;
}

int GridModel::RowsOfDataSet() const
{
    // A missing or closed data set counts as empty, so its record count isn't asked for.
    const TDataSet* dataSet = m_grid.DataSet();
    return dataSet && dataSet->Active() ? dataSet->RecordCount() : 0;
}

// Maps a model row to the data set's row during an announcement. With a record inserted at 2, the
// old row 2 is now read from 3. With the record at 2 removed, row 2 gives -1 and row 3 is read
// from 2. Rows before the change keep their number.
int GridModel::DataRow(int row) const
{
    if (m_pendingShift > 0 && row >= m_pendingRow) {
        return row + 1;
    }
    if (m_pendingShift < 0 && row >= m_pendingRow) {
        return row == m_pendingRow ? -1 : row - 1;
    }
    return row;
}

QString GridModel::CellText(int row, int column) const
{
    if (row < 0 || row >= m_rows) {
        return {};
    }
    const TColumn* c = m_grid.columnAt(column);
    const TField* field = c ? c->Field() : nullptr;
    const int dataRow = DataRow(row);
    return field && dataRow >= 0 ? field->DisplayTextAt(dataRow) : QString();
}

QVariant GridModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows || index.column() >= m_columns) {
        return {};
    }
    try {
        switch (role) {
        case Qt::DisplayRole:
            return CellText(index.row(), index.column());
        case Qt::EditRole: {
            const TColumn* c = m_grid.columnAt(index.column());
            const TField* field = c ? c->Field() : nullptr;
            const int dataRow = DataRow(index.row());
            // Editing uses TextAt, not the display text that painting uses. A row being removed
            // has no record left and reads as empty.
            return field && dataRow >= 0 ? field->TextAt(dataRow) : QString();
        }
        case Qt::TextAlignmentRole: {
            const TColumn* c = m_grid.columnAt(index.column());
            const TField* field = c ? c->Field() : nullptr;
            const Qt::Alignment horizontal = field ? Qt::Alignment(field->Alignment) : Qt::AlignLeft;
            return QVariant::fromValue(horizontal | Qt::AlignVCenter);
        }
        default:
            return {};
        }
    } catch (const std::exception&) {
        // A get-text handler that fails while a cell is painted leaves the
        // cell empty: an error box from inside painting would only repaint
        // and fail again.
        return {};
    }
}

QVariant GridModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal) {
        if (section < 0 || section >= m_columns) {
            return {};
        }
        const TColumn* column = m_grid.columnAt(section);
        if (!column) {
            return {};
        }
        if (role == Qt::DisplayRole) {
            return column->Title().Caption();
        }
        if (role == Qt::TextAlignmentRole) {
            return QVariant::fromValue(column->Title().Alignment() | Qt::AlignVCenter);
        }
        return {};
    }
    // The row indicator's width and the rows' height are fixed: answering the
    // size spares the header measuring the text of up to 200 rows at every
    // layout of the view.
    if (role == Qt::SizeHintRole) {
        if (const QTableView* view = m_grid.View())
            return QSize(view->verticalHeader()->width(), view->verticalHeader()->defaultSectionSize());
        return {};
    }
    // The row indicator: the current row, and whether it is being edited or
    // inserted.
    if (role != Qt::DisplayRole || section < 0 || section >= m_rows) {
        return {};
    }
    const TDataSet* dataSet = m_grid.DataSet();
    // The comparison is made in data set rows, so the mark stays beside the right record while an
    // insertion or removal is announced.
    if (!dataSet || dataSet->CurrentRow() != DataRow(section)) {
        return QString();
    }
    switch (dataSet->State()) {
    case TDataSetState::dsEdit:
        return QStringLiteral("\u270E");
    case TDataSetState::dsInsert:
        return QStringLiteral("*");
    default:
        return QStringLiteral("\u25B6");
    }
}

Qt::ItemFlags GridModel::flags(const QModelIndex& index) const
{
    if (!index.isValid()) {
        return Qt::NoItemFlags;
    }
    Qt::ItemFlags result = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    // Only the column decides whether a cell is editable; the row plays no part.
    if (m_grid.canEdit(index.column())) {
        result |= Qt::ItemIsEditable;
    }
    return result;
}

void GridModel::Reset()
{
    // Both counts change inside the reset, so views drop their old indexes before they see the new
    // size. A changed number of columns reaches views only this way.
    beginResetModel();
    m_rows = RowsOfDataSet();
    m_columns = m_grid.Columns().Count();
    endResetModel();
}

void GridModel::RowInserted(int row)
{
    // Row m_rows is allowed, as it appends. The data set must hold exactly one record more than
    // the model; several changes reported late would break that, and a reset catches up.
    if (row < 0 || row > m_rows || RowsOfDataSet() != m_rows + 1) {
        Reset();
        return;
    }
    m_pendingRow = row;
    m_pendingShift = 1;
    beginInsertRows({}, row, row);
    // The shift covers only the begin call, when views still see the old rows. It must be cleared
    // before endInsertRows, because views then read the new rows by their real numbers.
    m_pendingShift = 0;
    ++m_rows;
    endInsertRows();
}

void GridModel::RowRemoved(int row)
{
    // Unlike an insertion, the row must already exist in the model, so m_rows itself is out of
    // range.
    if (row < 0 || row >= m_rows || RowsOfDataSet() != m_rows - 1) {
        Reset();
        return;
    }
    m_pendingRow = row;
    m_pendingShift = -1;
    beginRemoveRows({}, row, row);
    // From here the remaining records are read directly; a shift left in place would blank the row
    // that moved up into the gap.
    m_pendingShift = 0;
    --m_rows;
    endRemoveRows();
}

void GridModel::RowChanged(int row)
{
    // Without columns there is no last cell to name, and the range would end in an invalid index.
    if (row < 0 || row >= m_rows || m_columns == 0) {
        return;
    }
    emit dataChanged(index(row, 0), index(row, m_columns - 1), {Qt::DisplayRole, Qt::EditRole});
}

void GridModel::ColumnChanged(int column)
{
    if (column < 0 || column >= m_columns || m_rows == 0) {
        return;
    }
    emit dataChanged(index(0, column), index(m_rows - 1, column), {Qt::DisplayRole, Qt::EditRole});
}

void GridModel::HeadingChanged(int column)
{
    if (column >= 0 && column < m_columns) {
        emit headerDataChanged(Qt::Horizontal, column, column);
    }
}

// Refreshes one row's mark only. When the current record moves, the row it left and the row it
// reached each need a call.
void GridModel::IndicatorChanged(int row)
{
    if (row >= 0 && row < m_rows) {
        emit headerDataChanged(Qt::Vertical, row, row);
    }
}

} // namespace kvl::ui
