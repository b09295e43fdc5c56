#include "platform/ui/gridview.h"

#include "platform/data/field.h"
#include "platform/ui/dbgrid.h"
#include "platform/ui/guard.h"
#include "platform/ui/maskedit.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QProxyStyle>
#include <QStyleFactory>

namespace kvl::ui {

namespace {

// Keys an edit keeps for itself; the rest go to the grid.
bool IsDeleteRowKey(const QKeyEvent* event)
{
    return event->key() == Qt::Key_Delete && (event->modifiers() & Qt::ControlModifier);
}

bool IsEditorKey(const QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Escape:
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
        return false;
    default:
        return true;
    }
}

} // namespace

// GridView

GridView::GridView(TDBGrid& grid) : QTableView(&grid), m_grid(grid) {}

bool GridView::OpenEditor(const QModelIndex& index)
{
    return edit(index, QAbstractItemView::AllEditTriggers, nullptr);
}

void GridView::CloseEditor(QWidget* editor)
{
    closeEditor(editor, QAbstractItemDelegate::NoHint);
}

bool GridView::event(QEvent* event)
{
    // Ctrl+Del deletes the grid's row: it is the grid's key, not a shortcut
    // of the form around it.
    if (event->type() == QEvent::ShortcutOverride && IsDeleteRowKey(static_cast<QKeyEvent*>(event)) &&
        m_grid.CanDeleteRow()) {
        event->accept();
        return true;
    }
    // Tab moves between columns before Qt uses it to leave the widget.
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if ((key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) &&
            !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier))) {
            key->accept();
            if (m_grid.keyPressed(key) && key->isAccepted()) {
                return true;
            }
        }
    }
    return QTableView::event(event);
}

void GridView::keyPressEvent(QKeyEvent* event)
{
    event->accept();
    if (!m_grid.keyPressed(event)) {
        QTableView::keyPressEvent(event);
    }
}

void GridView::mousePressEvent(QMouseEvent* event)
{
    const QModelIndex index = indexAt(event->position().toPoint());
    if (event->button() != Qt::LeftButton || !index.isValid()) {
        QTableView::mousePressEvent(event);
        return;
    }
    const bool wasSelected = index == currentIndex();
    if (focusPolicy() != Qt::NoFocus && !hasFocus()) {
        setFocus(Qt::MouseFocusReason);
    }
    m_grid.cellClicked(index.row(), index.column(), wasSelected);
    event->accept();
}

void GridView::mouseMoveEvent(QMouseEvent* event)
{
    // Dragging selects nothing: the grid selects one cell, by clicks.
    if (event->buttons() & Qt::LeftButton) {
        event->accept();
        return;
    }
    QTableView::mouseMoveEvent(event);
}

void GridView::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        event->accept();
        return;
    }
    QTableView::mouseReleaseEvent(event);
}

void GridView::mouseDoubleClickEvent(QMouseEvent* event)
{
    const QModelIndex index = indexAt(event->position().toPoint());
    if (event->button() == Qt::LeftButton && index.isValid() && index == currentIndex()) {
        Guard([&] { m_grid.SetEditorMode(true); });
    }
    event->accept();
}

void GridView::focusInEvent(QFocusEvent* event)
{
    m_focusing = true;
    QTableView::focusInEvent(event);
    m_focusing = false;
    m_grid.syncView();
}

void GridView::scrollContentsBy(int dx, int dy)
{
    QTableView::scrollContentsBy(dx, dy);
    m_grid.updateButton();
}

void GridView::updateGeometries()
{
    QTableView::updateGeometries();
    m_grid.updateButton();
}

void GridView::resizeEvent(QResizeEvent* event)
{
    QTableView::resizeEvent(event);
    m_grid.updateButton();
}

// GridSelectionModel

GridSelectionModel::GridSelectionModel(TDBGrid& grid, GridView& view, QAbstractItemModel* model)
    : QItemSelectionModel(model, &view), m_grid(grid), m_view(view)
{
}

void GridSelectionModel::setCurrentIndex(const QModelIndex& index,
                                         QItemSelectionModel::SelectionFlags command)
{
    if (m_grid.m_syncing > 0) {
        QItemSelectionModel::setCurrentIndex(index, command);
        return;
    }
    if (m_view.m_focusing || !index.isValid()) {
        return;
    }
    m_grid.userMove(index.row(), index.column());
}

// GridDelegate

// A pick list editor without the combo's own arrow: the edit field is the
// whole editor, and nothing of the combo shows around it.
class PickListStyle : public QProxyStyle {
public:
    explicit PickListStyle(QObject* owner) : QProxyStyle(QStyleFactory::create(QApplication::style()->name()))
    {
        setParent(owner);
    }
    QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl sub,
                         const QWidget* widget) const override
    {
        if (control == CC_ComboBox && sub == SC_ComboBoxEditField) {
            return option->rect;
        }
        if (control == CC_ComboBox && sub == SC_ComboBoxArrow) {
            return QRect();
        }
        return QProxyStyle::subControlRect(control, option, sub, widget);
    }
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                            const QWidget* widget) const override
    {
        if (control == CC_ComboBox) {
            painter->fillRect(option->rect, option->palette.brush(QPalette::Base)); // under the edit field
            return;
        }
        QProxyStyle::drawComplexControl(control, option, painter, widget);
    }
};

GridDelegate::GridDelegate(TDBGrid& grid)
    : QStyledItemDelegate(&grid), m_grid(grid), m_pickListStyle(new PickListStyle(this))
{
}

void GridDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                         const QModelIndex& index) const
{
    QStyleOptionViewItem opt(option);
    // The selection is one cell, the current one; shown as selected, dimmed
    // when the grid does not have the focus.
    const bool current = index.row() == m_grid.currentRow() && index.column() == m_grid.SelectedIndex();
    if (current) {
        opt.state |= QStyle::State_Selected;
        if (!m_grid.m_view->hasFocus() && !(m_grid.Editor() && m_grid.Editor()->hasFocus())) {
            opt.state &= ~QStyle::State_Active;
        }
    } else {
        opt.state &= ~(QStyle::State_Selected | QStyle::State_HasFocus);
    }
    QStyledItemDelegate::paint(painter, opt, index);
}

QWidget* GridDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&,
                                    const QModelIndex& index) const
{
    const TColumn& column = m_grid.Columns().Items(index.column());
    const TField* field = column.Field();
    QWidget* editor = nullptr;
    if (column.HasDropDown()) {
        auto* combo = new QComboBox(parent);
        combo->setEditable(true);
        combo->setInsertPolicy(QComboBox::NoInsert);
        // What is typed goes into the field as typed: completing it to an
        // item (in another letter case, too) would store a text nobody typed.
        combo->setCompleter(nullptr);
        combo->addItems(column.PickList());
        combo->setFrame(false);
        // The grid's button is the list's one arrow; the text takes the rest.
        combo->setStyle(m_pickListStyle);
        combo->lineEdit()->setContextMenuPolicy(Qt::NoContextMenu);
        editor = combo;
    } else {
        auto* edit = new TMaskEdit(parent);
        edit->setFrame(false);
        if (field) {
            edit->SetEditMask(field->EditMask);
            if (field->DataType() == TFieldType::ftString && field->EditMask.isEmpty()) {
                edit->SetMaxLength(field->Size());
            }
            edit->setAlignment(Qt::Alignment(field->Alignment) | Qt::AlignVCenter);
        }
        edit->setContextMenuPolicy(Qt::NoContextMenu);
        editor = edit;
    }
    editor->setAcceptDrops(false);
    editor->setAccessibleName(column.Title().Caption());
    m_grid.editorCreated(editor, index.column());
    return editor;
}

void GridDelegate::setEditorData(QWidget* editor, const QModelIndex&) const
{
    // Qt calls this again whenever the cell's data changes; the grid fills
    // the editor once, and again only when the field itself changes.
    if (!editor->property("kvlFilled").toBool()) {
        editor->setProperty("kvlFilled", true);
        m_grid.fillEditor();
    }
}

void GridDelegate::setModelData(QWidget*, QAbstractItemModel*, const QModelIndex&) const {}

void GridDelegate::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                        const QModelIndex& index) const
{
    QRect rect = m_grid.editorArea(option.rect, index.column());
    if (const QWidget* button = m_grid.CellButton(); button && !button->isHidden()) {
        rect.setRight(button->geometry().left() - 1);
    }
    editor->setGeometry(rect);
}

void GridDelegate::destroyEditor(QWidget* editor, const QModelIndex& index) const
{
    QStyledItemDelegate::destroyEditor(editor, index);
    m_grid.editorClosed();
}

QString GridDelegate::EditorText(const QWidget* editor)
{
    if (const auto* combo = qobject_cast<const QComboBox*>(editor)) {
        return combo->currentText();
    }
    if (const auto* edit = qobject_cast<const TMaskEdit*>(editor)) {
        return edit->IsMasked() ? edit->EditText() : edit->Text();
    }
    return {};
}

void GridDelegate::SetEditorText(QWidget* editor, const QString& text)
{
    if (auto* combo = qobject_cast<QComboBox*>(editor)) {
        const int item = combo->findText(text, Qt::MatchExactly);
        if (item >= 0) {
            combo->setCurrentIndex(item);
        }
        combo->setEditText(text);
        if (combo->lineEdit()) {
            combo->lineEdit()->selectAll();
        }
    } else if (auto* edit = qobject_cast<TMaskEdit*>(editor)) {
        edit->SetText(text);
        edit->selectAll();
    }
}

bool GridDelegate::eventFilter(QObject* object, QEvent* event)
{
    auto* editor = qobject_cast<QWidget*>(object);
    if (!editor) {
        return false;
    }
    switch (event->type()) {
    case QEvent::ShortcutOverride: {
        // Keys the grid acts on are not shortcuts while the editor is open.
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Escape || key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter ||
            (IsDeleteRowKey(key) && m_grid.CanDeleteRow())) {
            key->accept();
            return true;
        }
        return false;
    }
    case QEvent::KeyPress: {
        auto* key = static_cast<QKeyEvent*>(event);
        if (auto* combo = qobject_cast<QComboBox*>(editor)) {
            // An open list and Alt+Down belong to the combo.
            if (combo->view() && combo->view()->isVisible()) {
                return false;
            }
            if ((key->key() == Qt::Key_Down || key->key() == Qt::Key_Up) &&
                (key->modifiers() & Qt::AltModifier)) {
                return false;
            }
        }
        if (!IsEditorKey(key) || IsDeleteRowKey(key)) {
            return m_grid.editorKey(key);
        }
        // A key that changes the text puts the data set into edit first; when
        // that is refused the key is dropped.
        return !m_grid.beforeEditorChange(key);
    }
    case QEvent::FocusOut:
        // The editor stays open when the focus goes to a message box or
        // another window; leaving the grid closes it (TDBGrid::DoExit).
        return false;
    default:
        return false;
    }
}

} // namespace kvl::ui
