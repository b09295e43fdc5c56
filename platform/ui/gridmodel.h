#pragma once

#include <QAbstractTableModel>
#include <QString>

namespace kvl {
class TDBGrid;
class TField;
} // namespace kvl

namespace kvl::ui {

// The text a field shows for any row of its data set, without moving the data
// set. For the current row this is the field's own DisplayText/Text. For any
// other row a field without a get-text handler is formatted straight from the
// stored record; a field with one runs its handler while the data set's active
// record holds a copy of that row's values for the duration of the call (see
// RowScope in the .cpp: no event fires, nothing else moves, the record is put
// back on every path).
QString RowDisplayText(const TField& field, int row);
QString RowEditText(const TField& field, int row);

// Qt's view of a data-aware grid: one row per record, one column per grid
// column. It holds no values; it reads them from the data set when a cell is
// painted, so resetting it costs nothing per row. Row count changes are
// announced through the begin/end protocol with a count of its own, since the
// data set has already changed when it says so.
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
    TDBGrid& m_grid;
    int m_rows = 0;
    int m_columns = 0;
};

} // namespace kvl::ui
