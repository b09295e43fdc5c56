#pragma once

#include "host/crv/crv_export.h"

#include <QAbstractTableModel>
#include <QDialog>
#include <QString>
#include <string>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class QTableView;

namespace kvl {
class TDataSet;
class TDataSource;
class TField;
} // namespace kvl

namespace crv {

// Lists the rows of dataSource's data set modally, one column per visible
// field headed by its display label, each cell its field's display text. A
// closed data set is opened first (a failure passes on).
//
// caption is "title" or "title|empty-list text". A data set without rows shows
// the empty-list text ("Não há registros para pesquisar." when none is given)
// in the error box when showEmpty is true, and gives false. With pickSingle
// true a data set of exactly one row is picked without showing the list.
//
// Gives true after a pick, with the data set on the picked row; false when the
// user cancelled, the data set staying on the row it stood on. The list goes
// through the interaction seam, so tests answer it; the real seam shows
// TSearchDialog.
KVL_CRV_EXPORT bool Pesquisar(kvl::TDataSource* dataSource, const QString& caption, bool pickSingle = false,
                              bool showEmpty = true);

// The fields a search lists: the visible ones, or every field when none is.
KVL_CRV_EXPORT std::vector<kvl::TField*> SearchFields(const kvl::TDataSet& dataSet);

// Letters folded for searching: lower case, accents dropped ("João" and
// "JOAO" both give "joao"), as UTF-8.
KVL_CRV_EXPORT std::string FoldForSearch(QStringView text);

// The rows of a data set as the search shows them, read in place. It holds
// only row numbers: filtering and sorting rearrange those. The text searched
// for a row is built on the first filter and kept while the model lives.
class KVL_CRV_EXPORT TSearchModel : public QAbstractTableModel {
    Q_OBJECT
public:
    TSearchModel(kvl::TDataSet& dataSet, std::vector<kvl::TField*> fields, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    // column -1 restores the data set's own order.
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

    // Keeps the rows holding every word of text in one of the listed fields,
    // as shown or as stored (so "12345678" finds "12.345.678/0001-95"),
    // letter case and accents ignored.
    void SetFilter(const QString& text);
    const QString& Filter() const noexcept { return m_filter; }

    // Builds the searched text of up to rows more rows; true once all are
    // built. The dialog calls it while idle, so the first key rarely waits.
    bool BuildSearchText(int rows);

    int DataSetRow(int viewRow) const; // -1 when out of range
    int ViewRow(int dataSetRow) const; // -1 when filtered out
    int TotalRows() const noexcept { return int(m_order.size()); }

private:
    void applyMatches();
    std::string sortKeyText(int row, int column) const;

    kvl::TDataSet& m_dataSet;
    std::vector<kvl::TField*> m_fields;
    std::vector<int> m_order;              // every row, in the sort order
    std::vector<int> m_rows;               // the rows shown, in the sort order
    std::vector<std::string> m_searchText; // per data set row, the first m_built of them built
    std::size_t m_built = 0;
    std::vector<char> m_match; // per data set row
    QString m_filter;
    std::vector<std::string> m_words;
};

// The search dialog: a filter line over the list, a count of the rows shown,
// OK and Cancelar. Typing filters at once (also when typed in the list);
// Up, Down, PgUp and PgDn move in the list from the filter line; a click on a
// heading sorts by that column, a second click reverses it; Enter or a double
// click picks the selected row; Esc cancels.
class KVL_CRV_EXPORT TSearchDialog : public QDialog {
    Q_OBJECT
public:
    TSearchDialog(kvl::TDataSet& dataSet, std::vector<kvl::TField*> fields, const QString& title,
                  int initialRow, QWidget* parent = nullptr);

    // The picked data set row, -1 before a pick.
    int PickedRow() const noexcept { return m_picked; }

    QLineEdit* FilterEdit() const noexcept { return m_filterEdit; }
    QTableView* View() const noexcept { return m_view; }
    TSearchModel* Model() const noexcept { return m_model; }
    QLabel* CountLabel() const noexcept { return m_count; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void filterChanged(const QString& text);
    void headerClicked(int section);
    void selectDataSetRow(int dataSetRow);
    void pick();
    void updateCount();

    TSearchModel* m_model;
    QTimer* m_builder;
    QLineEdit* m_filterEdit;
    QTableView* m_view;
    QLabel* m_count;
    QPushButton* m_ok;
    int m_sortColumn = -1;
    Qt::SortOrder m_sortOrder = Qt::AscendingOrder;
    int m_picked = -1;
};

} // namespace crv
