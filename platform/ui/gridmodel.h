#pragma once

#include <QAbstractTableModel>
#include <QString>

namespace kvl {
class TDBGrid;
class TField;
} // namespace kvl

namespace kvl::ui {

// Qt's view of a data-aware grid: one row per record, one column per grid
// column. It holds no values: a cell reads its field's DisplayTextAt(row) when
// it is painted (get-text handlers see that row), so a reset costs nothing per
// row. Row count changes go through the begin/end protocol with a count of its
// own, since the data set has already changed when it tells the grid; while
// a change is announced, rows are read as they stood before it.
class GridModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit GridModel(TDBGrid& grid);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    QString CellText(int row, int column) const;

    // Driven by the grid's data link and columns.
    void Reset();
    void RowInserted(int row);
    void RowRemoved(int row);
    void RowChanged(int row);
    void ColumnChanged(int column);
    void HeadingChanged(int column);
    void IndicatorChanged(int row);

private:
    int RowsOfDataSet() const;
    // The data set's row for a row of the model: they differ only while a row
    // change is being announced (-1: the row that is going).
    int DataRow(int row) const;
    TDBGrid& m_grid;
    int m_rows = 0;
    int m_columns = 0;
    int m_pendingRow = -1;
    int m_pendingShift = 0; // +1 a row appeared at m_pendingRow, -1 it went
};

} // namespace kvl::ui
