// The data-aware grid, navigator and text display on a real form of the MDI
// frame: the order of the steps of a move, failing column exits and posts, the
// cell editor and its keys, get/set-text handlers, run-time button styles,
// FocusControl, and the grid's Qt model under Qt's model tester.
#include "gridform.h"
#include "platform/data/exceptions.h"
#include "platform/ui/application.h"
#include "platform/ui/graphics.h"
#include "platform/ui/interaction.h"
#include "platform/ui/maskedit.h"
#include "tests/support/uiframe.h"

#include <QAbstractButton>
#include <QAbstractItemModelTester>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QHeaderView>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>
#include <QToolButton>

using namespace kvl;
using kvl::test::GridForm;
using kvl::test::UiFrame;
using Kind = ui::ScriptedInteraction::Kind;

namespace {

// Some entries send the same input and differ in the result the test expects. TabWrap presses Tab
// like Tab does but starts on the last column, and ClickRow clicks like Click but on another row.
enum class Move { Tab, ShiftTab, Right, Enter, Click, Down, Up, ClickRow, TabWrap, NavNext };
// The two ways a handler refuses a move here: an exception whose text is shown to the user, and
// Abort, which stops the step with no message.
enum class Failure { Message, Abort };
enum class Open { F2, Typing, DoubleClick };
enum class Close { Esc, Enter, Tab, Click };
// Each scenario is a key sequence played by rowKeys, starting from row index 2. The expected row
// count, current row and state come from the data table.
enum class Scenario { Insert, AppendOnDown, DownOnNewRow, UpFromNewRow, DeleteAsks, DeleteDirect };

} // namespace

// Declared as metatypes so that QTest::addColumn and QFETCH can carry the values in a QVariant.
// The macro has to stand outside any namespace, which is why these lines follow the closing brace.
Q_DECLARE_METATYPE(Move)
Q_DECLARE_METATYPE(Failure)
Q_DECLARE_METATYPE(Open)
Q_DECLARE_METATYPE(Close)
Q_DECLARE_METATYPE(Scenario)
Q_DECLARE_METATYPE(TColumnButtonStyle)
Q_DECLARE_METATYPE(TDataSetState)

class TstUiGrid : public QObject {
    Q_OBJECT

    UiFrame m_frame;
    // Made anew for each run of a test, so message counts start from zero and one data row cannot
    // see another's errors.
    std::unique_ptr<ui::ScriptedInteraction> m_answers;
    // Set again by init for every test function and data row. The grid and view pointers below
    // lead into this same form, so the three must be renewed together.
    GridForm* f = nullptr;
    TDBGrid* grid = nullptr;
    QTableView* view = nullptr;

    static QWidget* focus() { return QApplication::focusWidget(); }
    // The key goes to whichever widget has the focus at that moment. The same call therefore
    // reaches the grid's view or, once it is open, the cell editor.
    static void key(int k, Qt::KeyboardModifiers mods = Qt::NoModifier)
    {
        QTest::keyClick(focus(), Qt::Key(k), mods);
    }
    // Types as the keyboard does, accented letters included.
    static void type(const QString& text)
    {
        // The focus is looked up again for each character because the first one can open the
        // editor. For "12,5" the "1" goes to the view and "2,5" goes to the editor that has taken
        // the focus.
        for (const QChar c : text) {
            if (c.unicode() < 128) {
                QTest::keyClick(focus(), char(c.unicode()));
            } else {
                // The char overload of keyClick works out a key code from ASCII, so a letter such
                // as the "ú" of "crú" is sent as an event that carries its text and no known key.
                QTest::sendKeyEvent(QTest::Click, focus(), Qt::Key_unknown, QString(c), Qt::NoModifier);
            }
        }
    }
    bool gridHasFocus() const
    {
        QWidget* w = focus();
        // The focus may sit on the grid, on its inner view or on an open editor, and all of these
        // count. With no focus widget the answer is false.
        return w && (w == grid || grid->isAncestorOf(w));
    }
    // The rectangle is in the viewport's coordinates, so clicks built from it must be sent to the
    // viewport, not to the view.
    QRect cellRect(int row, int column) const { return view->visualRect(view->model()->index(row, column)); }
    void clickCell(int row, int column)
    {
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, cellRect(row, column).center());
    }
    // Row values as "CDGRUPO|IDAPRE|VRDESC", read from the stored rows.
    QString stored(int row) const
    {
        const Record& r = f->cds.RowAt(row);
        // A null value reads as "~", which keeps it apart from a stored zero. Before any change,
        // row 1 reads "12|C|7,5".
        const QString value = r.IsNull(f->vrDesc->Index()) ? "~" : FormatFloat(r.Number(f->vrDesc->Index()));
        return QString::fromLatin1(r.Text(f->cdGrupo->Index())) + "|" +
               QString::fromLatin1(r.Text(f->idApre->Index())) + "|" + value;
    }
    // Selects a cell the way code does, without column-exit steps.
    void select(int row, int column)
    {
        // SetRecNo counts from one while the rows in these tests count from zero: select(1, ...)
        // goes to record 2, which CurrentRow reports as 1.
        f->cds.SetRecNo(row + 1);
        grid->SetSelectedIndex(column);
    }
    // The target row and column matter to the two click moves alone. Keys and the navigator go
    // where the grid and data set take them, so a caller may pass a target that such a move
    // ignores.
    void doMove(Move how, int targetRow, int targetColumn)
    {
        switch (how) {
        case Move::Tab:
        case Move::TabWrap:
            key(Qt::Key_Tab);
            break;
        case Move::ShiftTab:
            // Qt delivers Shift+Tab as Key_Backtab with the Shift modifier still set, so the pair
            // is sent the same way here.
            key(Qt::Key_Backtab, Qt::ShiftModifier);
            break;
        case Move::Right:
            key(Qt::Key_Right);
            break;
        case Move::Enter:
            key(Qt::Key_Return);
            break;
        case Move::Down:
            key(Qt::Key_Down);
            break;
        case Move::Up:
            key(Qt::Key_Up);
            break;
        case Move::Click:
        case Move::ClickRow:
            clickCell(targetRow, targetColumn);
            break;
        case Move::NavNext:
            f->nav->Button(TNavigateBtn::nbNext)->click();
            break;
        }
    }

private slots:
    // The frame is opened once and shared by the whole run; the form inside it is rebuilt for each
    // test by init.
    void initTestCase() { QVERIFY(m_frame.Open({900, 600})); }

    void cleanupTestCase() { m_frame.Close(); }

    void init()
    {
        // The scripted answers exist before the form is created, and cleanup drops them after the
        // forms are closed, so they cover the form's whole life.
        m_answers = std::make_unique<ui::ScriptedInteraction>();
        QVERIFY(m_frame.Activate());
        f = Application().CreateForm<GridForm>();
        f->Show();
        grid = f->grid;
        view = grid->View();
        grid->SetFocus();
        // Activation and focus changes can arrive through the event loop, so this waits. A key
        // sent too early would go to another widget.
        QTRY_VERIFY(gridHasFocus());
    }

    void cleanup()
    {
        // Forms go first, while the scripted answers are still there for a message raised during
        // closing.
        m_frame.CloseForms();
        m_answers.reset();
    }

    // Columns as designed: headings from display labels, alignment, width at
    // 96 dpi, read-only column.
    void columnsFollowTheirDesign()
    {
        QAbstractItemModel* model = view->model();
        QCOMPARE(model->columnCount(), 4);
        QCOMPARE(model->headerData(GridForm::kGroup, Qt::Horizontal).toString(), QString("Grupo"));
        QCOMPARE(model->headerData(GridForm::kValue, Qt::Horizontal).toString(), QString("Desconto %"));
        const auto align =
            model->headerData(GridForm::kValue, Qt::Horizontal, Qt::TextAlignmentRole).value<Qt::Alignment>();
        QVERIFY(align & Qt::AlignRight);
        // The design width of 172 is compared after Scaled, so the check holds on screens whose
        // resolution is not 96 dpi.
        QCOMPARE(view->horizontalHeader()->sectionSize(GridForm::kGroup), Scaled(172));
        QVERIFY(!(model->flags(model->index(0, GridForm::kProduct)) & Qt::ItemIsEditable));
        QVERIFY(model->flags(model->index(0, GridForm::kValue)) & Qt::ItemIsEditable);
        // The lookup ignores case: "vrdesc" finds the VRDESC column. NMGRUPO is a field of the
        // data set without a column in the grid, so it gives -1.
        QCOMPARE(grid->Columns().IndexOfField("vrdesc"), GridForm::kValue);
        QCOMPARE(grid->Columns().IndexOfField("NMGRUPO"), -1);

        // A caption set at run time must replace the designed heading in the model at once,
        // without a reload.
        grid->Columns().Items(GridForm::kGroup).Title().SetCaption("Grupo de produto");
        QCOMPARE(model->headerData(GridForm::kGroup, Qt::Horizontal).toString(), QString("Grupo de produto"));
    }

    // Every row shows its own values through the handlers, not the current
    // row's; the view's model gives the same text the grid reports.
    void cellsShowEachRowsText()
    {
        const QStringList groups = {"Parafusos", "Porcas", "Arruelas", "Pregos", "Rebites"};
        const QStringList kinds = {"Preparado", "Crú", "Desmontado", "Preparado", "Crú"};
        const QStringList values = {"5", "7,5", "10", "0", "100"};
        select(1, GridForm::kValue);
        f->cds.Edit();
        // Row 1 now holds an unposted name. If the text handlers read the current record instead
        // of the row being drawn, "Porcas novas" would show up on the other rows too.
        f->nmGrupo->SetAsString("Porcas novas");
        for (int r = 0; r < 5; ++r) {
            const QString group = r == 1 ? "Porcas novas" : groups[r];
            QCOMPARE(grid->CellText(r, GridForm::kGroup), group);
            QCOMPARE(view->model()->data(view->model()->index(r, GridForm::kGroup)).toString(), group);
            QCOMPARE(grid->CellText(r, GridForm::kKind), kinds[r]);
            QCOMPARE(grid->CellText(r, GridForm::kValue), values[r]);
        }
        // Reading the text of five rows must leave the cursor on row 1 and the edit open, although
        // the handlers ran for other rows meanwhile.
        QCOMPARE(f->cds.CurrentRow(), 1);
        QCOMPARE(f->cds.State(), TDataSetState::dsEdit);
    }

    void colExitSeesTheOldColumn_data()
    {
        QTest::addColumn<Move>("how");
        QTest::addColumn<int>("from");
        QTest::addColumn<int>("to");
        // The columns run group, kind, product, value, so Tab or the right arrow from group lands
        // on kind, and Enter from kind lands on product.
        QTest::newRow("Tab") << Move::Tab << int(GridForm::kGroup) << int(GridForm::kKind);
        QTest::newRow("Shift+Tab") << Move::ShiftTab << int(GridForm::kKind) << int(GridForm::kGroup);
        QTest::newRow("right arrow") << Move::Right << int(GridForm::kGroup) << int(GridForm::kKind);
        QTest::newRow("Enter") << Move::Enter << int(GridForm::kKind) << int(GridForm::kProduct);
        QTest::newRow("click") << Move::Click << int(GridForm::kGroup) << int(GridForm::kValue);
    }
    void colExitSeesTheOldColumn()
    {
        QFETCH(Move, how);
        QFETCH(int, from);
        QFETCH(int, to);
        // The start cell is chosen before the handlers are attached, so the setup adds nothing to
        // the recorded steps.
        select(0, from);
        QStringList seen;
        // The exit handler must still find the old column selected, and the enter handler the new
        // one. For Tab from the group column the list becomes "exit 0 CDGRUPO", "enter 1".
        grid->OnColExit = [&](QObject* sender) {
            // A QCOMPARE that fails inside a lambda returns from the lambda alone. The failure is
            // recorded and the test goes on.
            QCOMPARE(sender, grid);
            seen << QString("exit %1 %2").arg(grid->SelectedIndex()).arg(grid->SelectedField()->FieldName());
        };
        grid->OnColEnter = [&](QObject*) { seen << QString("enter %1").arg(grid->SelectedIndex()); };
        doMove(how, 0, to);
        const QString fromField = grid->Columns().Items(from).FieldName();
        // Comparing the whole list checks the order, the columns seen and that each step ran
        // exactly once.
        QCOMPARE(seen,
                 QStringList({QString("exit %1 %2").arg(from).arg(fromField), QString("enter %1").arg(to)}));
        QCOMPARE(grid->SelectedIndex(), to);
        QCOMPARE(view->currentIndex().column(), to);
        // A move within the row must leave the record alone.
        QCOMPARE(f->cds.CurrentRow(), 0);
    }

    // A failing column exit keeps the column, the typed value and the row;
    // the failure is shown once (or not at all for a silent abort).
    void failingColExitKeepsTheColumn_data()
    {
        QTest::addColumn<Move>("how");
        QTest::addColumn<Failure>("failure");
        QTest::newRow("Tab, message") << Move::Tab << Failure::Message;
        QTest::newRow("Enter, message") << Move::Enter << Failure::Message;
        QTest::newRow("click, message") << Move::Click << Failure::Message;
        QTest::newRow("Tab, silent abort") << Move::Tab << Failure::Abort;
    }
    void failingColExitKeepsTheColumn()
    {
        QFETCH(Move, how);
        QFETCH(Failure, failure);
        select(2, GridForm::kGroup);
        // Typing opens the editor over the stored code and puts the row into edit. The move then
        // has to write "42" to the field before it calls the exit handler.
        type("42");
        QVERIFY(grid->EditorMode());
        int exits = 0;
        grid->OnColExit = [&](QObject*) {
            ++exits;
            QCOMPARE(f->cdGrupo->AsString(), QString("42")); // the typed code is in the field already
            // Either branch leaves the handler by an exception, so the move stops after the text
            // was written and before the column changes.
            if (failure == Failure::Abort)
                Abort();
            throw Exception("Grupo não cadastrado.");
        };
        doMove(how, 2, GridForm::kValue);
        QCOMPARE(exits, 1);
        QCOMPARE(m_answers->Texts(Kind::Error),
                 failure == Failure::Message ? QStringList{"Grupo não cadastrado."} : QStringList{});
        QCOMPARE(grid->SelectedIndex(), int(GridForm::kGroup));
        // The view keeps a current index of its own, which a mouse click could move. It has to
        // agree with the grid on the old cell after the refusal.
        QCOMPARE(view->currentIndex(), view->model()->index(2, GridForm::kGroup));
        QCOMPARE(f->cds.CurrentRow(), 2);
        QCOMPARE(f->cds.State(), TDataSetState::dsEdit);
        QCOMPARE(f->cdGrupo->AsString(), QString("42"));
        QVERIFY(gridHasFocus());
    }

    void movingRowsPosts_data()
    {
        QTest::addColumn<Move>("how");
        QTest::addColumn<int>("row");
        QTest::addColumn<int>("column");
        QTest::newRow("Down") << Move::Down << 2 << int(GridForm::kValue);
        QTest::newRow("Up") << Move::Up << 0 << int(GridForm::kValue);
        QTest::newRow("click on another row") << Move::ClickRow << 3 << int(GridForm::kKind);
        // The value column is the last one, so Tab from row 1 goes to the first column of row 2.
        QTest::newRow("Tab past the last column") << Move::TabWrap << 2 << int(GridForm::kGroup);
        QTest::newRow("navigator next") << Move::NavNext << 2 << int(GridForm::kValue);
    }
    void movingRowsPosts()
    {
        QFETCH(Move, how);
        QFETCH(int, row);
        QFETCH(int, column);
        select(1, GridForm::kValue);
        int posts = 0;
        // Counted before the record is stored. Exactly one post is expected, so a move that also
        // triggers a second post on its way is caught.
        f->cds.BeforePost = [&](TDataSet&) { ++posts; };
        type("8");
        QCOMPARE(f->cds.State(), TDataSetState::dsEdit);
        doMove(how, row, column);
        QCOMPARE(posts, 1);
        QCOMPARE(f->cds.State(), TDataSetState::dsBrowse);
        // The typed "8" replaced 7,5 and reached the stored row, which means the editor's text was
        // written to the field before the post.
        QCOMPARE(stored(1), QString("12|C|8"));
        QCOMPARE(f->cds.CurrentRow(), row);
        QCOMPARE(grid->SelectedIndex(), column);
        // The grid, the data set and the view must all end on the same cell once the post has let
        // the cursor go.
        QCOMPARE(view->currentIndex(), view->model()->index(row, column));
        QVERIFY(!grid->EditorMode());
        QVERIFY(m_answers->Messages().empty());
    }

    // A refused post keeps the row, its values and the focus; the check that
    // refuses may focus its field, which selects that field's column.
    void refusedPostStaysOnTheRow_data()
    {
        QTest::addColumn<Move>("how");
        QTest::addColumn<int>("startColumn");
        QTest::newRow("Down") << Move::Down << int(GridForm::kValue);
        QTest::newRow("click on another row") << Move::ClickRow << int(GridForm::kValue);
        QTest::newRow("Tab past the last column") << Move::TabWrap << int(GridForm::kValue);
        QTest::newRow("Down from another column") << Move::Down << int(GridForm::kGroup);
        QTest::newRow("navigator next") << Move::NavNext << int(GridForm::kKind);
    }
    void refusedPostStaysOnTheRow()
    {
        QFETCH(Move, how);
        QFETCH(int, startColumn);
        select(1, GridForm::kValue);
        type("150");
        // For the data rows that start elsewhere, this takes the selection off the value column by
        // code. FocusControl in the check below then has a real column change to make. The 150
        // must reach the field on the way.
        grid->SetSelectedIndex(startColumn);
        f->cds.BeforePost = [&](TDataSet&) {
            // FocusControl runs before the throw, so the refusal ends on the value column even
            // when the move began in the group or kind column.
            f->vrDesc->FocusControl();
            throw Exception("O desconto não pode ser superior a 100.");
        };
        int exits = 0;
        grid->OnColExit = [&](QObject*) { ++exits; };
        // Row 3 and the kind column are used by the click alone; the other moves would go to row 2
        // if the post were accepted.
        doMove(how, 3, GridForm::kKind);
        QCOMPARE(m_answers->Texts(Kind::Error), QStringList{"O desconto não pode ser superior a 100."});
        QCOMPARE(f->cds.State(), TDataSetState::dsEdit);
        QCOMPARE(f->cds.CurrentRow(), 1);
        // The refused value stays in the open record so the user can correct it; a cancel would
        // have brought back 7,5.
        QCOMPARE(f->vrDesc->AsFloat(), 150.0);
        QCOMPARE(grid->SelectedIndex(), int(GridForm::kValue));
        QCOMPARE(view->currentIndex(), view->model()->index(1, GridForm::kValue));
        QVERIFY(gridHasFocus());
        QCOMPARE(f->cds.ChangeCount(), 0); // nothing stored
        // Once the value is right, the same move goes through.
        f->cds.BeforePost = nullptr;
        f->vrDesc->SetAsFloat(50);
        // The click and navigator cases retry with Down. Tab can wrap here because the refused
        // post left the selection on the last column.
        doMove(how == Move::TabWrap ? Move::TabWrap : Move::Down, 2, GridForm::kGroup);
        QCOMPARE(f->cds.State(), TDataSetState::dsBrowse);
        QCOMPARE(stored(1), QString("12|C|50"));
    }

    void escapeClosesTheEditorThenCancels_data()
    {
        QTest::addColumn<bool>("insert");
        QTest::newRow("edited row") << false;
        QTest::newRow("inserted row") << true;
    }
    void escapeClosesTheEditorThenCancels()
    {
        QFETCH(bool, insert);
        // Insert puts the new row at index 1 and pushes the old one down, so the count goes from 5
        // to 6 and the editor opens on an empty value.
        select(1, GridForm::kValue);
        if (insert)
            key(Qt::Key_Insert);
        QCOMPARE(f->cds.RecordCount(), insert ? 6 : 5);
        type("3");
        QVERIFY(grid->EditorMode());
        key(Qt::Key_Escape);
        QVERIFY(!grid->EditorMode());
        // The first Escape belongs to the editor: it drops the typed "3" but leaves the record in
        // its edit or insert state.
        QCOMPARE(f->cds.State(), insert ? TDataSetState::dsInsert : TDataSetState::dsEdit);
        QCOMPARE(f->vrDesc->AsString(), insert ? QString() : QString("7,5")); // what was typed is dropped
        QVERIFY(gridHasFocus());
        key(Qt::Key_Escape);
        // The second Escape reaches the grid and cancels the record. An inserted row vanishes, and
        // index 1 is again the row with code 12.
        QCOMPARE(f->cds.State(), TDataSetState::dsBrowse);
        QCOMPARE(f->cds.RecordCount(), 5);
        QCOMPARE(stored(1), QString("12|C|7,5"));
        QCOMPARE(view->model()->rowCount(), 5);
        QCOMPARE(f->cds.CurrentRow(), 1);
    }

    // The glyph column carries the expectation: an ellipsis, a drop-down arrow, or an empty string
    // for no button. An automatic style shows the arrow on the column with a pick list and nothing
    // on the one without.
    void buttonStyleShowsAtOnce_data()
    {
        QTest::addColumn<int>("column");
        QTest::addColumn<TColumnButtonStyle>("style");
        QTest::addColumn<QString>("glyph"); // empty: no button
        QTest::newRow("ellipsis") << int(GridForm::kGroup) << TColumnButtonStyle::cbsEllipsis << "\u2026";
        QTest::newRow("auto without pick list") << int(GridForm::kGroup) << TColumnButtonStyle::cbsAuto << "";
        QTest::newRow("auto with pick list")
            << int(GridForm::kKind) << TColumnButtonStyle::cbsAuto << "\u25BE";
        QTest::newRow("none with pick list") << int(GridForm::kKind) << TColumnButtonStyle::cbsNone << "";
        QTest::newRow("ellipsis on a read-only column")
            << int(GridForm::kProduct) << TColumnButtonStyle::cbsEllipsis << "\u2026";
    }
    void buttonStyleShowsAtOnce()
    {
        QFETCH(int, column);
        QFETCH(TColumnButtonStyle, style);
        QFETCH(QString, glyph);
        select(1, column);
        TColumn& c = grid->Columns().Items(column);
        // From the opposite state, so that the switch is what shows or hides it.
        c.SetButtonStyle(glyph.isEmpty() ? TColumnButtonStyle::cbsEllipsis : TColumnButtonStyle::cbsNone);
        // Checks the opposite state first: a column that should end without a button has one now,
        // and the other way round. The switch below is thus what makes the difference.
        QCOMPARE(grid->CellButton()->isVisible(), glyph.isEmpty());
        c.SetButtonStyle(style); // no event loop in between: at once
        QAbstractButton* button = grid->CellButton();
        QCOMPARE(button->isVisible(), !glyph.isEmpty());
        if (!glyph.isEmpty()) {
            QCOMPARE(button->text(), glyph);
            // Both rectangles are compared in the same coordinates, so the button has to lie
            // wholly inside the current cell, not just near it.
            QVERIFY(cellRect(1, column).contains(button->geometry()));
        }
        // Moving to a column without a button hides it; coming back shows it.
        grid->SetSelectedIndex(GridForm::kValue);
        // The value column has neither a pick list nor an ellipsis, so its automatic style shows
        // no button.
        QVERIFY(!grid->CellButton()->isVisible());
        grid->SetSelectedIndex(column);
        QCOMPARE(grid->CellButton()->isVisible(), !glyph.isEmpty());
    }

    void editButtonClick_data()
    {
        QTest::addColumn<bool>("byKey");
        QTest::newRow("click on the button") << false;
        QTest::newRow("Ctrl+Enter") << true;
    }
    void editButtonClick()
    {
        QFETCH(bool, byKey);
        select(3, GridForm::kGroup);
        grid->Columns().Items(GridForm::kGroup).SetButtonStyle(TColumnButtonStyle::cbsEllipsis);
        QStringList seen;
        grid->OnEditButtonClick = [&](QObject* sender) {
            QCOMPARE(sender, grid);
            // Field name and row index are joined, so "CDGRUPO3" shows that the handler saw both
            // the right column and the right record.
            seen << grid->SelectedField()->FieldName() + QString::number(f->cds.CurrentRow());
        };
        if (byKey)
            key(Qt::Key_Return, Qt::ControlModifier);
        else
            QTest::mouseClick(grid->CellButton(), Qt::LeftButton);
        QCOMPARE(seen, QStringList{"CDGRUPO3"});
        // Clicking the button must leave the focus with the grid, or the next key would go
        // elsewhere.
        QVERIFY(gridHasFocus());
        // A column without the ellipsis raises nothing.
        grid->SetSelectedIndex(GridForm::kValue);
        key(Qt::Key_Return, Qt::ControlModifier);
        QCOMPARE(seen.size(), 1);
    }

    // EditorMode is true exactly while the editor is open; the group column
    // shows codes on every row meanwhile, and its handler sees the editor
    // mode when the editor asks for its text.
    void editorModeOnlyWhileOpen_data()
    {
        QTest::addColumn<Open>("open");
        QTest::addColumn<Close>("close");
        QTest::newRow("F2, Esc") << Open::F2 << Close::Esc;
        QTest::newRow("F2, Enter") << Open::F2 << Close::Enter;
        QTest::newRow("typing, Tab") << Open::Typing << Close::Tab;
        QTest::newRow("typing, click elsewhere") << Open::Typing << Close::Click;
        QTest::newRow("double click, Esc") << Open::DoubleClick << Close::Esc;
    }
    void editorModeOnlyWhileOpen()
    {
        QFETCH(Open, open);
        QFETCH(Close, close);
        select(1, GridForm::kGroup);
        QVERIFY(!grid->EditorMode());
        QVERIFY(!grid->Editor());
        QCOMPARE(grid->CellText(3, GridForm::kGroup), QString("Pregos"));
        // The spy starts after the cell is selected, so what it holds below comes from opening the
        // editor and not from the setup.
        QSignalSpy changed(view->model(), &QAbstractItemModel::dataChanged);
        f->editorModeSeenForEdit.clear();
        switch (open) {
        case Open::F2:
            key(Qt::Key_F2);
            break;
        case Open::Typing:
            type("1");
            break;
        case Open::DoubleClick:
            // Column 0 is the group column, and the double click lands on the cell that is already
            // current.
            QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, cellRect(1, 0).center());
            break;
        }
        QVERIFY(grid->EditorMode());
        QVERIFY(grid->Editor());
        QVERIFY(grid->Editor()->hasFocus());
        // The list was cleared just before opening, so one entry means the handler was asked once
        // for edit text. It must be true: the mode has to be set before the editor fetches its
        // text, or the editor would get the name instead of the code.
        QCOMPARE(f->editorModeSeenForEdit, QList<bool>{true});
        auto* edit = qobject_cast<TMaskEdit*>(grid->Editor());
        QVERIFY(edit);
        QCOMPARE(edit->EditMask(), f->cdGrupo->EditMask);
        // F2 and the double click load the stored code "12". Typing replaces the content with the
        // typed character, so there is nothing to compare in that case.
        if (open != Open::Typing)
            QCOMPARE(edit->Text(), QString("12"));
        // The codes run from 11 to 15, and rows outside the editor show them too: row 3 reads "14"
        // now and "Pregos" again after closing.
        for (int r = 0; r < 5; ++r)
            QCOMPARE(grid->CellText(r, GridForm::kGroup), QString::number(11 + r));
        // The whole column was repainted.
        auto coversColumn = [&] {
            // Each entry holds the top-left and bottom-right index of one dataChanged signal. A
            // single signal must span rows 0 to 4 and include column 0; several partial ones would
            // not pass.
            for (const QList<QVariant>& args : changed) {
                const auto top = args[0].toModelIndex(), bottom = args[1].toModelIndex();
                if (top.row() == 0 && bottom.row() == 4 && top.column() <= 0 && bottom.column() >= 0)
                    return true;
            }
            return false;
        };
        QVERIFY(coversColumn());
        // Emptied so that the second check of coversColumn sees just the repaint caused by
        // closing.
        changed.clear();
        switch (close) {
        case Close::Esc:
            key(Qt::Key_Escape);
            break;
        case Close::Enter:
            key(Qt::Key_Return);
            break;
        case Close::Tab:
            key(Qt::Key_Tab);
            break;
        case Close::Click:
            // The click stays on row 1, so it closes the editor without a move to another record.
            clickCell(1, GridForm::kValue);
            break;
        }
        QVERIFY(!grid->EditorMode());
        QVERIFY(!grid->Editor());
        QVERIFY(coversColumn());
        QCOMPARE(grid->CellText(3, GridForm::kGroup), QString("Pregos"));
        QVERIFY(gridHasFocus());
    }

    // Typing in browse state opens the row for editing; the text reaches the
    // field through its mask or its set-text handler.
    void typingInBrowseEdits_data()
    {
        QTest::addColumn<int>("column");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("value");
        QTest::addColumn<TDataSetState>("after"); // Enter on the last column posts
        // The value column is the last one, so Enter there posts and the row ends in browse state.
        // On the other columns Enter moves on and the edit stays open.
        QTest::newRow("float, last column") << int(GridForm::kValue) << "12,5"
                                            << "VRDESC"
                                            << "12,5" << TDataSetState::dsBrowse;
        QTest::newRow("masked code") << int(GridForm::kGroup) << "42"
                                     << "CDGRUPO"
                                     << "42" << TDataSetState::dsEdit;
        QTest::newRow("pick list label") << int(GridForm::kKind) << "Desmontado"
                                         << "IDAPRE"
                                         << "D" << TDataSetState::dsEdit;
        // "crú" differs from the label "Crú" by case and is not taken as a match. Row 1 starts
        // with "C", so finding "P" shows that the default was really written.
        QTest::newRow("other text stores the default") << int(GridForm::kKind) << "crú"
                                                       << "IDAPRE"
                                                       << "P" << TDataSetState::dsEdit;
    }
    void typingInBrowseEdits()
    {
        QFETCH(int, column);
        QFETCH(QString, typed);
        QFETCH(QString, field);
        QFETCH(QString, value);
        QFETCH(TDataSetState, after);
        select(1, column);
        QCOMPARE(f->cds.State(), TDataSetState::dsBrowse);
        type(typed);
        QCOMPARE(f->cds.State(), TDataSetState::dsEdit);
        QVERIFY(grid->EditorMode());
        key(Qt::Key_Return);
        // Posting with Enter on the last column must not go on to the next row.
        QCOMPARE(f->cds.CurrentRow(), 1);
        QCOMPARE(f->cds.FieldByName(field).AsString(), value);
        QVERIFY(!grid->EditorMode());
        QCOMPARE(f->cds.State(), after);
        QVERIFY(m_answers->Messages().empty());
    }

    void readOnlyColumnTakesNoTyping()
    {
        select(1, GridForm::kProduct);
        type("x");
        // Both ways to open an editor are tried, and neither may put the row into edit.
        key(Qt::Key_F2);
        QVERIFY(!grid->EditorMode());
        QCOMPARE(f->cds.State(), TDataSetState::dsBrowse);
    }

    // The pick-list editor opens with the field's Text (the handler's label)
    // and a pick from its list puts the row into edit.
    void pickListEditor()
    {
        select(1, GridForm::kKind);
        QVERIFY(grid->CellButton()->isVisible());
        QTest::mouseClick(grid->CellButton(), Qt::LeftButton);
        auto* combo = qobject_cast<QComboBox*>(grid->Editor());
        QVERIFY(combo);
        // The editor starts from the label and not from the stored letter "C", so it matches an
        // entry of the list.
        QCOMPARE(combo->currentText(), QString("Crú"));
        QCOMPARE(f->cds.State(), TDataSetState::dsBrowse); // opening changes nothing
        QStringList items;
        for (int i = 0; i < combo->count(); ++i)
            items << combo->itemText(i);
        QCOMPARE(items, GridForm::kLabels);
        combo->hidePopup();
        combo->setCurrentIndex(2);
        // QComboBox emits activated for a user's choice and not for setCurrentIndex, so the signal
        // is raised by hand to stand for the pick. Index 2 is "Desmontado".
        emit combo->activated(2);
        QCOMPARE(f->cds.State(), TDataSetState::dsEdit);
        key(Qt::Key_Return);
        // The row went into edit on the pick, and Enter then turns the label into the stored
        // letter "D".
        QCOMPARE(f->idApre->AsString(), QString("D"));
        QCOMPARE(grid->CellText(1, GridForm::kKind), QString("Desmontado"));
    }

    // Text the field refuses keeps the editor and the column.
    void refusedTextKeepsTheEditor()
    {
        select(1, GridForm::kValue);
        grid->SetSelectedIndex(GridForm::kKind);
        int exits = 0;
        grid->OnColExit = [&](QObject*) { ++exits; };
        // This return by code happens with the exit handler attached. As the count is still zero
        // at the end, selecting a column from code runs no exit step.
        grid->SetSelectedIndex(GridForm::kValue);
        // Two decimal commas make no number, so the field refuses the text when Shift+Tab tries to
        // store it.
        type("1,2,3");
        key(Qt::Key_Backtab, Qt::ShiftModifier);
        QCOMPARE(m_answers->Count(Kind::Error), 1);
        QCOMPARE(exits, 0); // the exit step never ran: the text was refused first
        QVERIFY(grid->EditorMode());
        QCOMPARE(grid->SelectedIndex(), int(GridForm::kValue));
        // The field keeps 7,5 while the editor keeps the refused text, so the user can correct it
        // without typing it again.
        QCOMPARE(f->vrDesc->AsString(), QString("7,5"));
    }

    void focusControlSelectsTheColumn_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<int>("column");
        QTest::newRow("group") << "CDGRUPO" << int(GridForm::kGroup);
        QTest::newRow("percentage") << "VRDESC" << int(GridForm::kValue);
    }
    void focusControlSelectsTheColumn()
    {
        QFETCH(QString, field);
        QFETCH(int, column);
        // Starts on the kind column, which neither data row expects, so both have to change the
        // selection.
        grid->SetSelectedIndex(GridForm::kKind);
        f->edtTop->SetFocus();
        // The focus has to have left the grid first, otherwise the wait for its return below would
        // pass at once.
        QTRY_COMPARE(focus(), static_cast<QWidget*>(f->edtTop));
        int exits = 0;
        grid->OnColExit = [&](QObject*) { ++exits; };
        f->cds.FieldByName(field).FocusControl();
        QTRY_VERIFY(gridHasFocus());
        QCOMPARE(grid->SelectedIndex(), column);
        QCOMPARE(view->currentIndex().column(), column);
        QCOMPARE(exits, 0);
        // A field without a column leaves the selection alone.
        f->nmGrupo->FocusControl();
        QCOMPARE(grid->SelectedIndex(), column);
    }

    void rowKeys_data()
    {
        QTest::addColumn<Scenario>("scenario");
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("current");
        QTest::addColumn<TDataSetState>("state");
        // The new row takes index 2 and the old row 2 moves to index 3, which makes six rows.
        QTest::newRow("Ins inserts before the current row")
            << Scenario::Insert << 6 << 2 << TDataSetState::dsInsert;
        QTest::newRow("Down on the last row appends")
            << Scenario::AppendOnDown << 6 << 5 << TDataSetState::dsInsert;
        QTest::newRow("Down on an untouched new row adds nothing")
            << Scenario::DownOnNewRow << 6 << 5 << TDataSetState::dsInsert;
        // The first Up drops the empty row and lands on the last real row, index 4. The second
        // goes to index 3, so the count is 5 and the current row is 3.
        QTest::newRow("Up from an untouched new row drops it")
            << Scenario::UpFromNewRow << 5 << 3 << TDataSetState::dsBrowse;
        QTest::newRow("Ctrl+Del asks the form") << Scenario::DeleteAsks << 5 << 2 << TDataSetState::dsBrowse;
        QTest::newRow("Ctrl+Del without a hook deletes")
            << Scenario::DeleteDirect << 4 << 2 << TDataSetState::dsBrowse;
    }
    void rowKeys()
    {
        QFETCH(Scenario, scenario);
        QFETCH(int, rows);
        QFETCH(int, current);
        QFETCH(TDataSetState, state);
        select(2, GridForm::kValue);
        int asked = 0;
        switch (scenario) {
        case Scenario::Insert:
            key(Qt::Key_Insert);
            break;
        case Scenario::AppendOnDown:
            f->cds.Last();
            key(Qt::Key_Down);
            break;
        case Scenario::DownOnNewRow:
            f->cds.Last();
            key(Qt::Key_Down);
            // The new row has no input yet, so this second Down must neither post it nor append
            // another.
            key(Qt::Key_Down);
            break;
        case Scenario::UpFromNewRow:
            f->cds.Last();
            key(Qt::Key_Down);
            key(Qt::Key_Up);
            key(Qt::Key_Up);
            break;
        case Scenario::DeleteAsks:
            // With the hook set, the key just asks and the row stays; deleting is left to the
            // form.
            grid->OnDeleteRequest = [&] { ++asked; };
            key(Qt::Key_Delete, Qt::ControlModifier);
            QCOMPARE(asked, 1);
            break;
        case Scenario::DeleteDirect:
            // Without the hook, row 2 goes at once and the next row takes its place, so four rows
            // remain and the index is still 2.
            key(Qt::Key_Delete, Qt::ControlModifier);
            break;
        }
        QCOMPARE(f->cds.RecordCount(), rows);
        QCOMPARE(view->model()->rowCount(), rows);
        QCOMPARE(f->cds.CurrentRow(), current);
        QCOMPARE(f->cds.State(), state);
        // Inserting and deleting shift the view's rows, so its current index must be found again
        // at the data set's row, in the same column.
        QCOMPARE(view->currentIndex(), view->model()->index(current, GridForm::kValue));
    }

    // Leaving the grid puts the editor's text into the field, without posting,
    // and drops an untouched new row; text the field refuses keeps the focus.
    void leavingTheGrid_data()
    {
        QTest::addColumn<bool>("insert");
        QTest::addColumn<QString>("typed");
        QTest::newRow("typed text reaches the field") << false << "9";
        QTest::newRow("untouched new row goes") << true << "";
        QTest::newRow("refused text keeps the focus") << false << "abc";
    }
    void leavingTheGrid()
    {
        QFETCH(bool, insert);
        QFETCH(QString, typed);
        select(1, GridForm::kValue);
        if (insert)
            key(Qt::Key_Insert);
        if (!typed.isEmpty())
            type(typed);
        f->edtTop->SetFocus();
        if (typed == "abc") {
            QCOMPARE(m_answers->Count(Kind::Error), 1);
            // The focus may come back through the event loop, hence the wait. The editor must
            // still be open with the refused text, and the field keeps its old value.
            QTRY_VERIFY(gridHasFocus());
            QVERIFY(grid->EditorMode());
            QCOMPARE(f->vrDesc->AsString(), QString("7,5"));
            return;
        }
        QTRY_COMPARE(focus(), static_cast<QWidget*>(f->edtTop));
        QVERIFY(!grid->EditorMode());
        if (insert) {
            QCOMPARE(f->cds.RecordCount(), 5);
            // Had the empty row been kept, the data set would still be in insert state with six
            // rows.
            QCOMPARE(f->cds.State(), TDataSetState::dsBrowse);
        } else {
            // Leaving the grid stores the text in the field but does not post, so the user can
            // still cancel the row.
            QCOMPARE(f->cds.State(), TDataSetState::dsEdit);
            QCOMPARE(f->vrDesc->AsString(), QString("9"));
        }
    }

    // Qt's model checker over everything a data set does to the grid.
    void modelStaysValidUnderQtsTester()
    {
        // The tester checks the model on each signal it emits and reports a broken rule as a
        // failure of this test, so most steps below need no check of their own.
        QAbstractItemModelTester tester(view->model(),
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        TClientDataSet& cds = f->cds;
        cds.SetRecNo(3);
        cds.Insert();
        cds.FieldByName("CDGRUPO").SetAsString("16");
        cds.Post();
        cds.Append();
        cds.Cancel();
        // Deleting a row that was appended but not posted takes another way out than Cancel, and
        // the model must drop the row just once.
        cds.Append();
        cds.Delete();
        cds.SetRecNo(2);
        cds.Delete();
        cds.Edit();
        cds.FieldByName("VRDESC").SetAsFloat(1);
        cds.Post();
        // Takes back the insert, the delete and the edit made above in one step, so many rows can
        // change together.
        cds.CancelUpdates();
        // While controls are disabled, the row is deleted without the grid following. The model
        // has to catch up with the new row count when they are enabled again.
        cds.DisableControls();
        cds.Last();
        cds.Delete();
        cds.EnableControls();
        cds.Close();
        QCOMPARE(view->model()->rowCount(), 0);
        cds.Open();
        // Loads the data set with its own data, so the rows are replaced as a whole while the
        // model is attached.
        cds.SetData(cds.Data());
        grid->Columns().Add("NMGRUPO");
        QCOMPARE(view->model()->columnCount(), 5);
        grid->Columns().Clear(); // back to one column per visible field
        QCOMPARE(view->model()->columnCount(), 4);
        QCOMPARE(view->model()->rowCount(), cds.RecordCount());
        // Without a data set the model must be empty at once and keep no rows of the old one.
        f->dts.SetDataSet(nullptr);
        QCOMPARE(view->model()->rowCount(), 0);
    }

    void accessibleCellsShowTheirText()
    {
        // Interfaces from queryAccessibleInterface belong to Qt's own cache, so the test does not
        // delete them.
        QAccessibleInterface* table = QAccessible::queryAccessibleInterface(view);
        QVERIFY(table && table->tableInterface());
        QCOMPARE(table->text(QAccessible::Name), QString("Descontos"));
        QCOMPARE(table->role(), QAccessible::Table);
        QAccessibleInterface* cell = table->tableInterface()->cellAt(1, GridForm::kKind);
        QVERIFY(cell);
        // A screen reader must get the label the cell shows, not the stored "C".
        QCOMPARE(cell->text(QAccessible::Name), QString("Crú"));
        QCOMPARE(table->tableInterface()->columnDescription(GridForm::kValue), QString("Desconto %"));
    }

    void navigatorButtonsFollowTheState_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<QString>("enabled"); // letters: F P N L I D E S C R
        QTest::newRow("first row") << "first"
                                   << "NLIDER";
        QTest::newRow("middle row") << "middle"
                                    << "FPNLIDER";
        QTest::newRow("last row") << "last"
                                  << "FPIDER";
        QTest::newRow("editing") << "editing"
                                 << "FPNLIDSCR";
        QTest::newRow("empty") << "empty"
                               << "IR";
        QTest::newRow("closed") << "closed"
                                << "";
    }
    void navigatorButtonsFollowTheState()
    {
        QFETCH(QString, situation);
        QFETCH(QString, enabled);
        // The refresh hook is set and the buttons are brought up to date before the situation is
        // built. The closed case still expects no button, hook or not.
        f->nav->OnRefresh = [] {};
        f->nav->UpdateButtons();
        if (situation == "middle")
            f->cds.SetRecNo(3);
        else if (situation == "last")
            f->cds.Last();
        else if (situation == "editing") {
            f->cds.SetRecNo(3);
            f->cds.Edit();
        } else if (situation == "empty") {
            while (!f->cds.IsEmpty())
                f->cds.Delete();
        } else if (situation == "closed")
            f->cds.Close();
        // The position of a letter is the value of its TNavigateBtn, so the string must keep the
        // order of the enum.
        const QString letters = "FPNLIDESCR";
        QString shown;
        for (int i = 0; i < 10; ++i)
            if (f->nav->Button(TNavigateBtn(i))->isEnabled())
                shown += letters[i];
        QCOMPARE(shown, enabled);
    }

    void navigatorActions()
    {
        int refreshes = 0, asks = 0;
        f->nav->OnRefresh = [&] { ++refreshes; };
        f->nav->OnDeleteRequest = [&] { ++asks; };
        f->nav->UpdateButtons();
        f->nav->Button(TNavigateBtn::nbRefresh)->click();
        QCOMPARE(refreshes, 1);
        f->nav->Button(TNavigateBtn::nbDelete)->click();
        QCOMPARE(asks, 1);
        // With the hook set, the delete button asks the form and removes nothing itself.
        QCOMPARE(f->cds.RecordCount(), 5);
        // Post from the navigator takes the text still in the grid's editor.
        select(1, GridForm::kValue);
        type("9");
        // The "9" is still in the open editor at this point. The click has to move it to the field
        // first, or the post would store the old 7,5.
        f->nav->Button(TNavigateBtn::nbPost)->click();
        QCOMPARE(f->cds.State(), TDataSetState::dsBrowse);
        QCOMPARE(stored(1), QString("12|C|9"));
        QVERIFY(!grid->EditorMode());
        QVERIFY(gridHasFocus()); // the buttons never take the focus
        f->nav->Button(TNavigateBtn::nbLast)->click();
        QCOMPARE(f->cds.CurrentRow(), 4);
        QCOMPARE(view->currentIndex().row(), 4);
    }

    void textDisplayFollowsTheDataSource()
    {
        QCOMPARE(f->dbtNome->text(), QString("Parafusos"));
        f->cds.Next();
        QCOMPARE(f->dbtNome->text(), QString("Porcas"));
        f->cds.Edit();
        f->nmGrupo->SetAsString("Porcas M8");
        // The text follows a change in the open record before it is posted, and Cancel below
        // brings the old name back.
        QCOMPARE(f->dbtNome->text(), QString("Porcas M8"));
        f->cds.Cancel();
        QCOMPARE(f->dbtNome->text(), QString("Porcas"));
        f->cds.Close();
        QCOMPARE(f->dbtNome->text(), QString());
        f->cds.Open();
        QCOMPARE(f->dbtNome->text(), QString()); // reopened without rows
        // The display now points at the code field. Its text handler turns the code 77 into the
        // name held by the same record, so the label shows "Novos" and not "77".
        f->dbtNome->SetDataField("CDGRUPO");
        f->cds.Append();
        f->cdGrupo->SetAsString("77");
        f->nmGrupo->SetAsString("Novos");
        QCOMPARE(f->dbtNome->text(), QString("Novos")); // DisplayText: the handler's name
    }
};

// Creates the QApplication that widgets need and runs the private slots. The moc output is
// included after it because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TstUiGrid)
#include "tst_ui_grid.moc"
