/*
 * Keeps a table view in step with a data set that is the sole owner of the rows and the current
 * row, while the grid itself holds the selected column and the state of one cell editor. Data set
 * notifications arrive through the link and refresh the model, the view and the cell button. Keys
 * and clicks go the other way, through moveTo, which commits the typed text before it moves the
 * data set. Methods that commit may throw, and what follows the commit is then skipped. The entry
 * points for keys and the mouse run inside Guard, which takes the failure there. A layout change
 * follows a fixed order: close the editor, unbind the focus hooks, rebuild the columns, reset the
 * model, bind again, then set widths and current cell.
 */
#include "platform/ui/dbgrid.h"

#include "platform/data/dataset.h"
#include "platform/data/datasource.h"
#include "platform/data/field.h"
#include "platform/ui/graphics.h"
#include "platform/ui/gridmodel.h"
#include "platform/ui/gridview.h"
#include "platform/ui/guard.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

namespace kvl {

namespace ui {

// Passes each data link notification to a private method of the grid. The grid owns the link, so
// the plain reference stays valid for the link's whole life.
class GridLink : public TDataLink {
public:
    explicit GridLink(TDBGrid& grid) : m_grid(grid) {}
    void ActiveChanged() override { m_grid.linkActiveChanged(); }
    void StateChanged() override { m_grid.linkStateChanged(); }
    void DataSetChanged() override { m_grid.linkDataSetChanged(); }
    void DataSetScrolled() override { m_grid.linkScrolled(); }
    void RecordChanged(TField* field) override { m_grid.linkRecordChanged(field); }
    void RowInserted(int row) override { m_grid.linkRowInserted(row); }
    void RowRemoved(int row) override { m_grid.linkRowRemoved(row); }
    void UpdateData() override { m_grid.linkUpdateData(); }

private:
    TDBGrid& m_grid;
};

} // namespace ui

// What the grid puts into TField::FocusControlHook of its columns' fields. It
// holds the grid weakly: a field may outlive the grid.
struct GridFocusHook {
    QPointer<TDBGrid> grid;
    void operator()(TField& field) const
    {
        // Once the grid is destroyed the pointer reads null, and a hook still left on a field does
        // nothing.
        if (grid) {
            grid->focusField(field);
        }
    }
};

namespace {

bool IsEditing(TDataSetState state)
{
    return state == TDataSetState::dsEdit || state == TDataSetState::dsInsert;
}

// Holds the grid's "this change is mine" mark for a scope.
class SyncScope {
public:
    // A counter rather than a flag, so scopes may nest: the mark lasts until the outermost scope
    // ends, also when an exception ends it.
    explicit SyncScope(int& counter) : m_counter(counter) { ++m_counter; }
    ~SyncScope() { --m_counter; }
    SyncScope(const SyncScope&) = delete;
    SyncScope& operator=(const SyncScope&) = delete;

private:
    int& m_counter;
};

} // namespace

TDBGrid::TDBGrid(QWidget* parent)
    : QWidget(parent), TControl(this), m_link(std::make_unique<ui::GridLink>(*this))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_view = new ui::GridView(*this);
    m_model = new ui::GridModel(*this);
    m_view->setModel(m_model);
    // setModel gave the view a selection model of its own. setSelectionModel does not delete the
    // one it replaces, so it is kept here and deleted after the swap.
    QItemSelectionModel* qtSelection = m_view->selectionModel();
    m_view->setSelectionModel(new ui::GridSelectionModel(*this, *m_view, m_model));
    delete qtSelection;
    m_delegate = new ui::GridDelegate(*this);
    m_view->setItemDelegate(m_delegate);

    // Qt's own selection and edit triggers are off because the selected cell comes from the data
    // set's row and m_selected, and editors are opened by openEditor.
    m_view->setSelectionMode(QAbstractItemView::NoSelection);
    m_view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_view->setTabKeyNavigation(false);
    m_view->setWordWrap(false);
    m_view->setCornerButtonEnabled(false);
    m_view->setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
    m_view->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    // syncView scrolls to the current cell itself.
    m_view->setAutoScroll(false);

    // Rows of one fixed height: the view never measures contents, so 10,000
    // rows cost what the visible ones cost.
    QHeaderView* rows = m_view->verticalHeader();
    rows->setSectionResizeMode(QHeaderView::Fixed);
    rows->setDefaultSectionSize(fontMetrics().height() + Scaled(4));
    rows->setMinimumSectionSize(1);
    rows->setFixedWidth(Scaled(16));
    rows->setDefaultAlignment(Qt::AlignCenter);
    QHeaderView* heads = m_view->horizontalHeader();
    heads->setSectionResizeMode(QHeaderView::Interactive);
    heads->setHighlightSections(false);
    heads->setStretchLastSection(false);
    heads->setSectionsClickable(false);
    // m_syncing is above zero while applyWidths sets the sizes, so widths the grid computed are
    // not stored as the user's.
    connect(heads, &QHeaderView::sectionResized, this, [this](int section, int, int size) {
        if (m_syncing == 0 && section >= 0 && section < m_columns.Count()) {
            // The user's width, kept at 96 dpi like the designed one.
            const double scale = DesignScale();
            // Rounded to the nearest unit: at a scale of 1.5, a drag to 100 pixels gives 66.67 and
            // stores 67. Writing m_width directly raises no columnChanged, so applyWidths does not
            // run in the middle of the drag.
            m_columns.Items(section).m_width = int(size / (scale > 0 ? scale : 1.0) + 0.5);
        }
        updateButton();
    });

    layout->addWidget(m_view);
    setFocusProxy(m_view);
    setFocusPolicy(Qt::StrongFocus);

    // A child of the viewport, so it scrolls and clips with the cells and is deleted along with
    // the view.
    auto* button = new QToolButton(m_view->viewport());
    // A click on the button must not take the focus from the grid or its open editor.
    button->setFocusPolicy(Qt::NoFocus);
    button->setCursor(Qt::ArrowCursor);
    button->setAutoRaise(false);
    button->hide();
    connect(button, &QToolButton::clicked, this, [this] { ui::Guard([this] { buttonClicked(); }); });
    m_button = button;
}

TDBGrid::~TDBGrid()
{
    // Set before anything is torn down: editorClosed, updateButton and DoExit test it and leave
    // the half-destroyed grid alone.
    m_destroying = true;
    unbindFocusHooks();
    // The view goes first, while the columns and the link it reads still exist.
    delete m_view;
    // Cleared along with the button, which died as a child of the viewport. Methods reached after
    // this point test these pointers for null.
    m_view = nullptr;
    m_button = nullptr;
    delete m_model;
    m_model = nullptr;
}

TDataSource* TDBGrid::DataSource() const
{
    return m_link->DataSource();
}

// Switches the source. Text typed in an open editor is dropped, not committed, and the hooks come
// off the old data set's fields before the link is moved.
void TDBGrid::SetDataSource(TDataSource* source)
{
    if (source == DataSource()) {
        return;
    }
    closeEditor();
    unbindFocusHooks();
    if (TDataSource* old = DataSource()) {
        old->RemoveLink(m_link.get());
    }
    if (source) {
        source->AddLink(m_link.get());
    }
    // Run by hand, in the order the link uses, so the grid is also rebuilt when source is null and
    // there is no data source left to notify it.
    linkActiveChanged();
    linkDataSetChanged();
}

TDataSet* TDBGrid::DataSet() const
{
    const TDataSource* source = DataSource();
    return source ? source->DataSet() : nullptr;
}

QTableView* TDBGrid::View() const noexcept
{
    return m_view;
}

QWidget* TDBGrid::Editor() const
{
    return m_editor.data();
}

QAbstractButton* TDBGrid::CellButton() const
{
    return m_button;
}

QString TDBGrid::CellText(int row, int column) const
{
    return m_model ? m_model->CellText(row, column) : QString();
}

void TDBGrid::SetAccessibleName(const QString& name)
{
    TControl::SetAccessibleName(name);
    m_view->setAccessibleName(name);
}

QWidget* TDBGrid::FocusWidget() const
{
    return m_view;
}

const TColumn* TDBGrid::columnAt(int index) const
{
    return index >= 0 && index < m_columns.Count() ? &m_columns.Items(index) : nullptr;
}

TField* TDBGrid::SelectedField() const
{
    const TColumn* column = columnAt(m_selected);
    return column ? column->Field() : nullptr;
}

// An index out of range is ignored. An open editor is committed before m_selected changes, so a
// refused text throws with the old column still selected. Choosing the same index again still
// scrolls its cell into view.
void TDBGrid::SetSelectedIndex(int index)
{
    if (index < 0 || index >= m_columns.Count()) {
        return;
    }
    if (index != m_selected) {
        if (m_editorOpen) {
            commitEditor();
            closeEditor();
        }
        m_selected = index;
    }
    syncView();
    updateButton();
}

void TDBGrid::SetSelectedField(TField* field)
{
    // A null field ends the loop at once and leaves the selection as it is. With several columns
    // on one field, the first is taken.
    for (int i = 0; field && i < m_columns.Count(); ++i) {
        if (m_columns.Items(i).Field() == field) {
            SetSelectedIndex(i);
            return;
        }
    }
}

void TDBGrid::SetEditorMode(bool open)
{
    if (open) {
        openEditor(nullptr);
    } else if (m_editorOpen) {
        // When the field refuses the text this throws, and the editor stays open with what was
        // typed.
        commitEditor();
        closeEditor();
    }
}

void TDBGrid::SetReadOnly(bool readOnly)
{
    m_readOnly = readOnly;
    if (readOnly) {
        // Closes without a commit: text typed so far is lost.
        closeEditor();
    }
    updateButton();
}

bool TDBGrid::editing() const
{
    const TDataSet* dataSet = DataSet();
    return dataSet && IsEditing(dataSet->State());
}

// Zero-based, with -1 standing for no data set or an inactive one. Callers test for a negative row
// instead of testing the data set again.
int TDBGrid::currentRow() const
{
    const TDataSet* dataSet = DataSet();
    return dataSet && dataSet->Active() ? dataSet->CurrentRow() : -1;
}

// Tells whether an editor may be opened, not whether the row is in edit state; commitEditor and
// the key handlers call Edit when a change comes.
bool TDBGrid::canEdit(int column) const
{
    const TColumn* c = columnAt(column);
    const TDataSet* dataSet = DataSet();
    return !m_readOnly && c && c->CanEdit() && dataSet && dataSet->Active();
}

// The data link

void TDBGrid::linkActiveChanged()
{
    // Rows and fields may be gone: the editor goes now, the rest follows with
    // DataSetChanged, which always comes next.
    closeEditor();
}

// Rebuilds everything that depends on fields and rows. The hooks are removed before RebuildDefault
// and set after it, because the columns may refer to other fields by then. The widths follow the
// model reset, since the header takes its section count from the model.
void TDBGrid::linkDataSetChanged()
{
    if (!m_model) {
        return;
    }
    closeEditor();
    unbindFocusHooks();
    m_columns.RebuildDefault();
    if (m_columns.Count() == 0) {
        m_selected = -1;
    } else {
        // Keeps the selection where it can: index 5 with three columns left becomes 2, and -1
        // becomes 0 when the first columns appear.
        m_selected = std::clamp(m_selected, 0, m_columns.Count() - 1);
    }
    m_model->Reset();
    m_wasEditing = editing();
    m_lastRow = currentRow();
    bindFocusHooks();
    applyWidths();
    syncView();
    updateButton();
}

void TDBGrid::linkStateChanged()
{
    if (!m_model) {
        return;
    }
    const bool nowEditing = editing();
    // The row was posted or cancelled under the editor: what it showed is stale.
    if (m_wasEditing && !nowEditing) {
        closeEditor();
    }
    m_wasEditing = nowEditing;
    m_model->IndicatorChanged(currentRow());
    m_model->RowChanged(currentRow());
    updateButton();
}

void TDBGrid::linkScrolled()
{
    if (!m_model) {
        return;
    }
    // The data set moved (by the grid or by anyone else); any pending text was
    // written by UpdateData before it did.
    closeEditor();
    // The row that carried the indicator is repainted first, then the new one. Without m_lastRow
    // the old mark would stay on screen, as the data set now reports the new row.
    m_model->IndicatorChanged(m_lastRow);
    m_lastRow = currentRow();
    m_model->IndicatorChanged(m_lastRow);
    syncView();
    updateButton();
}

void TDBGrid::linkRecordChanged(TField* field)
{
    if (!m_model) {
        return;
    }
    m_model->RowChanged(currentRow());
    // A notification raised while fillEditor is running must not start another fill. A null field
    // stands for the whole record and refills whichever column is being edited.
    if (m_editorOpen && !m_fillingEditor) {
        const TColumn* column = columnAt(m_editorColumn);
        if (column && (field == nullptr || column->Field() == field)) {
            fillEditor();
        }
    }
}

void TDBGrid::linkRowInserted(int row)
{
    if (m_model) {
        m_model->RowInserted(row);
    }
}

void TDBGrid::linkRowRemoved(int row)
{
    if (m_model) {
        // The remembered row was removed or has moved up by one, so it is forgotten. Removing row
        // 3 clears a remembered 3 or 5 and keeps a 2.
        if (m_lastRow >= row) {
            m_lastRow = -1;
        }
        m_model->RowRemoved(row);
    }
}

void TDBGrid::linkUpdateData()
{
    // Before a post: what is typed in the cell reaches the field, or the post
    // is refused with the field's complaint.
    commitEditor();
}

// Columns

void TDBGrid::columnChanged(TColumn& column, TColumn::Change what)
{
    if (!m_model) {
        return;
    }
    switch (what) {
    case TColumn::Change::Heading:
        m_model->HeadingChanged(column.Index());
        break;
    case TColumn::Change::Width:
        applyWidths();
        break;
    case TColumn::Change::Button:
        // The editor closes when its own column can no longer be edited; a button change on
        // another column leaves it open.
        if (m_editorOpen && m_editorColumn == column.Index() && !canEdit(column.Index())) {
            closeEditor();
        }
        break;
    case TColumn::Change::Layout:
        // columnsChanged already ends with updateButton, hence the return.
        columnsChanged();
        return;
    }
    updateButton();
}

// The same rebuild as in linkDataSetChanged, without touching m_wasEditing and m_lastRow: a change
// of columns alters neither the data set's state nor its current row.
void TDBGrid::columnsChanged()
{
    if (!m_model) {
        return;
    }
    closeEditor();
    unbindFocusHooks();
    m_columns.RebuildDefault();
    m_selected = m_columns.Count() == 0 ? -1 : std::clamp(m_selected, 0, m_columns.Count() - 1);
    m_model->Reset();
    bindFocusHooks();
    applyWidths();
    syncView();
    updateButton();
}

void TDBGrid::applyWidths()
{
    if (!m_view) {
        return;
    }
    // resizeSection emits sectionResized. Without the mark, that handler would store the computed
    // width in the column as if the user had dragged it.
    const SyncScope scope(m_syncing);
    const QFontMetrics metrics(m_view->font());
    QHeaderView* heads = m_view->horizontalHeader();
    for (int i = 0; i < m_columns.Count() && i < heads->count(); ++i) {
        const TColumn& column = m_columns.Items(i);
        int width = 0;
        if (column.Width() > 0) {
            width = Scaled(column.Width());
        } else {
            // From the field's display width, and never narrower than the heading.
            const TField* field = column.Field();
            const int chars = field ? field->EffectiveDisplayWidth() : 10;
            // With digits 7 pixels wide, 10 characters need 70; a heading of 90 pixels wins, and
            // the column becomes 90 plus the scaled margin.
            width = std::max(metrics.horizontalAdvance(QLatin1Char('0')) * chars,
                             metrics.horizontalAdvance(column.Title().Caption())) +
                    Scaled(8);
        }
        heads->resizeSection(i, width);
    }
}

// Focus hooks

void TDBGrid::bindFocusHooks()
{
    TDataSet* dataSet = DataSet();
    if (!dataSet) {
        return;
    }
    for (int i = 0; i < m_columns.Count(); ++i) {
        if (TField* field = m_columns.Items(i).Field()) {
            // A field holds one hook, so with two grids on the same data set the one that bound
            // last receives the focus.
            field->FocusControlHook = GridFocusHook{this};
        }
    }
    // Remembered because DataSet() may return another data set, or none, by the time the hooks
    // have to be removed.
    m_boundDataSet = dataSet;
}

// Walks the fields of the remembered data set rather than the columns, which may have changed
// their fields since. If that data set was destroyed, the pointer is null and there is nothing to
// undo.
void TDBGrid::unbindFocusHooks()
{
    auto* dataSet = qobject_cast<TDataSet*>(m_boundDataSet.data());
    m_boundDataSet = nullptr;
    if (!dataSet) {
        return;
    }
    for (TField* field : dataSet->Fields()) {
        const auto* hook = field->FocusControlHook.target<GridFocusHook>();
        // Hooks set by another grid or by other code stay in place.
        if (hook && hook->grid == this) {
            field->FocusControlHook = nullptr;
        }
    }
}

void TDBGrid::focusField(TField& field)
{
    SetSelectedField(&field);
    SetFocus();
}

// Moving

void TDBGrid::syncView()
{
    if (!m_view || !m_model) {
        return;
    }
    const int row = currentRow();
    // An invalid index clears the current cell. That covers no active data set, no columns, and a
    // model whose row count does not reach the current row.
    const QModelIndex target =
        row >= 0 && m_selected >= 0 && row < m_model->rowCount() && m_selected < m_model->columnCount()
            ? m_model->index(row, m_selected)
            : QModelIndex();
    const SyncScope scope(m_syncing);
    if (m_view->currentIndex() != target) {
        m_view->setCurrentIndex(target);
    }
    if (target.isValid()) {
        m_view->scrollTo(target);
    }
    m_view->viewport()->update();
}

void TDBGrid::userMove(int row, int column)
{
    ui::Guard([&] { moveTo(row, column, true); });
    // Whatever happened, the view shows the grid's own row and column.
    syncView();
    updateButton();
}

// Moves the selection in the order the class comment gives. A column out of range means the
// selected one, and a negative row means no row move, so Up on the first row does nothing. The
// column changes last: if the commit, OnColExit or the data set throws, m_selected still names the
// old one.
void TDBGrid::moveTo(int row, int column, bool user)
{
    TDataSet* dataSet = DataSet();
    if (column < 0 || column >= m_columns.Count()) {
        column = m_selected;
    }
    const bool columnChanges = column != m_selected;
    const bool rowChanges = dataSet && dataSet->Active() && row >= 0 && row != dataSet->CurrentRow();
    if (!columnChanges && !rowChanges) {
        return;
    }
    // 1. The typed text into the field.
    commitEditor();
    // 2. Leaving the column, while it is still the selected one.
    if (columnChanges && user && OnColExit) {
        OnColExit(this);
    }
    // 3. The row: moving settles (posts) the pending row first.
    if (rowChanges) {
        // Record numbers start at 1 and rows at 0, so row 4 is record 5.
        dataSet->SetRecNo(row + 1);
    }
    // 4. The new cell.
    if (columnChanges) {
        closeEditor();
        m_selected = column;
    }
    syncView();
    updateButton();
    if (columnChanges && user && OnColEnter) {
        OnColEnter(this);
    }
}

void TDBGrid::cellClicked(int row, int column, bool wasSelected)
{
    userMove(row, column);
    // Checked again after the move, because the data set may have refused it or a handler may have
    // gone elsewhere. The first click on a cell selects it and the next one opens the editor.
    if (wasSelected && row == currentRow() && column == m_selected && !m_editorOpen) {
        ui::Guard([&] { openEditor(nullptr); });
    }
}

// Keys

bool TDBGrid::keyPressed(QKeyEvent* event)
{
    // Starts as true so that a key whose handling failed counts as used and is not acted on a
    // second time by the caller.
    bool handled = true;
    ui::Guard([&] { handled = handleKey(event, false); });
    return handled;
}

bool TDBGrid::editorKey(QKeyEvent* event)
{
    bool handled = true;
    ui::Guard([&] { handled = handleKey(event, true); });
    return handled;
}

// Shared by the view and the open cell editor; true means the key is used up. Keys that return
// false are left to whichever of the two received them, so Up without an editor is the table's
// own.
bool TDBGrid::handleKey(QKeyEvent* event, bool inEditor)
{
    // The keypad's Enter and arrows then compare equal to the main ones.
    const Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
    const bool ctrl = mods & Qt::ControlModifier;
    const bool alt = mods & Qt::AltModifier;
    const TColumn* column = columnAt(m_selected);
    switch (event->key()) {
    case Qt::Key_Escape:
        // With nothing to close or cancel, Esc is the form's.
        return escapeKey() || inEditor;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (ctrl) {
            buttonClicked();
        } else {
            enterKey();
        }
        return true;
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        if (!tabKey(event->key() == Qt::Key_Tab && !(mods & Qt::ShiftModifier))) {
            if (inEditor) {
                return true; // the editor keeps the focus at either end
            }
            // Ignored but still reported as handled: the view does nothing more with the key, and
            // Qt offers an ignored key event to the parent widget.
            event->ignore();
        }
        return true;
    case Qt::Key_Insert:
        if (mods == Qt::NoModifier && !inEditor) {
            insertKey();
            return true;
        }
        return false;
    case Qt::Key_Delete:
        if (ctrl) {
            RequestDelete();
            return true;
        }
        return false;
    case Qt::Key_F2:
        if (!inEditor) {
            openEditor(nullptr);
        }
        return true;
    case Qt::Key_Down:
        if (alt && column && column->HasDropDown()) {
            buttonClicked();
            return true;
        }
        if (mods == Qt::NoModifier) {
            downKey();
            return true;
        }
        return false;
    case Qt::Key_Up:
        if (mods == Qt::NoModifier && inEditor) {
            userMove(currentRow() - 1, m_selected);
            return true;
        }
        return false;
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
        if (inEditor) {
            // A viewport of 300 pixels with rows of 20 gives a page of 15. The inner max avoids a
            // division by zero when there is no row 0; the outer one makes the key move at least
            // one row.
            const int page = std::max(1, m_view->viewport()->height() / std::max(1, m_view->rowHeight(0)));
            const int delta = event->key() == Qt::Key_PageDown ? page : -page;
            const TDataSet* dataSet = DataSet();
            const int last = dataSet ? dataSet->RecordCount() - 1 : -1;
            // clamp needs its upper bound at or above the lower one, and last is -1 for an empty
            // data set. PgUp from row 7 with a page of 15 gives -8 and lands on row 0.
            userMove(std::clamp(currentRow() + delta, 0, std::max(0, last)), m_selected);
            return true;
        }
        return false;
    default:
        break;
    }
    if (inEditor) {
        return false;
    }
    // Typing in browse state opens the row for editing, then the editor, which
    // gets the key.
    const QString text = event->text();
    if (!ctrl && !alt && !text.isEmpty() && text.at(0).isPrint()) {
        if (canEdit(m_selected)) {
            if (!editing()) {
                DataSet()->Edit();
            }
            openEditor(event);
        }
        // Also used up when the cell cannot be edited; otherwise the table would take the letter
        // for its keyboard search and move the current cell.
        return true;
    }
    return false;
}

// Called for a key before the editor acts on it. Keys that change text put the data set into edit
// first; cursor keys and the like pass without doing so.
bool TDBGrid::beforeEditorChange(QKeyEvent* event)
{
    if (editing()) {
        return true;
    }
    // Shift is masked out so that capitals count as typing.
    const Qt::KeyboardModifiers mods = event->modifiers() & ~(Qt::KeypadModifier | Qt::ShiftModifier);
    const QString text = event->text();
    const bool typing = mods == Qt::NoModifier && !text.isEmpty() && text.at(0).isPrint();
    const bool erasing =
        (event->key() == Qt::Key_Backspace || event->key() == Qt::Key_Delete) && mods == Qt::NoModifier;
    const bool clipboard = event->matches(QKeySequence::Paste) || event->matches(QKeySequence::Cut);
    if (!typing && !erasing && !clipboard) {
        return true;
    }
    return ui::Guard([&] {
        if (TDataSet* dataSet = DataSet()) {
            dataSet->Edit();
        }
    });
}

bool TDBGrid::escapeKey()
{
    if (m_editorOpen) {
        // One step for each press: the row stays in edit, and it takes another Esc to cancel it.
        closeEditor();
        return true;
    }
    if (editing()) {
        DataSet()->Cancel();
        return true;
    }
    return false;
}

void TDBGrid::enterKey()
{
    if (m_selected < m_columns.Count() - 1) {
        moveTo(currentRow(), m_selected + 1, true);
        return;
    }
    // The last column: the row is done.
    commitEditor();
    // Asked after the commit, which may itself have put the row into edit. If Post throws, the
    // closeEditor below is not reached.
    if (editing()) {
        DataSet()->Post();
    }
    closeEditor();
}

// Returns false when there is no cell to go to, and the caller then decides about the focus. With
// three columns, Tab from column 2 of row 4 goes to column 0 of row 5; Shift+Tab from column 0 of
// row 0 gives row -1 and returns false.
bool TDBGrid::tabKey(bool forward)
{
    const TDataSet* dataSet = DataSet();
    const int rows = dataSet && dataSet->Active() ? dataSet->RecordCount() : 0;
    if (m_columns.Count() == 0 || rows == 0) {
        return false;
    }
    int row = currentRow();
    int column = m_selected + (forward ? 1 : -1);
    if (column >= m_columns.Count()) {
        column = 0;
        ++row;
    } else if (column < 0) {
        column = m_columns.Count() - 1;
        --row;
    }
    if (row < 0 || row >= rows) {
        // No move follows that would commit the text, so it is done here, before the focus can
        // leave.
        commitEditor();
        return false;
    }
    moveTo(row, column, true);
    return true;
}

void TDBGrid::downKey()
{
    TDataSet* dataSet = DataSet();
    if (!dataSet || !dataSet->Active()) {
        return;
    }
    const int row = currentRow();
    if (row < dataSet->RecordCount() - 1) {
        moveTo(row + 1, m_selected, true);
        return;
    }
    // Down on the last row starts a new one, except from a new row still empty.
    if (m_readOnly || (dataSet->State() == TDataSetState::dsInsert && !dataSet->Modified())) {
        return;
    }
    // A refused text throws here, and no row is appended.
    commitEditor();
    dataSet->Append();
}

void TDBGrid::insertKey()
{
    TDataSet* dataSet = DataSet();
    if (m_readOnly || !dataSet || !dataSet->Active()) {
        return;
    }
    commitEditor();
    dataSet->Insert();
}

bool TDBGrid::CanDeleteRow() const
{
    const TDataSet* dataSet = DataSet();
    return !m_readOnly && dataSet && dataSet->Active();
}

void TDBGrid::RequestDelete()
{
    TDataSet* dataSet = DataSet();
    if (!CanDeleteRow()) {
        return;
    }
    // The typed text is dropped, also when the OnDeleteRequest handler then keeps the row. With a
    // handler set, the grid deletes nothing itself.
    closeEditor();
    if (OnDeleteRequest) {
        OnDeleteRequest();
    } else {
        dataSet->Delete();
    }
}

void TDBGrid::buttonClicked()
{
    const TColumn* column = columnAt(m_selected);
    if (!column || currentRow() < 0) {
        return;
    }
    // The ellipsis comes before the pick list and does not ask canEdit, so it also works in a
    // read-only grid.
    if (column->HasEllipsis()) {
        if (OnEditButtonClick) {
            OnEditButtonClick(this);
        }
        return;
    }
    if (column->HasDropDown() && canEdit(m_selected)) {
        openEditor(nullptr);
        // If the editor did not open, the cast yields null and no list is shown.
        if (auto* combo = qobject_cast<QComboBox*>(m_editor.data())) {
            combo->showPopup();
        }
    }
}

void TDBGrid::DoExit()
{
    if (!m_destroying) {
        try {
            if (m_editorOpen) {
                commitEditor();
                closeEditor();
            }
            TDataSet* dataSet = DataSet();
            // Tested after the commit, which may have changed the new row; a modified row stays
            // pending.
            if (dataSet && dataSet->State() == TDataSetState::dsInsert && !dataSet->Modified()) {
                dataSet->Cancel();
            }
        } catch (...) {
            // The focus comes back to the cell with the refused value, and TControl::DoExit is
            // skipped, so the exit does not count as done.
            SetFocus();
            throw;
        }
    }
    TControl::DoExit();
}

// The cell editor

void TDBGrid::openEditor(QKeyEvent* forward)
{
    if (!m_view || !m_model) {
        return;
    }
    if (!m_editorOpen) {
        const int row = currentRow();
        if (row < 0 || !canEdit(m_selected)) {
            return;
        }
        // Makes the cell current and scrolls it into view before an editor is placed on it.
        syncView();
        const QModelIndex index = m_model->index(row, m_selected);
        // The editor is open from here on: get-text handlers asked for the
        // editor's text already see it so.
        m_editorOpen = true;
        m_editorColumn = m_selected;
        const bool opened = m_view->OpenEditor(index) && m_editor;
        if (!opened) {
            // No editor widget came up, so the marks set above are taken back; otherwise
            // EditorMode would report an editor that does not exist.
            m_editorOpen = false;
            m_editorColumn = -1;
            return;
        }
        m_model->ColumnChanged(m_selected);
        updateButton();
    }
    if (forward && m_editor) {
        // A compound editor takes its input in its focus proxy, and an editable combo box in its
        // line edit.
        QWidget* target = m_editor->focusProxy() ? m_editor->focusProxy() : m_editor.data();
        if (auto* combo = qobject_cast<QComboBox*>(m_editor.data()); combo && combo->lineEdit()) {
            target = combo->lineEdit();
        }
        // A copy, because the original is still being delivered and its accepted flag belongs to
        // that delivery.
        QKeyEvent copy(QEvent::KeyPress, forward->key(), forward->modifiers(), forward->text(),
                       forward->isAutoRepeat(), ushort(forward->count()));
        QCoreApplication::sendEvent(target, &copy);
    }
}

void TDBGrid::editorCreated(QWidget* editor, int column)
{
    m_editor = editor;
    m_editorColumn = column;
    if (auto* combo = qobject_cast<QComboBox*>(editor)) {
        // A pick from the list is a change like typing.
        connect(combo, &QComboBox::activated, this, ui::Guarded([this](int) {
                    if (!editing() && DataSet()) {
                        try {
                            DataSet()->Edit();
                        } catch (...) {
                            fillEditor();
                            throw;
                        }
                    }
                }));
    }
}

void TDBGrid::fillEditor()
{
    const TColumn* column = columnAt(m_editorColumn);
    if (!m_editor || !column) {
        return;
    }
    const TField* field = column->Field();
    m_fillingEditor = true;
    try {
        ui::GridDelegate::SetEditorText(m_editor, field ? field->Text() : QString());
    } catch (...) {
        m_fillingEditor = false;
        throw;
    }
    m_fillingEditor = false;
    // Read back from the widget instead of taken from the field, so that any adjustment the widget
    // makes to the text does not look like a change by the user.
    m_editorInitial = editorText();
}

QString TDBGrid::editorText() const
{
    return m_editor ? ui::GridDelegate::EditorText(m_editor) : QString();
}

// Writes the editor's text to the field if it differs from what was filled in. Unchanged text
// returns early and never calls Edit, so opening and leaving a cell does not touch the row.
void TDBGrid::commitEditor()
{
    if (!m_editorOpen || !m_editor) {
        return;
    }
    // Taken before Edit and SetText, since a record notification during either can refill the
    // editor.
    const QString text = editorText();
    if (text == m_editorInitial) {
        return;
    }
    const TColumn* column = columnAt(m_editorColumn);
    TField* field = column ? column->Field() : nullptr;
    if (!field) {
        return;
    }
    if (!editing()) {
        DataSet()->Edit();
    }
    field->SetText(text);
    // A second commit of the same text now does nothing. When SetText throws, this line is skipped
    // and the next commit tries again.
    m_editorInitial = editorText();
}

void TDBGrid::closeEditor()
{
    if (m_editor && m_view) {
        m_view->CloseEditor(m_editor);
    }
    // Closing the widget may already have led to editorClosed, so the mark is tested again.
    // Calling closeEditor with nothing open has no effect.
    if (m_editorOpen) {
        editorClosed();
    }
}

void TDBGrid::editorClosed()
{
    m_editor = nullptr;
    if (!m_editorOpen) {
        return;
    }
    // The marks are cleared before the column is repainted, so text handlers asked during the
    // repaint see no open editor. The column number is saved first for that repaint.
    m_editorOpen = false;
    const int column = m_editorColumn;
    m_editorColumn = -1;
    m_editorInitial.clear();
    // Cells of this column may show other text without the editor.
    if (m_model && !m_destroying) {
        m_model->ColumnChanged(column);
        updateButton();
    }
}

int TDBGrid::buttonWidth(const QRect& cell) const
{
    // At most half the cell, so some text stays visible: a cell of 20 pixels gives a button of 10
    // unless the scaled limit is smaller. The result is at least 1.
    return std::min(Scaled(16), std::max(1, cell.width() / 2));
}

QRect TDBGrid::editorArea(const QRect& cell, int column) const
{
    const TColumn* c = columnAt(column);
    if (!c || !c->HasDropDown() || !m_view || !m_editorOpen || column != m_editorColumn) {
        return cell;
    }
    const QFontMetrics metrics(m_view->font());
    int widest = 0;
    for (const QString& item : c->PickList()) {
        widest = std::max(widest, metrics.horizontalAdvance(item));
    }
    // The edit's own margins and the cursor, then the button.
    const int needed = widest + Scaled(8) + buttonWidth(cell);
    QRect area = cell;
    if (area.width() < needed) {
        area.setWidth(needed);
        // Over the next column, never out of the grid.
        const int overflow = area.right() - m_view->viewport()->rect().right();
        if (overflow > 0) {
            // In a viewport 300 wide, a cell at 250 that needs 120 ends at 369, which is 70 past
            // the right edge, so it moves to 180. The shift is limited by the left position, so an
            // area wider than the viewport starts at 0.
            area.translate(-std::min(overflow, area.left()), 0);
        }
    }
    return area;
}

// Places, labels or hides the one button that serves the selected cell. It has to run after
// whatever changes the row, the column, a width or the right to edit.
void TDBGrid::updateButton()
{
    if (!m_view || !m_button || m_destroying) {
        return;
    }
    const TColumn* column = columnAt(m_selected);
    const int row = currentRow();
    const bool wanted =
        column && row >= 0 && (column->HasEllipsis() || (column->HasDropDown() && canEdit(m_selected)));
    QRect cell;
    if (wanted && row < m_model->rowCount()) {
        cell = m_view->visualRect(m_model->index(row, m_selected));
    }
    if (!wanted || !cell.isValid() || !cell.intersects(m_view->viewport()->rect())) {
        // isHidden tells whether the button itself was hidden, whereas isVisible is also false
        // while the whole grid is not shown.
        if (!m_button->isHidden()) {
            m_button->hide();
            m_view->UpdateEditorGeometries();
        }
        return;
    }
    const QRect area = editorArea(cell, m_selected);
    const int width = buttonWidth(cell);
    // QRect::right() is the last pixel inside, hence the + 1: an area of 100 pixels from 0 ends at
    // 99, and a button of 16 starts at 84.
    m_button->setGeometry(area.right() - width + 1, area.top(), width, area.height());
    if (column->HasEllipsis()) {
        m_button->setText(QStringLiteral("\u2026"));
        m_button->setAccessibleName(QStringLiteral("Pesquisar"));
        m_button->setToolTip(QStringLiteral("Pesquisar (Ctrl+Enter)"));
    } else {
        m_button->setText(QStringLiteral("\u25BE"));
        m_button->setAccessibleName(QStringLiteral("Abrir lista"));
        m_button->setToolTip(QStringLiteral("Abrir lista (Alt+Seta para baixo)"));
    }
    m_button->show();
    // The open editor is laid out in the same viewport and could otherwise cover the button.
    m_button->raise();
    m_view->UpdateEditorGeometries();
}

} // namespace kvl
