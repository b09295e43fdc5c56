#pragma once

#include "platform/ui/control.h"
#include "platform/ui/gridcolumn.h"
#include "platform/ui/platform_ui_export.h"

#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>

class QAbstractButton;
class QKeyEvent;
class QTableView;

namespace kvl {

class TDataSet;
class TDataSource;
class TField;

namespace ui {
class GridModel;
class GridView;
class GridDelegate;
class GridLink;
class GridSelectionModel;
} // namespace ui

// A grid over the rows of a data source's data set. It holds no values: each
// cell shows its column field's DisplayText for that row.
//
// The selection is the data set's current row and the grid's selected column.
// Every move the user makes (keys, mouse) runs, in this order:
//   1. the open cell editor's text goes into the field (TField::SetText);
//   2. when the column changes, OnColExit, while the old column is still the
//      selected one;
//   3. when the row changes, the data set moves, which posts a pending edit
//      or insert (an untouched new row is dropped);
//   4. the editor closes and the new cell is selected.
// A failure in any step stops the move there: row, column, values and focus
// stay, and the failure goes to the application's failure handling. Moves
// made by code (SetSelectedIndex, FocusControl) run no OnColExit.
//
// Keys:
//   typing      puts the data set into edit, opens the cell editor, types
//   F2, double click, click on the selected cell
//               open the cell editor; the data set goes into edit at the
//               first change typed or picked there, not by looking
//   Esc         closes the editor, dropping what was typed; with no editor
//               open, cancels the row being edited or inserted
//   Enter       puts the typed text into the field and moves to the next
//               column; on the last column it posts the row instead
//   Tab, Shift+Tab  next / previous column, wrapping to the next / previous
//               row; from the very last / first cell the focus leaves the grid
//   Up, Down, PgUp, PgDn, Ctrl+Home, Ctrl+End  move rows (posting)
//   Down on the last row  appends a row (not from an untouched new row)
//   Ins         inserts a row before the current one
//   Ctrl+Del    deletes the row: OnDeleteRequest when set (the form asks for
//               confirmation there), else straight away; it is the grid's
//               key, ahead of a form shortcut on the same key
//   Ctrl+Enter  the selected column's ellipsis (OnEditButtonClick), or opens
//               its pick list
//   Alt+Down    opens the pick list of a drop-down column
class KVL_PLATFORM_UI_EXPORT TDBGrid : public QWidget, public TControl {
    Q_OBJECT
public:
    explicit TDBGrid(QWidget* parent = nullptr);
    ~TDBGrid() override;

    TDataSource* DataSource() const;
    void SetDataSource(TDataSource* source);
    TDataSet* DataSet() const; // the data source's, nullptr when none

    TDBGridColumns& Columns() noexcept { return m_columns; }
    const TDBGridColumns& Columns() const noexcept { return m_columns; }

    // The selected column (-1 when the grid has no column).
    int SelectedIndex() const noexcept { return m_selected; }
    void SetSelectedIndex(int index);
    TField* SelectedField() const;
    void SetSelectedField(TField* field);

    // Whether the cell editor is open.
    bool EditorMode() const noexcept { return m_editorOpen; }
    // true: opens the editor on the selected cell (the data set goes into
    // edit first); false: puts its text into the field and closes it.
    void SetEditorMode(bool open);

    bool ReadOnly() const noexcept { return m_readOnly; }
    void SetReadOnly(bool readOnly);

    // Events; Sender is the grid.
    TNotifyEvent OnColExit;
    TNotifyEvent OnColEnter;
    TNotifyEvent OnEditButtonClick;
    // Ctrl+Del and the navigator's delete ask here when set.
    std::function<void()> OnDeleteRequest;

    // The accessible name of the grid and of the table a screen reader reads.
    void SetAccessibleName(const QString& name);

    // The parts on screen, for tests and for code that places the grid.
    QTableView* View() const noexcept;
    QWidget* Editor() const;                     // the open cell editor, else nullptr
    QAbstractButton* CellButton() const;         // ellipsis / drop-down of the selected cell
    QString CellText(int row, int column) const; // as shown

    // Asks for a row deletion the way Ctrl+Del does.
    void RequestDelete();
    // Whether Ctrl+Del acts here (an active data set, not read-only); then the
    // key is the grid's even where the form around it has Ctrl+Del as well.
    bool CanDeleteRow() const;

protected:
    QWidget* FocusWidget() const override;
    QPalette::ColorRole ColorRole() const override { return QPalette::Base; }
    // Leaving the grid puts the editor's text into the field and drops an
    // untouched new row; it does not post. A failure keeps the focus here.
    void DoExit() override;

private:
    friend class TColumn;
    friend class TDBGridColumns;
    friend class ui::GridView;
    friend class ui::GridDelegate;
    friend class ui::GridLink;
    friend class ui::GridSelectionModel;
    friend class ui::GridModel;
    friend struct GridFocusHook;

    // From the data link.
    void linkActiveChanged();
    void linkDataSetChanged();
    void linkStateChanged();
    void linkScrolled();
    void linkRecordChanged(TField* field);
    void linkRowInserted(int row);
    void linkRowRemoved(int row);
    void linkUpdateData();

    // From the columns.
    void columnChanged(TColumn& column, TColumn::Change what);
    void columnsChanged();

    // The user's moves (see the class comment).
    void userMove(int row, int column); // guarded
    void moveTo(int row, int column, bool user);
    bool keyPressed(QKeyEvent* event);         // keys of the view; true: handled (guarded)
    bool editorKey(QKeyEvent* event);          // keys the cell editor leaves to the grid (guarded)
    bool beforeEditorChange(QKeyEvent* event); // false: the data set refused to edit
    bool handleKey(QKeyEvent* event, bool inEditor);
    void cellClicked(int row, int column, bool wasSelected);
    void focusField(TField& field);

    // The cell editor.
    void openEditor(QKeyEvent* forward);
    void commitEditor(); // throws when the field refuses the text
    void closeEditor();  // drops what was not committed
    void editorCreated(QWidget* editor, int column);
    void fillEditor(); // the field's Text() into the editor
    void editorClosed();
    QString editorText() const;

    void enterKey();
    bool tabKey(bool forward);
    bool escapeKey(); // false: nothing to close or cancel
    void downKey();
    void insertKey();
    void buttonClicked();

    void syncView(); // the view's current cell from row and column
    void updateButton();
    // Where the cell's editor and button go: the cell; while a pick list's
    // editor is open, widened when its longest item would not show whole
    // beside the button.
    QRect editorArea(const QRect& cell, int column) const;
    int buttonWidth(const QRect& cell) const;
    void applyWidths();
    void bindFocusHooks();
    void unbindFocusHooks();
    const TColumn* columnAt(int index) const;
    bool canEdit(int column) const;
    bool editing() const; // data set in edit or insert
    int currentRow() const;

    TDBGridColumns m_columns{*this};
    std::unique_ptr<ui::GridLink> m_link;
    ui::GridView* m_view = nullptr;
    ui::GridModel* m_model = nullptr;
    ui::GridDelegate* m_delegate = nullptr;
    QAbstractButton* m_button = nullptr;
    QPointer<QWidget> m_editor;
    QPointer<QObject> m_boundDataSet; // the data set whose fields carry our focus hooks
    int m_selected = -1;
    int m_editorColumn = -1;
    bool m_editorOpen = false;
    bool m_fillingEditor = false;
    QString m_editorInitial; // editor text when filled, to tell a change
    bool m_readOnly = false;
    bool m_wasEditing = false;
    bool m_destroying = false;
    int m_syncing = 0;  // view changes made by the grid itself
    int m_lastRow = -1; // row the indicator was painted on
};

} // namespace kvl
