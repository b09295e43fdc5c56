#pragma once

// Inner parts of TDBGrid: the Qt view, its selection gate and its delegate.
// Only dbgrid.cpp and the tests use them.

#include <QItemSelectionModel>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QTableView>

namespace kvl {
class TDBGrid;
}

namespace kvl::ui {

// The table the user sees. Mouse and keys go to the grid first, so that every
// move runs the grid's steps in order; Qt only paints and scrolls.
class GridView : public QTableView {
    Q_OBJECT
public:
    explicit GridView(TDBGrid& grid);

    bool OpenEditor(const QModelIndex& index);
    void CloseEditor(QWidget* editor);
    void UpdateEditorGeometries() { updateEditorGeometries(); }

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void updateGeometries() override;
    void resizeEvent(QResizeEvent* event) override;

private:
    friend class GridSelectionModel;
    TDBGrid& m_grid;
    bool m_focusing = false; // Qt picks a current cell on focus-in: not a user move
};

// Every change of the current cell passes here. Changes the grid makes itself
// go through; anything else is a user move, handed to the grid, which moves
// the data set and then sets the current cell itself (or refuses).
class GridSelectionModel : public QItemSelectionModel {
    Q_OBJECT
public:
    GridSelectionModel(TDBGrid& grid, GridView& view, QAbstractItemModel* model);
    void setCurrentIndex(const QModelIndex& index, QItemSelectionModel::SelectionFlags command) override;

private:
    TDBGrid& m_grid;
    GridView& m_view;
};

// Paints the selected cell and makes the cell editors: a mask edit under the
// field's edit mask, or an editable combo of the column's pick list. Data goes
// in and out through the grid, never through setModelData.
class GridDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit GridDelegate(TDBGrid& grid);

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const override;
    void destroyEditor(QWidget* editor, const QModelIndex& index) const override;

    // The editor's text as typed, and filling it from a text.
    static QString EditorText(const QWidget* editor);
    static void SetEditorText(QWidget* editor, const QString& text);

protected:
    bool eventFilter(QObject* object, QEvent* event) override;

private:
    TDBGrid& m_grid;
    QStyle* m_pickListStyle; // owned by the delegate, shared by its pick list editors
};

} // namespace kvl::ui
