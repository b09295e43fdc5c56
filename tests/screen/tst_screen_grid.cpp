// The discount grid against the real server: what its columns show, how the
// state of the row locks the client and switches the group picker, the
// group and product pickers, and what the toolbar actions add.
#include "host/crv/Adoibquery.h"
#include "host/crv/Btnpesquisa.h"
#include "host/crv/Buttonflat.h"
#include "host/crv/Showavi.h"
#include "modules/kvl07310/Cli_kvl07310.h"
#include "platform/data/clientdataset.h"
#include "platform/db/query.h"
#include "platform/ui/containers.h"
#include "platform/ui/dbgrid.h"
#include "platform/ui/dbtext.h"
#include "platform/ui/label.h"
#include "platform/ui/maskedit.h"
#include "platform/ui/menuitem.h"
#include "platform/ui/panel.h"
#include "tests/screen/screenfixture.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QComboBox>
#include <QFontInfo>
#include <QHeaderView>
#include <QLineEdit>
#include <QScrollBar>
#include <QTableView>
#include <QTest>
#include <optional>

using namespace kvl;
using kvl::test::ScreenFixture;
using Kind = kvl::ui::ScriptedInteraction::Kind;

// Lets the dataset state be a column type of the data tables: addColumn and QFETCH below carry
// TDataSetState through QVariant. It stands outside every namespace, as the macro requires.
Q_DECLARE_METATYPE(kvl::TDataSetState)

namespace {

const QString kPadaria = QStringLiteral("11222333000181"); // client 1: rows 0001..0004
const QString kMercado = QStringLiteral("82630194000173"); // client 5: no rows
// Compared whole with the text of the error box, so the accents and the final full stop count.
const QString kSemProdutos = QStringLiteral("Não existem produtos cadastrados para o grupo informado.");

// The values are the grid's column indexes and also the section numbers of the view, so a new
// column order must be made here too; rowsShowNamesAndLabels pins the field behind each. The enum
// is unscoped and converts to int for calls, but the data tables write int(Grupo), because a value
// streamed into a test row must have exactly the column's type.
enum Col { Grupo = 0, Codigo = 1, Nome = 2, Apresentacao = 3, Desconto = 4 };

// Rows as the server lists client 1's: by subgroup, product code, presentation.
const QStringList kGroupCodes{"0000000001", "0000000001", "0000000002", "0000000003"};
// Runs parallel to the codes above, row by row: the third row has code 0000000002 and so the name
// Aves e Suínos. The first two rows share a subgroup and therefore a name.
const QStringList kGroupNames{"Carnes Bovinas", "Carnes Bovinas", "Aves e Suínos", "Laticínios"};

// Collects one field over all rows by row index, counted from 0, in the order of the dataset. It
// makes no move of the current row, so the tests can call it from a callback while a picker stands
// on the same dataset. No rows give an empty list.
QStringList Values(TDataSet& dataSet, const QString& field)
{
    // The field is looked up once, before the loop; only the row index changes after that.
    QStringList values;
    TField& f = dataSet.FieldByName(field);
    for (int r = 0; r < dataSet.RecordCount(); ++r)
        values << f.TextAt(r);
    return values;
}

} // namespace

// Every test, and every row of a data table, runs on its own fixture and form: init builds them
// and cleanup takes them down, so data changed on the server by one test is not meant for the
// next. The helpers above the slots act on the current form and are usable only between those two
// calls.
class TstScreenGrid : public QObject {
    Q_OBJECT
    std::unique_ptr<ScreenFixture> f;
    // Not owned: it points at the form the fixture opened and is valid only as long as the fixture
    // lives.
    TfrmParamDesc* form = nullptr;

    TDBGrid& Grid() const { return *form->dbgPadrao; }
    QWidget* View() const { return reinterpret_cast<QWidget*>(Grid().View()); }
    TDataSetState State() const { return form->cdsParamDesc->State(); }
    // Whether the cell button is on screen now, as opposed to Button, which gives the style set
    // for a column. The two can differ: with the group column selected in browse state the code
    // column still has its ellipsis style while no button is shown. The null check comes first
    // because the grid may have no button object.
    bool ButtonShown() const { return Grid().CellButton() && Grid().CellButton()->isVisible(); }
    TColumnButtonStyle Button(int column) const { return Grid().Columns()[column].ButtonStyle(); }
    // Brings up client 1 through the client panel and checks that its rows arrived and that the
    // grid has the focus, which the key tests rely on. Rows added on the server before the call
    // must be counted in the argument: 20 extra rows need Load(24).
    void Load(int rows = 4)
    {
        QVERIFY(f->SelectClient(kPadaria));
        QCOMPARE(form->cdsParamDesc->RecordCount(), rows);
        QVERIFY(Grid().Focused());
    }
    // Makes the row with this CDPADESCKVLV the current one by stepping through the dataset, so the
    // form reacts to the moves as it does to a user's. An unknown code is reported as a failure
    // and leaves the last row current.
    void GoToRow(const QString& code)
    {
        // Record numbers count from 1, while CellText and TextAt count rows from 0; that is why
        // the tests below use RecNo() - 1 for the grid row.
        for (int r = 1; r <= form->cdsParamDesc->RecordCount(); ++r) {
            form->cdsParamDesc->SetRecNo(r);
            if (form->cdsParamDescCDPADESCKVLV->AsString() == code)
                return;
        }
        QFAIL(qPrintable("no row " + code));
    }
    // Sends a key to where a user's key would land: the open cell editor if there is one,
    // otherwise the grid's view. The target is worked out afresh at each call, since the key
    // before may have opened or closed the editor.
    void Key(int key, Qt::KeyboardModifiers mods = Qt::NoModifier)
    {
        QWidget* target = Grid().Editor() ? Grid().Editor() : View();
        // An editable combo box takes its typing in its inner line edit, so the key goes there and
        // not to the combo itself.
        if (auto* combo = qobject_cast<QComboBox*>(target); combo && combo->lineEdit())
            target = combo->lineEdit();
        QTest::keyClick(target, Qt::Key(key), mods);
        // Work queued by the key is done before the caller looks at the result.
        f->ProcessEvents();
    }
    // The cell editor on column of the current row. F2 is the form's Alterar
    // while that is enabled; in edit state it opens the editor.
    void OpenEditor(int column)
    {
        // Only a row in browse state needs the first F2. A row already open for change goes
        // straight to the column, and a row being inserted fails the state check below.
        if (State() == TDataSetState::dsBrowse)
            Key(Qt::Key_F2);
        QCOMPARE(State(), TDataSetState::dsEdit);
        // The column is chosen after the row is open, not before, because Alterar moves the
        // selection to the group column; chosen earlier, the editor would open on the wrong cell.
        Grid().SetSelectedIndex(column);
        Key(Qt::Key_F2);
        QVERIFY(Grid().EditorMode());
    }
    // The label, the code field, the search button and the panel around the client must agree; one
    // left enabled in a locked form fails here. The panel is checked on its own as well, since a
    // disabled parent already makes its children report disabled.
    void ClientControlsEnabled(bool enabled)
    {
        QCOMPARE(form->lblCodigo->isEnabled(), enabled);
        QCOMPARE(form->medCdCliente->isEnabled(), enabled);
        QCOMPARE(form->btnCliente->isEnabled(), enabled);
        QCOMPARE(form->panCliente->isEnabled(), enabled);
    }
    // Writes a discount row of client 1, product group 0000000001, with a discount of 1 straight
    // into the server's table. The form knows nothing of it until its next load, so a test calls
    // this before Load to have the row listed, or after it to tell a reload from no reload.
    void Insert(const QString& code, const QString& subgroup, const QString& product,
                const QString& presentation)
    {
        f->Execute(
            QString("INSERT INTO PADESCKVL (CDCLIENTE, CDPADESCKVLV, CDGRUPPROD, CDSUBGRPROD, CDPRODUTO, "
                    "IDPADESCAPRE, VRPEPADESKVL) VALUES ('0000000001', '%1', '0000000001', '%2', '%3', "
                    "'%4', 1)")
                .arg(code, subgroup, product, presentation));
    }

private slots:
    // Runs before each test function and again before each row of its data table.
    void init()
    {
        f = std::make_unique<ScreenFixture>();
        QVERIFY2(f->Ok(), qPrintable(f->Error()));
        form = &f->Open();
        // Opening the form must raise no error of its own; the tests count errors from zero, and a
        // later expected size of 1 would otherwise be ambiguous.
        QVERIFY(f->Errors().isEmpty());
    }
    // Runs after a failed test too. The form pointer is cleared first, as it refers to an object
    // that goes away with the fixture.
    void cleanup()
    {
        form = nullptr;
        f.reset();
    }

    // Names where codes are stored, labels for presentation codes.
    void rowsShowNamesAndLabels()
    {
        Load();
        // Field names come from the column definitions, but the headings are read from the view's
        // model, so this checks what is painted and not only what is configured.
        const auto& columns = Grid().Columns();
        QStringList fields, headings;
        for (int c = 0; c < columns.Count(); ++c) {
            fields << columns[c].FieldName();
            headings << Grid().View()->model()->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
        }
        QCOMPARE(fields,
                 (QStringList{"CDSUBGRPROD", "CDARVPROD", "NMPRODUTO", "IDPADESCAPRE", "VRPEPADESKVL"}));
        QCOMPARE(headings, (QStringList{"Grupo", "Código", "Nome do Produto", "Apresentação", "Desconto %"}));
        QCOMPARE(columns[Apresentacao].PickList(), (QStringList{"Preparado", "Crú", "Desmontado"}));
        QVERIFY(!columns[Nome].CanEdit());
        // The role returns a set of alignment flags, so the right flag is masked out; a comparison
        // for equality would fail as soon as a vertical flag is set with it.
        QVERIFY(Grid().View()->model()->headerData(Desconto, Qt::Horizontal, Qt::TextAlignmentRole).toInt() &
                Qt::AlignRight);

        QStringList groups, codes, products, labels;
        for (int r = 0; r < 4; ++r) {
            groups << Grid().CellText(r, Grupo);
            codes << Grid().CellText(r, Codigo);
            products << Grid().CellText(r, Nome);
            labels << Grid().CellText(r, Apresentacao);
        }
        QCOMPARE(groups, kGroupNames);
        // The first row shows neither a product code nor a name, only its group and presentation,
        // so the blanks in both lists are expected values.
        QCOMPARE(codes, (QStringList{"", "1.01.001.0001", "1.02.001.0001", "1.03.001.0001"}));
        QCOMPARE(products,
                 (QStringList{"", "Acém Resfriado kg", "Filé de Frango kg", "Queijo Minas Frescal kg"}));
        QCOMPARE(labels, (QStringList{"Preparado", "Crú", "Desmontado", "Preparado"}));
        // The name display follows the current row: the first one after the load, then the third
        // after the move below.
        QCOMPARE(form->dbtNome->text(), QString("Carnes Bovinas"));
        GoToRow("0003");
        QCOMPARE(form->dbtNome->text(), QString("Aves e Suínos"));
        QVERIFY(!form->sbtImprimir->isEnabled());
        QVERIFY(!form->mnuListagem->Enabled());
        QVERIFY(!form->mnuConfigImpressora->Enabled());
    }

    // At the form's font the designed widths hold: each column shows its
    // heading and the texts of its rows whole, and the product name is as wide
    // as its field's display width of 50 characters. At the designed grid
    // width the five columns pass the viewport, so the horizontal scroll bar
    // brings the last column into sight and back to the group column.
    void columnsFitTheirTexts_data()
    {
        QTest::addColumn<int>("extraRows");
        QTest::newRow("four rows") << 0;
        QTest::newRow("more rows than the grid shows") << 20;
    }
    void columnsFitTheirTexts()
    {
        QFETCH(int, extraRows);
        // The new codes run from 10 to 29 and so cannot meet the codes 0001 to 0004 of the loaded
        // client. They go in before the load, and the product texts X0 to X19 belong to no product
        // the test adds.
        for (int i = 0; i < extraRows; ++i)
            Insert(QString::number(10 + i), "0000000004", QString("X%1").arg(i), "P");
        Load(4 + extraRows);
        QTableView* view = Grid().View();
        QHeaderView* heads = view->horizontalHeader();
        const QString font = QFontInfo(view->font()).family();
        // Proves that the data row covers the case it is named for: with 24 rows the vertical
        // scroll bar is there and takes width from the viewport, with 4 rows it is not.
        QCOMPARE(view->verticalScrollBar()->isVisible(), extraRows > 0);
        for (int c = 0; c < heads->count(); ++c) {
            // Column, font and width go into the failure text, because the widths needed depend on
            // the font the machine really resolved.
            const QString what =
                QString("column %1 at %2: %3 px").arg(c).arg(font).arg(heads->sectionSize(c));
            QVERIFY2(heads->sectionSizeHint(c) <= heads->sectionSize(c),
                     qPrintable(what + ", heading needs " + QString::number(heads->sectionSizeHint(c))));
            // The cast is needed to compile: QTableView redeclares sizeHintForColumn as protected,
            // while it is public in QAbstractItemView. The call is virtual, so the table's own
            // measure is still used.
            const int cells = static_cast<QAbstractItemView*>(view)->sizeHintForColumn(c);
            QVERIFY2(cells <= heads->sectionSize(c),
                     qPrintable(what + ", cells need " + QString::number(cells)));
        }
        QCOMPARE(form->cdsParamDescNMPRODUTO->EffectiveDisplayWidth(), 50);
        const QFontMetrics metrics(view->font());
        // The designed width is 50 times the width of the digit 0 plus 8 pixels: with a digit 7
        // pixels wide, 7 * 50 + 8 = 358. A change of the display width or of the font changes both
        // sides of the comparison.
        QCOMPARE(heads->sectionSize(Nome), metrics.horizontalAdvance(QLatin1Char('0')) * 50 + 8);
        // Taken from the real sizes, so the scroll bar is expected exactly when the sections
        // together are longer than the viewport, whatever the font makes of them.
        const bool wider = heads->length() > view->viewport()->width();
        Grid().SetSelectedIndex(Desconto);
        f->ProcessEvents();
        QCOMPARE(view->horizontalScrollBar()->isVisible(), wider);
        const QRect last = view->visualRect(view->model()->index(0, Desconto));
        // The right edge of a QRect is its last pixel, so a cell ending with a viewport of 400
        // pixels has right() 399; the comparison also lets 400 through. The left edge must be in
        // sight too, so the whole cell is visible.
        QVERIFY(last.left() >= 0 && last.right() < view->viewport()->width() + 1);
        Grid().SetSelectedIndex(Grupo);
        f->ProcessEvents();
        // Selecting the first column must scroll all the way back: its cell starts at pixel 0 of
        // the viewport, not merely somewhere in sight.
        QCOMPARE(view->visualRect(view->model()->index(0, Grupo)).left(), 0);
    }

    // The presentation editor shows each label whole beside one arrow, the
    // grid's button: the combo's edit field is all of the editor.
    void presentationEditorShowsItsLabelWhole_data()
    {
        // One row for each presentation code, so that every label is measured, the longest
        // included.
        QTest::addColumn<QString>("row");
        QTest::addColumn<QString>("label");
        QTest::newRow("Preparado") << "0001"
                                   << "Preparado";
        QTest::newRow("Crú") << "0002"
                             << "Crú";
        QTest::newRow("Desmontado") << "0003"
                                    << "Desmontado";
    }
    void presentationEditorShowsItsLabelWhole()
    {
        QFETCH(QString, row);
        QFETCH(QString, label);
        Load();
        GoToRow(row);
        OpenEditor(Apresentacao);
        auto* combo = qobject_cast<QComboBox*>(Grid().Editor());
        QVERIFY(combo && combo->lineEdit());
        QCOMPARE(combo->currentText(), label);
        QLineEdit* edit = combo->lineEdit();
        // Both rectangles are in the combo's coordinates. If the style kept room for an arrow of
        // its own, the edit field would be narrower than the combo and this would fail.
        QCOMPARE(edit->geometry(), combo->rect());
        // The line edit keeps a margin of 2 px on each side of its text.
        const int needed = edit->fontMetrics().horizontalAdvance(label) + 4;
        QVERIFY2(needed <= edit->contentsRect().width(),
                 qPrintable(QString("%1 needs %2 px, the editor has %3")
                                .arg(label)
                                .arg(needed)
                                .arg(edit->contentsRect().width())));
        QAbstractButton* button = Grid().CellButton();
        QVERIFY(ButtonShown());
        // right() is the last pixel of the editor, so a button that starts beyond it does not
        // overlap the text. Both geometries can be compared only because editor and button share a
        // parent's coordinates.
        QVERIFY(button->geometry().left() > combo->geometry().right());
        QCOMPARE(button->geometry().top(), combo->geometry().top());
    }

    // A screen reader reads the group name display's text, row by row, not
    // only its name; the one page's hidden tab never claims the focus.
    void screenReadersReadTheNameDisplay_data()
    {
        QTest::addColumn<QString>("row"); // empty: no client chosen yet
        QTest::addColumn<QString>("text");
        QTest::newRow("no client") << ""
                                   << "";
        QTest::newRow("first row") << "0001"
                                   << "Carnes Bovinas";
        QTest::newRow("another group") << "0003"
                                       << "Aves e Suínos";
    }
    void screenReadersReadTheNameDisplay()
    {
        QFETCH(QString, row);
        QFETCH(QString, text);
        QAccessibleInterface* bar = QAccessible::queryAccessibleInterface(form->pgcPadrao->tabBar());
        QVERIFY(bar);
        QAccessibleInterface* tab = nullptr;
        // The accessible children of a tab bar also include its scroll buttons, so the tab is
        // found by its role and not by its index.
        for (int i = 0; i < bar->childCount(); ++i)
            if (bar->child(i) && bar->child(i)->role() == QAccessible::PageTab)
                tab = bar->child(i);
        QVERIFY(tab);
        QCOMPARE(tab->text(QAccessible::Name), QString("Dados"));
        // Without a client the focus starts in the code field. Checking that first makes the next
        // line meaningful: the focus is somewhere else, and the tab must not report it.
        QVERIFY(form->medCdCliente->hasFocus());
        QVERIFY(!tab->state().focused);
        if (!row.isEmpty()) {
            Load();
            GoToRow(row);
            // Asked again after the load, when the focus has moved from the client field to the
            // grid.
            QVERIFY(!tab->state().focused);
        }
        QAccessibleInterface* nome = QAccessible::queryAccessibleInterface(form->dbtNome);
        QVERIFY(nome);
        QCOMPARE(nome->text(QAccessible::Name), QString("Nome"));
        QAccessibleTextInterface* shown = nome->textInterface();
        QVERIFY(shown);
        // An end offset of -1 asks for the text up to its end. Before a client is chosen the
        // display must give an empty text, not its accessible name Nome.
        QCOMPARE(shown->text(0, -1), text);
        // The count must agree with the text in UTF-16 units, so an accented letter counts once:
        // Aves e Suínos has 13. The cast brings the size to the type characterCount returns, as
        // QCOMPARE wants equal types.
        QCOMPARE(shown->characterCount(), int(text.size()));
    }

    // The presentation cell takes a label back as its code: only the exact
    // label of "C" or "D" gives that code; anything else is "P".
    void presentationLabelStoresItsCode_data()
    {
        // The last column is what the cell shows after the code was stored, so each row checks the
        // way back as well: a typed D is stored as P and therefore shows Preparado.
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("shown");
        QTest::newRow("Crú") << "Crú"
                             << "C"
                             << "Crú";
        QTest::newRow("Desmontado") << "Desmontado"
                                    << "D"
                                    << "Desmontado";
        QTest::newRow("Preparado") << "Preparado"
                                   << "P"
                                   << "Preparado";
        QTest::newRow("crú in lower case") << "crú"
                                           << "P"
                                           << "Preparado";
        QTest::newRow("DESMONTADO in upper case") << "DESMONTADO"
                                                  << "P"
                                                  << "Preparado";
        QTest::newRow("Cru without the accent") << "Cru"
                                                << "P"
                                                << "Preparado";
        QTest::newRow("a code typed") << "D"
                                      << "P"
                                      << "Preparado";
        QTest::newRow("the cell cleared") << ""
                                          << "P"
                                          << "Preparado";
    }
    void presentationLabelStoresItsCode()
    {
        QFETCH(QString, typed);
        QFETCH(QString, code);
        QFETCH(QString, shown);
        Load();
        // Starting from a row with D matters for the fallback: a P found afterwards can only have
        // been written by this edit, not left over from the loaded row.
        GoToRow("0003"); // "D", shown "Desmontado"
        // The grid row is taken before the edit, and counted from 0: the third record gives 2.
        const int row = form->cdsParamDesc->RecNo() - 1;
        OpenEditor(Apresentacao);
        auto* combo = qobject_cast<QComboBox*>(Grid().Editor());
        QVERIFY(combo && combo->lineEdit());
        QCOMPARE(combo->currentText(), QString("Desmontado"));
        QTest::keyClick(combo->lineEdit(), Qt::Key_Delete); // the text is selected
        kvl::test::TypeText(combo->lineEdit(), typed);
        Key(Qt::Key_Return); // into the field, on to the next column
        QVERIFY(!Grid().EditorMode());
        // Return in the fourth of five columns only moves on to the discount column. The row is
        // not posted, so the value checked below is the one in the open row.
        QCOMPARE(State(), TDataSetState::dsEdit);
        QCOMPARE(form->cdsParamDescIDPADESCAPRE->AsString(), code);
        QCOMPARE(Grid().CellText(row, Apresentacao), shown);
        QVERIFY(f->Errors().isEmpty());
    }

    // A code the catalogue does not hold shows as the catalogue's text for a
    // missing key: the key itself.
    void unknownPresentationCodeShowsTheKey_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::newRow("a stored code the catalogue lacks") << "X";
        QTest::newRow("the empty code of a new row") << "";
    }
    void unknownPresentationCodeShowsTheKey()
    {
        QFETCH(QString, stored);
        if (!stored.isEmpty())
            Insert("0005", "0000000004", "*", stored);
        // The fifth row exists only when a code was stored; for the empty code the row is made by
        // Incluir further down.
        Load(stored.isEmpty() ? 4 : 5);
        if (stored.isEmpty()) {
            form->sbtIncluir->click();
            QCOMPARE(State(), TDataSetState::dsInsert);
        } else {
            GoToRow("0005");
        }
        const int row = form->cdsParamDesc->RecNo() - 1;
        // The field is checked before the cell, so a wrong text in the cell cannot be blamed on a
        // wrong code in the row.
        QCOMPARE(form->cdsParamDescIDPADESCAPRE->AsString(), stored);
        QCOMPARE(Grid().CellText(row, Apresentacao), stored);
    }

    // Opening a row empties its product name when it has no product code.
    void openingARowWithoutProductCodeEmptiesItsName_data()
    {
        // Each way of opening a row is tried with and without a product code, so emptying the name
        // of every row would fail as surely as emptying none.
        QTest::addColumn<QString>("row");
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("name");
        QTest::newRow("no product code, Alterar") << "0005"
                                                  << "button"
                                                  << "";
        QTest::newRow("no product code, typing in a cell") << "0005"
                                                           << "typing"
                                                           << "";
        QTest::newRow("a product code, Alterar") << "0002"
                                                 << "button"
                                                 << "Acém Resfriado kg";
        QTest::newRow("a product code, typing in a cell") << "0002"
                                                          << "typing"
                                                          << "Acém Resfriado kg";
    }
    void openingARowWithoutProductCodeEmptiesItsName()
    {
        QFETCH(QString, row);
        QFETCH(QString, how);
        QFETCH(QString, name);
        // A product stored without a code: its row comes with a name but no code.
        f->Execute("INSERT INTO PRODUTO (CDPRODUTO, CDARVPROD, NMPRODUTO, CDGRUPPROD, CDSUBGRPROD) "
                   "VALUES ('0000000009', '', 'Produto sem código', '0000000001', '0000000004')");
        Insert("0005", "0000000004", "0000000009", "P");
        Load(5);
        GoToRow(row);
        // A precondition of the test: the name is there while the row is only browsed, so an empty
        // name later on can only come from opening the row.
        QVERIFY(!form->cdsParamDescNMPRODUTO->AsString().isEmpty());
        if (how == "button") {
            form->sbtAlterar->click();
        } else {
            Grid().SetSelectedIndex(Desconto);
            // A digit sent to the view, with no editor open, starts editing the selected cell and
            // so opens the row without the Alterar button.
            QTest::keyClick(View(), Qt::Key_3);
        }
        QCOMPARE(State(), TDataSetState::dsEdit);
        QCOMPARE(form->cdsParamDescNMPRODUTO->AsString(), name);
    }

    // While a row is open the client cannot change.
    void clientLockedWhileARowIsOpen_data()
    {
        // Open and close name the action by which the row is opened and left; the third column is
        // the state in between, which is an insert or an edit depending on the action.
        QTest::addColumn<QString>("open");
        QTest::addColumn<QString>("close");
        QTest::addColumn<TDataSetState>("openState");
        QTest::newRow("Incluir, Cancelar") << "Incluir"
                                           << "Cancelar" << TDataSetState::dsInsert;
        QTest::newRow("Ins key, Esc key") << "Ins"
                                          << "Esc" << TDataSetState::dsInsert;
        QTest::newRow("Alterar, Esc key") << "Alterar"
                                          << "Esc" << TDataSetState::dsEdit;
        QTest::newRow("Alterar, posted") << "Alterar"
                                         << "post" << TDataSetState::dsEdit;
        QTest::newRow("typing, posted") << "typing"
                                        << "post" << TDataSetState::dsEdit;
    }
    void clientLockedWhileARowIsOpen()
    {
        QFETCH(QString, open);
        QFETCH(QString, close);
        QFETCH(TDataSetState, openState);
        Load();
        // The controls are checked before, during and after the open row; without this first check
        // a form that never enabled them would be noticed only at the end.
        ClientControlsEnabled(true);
        if (open == "Incluir")
            form->sbtIncluir->click();
        else if (open == "Ins")
            Key(Qt::Key_Insert);
        else if (open == "Alterar")
            form->sbtAlterar->click();
        else if (open == "typing") {
            Grid().SetSelectedIndex(Desconto);
            // The digit both opens the row and stays in the editor as its first character.
            QTest::keyClick(View(), Qt::Key_2);
        }
        QCOMPARE(State(), openState);
        ClientControlsEnabled(false);

        if (close == "Cancelar") {
            form->sbtCancelar->click();
        } else if (close == "Esc") {
            Key(Qt::Key_Escape);
            // The first Esc may do no more than close a cell editor that is still open; then a
            // second one is needed to cancel the row.
            if (Grid().EditorMode())
                Key(Qt::Key_Escape);
        } else {
            // After typing, the editor is already open on the discount cell. After Alterar there
            // may be none, and OpenEditor brings it up on the same column.
            if (!Grid().EditorMode())
                OpenEditor(Desconto);
            // Everything is selected first so that 20 replaces the old content; after the typing
            // case the editor already holds a 2, and without this the result would be 220.
            QTest::keyClick(Grid().Editor(), Qt::Key_A, Qt::ControlModifier);
            QTest::keyClicks(Grid().Editor(), "20");
            Key(Qt::Key_Return); // the last column: posts
        }
        QCOMPARE(State(), TDataSetState::dsBrowse);
        QVERIFY(f->Errors().isEmpty());
        ClientControlsEnabled(true);
        // Only the posted cases must reach the server. The count is read from the table itself, so
        // a change kept only in the form's dataset would not pass.
        if (close == "post")
            QCOMPARE(
                f->Count("SELECT COUNT(*) FROM PADESCKVL WHERE CDPADESCKVLV = '0001' AND VRPEPADESKVL = 20"),
                1);
    }

    // The group column offers its picker while the row is open, not after a
    // change to browse state, and again after a move to another row. The
    // product column offers its picker throughout.
    void groupButtonFollowsStateAndMoves()
    {
        Load();
        Grid().SetSelectedIndex(Grupo);
        // The code column's style is checked again after each step below, because switching the
        // group picker must leave it alone.
        QCOMPARE(Button(Codigo), TColumnButtonStyle::cbsEllipsis);

        form->sbtAlterar->click();
        QCOMPARE(State(), TDataSetState::dsEdit);
        QCOMPARE(Button(Grupo), TColumnButtonStyle::cbsEllipsis);
        QVERIFY(ButtonShown());
        QCOMPARE(Button(Codigo), TColumnButtonStyle::cbsEllipsis);

        // Back to browse state with no reload after it: a post the server
        // refuses (another desk changed the row meanwhile).
        f->Execute("UPDATE PADESCKVL SET VRPEPADESKVL = 11 WHERE CDPADESCKVLV = '0001'");
        // The loaded row still holds the old discount, so the post no longer finds the row as it
        // was read. The server refuses it, which gives one error and a return to browse state on
        // the same row, with no reload that could switch the picker back.
        OpenEditor(Desconto);
        QTest::keyClick(Grid().Editor(), Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(Grid().Editor(), "30");
        Key(Qt::Key_Return);
        QCOMPARE(f->Errors().size(), 1);
        QCOMPARE(State(), TDataSetState::dsBrowse);
        QCOMPARE(form->cdsParamDesc->RecNo(), 1);
        // This state change is what takes the picker away: no move to another row has happened
        // since, as the record number above shows.
        QCOMPARE(Button(Grupo), TColumnButtonStyle::cbsNone);
        Grid().SetSelectedIndex(Grupo);
        QVERIFY(!ButtonShown());
        QCOMPARE(Button(Codigo), TColumnButtonStyle::cbsEllipsis);
        // Selecting the code column brings a button, which shows that it was the group column's
        // style that hid it and not the state of the grid. The selection then returns to the group
        // column for the move.
        Grid().SetSelectedIndex(Codigo);
        QVERIFY(ButtonShown());
        Grid().SetSelectedIndex(Grupo);

        // The move to the second row restores the picker although the state is still browse, and
        // the button appears without a new selection of the column.
        Key(Qt::Key_Down);
        QCOMPARE(form->cdsParamDesc->RecNo(), 2);
        QCOMPARE(State(), TDataSetState::dsBrowse);
        QCOMPARE(Button(Grupo), TColumnButtonStyle::cbsEllipsis);
        QVERIFY(ButtonShown());

        Key(Qt::Key_Insert);
        QCOMPARE(State(), TDataSetState::dsInsert);
        QCOMPARE(Button(Grupo), TColumnButtonStyle::cbsEllipsis);
        Grid().SetSelectedIndex(Codigo);
        QVERIFY(ButtonShown());
    }

    // The group cells show codes while the cell editor is open on the group
    // column, in every row, and the editor itself opens with the code.
    void groupCellsShowCodesWhileTheirEditorIsOpen_data()
    {
        // The second row of the table opens an editor too, but on the discount column, to show
        // that an open editor alone does not switch the group cells to codes.
        QTest::addColumn<int>("column");
        QTest::addColumn<QStringList>("shown");
        QTest::newRow("editor on the group column") << int(Grupo) << kGroupCodes;
        QTest::newRow("editor on another column") << int(Desconto) << kGroupNames;
    }
    void groupCellsShowCodesWhileTheirEditorIsOpen()
    {
        QFETCH(int, column);
        QFETCH(QStringList, shown);
        Load();
        GoToRow("0003");
        OpenEditor(column);
        QStringList cells;
        for (int r = 0; r < 4; ++r)
            cells << Grid().CellText(r, Grupo);
        QCOMPARE(cells, shown);
        if (column == Grupo) {
            auto* editor = qobject_cast<TMaskEdit*>(Grid().Editor());
            QVERIFY(editor);
            // The mask edit may carry padding around the code, which is trimmed before the
            // comparison. Row 0003 belongs to subgroup 0000000002.
            QCOMPARE(editor->Text().trimmed(), QString("0000000002"));
        }

        // Closing the editor alone must bring the names back in all rows, with no further move or
        // reload in the test.
        Key(Qt::Key_Escape);
        QVERIFY(!Grid().EditorMode());
        cells.clear();
        for (int r = 0; r < 4; ++r)
            cells << Grid().CellText(r, Grupo);
        QCOMPARE(cells, kGroupNames);
    }

    // A code typed into the group cell goes into the row; the group check
    // on leaving the column brings its name.
    void groupCodeTypedIntoTheCell()
    {
        Load();
        GoToRow("0001");
        OpenEditor(Grupo);
        QTest::keyClick(Grid().Editor(), Qt::Key_A, Qt::ControlModifier);
        // A short code is enough: the single digit 4 ends up in the field as 0000000004, padded
        // with zeros to ten characters.
        QTest::keyClicks(Grid().Editor(), "4");
        Key(Qt::Key_Return);
        QVERIFY(f->Errors().isEmpty());
        // Return has moved the selection to the code column, so the group column was left and its
        // check has run by the time the name is compared.
        QCOMPARE(Grid().SelectedIndex(), int(Codigo));
        QCOMPARE(form->cdsParamDescCDSUBGRPROD->AsString(), QString("0000000004"));
        QCOMPARE(form->cdsParamDescNMSUBGRPROD->AsString(), QString("Temperos e Condimentos"));
        QCOMPARE(Grid().CellText(form->cdsParamDesc->RecNo() - 1, Grupo), QString("Temperos e Condimentos"));
    }

    // A pick fills the row; in browse state it opens the row first. A
    // search closed without a pick leaves row and state as they were.
    void pickFillsTheRow_data()
    {
        // The pick is an index from 0 into the listed codes, and an empty optional closes the
        // search. Group and product columns give the whole content expected in the row afterwards,
        // so each data row also states what the pick must not touch.
        QTest::addColumn<int>("column");
        QTest::addColumn<QString>("open"); // how the row stands before the click
        QTest::addColumn<std::optional<int>>("pick");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QStringList>("listed");
        QTest::addColumn<TDataSetState>("state");
        QTest::addColumn<QStringList>("group");   // CDSUBGRPROD, CDGRUPPROD, NMSUBGRPROD
        QTest::addColumn<QStringList>("product"); // CDARVPROD, CDPRODUTO, NMPRODUTO

        const QStringList budgetSubgroups{"0000000001", "0000000002", "0000000003", "0000000004"};
        const QStringList bovinos{"1.01.001.0001", "1.01.001.0002"};
        const QStringList carnes{"0000000001", "0000000001", "Carnes Bovinas"};
        const QStringList acem{"1.01.001.0001", "0000000003", "Acém Resfriado kg"};
        // Index 1 of the budget subgroups is 0000000002, Aves e Suínos. The product stays Acém:
        // picking a group does not clear it.
        QTest::newRow("group, browse")
            << int(Grupo) << "browse" << std::optional<int>(1) << "Grupo" << budgetSubgroups
            << TDataSetState::dsEdit << QStringList{"0000000002", "0000000001", "Aves e Suínos"} << acem;
        // Index 2 gives 0000000003, Laticínios. A new row has no product, and the group pick adds
        // none.
        QTest::newRow("group, insert")
            << int(Grupo) << "insert" << std::optional<int>(2) << "Grupo" << budgetSubgroups
            << TDataSetState::dsInsert << QStringList{"0000000003", "0000000001", "Laticínios"}
            << QStringList{"", "", ""};
        QTest::newRow("group, browse, closed without a pick")
            << int(Grupo) << "browse" << std::optional<int>() << "Grupo" << budgetSubgroups
            << TDataSetState::dsBrowse << carnes << acem;
        // Index 1 of the two products of subgroup 0000000001 is Paleta Bovina. Only the three
        // product fields change, and the row passes from browse to edit state.
        QTest::newRow("product, browse") << int(Codigo) << "browse" << std::optional<int>(1) << "Produto"
                                         << bovinos << TDataSetState::dsEdit << carnes
                                         << QStringList{"1.01.001.0002", "0000000004", "Paleta Bovina kg"};
        QTest::newRow("product, edit")
            << int(Codigo) << "edit" << std::optional<int>(1) << "Produto" << bovinos << TDataSetState::dsEdit
            << carnes << QStringList{"1.01.001.0002", "0000000004", "Paleta Bovina kg"};
        QTest::newRow("product, browse, closed without a pick")
            << int(Codigo) << "browse" << std::optional<int>() << "Produto" << bovinos
            << TDataSetState::dsBrowse << carnes << acem;
    }
    void pickFillsTheRow()
    {
        QFETCH(int, column);
        QFETCH(QString, open);
        QFETCH(std::optional<int>, pick);
        QFETCH(QString, title);
        QFETCH(QStringList, listed);
        QFETCH(TDataSetState, state);
        QFETCH(QStringList, group);
        QFETCH(QStringList, product);
        Load();
        GoToRow("0001");
        Key(Qt::Key_Down); // a move: the group column offers its picker in browse state
        QCOMPARE(form->cdsParamDescCDPADESCKVLV->AsString(), QString("0002"));
        Grid().SetSelectedIndex(column);
        if (open == "insert")
            form->sbtIncluir->click();
        else if (open == "edit")
            form->sbtAlterar->click();
        // Selected a second time because Incluir and Alterar move the selection to the group
        // column; a product case would otherwise click the group picker.
        Grid().SetSelectedIndex(column);
        QVERIFY(ButtonShown());

        QStringList seen;
        // The callback runs inside the click further down, while the list is on show, and reads
        // the dataset behind it at that moment. It holds references to locals of this function and
        // so must not be called after it returns.
        f->Answers().WhileShown = [&](const ui::ScriptedInteraction::Message& m) {
            if (m.kind != Kind::Pick)
                return;
            // The busy animation must already be closed when the list appears, or it would lie
            // over a dialog that waits for the user.
            QVERIFY(!crv::ShowAviActive());
            seen = column == Grupo ? Values(form->qrySubGrupProd->Query(), "CDSUBGRPROD")
                                   : Values(*form->cdsProduto, "CDARVPROD");
        };
        // The answer is queued before the click, since the click returns only when the search has
        // been answered.
        f->Answers().AnswerPick(pick);
        Grid().CellButton()->click();
        f->ProcessEvents();

        // Compares the whole list of titles, so a second search opened by the same click would
        // fail here as well.
        QCOMPARE(f->Answers().Texts(Kind::Pick), QStringList{title});
        QCOMPARE(seen, listed);
        QVERIFY(f->Errors().isEmpty());
        QCOMPARE(State(), state);
        QCOMPARE(
            (QStringList{form->cdsParamDescCDSUBGRPROD->AsString(), form->cdsParamDescCDGRUPPROD->AsString(),
                         form->cdsParamDescNMSUBGRPROD->AsString()}),
            group);
        QCOMPARE(
            (QStringList{form->cdsParamDescCDARVPROD->AsString(), form->cdsParamDescCDPRODUTO->AsString(),
                         form->cdsParamDescNMPRODUTO->AsString()}),
            product);
    }

    // Each click asks afresh: a subgroup or product added between two clicks
    // is in the second list.
    void listsAreReadAfreshAtEachClick_data()
    {
        // The second column is the statement that adds one entry, the third the number of entries
        // before it: 4 subgroups, or 2 products in the subgroup of the current row.
        QTest::addColumn<int>("column");
        QTest::addColumn<QString>("added");
        QTest::addColumn<int>("before");
        QTest::newRow("groups") << int(Grupo)
                                << "INSERT INTO SUBGRUPPROD (CDGRUPPROD, CDSUBGRPROD, NMSUBGRPROD) VALUES "
                                   "('0000000001', '0000000007', 'Congelados')"
                                << 4;
        QTest::newRow("products")
            << int(Codigo)
            << "INSERT INTO PRODUTO (CDPRODUTO, CDARVPROD, NMPRODUTO, CDGRUPPROD, CDSUBGRPROD) "
               "VALUES ('0000000010', '1.01.001.0003', 'Costela Bovina kg', '0000000001', "
               "'0000000001')"
            << 2;
    }
    void listsAreReadAfreshAtEachClick()
    {
        QFETCH(int, column);
        QFETCH(QString, added);
        QFETCH(int, before);
        Load();
        // With the row open the group column offers its picker; opening it first also moves the
        // selection, so the column is chosen afterwards.
        form->sbtAlterar->click();
        Grid().SetSelectedIndex(column);
        std::vector<int> counts;
        f->Answers().WhileShown = [&](const ui::ScriptedInteraction::Message& m) {
            if (m.kind == Kind::Pick)
                counts.push_back(column == Grupo ? form->qrySubGrupProd->RecordCount()
                                                 : form->cdsProduto->RecordCount());
        };
        Grid().CellButton()->click();
        // Runs between the two clicks with no reload of the form, so the larger second count can
        // come only from a new request: {4, 5} for groups, {2, 3} for products.
        f->Execute(added);
        Grid().CellButton()->click();
        QCOMPARE(counts, (std::vector<int>{before, before + 1}));
    }

    // With no budget parameters the group list is asked for the empty group
    // code, as a text: only subgroups stored under the empty group are listed.
    void groupListForEmptyBudgetParameters()
    {
        f->Execute("INSERT INTO SUBGRUPPROD (CDGRUPPROD, CDSUBGRPROD, NMSUBGRPROD) VALUES ('', '0000000009', "
                   "'Sem Grupo')");
        Load();
        // The parameters are removed after the load, and the button below reads them again. The
        // dataset is then open but has no row, which is the case under test, as opposed to a
        // dataset never opened.
        f->Execute("DELETE FROM PARAMORCA");
        form->sbtVerificar->click();
        QVERIFY(form->cdsParamOrca->Active());
        QVERIFY(form->cdsParamOrca->IsEmpty());

        form->sbtAlterar->click();
        Grid().SetSelectedIndex(Grupo);
        QStringList seen;
        f->Answers().WhileShown = [&](const ui::ScriptedInteraction::Message& m) {
            if (m.kind == Kind::Pick)
                seen = Values(form->qrySubGrupProd->Query(), "NMSUBGRPROD");
        };
        f->Answers().AnswerPick(0);
        Grid().CellButton()->click();
        // Subgroups of group 0000000001 exist as well, so a list asked for without any group
        // condition would be longer than this one name.
        QCOMPARE(seen, QStringList{"Sem Grupo"});
        QCOMPARE(form->cdsParamDescCDSUBGRPROD->AsString(), QString("0000000009"));
        // The pick copies the empty group code of the chosen subgroup into the row, while the
        // subgroup code is filled.
        QCOMPARE(form->cdsParamDescCDGRUPPROD->AsString(), QString());
    }

    // A row without a group asks for the products of empty codes; the
    // server's empty answer replaces the last list and shows the message.
    void productListForARowWithoutGroup()
    {
        Load();
        form->sbtAlterar->click();
        Grid().SetSelectedIndex(Codigo);
        f->Answers().AnswerPick(std::nullopt);
        Grid().CellButton()->click();
        // This first list is here so that there is something to replace: two products that would
        // still be in the dataset if the later empty answer were ignored.
        QCOMPARE(form->cdsProduto->RecordCount(), 2);
        // Leaves the first row's edit, so that Incluir starts from a row that is not open.
        Key(Qt::Key_Escape);

        form->sbtIncluir->click();
        QCOMPARE(State(), TDataSetState::dsInsert);
        Grid().SetSelectedIndex(Codigo);
        Grid().CellButton()->click();
        QVERIFY(form->cdsProduto->Active());
        QCOMPARE(form->cdsProduto->RecordCount(), 0);
        QCOMPARE(f->Errors(), QStringList{kSemProdutos});
        // Still the one search from the first click: the second click showed the message and no
        // empty list. The new row stays open for the user to enter a group.
        QCOMPARE(f->Answers().Count(Kind::Pick), 1);
        QCOMPARE(State(), TDataSetState::dsInsert);
        QVERIFY(!crv::ShowAviActive());
    }

    // The product call is framed by the busy animation of kind 6: closed
    // before the list, and closed after a failure, with the row untouched.
    void productCallFramedByTheBusyAnimation_data()
    {
        QTest::addColumn<bool>("fails");
        QTest::newRow("the server answers") << false;
        QTest::newRow("the server fails") << true;
    }
    void productCallFramedByTheBusyAnimation()
    {
        QFETCH(bool, fails);
        Load();
        GoToRow("0002");
        Grid().SetSelectedIndex(Codigo);
        std::vector<int> kinds; // the animation showing while each dialog shows
        // Notes the animation for every dialog, whether list or error box, so one vector serves
        // both outcomes.
        f->Answers().WhileShown = [&](const ui::ScriptedInteraction::Message&) {
            kinds.push_back(crv::ShowAviKind());
        };
        if (fails)
            f->Execute("ALTER TABLE PRODUTO RENAME TO PRODUTO_FORA");
        f->Answers().AnswerPick(0);
        // Created just before the click, so it records only the animations that this click starts.
        kvl::test::AviWatch watch;
        Grid().CellButton()->click();
        // The table gets its name back before the first check, because a failing check returns
        // from the function at once.
        if (fails)
            f->Execute("ALTER TABLE PRODUTO_FORA RENAME TO PRODUTO");

        // The error box sets the animation aside while it shows: it comes back after.
        const std::vector<int> shown = fails ? std::vector<int>{crv::kAviProdutos, crv::kAviProdutos}
                                             : std::vector<int>{crv::kAviProdutos};
        QCOMPARE(watch.Kinds(), shown);
        QVERIFY(!crv::ShowAviActive());
        // Exactly one dialog is expected. The list finds no animation, which reads as -1; the
        // error box comes while the product animation is still the current one.
        QCOMPARE(kinds, std::vector<int>{fails ? crv::kAviProdutos : -1});
        QCOMPARE(f->Errors().size(), fails ? 1 : 0);
        QCOMPARE(f->Answers().Count(Kind::Pick), fails ? 0 : 1);
        QCOMPARE(State(), fails ? TDataSetState::dsBrowse : TDataSetState::dsEdit);
        // Holds for both cases: index 0 is the product that row 0002 already has, so a successful
        // pick writes the same code, and a failed call leaves it. The two outcomes are told apart
        // by the state checked above.
        QCOMPARE(form->cdsParamDescCDARVPROD->AsString(), QString("1.01.001.0001"));
    }

    // Only the group and product columns have pickers: the handler does
    // nothing for any other column, and Ctrl+Enter there opens no search.
    void otherColumnsOpenNoSearch_data()
    {
        QTest::addColumn<int>("column");
        QTest::newRow("product name") << int(Nome);
        QTest::newRow("presentation") << int(Apresentacao);
        QTest::newRow("discount") << int(Desconto);
    }
    void otherColumnsOpenNoSearch()
    {
        QFETCH(int, column);
        Load();
        form->sbtAlterar->click();
        Grid().SetSelectedIndex(column);
        // Group and product code joined into one text, to see below that neither changed.
        const QString before =
            form->cdsParamDescCDSUBGRPROD->AsString() + form->cdsParamDescCDARVPROD->AsString();
        // Called directly, since the grid offers no search button to click for these columns;
        // Ctrl+Enter then tries the same from the keyboard.
        form->dbgPadraoEditButtonClick(form->dbgPadrao);
        Key(Qt::Key_Return, Qt::ControlModifier);
        // Ctrl+Enter may leave a cell editor open. Esc is sent only in that case, as without an
        // editor it would cancel the row and spoil the state check.
        if (Grid().EditorMode())
            Key(Qt::Key_Escape);
        QVERIFY(f->Answers().Messages().empty());
        // Neither list was even asked for: both datasets are still closed, not just empty.
        QVERIFY(!form->cdsProduto->Active());
        QVERIFY(!form->qrySubGrupProd->Active());
        QCOMPARE(State(), TDataSetState::dsEdit);
        QCOMPARE(form->cdsParamDescCDSUBGRPROD->AsString() + form->cdsParamDescCDARVPROD->AsString(), before);
    }

    // Insert focuses the group column before the base's insert, change after
    // the base's change; a change with nothing to change moves nothing.
    void insertAndChangeFocusTheGroupColumn_data()
    {
        // The last column is where the selection ends up. It starts on the discount column, so
        // Grupo there means the button moved it, and Desconto means it did not.
        QTest::addColumn<QString>("client");
        QTest::addColumn<QString>("button");
        QTest::addColumn<TDataSetState>("state");
        QTest::addColumn<int>("selected");
        QTest::newRow("Incluir") << kPadaria << "Incluir" << TDataSetState::dsInsert << int(Grupo);
        QTest::newRow("Alterar") << kPadaria << "Alterar" << TDataSetState::dsEdit << int(Grupo);
        QTest::newRow("Incluir, no rows") << kMercado << "Incluir" << TDataSetState::dsInsert << int(Grupo);
        QTest::newRow("Alterar, no rows")
            << kMercado << "Alterar" << TDataSetState::dsBrowse << int(Desconto);
    }
    void insertAndChangeFocusTheGroupColumn()
    {
        QFETCH(QString, client);
        QFETCH(QString, button);
        QFETCH(TDataSetState, state);
        QFETCH(int, selected);
        QVERIFY(f->SelectClient(client));
        Grid().SetSelectedIndex(Desconto);
        form->medCdCliente->SetFocus(); // the toolbar is used from anywhere
        f->LeavePanelToGrid();
        form->sbtVerificar->click();
        // Selected again after the reload by Verificar, which may move the selection; the starting
        // point has to be known right before the click.
        Grid().SetSelectedIndex(Desconto);
        (button == "Incluir" ? form->sbtIncluir : form->sbtAlterar)->click();
        f->ProcessEvents();
        QCOMPARE(State(), state);
        QCOMPARE(Grid().SelectedIndex(), selected);
        QVERIFY(Grid().Focused());
        QVERIFY(f->Errors().isEmpty());
    }

    // Delete and cancel reload the list (and the budget parameters) after
    // the base's action; when the action fails there is no reload.
    void deleteAndCancelReloadTheList_data()
    {
        // The rows are those the form lists at the end. Another desk always adds 0005 after the
        // load, so a reload shows it: a delete gives 4 - 1 + 1 = 4 rows, a cancel 4 + 1 = 5, and
        // Ctrl+Del, which does not reload, 4 - 1 = 3.
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("stale"); // another desk changed row 0001 after it was loaded
        QTest::addColumn<bool>("reloaded");
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("stored"); // rows 0001 on the server afterwards
        QTest::addColumn<int>("errors");
        QTest::newRow("Excluir, confirmed") << "Excluir yes" << false << true << 4 << 0 << 0;
        // Only the delete button reloads: the grid keeps its rows, the delete merged.
        QTest::newRow("Ctrl+Del in the grid, confirmed") << "CtrlDel yes" << false << false << 3 << 0 << 0;
        QTest::newRow("Ctrl+Del in the grid, refused by the server")
            << "CtrlDel yes" << true << false << 4 << 1 << 1;
        QTest::newRow("Excluir, not confirmed") << "Excluir no" << false << false << 4 << 1 << 0;
        QTest::newRow("Excluir, refused by the server") << "Excluir yes" << true << false << 4 << 1 << 1;
        QTest::newRow("Cancelar an edit") << "Cancelar edit" << false << true << 5 << 1 << 0;
        QTest::newRow("Cancelar an insert") << "Cancelar insert" << false << true << 5 << 1 << 0;
    }
    void deleteAndCancelReloadTheList()
    {
        QFETCH(QString, action);
        QFETCH(bool, stale);
        QFETCH(bool, reloaded);
        QFETCH(int, rows);
        QFETCH(int, stored);
        QFETCH(int, errors);
        Load();
        GoToRow("0001");
        // What only a reload can bring: new budget parameters and a new row.
        f->Execute("UPDATE PARAMORCA SET CDGRPRODRELORCA = '0000000002'");
        Insert("0005", "0000000004", "*", "P");
        if (stale)
            f->Execute("UPDATE PADESCKVL SET VRPEPADESKVL = 11 WHERE CDPADESCKVLV = '0001'");

        if (action.startsWith("Excluir") || action.startsWith("CtrlDel")) {
            // Queued before the delete, because the question is asked and answered within the
            // click or key press.
            f->Answers().AnswerConfirm(action.endsWith("yes"));
            if (action.startsWith("Excluir"))
                form->sbtExcluir->click();
            else
                Key(Qt::Key_Delete, Qt::ControlModifier);
            QCOMPARE(f->Answers().Count(Kind::Confirm), 1);
        } else {
            (action.endsWith("edit") ? form->sbtAlterar : form->sbtIncluir)->click();
            QVERIFY(State() != TDataSetState::dsBrowse);
            form->sbtCancelar->click();
        }
        f->ProcessEvents();

        QCOMPARE(f->Errors().size(), errors);
        QCOMPARE(State(), TDataSetState::dsBrowse);
        // The changed parameter is visible only after a reload, and so is the new row below;
        // together they show that list and parameters are read again as one, or not at all.
        QCOMPARE(form->cdsParamOrcaCDGRPRODRELORCA->AsString(),
                 QString(reloaded ? "0000000002" : "0000000001"));
        QCOMPARE(form->cdsParamDesc->RecordCount(), rows);
        QCOMPARE(Values(*form->cdsParamDesc, "CDPADESCKVLV").contains("0005"), reloaded);
        // The list and the server must agree on row 0001: after a refused or unconfirmed delete it
        // is present in both, after a confirmed one in neither.
        QCOMPARE(Values(*form->cdsParamDesc, "CDPADESCKVLV").contains("0001"), stored == 1);
        QCOMPARE(f->Count("SELECT COUNT(*) FROM PADESCKVL WHERE CDPADESCKVLV = '0001'"), stored);
        // No change may be left pending in the form's dataset. A refused delete must be undone
        // there, or a later post would send it to the server again.
        QCOMPARE(form->cdsParamDesc->ChangeCount(), 0);
        QVERIFY(!crv::ShowAviActive());
    }
};

// Makes the application object and runs the private slots in the order they are declared. The
// include after it brings in the meta-object code, which a Q_OBJECT class defined in a source file
// needs there.
QTEST_MAIN(TstScreenGrid)
#include "tst_screen_grid.moc"
