// Row checks and saving, driven as the user drives them, against the real
// server and a fixture database that is read back after every save.
#include "host/crv/Showavi.h"
#include "modules/kvl07310/Cli_kvl07310.h"
#include "platform/data/clientdataset.h"
#include "platform/data/datasource.h"
#include "platform/data/exceptions.h"
#include "platform/ui/dbgrid.h"
#include "platform/ui/dbnavigator.h"
#include "tables/discounttable.h"
#include "tests/screen/screenfixture.h"

#include <QAbstractButton>
#include <QApplication>
#include <QTableView>
#include <QTest>
#include <QToolButton>
#include <algorithm>

using namespace kvl;
using kvl::test::AviWatch;
using kvl::test::ScreenFixture;
using Kind = kvl::ui::ScriptedInteraction::Kind;

namespace {

// Tests editing, posting and deleting discount rows by typing into the grid and pressing the
// screen's buttons. A test calls start() first, because the helpers use the form pointer it sets,
// then types through typeCell() or key() and compares the recorded errors, the focused column and
// the data set's state. Saved data is checked from two sides: stored() reads the database and
// shown() reads the grid's data set, in the same shape and order. Calls and AviWatch count server
// calls and animations, which reveals checks that leave no other trace.
const QString kCliente = "0000000001";
// The message constants are compared as whole strings, so a change of one character or accent in
// the screen's wording fails the tests that expect it.
const QString kSubGrNaoCad = "Grupo não cadastrado.";
const QString kProdNaoCadGr = "Grupo não pode ser alterado pois o produto não pertence ao grupo informado.";
const QString kProdNaoCad = "Produto não cadastrado.";
const QString kVrNaoInf = "Percentual do desconto deve ser informado.";
const QString kVrNegat = "Desconto deve ser maior ou igual a zero.";
const QString kVrMax = "O desconto não pode ser superior a 100.";
const QString kJaCad =
    "Já existe um desconto cadastrado para o cliente, grupo , produto e apresentação informados.";
const QString kSubTemProd = "Grupo não pode ser apagado. Existe produto cadastrado.";
const QString kAlterado = "O desconto foi alterado ou excluído por outro usuário. Recarregue a lista.";

// What the calls of one step cost the server: method -> count.
struct Calls {
    // A copy of the server's log from before the step. The log is cumulative, so a later copy
    // contains these entries as well.
    QStringList before;
    int operator()(const QStringList& now, const QString& method) const
    {
        // The difference of two counts: with 3 GetGeral entries before and 4 now, the step cost 1.
        // Whole names are compared, so GetParamDesc does not count GetParamDescCli.
        return int(now.count(method) - before.count(method));
    }
};

} // namespace

// The fixture is built by start() inside each test and not in an init() slot, because several
// tests take the database engine from their data row.
class TstScreenRows : public QObject {
    Q_OBJECT
    std::unique_ptr<ScreenFixture> f;
    // Points at the form that f opened. It is valid from start() until cleanup(), which clears it
    // before the fixture goes.
    TfrmParamDesc* form = nullptr;

    // The screen on client 1 and its four rows, the server logging its calls.
    bool start(const QString& engine = QStringLiteral("sqlite3"), const QString& client = "11222333000181")
    {
        // The verbose switch makes the server log its calls, and Calls depends on that log.
        f = std::make_unique<ScreenFixture>(engine, QStringList{"--verbose"});
        if (!f->Ok())
            return false;
        form = &f->Open();
        // A false result can come from the fixture or from choosing the client; callers print
        // f->Error() in both cases.
        return f->SelectClient(client);
    }

    TDBGrid& grid() const { return *form->dbgPadrao; }
    TClientDataSet& rows() const { return *form->cdsParamDesc; }
    // Gives the field name of the grid's current column, or an empty string when no column is
    // selected, so a comparison fails instead of following a null pointer.
    QString selected() const
    {
        return grid().SelectedField() ? grid().SelectedField()->FieldName() : QString();
    }

    // Keys go where the focus is, as the user's do.
    static void key(Qt::Key k, Qt::KeyboardModifiers mods = Qt::NoModifier)
    {
        QWidget* target = QApplication::focusWidget();
        // A failed QVERIFY returns from this helper alone. The test is marked as failed, but the
        // calling function goes on with its next line.
        QVERIFY(target);
        QTest::keyClick(target, k, mods);
        QApplication::processEvents(); // what the event loop would run before the next key
    }
    static void click(QAbstractButton* button)
    {
        // click() runs the button's handlers before it returns and moves no keyboard focus by
        // itself, so a focus change seen afterwards comes from the screen's own code.
        button->click();
        QApplication::processEvents();
    }
    static void type(const QString& text)
    {
        for (const QChar c : text) {
            // The target is looked up again for each character because a key can move the focus:
            // the first one typed on a grid cell may open an editor, and the rest must go there.
            QWidget* target = QApplication::focusWidget();
            QVERIFY(target);
            // Typing "Crú" sends C and r as ordinary key clicks, while ú, code 0xFA, takes the
            // other branch as a press and a release that carry the text.
            if (c.unicode() < 0x80) {
                QTest::keyClick(target, char(c.unicode()));
            } else { // a key of the Brazilian keyboard: its text, no Latin-1 key code
                QTest::sendKeyEvent(QTest::Press, target, Qt::Key_unknown, QString(c), Qt::NoModifier);
                QTest::sendKeyEvent(QTest::Release, target, Qt::Key_unknown, QString(c), Qt::NoModifier);
            }
        }
    }

    // Goes to the row with the discount code, as the grid does.
    void goToRow(const QString& code)
    {
        for (int r = 0; r < rows().RecordCount(); ++r) {
            // The scope makes the fields read row r while it lives, so the search looks through
            // the rows without moving the current record.
            TDataSet::ActiveRowScope scope(rows(), r);
            if (form->cdsParamDescCDPADESCKVLV->AsString() == code) {
                // Rows count from 0 here and record numbers from 1: a match at r = 2 becomes
                // record 3.
                rows().SetRecNo(r + 1);
                return;
            }
        }
        // Reached when no row has the code. QFAIL returns only from this helper, so the steps
        // after it run on the row that was current before.
        QFAIL(qPrintable("no row " + code));
    }

    // Puts the cell of field on the current row, replaces what it shows with
    // text by typing, and leaves the editor open. The column is selected the
    // way a click on its cell selects it, but without leaving the column the
    // grid was in: only the post's checks run.
    void typeCell(TField& field, const QString& text)
    {
        grid().SetFocus();
        grid().SetSelectedField(&field);
        QCOMPARE(selected(), field.FieldName());
        // The editor may still be open after the column change. Clicking only when it is closed
        // avoids a second click that would merely move the caret.
        if (!grid().EditorMode()) { // a click on the selected cell opens its editor
            QTableView* view = grid().View();
            QTest::mouseClick(view->viewport(), Qt::LeftButton, {},
                              view->visualRect(view->currentIndex()).center());
        }
        QWidget* editor = grid().Editor();
        QVERIFY2(editor, qPrintable(field.FieldName()));
        // The editor may be a composite widget whose inner child takes the keys, so focus on a
        // descendant counts too. Without focus inside, the keys below would go elsewhere.
        QVERIFY(editor->hasFocus() || editor->isAncestorOf(QApplication::focusWidget()));
        // Select all and Delete empty the cell. Home then puts the caret at the start, which
        // matters for the product code, whose edit mask keeps its positions when cleared. With an
        // empty text the cell simply stays cleared.
        key(Qt::Key_A, Qt::ControlModifier);
        key(Qt::Key_Delete);
        key(Qt::Key_Home);
        type(text);
    }

    // The user's ways of posting the open row.
    void postByNavigator() { click(form->dbnPadrao->Button(TNavigateBtn::nbPost)); }

    // Client 1's rows as the database holds them: code, subgroup, product id,
    // presentation, percentage; by code.
    std::vector<QStringList> stored(const QString& client = kCliente) const
    {
        // Sorting by code makes the result comparable with shown() and fixtureRows() by position.
        // The new row of a test comes last, since its code is the highest.
        return f->Rows(
            "SELECT CDPADESCKVLV, CDSUBGRPROD, CDPRODUTO, IDPADESCAPRE, VRPEPADESKVL FROM PADESCKVL"
            " WHERE CDCLIENTE = '" +
            client + "' ORDER BY CDPADESCKVLV");
    }
    // The grid's rows in the same form and order.
    std::vector<QStringList> shown() const
    {
        std::vector<QStringList> out;
        for (int r = 0; r < rows().RecordCount(); ++r) {
            TDataSet::ActiveRowScope scope(rows(), r);
            // The percentage is formatted from the number, so 10 gives "10" and 12.5 gives "12.5",
            // the same forms that the expected rows use.
            out.push_back({form->cdsParamDescCDPADESCKVLV->AsString(),
                           form->cdsParamDescCDSUBGRPROD->AsString(), form->cdsParamDescCDPRODUTO->AsString(),
                           form->cdsParamDescIDPADESCAPRE->AsString(),
                           QString::number(form->cdsParamDescVRPEPADESKVL->AsFloat())});
        }
        // The grid's order is not assumed. Lists compare by their first element, the code, and
        // codes of equal length sort as text in the same order as the database query.
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<QStringList> fixtureRows() const
    {
        // Index n holds code n + 1, so expected[2][4] in the tests is the percentage of row 0003.
        // A "*" as product means the row covers the group without a product. P, C and D are stored
        // for "Preparado", "Crú" and "Desmontado".
        return {{"0001", "0000000001", "*", "P", "10"},
                {"0002", "0000000001", "0000000003", "C", "12.5"},
                {"0003", "0000000002", "0000000005", "D", "5"},
                {"0004", "0000000003", "0000000007", "P", "100"}};
    }

    // A new row, begun from the toolbar as the user begins it: the group
    // column takes the focus.
    void insertRow()
    {
        click(form->sbtIncluir);
        // Callers type the group straight after this, so the state, the column and the grid's
        // focus are all confirmed first. Otherwise the text would land in another cell or widget.
        QCOMPARE(rows().State(), TDataSetState::dsInsert);
        QCOMPARE(selected(), QString("CDSUBGRPROD"));
        QVERIFY(grid().View()->hasFocus());
    }

private slots:
    void cleanup()
    {
        // The pointer is cleared before the fixture is released, so it does not outlive the form.
        form = nullptr;
        f.reset();
    }

    void percentageBounds_data()
    {
        QTest::addColumn<bool>("inGrid");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("refusal");
        QTest::addColumn<double>("storedValue");
        // An empty refusal marks a value that must be saved; for the refused ones the value column
        // is not looked at. Both limits, 0 and 100, are accepted, and their neighbours -0,01 and
        // 100,01 are not.
        const struct {
            const char* name;
            const char* typed;
            QString refusal;
            double value;
        } cases[] = {{"0", "0", {}, 0.0},
                     {"100", "100", {}, 100.0},
                     {"-0,01", "-0,01", kVrNegat, 0},
                     {"100,01", "100,01", kVrMax, 0},
                     {"12,5", "12,5", {}, 12.5},
                     {"empty", "", kVrNaoInf, 0}};
        // Each case runs twice, once typed in the grid's cell and once set on the field from
        // another column, giving 12 data rows.
        for (const auto& c : cases) {
            QTest::addRow("grid, %s", c.name) << true << QString(c.typed) << c.refusal << c.value;
            QTest::addRow("field text, %s", c.name) << false << QString(c.typed) << c.refusal << c.value;
        }
    }
    void percentageBounds()
    {
        QFETCH(bool, inGrid);
        QFETCH(QString, typed);
        QFETCH(QString, refusal);
        QFETCH(double, storedValue);
        QVERIFY2(start(), qPrintable(f->Error()));
        insertRow();
        type("4"); // "Temperos e Condimentos": no row of the client has it
        // Leaving the column runs the group check, which turns "4" into 0000000004 and fills in
        // the name. The cursor then stands on the product column, away from the percentage.
        key(Qt::Key_Tab);
        QCOMPARE(form->cdsParamDescNMSUBGRPROD->AsString(), QString("Temperos e Condimentos"));
        QCOMPARE(selected(), QString("CDARVPROD"));

        QString focusedWhileShown;
        // The handler runs while the message is up, so it tells whether the column was selected
        // before or only after the user saw the error.
        f->Answers().WhileShown = [&](const ui::ScriptedInteraction::Message&) {
            focusedWhileShown = selected();
        };
        // Created after the group was entered, so it counts only the animations of the steps
        // below.
        AviWatch avi;
        if (inGrid) {
            typeCell(*form->cdsParamDescVRPEPADESKVL, typed);
            key(Qt::Key_Return); // the last column: posts
        } else {
            // Typed into the field from elsewhere: the check moves the focus itself.
            form->cdsParamDescVRPEPADESKVL->SetText(typed);
            // Setting the text leaves the selection alone. If the percentage is selected later,
            // the failed check must have moved it there.
            QCOMPARE(selected(), QString("CDARVPROD"));
            postByNavigator();
        }
        QVERIFY(!crv::ShowAviActive());
        if (refusal.isEmpty()) {
            QVERIFY2(f->Errors().isEmpty(), qPrintable(f->Errors().join('\n')));
            QCOMPARE(rows().State(), TDataSetState::dsBrowse);
            const auto db = stored();
            QCOMPARE(int(db.size()), 5);
            // The new row gets 0005, the code after 0004, and "*" because no product was given;
            // its presentation stays empty. The size check above returns on failure, so back() has
            // a row to read.
            QCOMPARE(db.back(), (QStringList{"0005", "0000000004", "*", "", QString::number(storedValue)}));
            QCOMPARE(shown(), db);
        } else {
            QCOMPARE(f->Errors(), QStringList{refusal});
            QCOMPARE(focusedWhileShown, QString("VRPEPADESKVL")); // focused before the message
            QCOMPARE(selected(), QString("VRPEPADESKVL"));
            QVERIFY(grid().isAncestorOf(QApplication::focusWidget()));
            // A refused post leaves the new row open with what was typed, so the user can correct
            // it.
            QCOMPARE(rows().State(), TDataSetState::dsInsert);
            QCOMPARE(form->cdsParamDescCDSUBGRPROD->AsString(), QString("0000000004"));
            QCOMPARE(stored(), fixtureRows());
            QCOMPARE(avi.Shown(), 0); // no check reached the server
        }
    }

    void firstFailingCheckEndsThePost()
    {
        QVERIFY2(start(), qPrintable(f->Error()));
        goToRow("0001"); // "Carnes Bovinas", no product
        // The row now has two faults, an unknown group and no percentage. The group is checked
        // first, so only its message may appear.
        typeCell(*form->cdsParamDescCDSUBGRPROD, "99");
        typeCell(*form->cdsParamDescVRPEPADESKVL, "");
        QString focusedWhileShown;
        f->Answers().WhileShown = [&](const ui::ScriptedInteraction::Message&) {
            focusedWhileShown = selected();
        };
        const Calls calls{f->ServerCalls()};
        key(Qt::Key_Return); // posts from the percentage column

        QCOMPARE(f->Errors(), QStringList{kSubGrNaoCad});
        QCOMPARE(focusedWhileShown, QString("CDSUBGRPROD"));
        QCOMPARE(selected(), QString("CDSUBGRPROD"));
        QCOMPARE(rows().State(), TDataSetState::dsEdit);
        // The code is padded to ten digits even though the check fails, while the name still
        // belongs to the old group: the check writes the code first and copies the rest only on
        // success.
        QCOMPARE(form->cdsParamDescCDSUBGRPROD->AsString(), QString("0000000099"));
        QCOMPARE(form->cdsParamDescNMSUBGRPROD->AsString(), QString("Carnes Bovinas"));
        QVERIFY(form->cdsParamDescVRPEPADESKVL->IsNull());
        const QStringList now = f->ServerCalls();
        // A sum of 0 shows that none of the product check, the duplicate check and the save was
        // reached.
        QCOMPARE(calls(now, "GetGeral") + calls(now, "GetValidaProduto") + calls(now, "SetParamDesc"), 0);
        QCOMPARE(stored(), fixtureRows());
    }

    void productOutsideTheGroup_data()
    {
        QTest::addColumn<QString>("group");
        QTest::addColumn<QString>("product");
        QTest::addColumn<QString>("code");
        // Row 0002: "Carnes Bovinas", 1.01.001.0001 "Acém Resfriado kg".
        QTest::newRow("product of another group") << QString() << "2.01.001.0001"
                                                  << "0000000001";
        // An empty group or product means that cell is left alone. This row therefore moves
        // product 0000000003 to group "3", while the other two keep the group and change the
        // product.
        QTest::newRow("group the product is not in") << "3" << QString() << "0000000003";
        QTest::newRow("product unknown") << QString() << "1.01.001.0009"
                                         << "0000000001";
    }
    void productOutsideTheGroup()
    {
        QFETCH(QString, group);
        QFETCH(QString, product);
        QFETCH(QString, code);
        QVERIFY2(start(), qPrintable(f->Error()));
        goToRow("0002");
        if (!group.isEmpty())
            typeCell(*form->cdsParamDescCDSUBGRPROD, group);
        if (!product.isEmpty())
            typeCell(*form->cdsParamDescCDARVPROD, product);
        // 15 is a valid percentage, so it adds no second fault. Typing it also puts the cursor in
        // the last column, where Return posts the row.
        typeCell(*form->cdsParamDescVRPEPADESKVL, "15");
        const Calls calls{f->ServerCalls()};
        key(Qt::Key_Return);

        QCOMPARE(f->Errors(), QStringList{kProdNaoCadGr});
        QCOMPARE(selected(), QString("CDSUBGRPROD"));
        QCOMPARE(rows().State(), TDataSetState::dsEdit);
        // The normalised code stays; nothing of the group is copied, and the
        // product check did not run: the row keeps its product.
        QCOMPARE(form->cdsParamDescCDSUBGRPROD->AsString(), code);
        QCOMPARE(form->cdsParamDescNMSUBGRPROD->AsString(), QString("Carnes Bovinas"));
        QCOMPARE(form->cdsParamDescCDPRODUTO->AsString(), QString("0000000003"));
        QCOMPARE(form->cdsParamDescNMPRODUTO->AsString(), QString("Acém Resfriado kg"));
        const QStringList now = f->ServerCalls();
        // One call asked whether the product belongs to the group. The duplicate check comes after
        // it and must not run once the answer is no.
        QCOMPARE(calls(now, "GetValidaProduto"), 1);
        QCOMPARE(calls(now, "GetGeral"), 0);
        QCOMPARE(stored(), fixtureRows());
    }

    void productWithoutGroupPassesBothChecks()
    {
        QVERIFY2(start(), qPrintable(f->Error()));
        insertRow();
        typeCell(*form->cdsParamDescCDARVPROD, "1.01.001.0001");
        typeCell(*form->cdsParamDescVRPEPADESKVL, "10");
        const Calls calls{f->ServerCalls()};
        key(Qt::Key_Return);

        // The checks let it through; the server is the one to refuse a row
        // without a group, and the row stays as posted. The server names the row
        // after its reason.
        const QStringList errors = f->Errors();
        QCOMPARE(errors.size(), 1);
        QVERIFY2(errors.front().startsWith("Grupo deve ser informado."), qPrintable(errors.front()));
        const QStringList now = f->ServerCalls();
        // Without a group there is nothing to compare the product with, so the server is not asked
        // and the row goes straight to the save.
        QCOMPARE(calls(now, "GetValidaProduto"), 0);
        QCOMPARE(calls(now, "SetParamDesc"), 1);
        QCOMPARE(calls(now, "GetParamDescCli"), 0);
        // The post itself succeeded locally, so the set is back in browse state, and the one
        // pending change is the row the server refused. A reload here would have thrown it away.
        QCOMPARE(rows().State(), TDataSetState::dsBrowse);
        QCOMPARE(rows().ChangeCount(), 1);
        QCOMPARE(form->cdsParamDescCDARVPROD->AsString(), QString("1.01.001.0001"));
        QCOMPARE(form->cdsParamDescCDPRODUTO->AsString(), QString()); // as it was: nothing looked it up
        // A new row carries "*" as its code until the server saves it and assigns a real one.
        QCOMPARE(form->cdsParamDescCDPADESCKVLV->AsString(), QString("*"));
        QVERIFY(!crv::ShowAviActive());
        QCOMPARE(stored(), fixtureRows());
    }

    void clearingTheGroupOfARowWithProduct()
    {
        QVERIFY2(start(), qPrintable(f->Error()));
        goToRow("0002");
        typeCell(*form->cdsParamDescCDSUBGRPROD, "");
        // This is the value the row already had. It is typed only to leave the cursor in the last
        // column for Return.
        typeCell(*form->cdsParamDescVRPEPADESKVL, "12,5");
        // The set is closed before the post and open after it, which is a second sign, besides the
        // call count, that the duplicate check ran.
        QVERIFY(!form->cdsGeralEditar->Active());
        const Calls calls{f->ServerCalls()};
        key(Qt::Key_Return);

        QCOMPARE(f->Errors(), QStringList{kSubTemProd});
        // The duplicate check for edited rows ran first, with the empty group.
        QCOMPARE(calls(f->ServerCalls(), "GetGeral"), 1);
        QVERIFY(form->cdsGeralEditar->Active());
        QCOMPARE(rows().State(), TDataSetState::dsEdit);
        QCOMPARE(form->cdsParamDescCDCLIENTE->AsString(), kCliente);
        QCOMPARE(selected(), QString("VRPEPADESKVL")); // no field is focused
        QVERIFY(!crv::ShowAviActive());
        QCOMPARE(stored(), fixtureRows());
    }

    void defaultsWrittenAtPost_data()
    {
        QTest::addColumn<QString>("engine");
        QTest::addColumn<QString>("change");
        QTest::addColumn<QStringList>("posted"); // CDPADESCKVLV, CDPRODUTO, NMPRODUTO, CDCLIENTE
        QTest::addColumn<QStringList>("stored"); // the row in the database afterwards
        // The same four changes run on each engine, because the row written by the server is
        // compared as well as the one posted by the form.
        for (const char* engine : kvl::test::EngineNames()) {
            // The two lists differ where the server steps in: the form posts "*" as the code and
            // the database ends up with 0005. The missing product is "*" in both, and the typed
            // presentation is stored as its letter D.
            QTest::addRow("%s, new row without product", engine)
                << engine << "new without product" << QStringList{"*", "*", "", kCliente}
                << QStringList{"0005", "0000000004", "*", "D", "7.5"};
            QTest::addRow("%s, new row with product", engine)
                << engine << "new with product" << QStringList{"*", "0000000006", "Lombo Suíno kg", kCliente}
                << QStringList{"0005", "0000000002", "0000000006", "C", "3"};
            // Clearing the product of row 0002 must write "*" as its id and empty the name; its
            // own code 0002, group and presentation stay as they were.
            QTest::addRow("%s, edited row, product cleared", engine)
                << engine << "edited, product cleared" << QStringList{"0002", "*", "", kCliente}
                << QStringList{"0002", "0000000001", "*", "C", "12.5"};
            QTest::addRow("%s, edited row keeps its code", engine)
                << engine << "edited" << QStringList{"0003", "0000000005", "Filé de Frango kg", kCliente}
                << QStringList{"0003", "0000000002", "0000000005", "D", "6"};
        }
    }
    void defaultsWrittenAtPost()
    {
        QFETCH(QString, engine);
        QFETCH(QString, change);
        QFETCH(QStringList, posted);
        QFETCH(QStringList, stored);
        KVL_REQUIRE_ENGINE(engine);
        QVERIFY2(start(engine), qPrintable(f->Error()));

        if (change.startsWith("new")) {
            insertRow();
            const bool product = change == "new with product";
            type(product ? "2" : "4");
            key(Qt::Key_Tab);
            if (product) {
                type("1.02.002.0001");
                key(Qt::Key_Tab); // the product check fills id and name
                QCOMPARE(form->cdsParamDescNMPRODUTO->AsString(), QString("Lombo Suíno kg"));
            }
            // The editor takes the full word and a decimal comma. What is compared with the
            // database is the letter and 7.5, so the conversions are tested too.
            typeCell(*form->cdsParamDescIDPADESCAPRE, product ? "Crú" : "Desmontado");
            typeCell(*form->cdsParamDescVRPEPADESKVL, product ? "3" : "7,5");
        } else if (change == "edited, product cleared") {
            goToRow("0002");
            typeCell(*form->cdsParamDescCDARVPROD, "");
            typeCell(*form->cdsParamDescVRPEPADESKVL, "12,5");
        } else {
            goToRow("0003");
            typeCell(*form->cdsParamDescVRPEPADESKVL, "6");
        }
        // Whatever the row held as its client is replaced by the selected one.
        form->cdsParamDescCDCLIENTE->SetAsString("0000000005");

        QStringList seen;
        // The form's own handler is kept and called from the new one; without that call the post
        // would no longer be sent to the server.
        auto afterPost = rows().AfterPost;
        rows().AfterPost = [&](TDataSet& ds) {
            // Read before the form's handler runs, while the row still has the values of the post.
            // Later a new row would show its final code, 0005, instead of "*".
            seen = QStringList{
                form->cdsParamDescCDPADESCKVLV->AsString(), form->cdsParamDescCDPRODUTO->AsString(),
                form->cdsParamDescNMPRODUTO->AsString(), form->cdsParamDescCDCLIENTE->AsString()};
            afterPost(ds);
        };
        AviWatch avi;
        key(Qt::Key_Return);

        QVERIFY2(f->Errors().isEmpty(), qPrintable(f->Errors().join('\n')));
        QCOMPARE(seen, posted);
        // The fetched column named stored hides the method here, hence this->.
        const auto db = this->stored();
        QVERIFY(std::find(db.begin(), db.end(), stored) != db.end());
        // An edit leaves the four rows; a new row makes five, so an edit saved as an extra row
        // would be noticed.
        QCOMPARE(int(db.size()), change.startsWith("new") ? 5 : 4);
        QCOMPARE(shown(), db);
        QCOMPARE(rows().ChangeCount(), 0);
        QVERIFY(avi.Shown() > 0);
        QVERIFY(!crv::ShowAviActive());
    }

    void duplicateFocusesTheRowsField_data()
    {
        QTest::addColumn<bool>("newRow");
        QTest::addColumn<QString>("focused");
        // A duplicate is reported with the same text in both cases, but a new row returns to its
        // group and an edited row to its percentage.
        QTest::newRow("new row") << true << "CDSUBGRPROD";
        QTest::newRow("edited row") << false << "VRPEPADESKVL";
    }
    void duplicateFocusesTheRowsField()
    {
        QFETCH(bool, newRow);
        QFETCH(QString, focused);
        QVERIFY2(start(), qPrintable(f->Error()));
        if (newRow) {
            // The same group, product and presentation as row 0001.
            insertRow();
            // The product is left empty, which must count as equal to the "*" stored in row 0001.
            // The percentage 3 differs from that row's 10, so it plays no part in what makes a
            // duplicate.
            type("1");
            key(Qt::Key_Tab);
            // The percentage is typed before the presentation so that the post starts from the
            // presentation column. Neither expected column is then selected already, and the focus
            // change is real.
            typeCell(*form->cdsParamDescVRPEPADESKVL, "3");
            typeCell(*form->cdsParamDescIDPADESCAPRE, "Preparado");
        } else {
            // Row 0001 made into row 0002's group, product and presentation.
            goToRow("0001");
            typeCell(*form->cdsParamDescCDARVPROD, "1.01.001.0001");
            typeCell(*form->cdsParamDescVRPEPADESKVL, "3");
            typeCell(*form->cdsParamDescIDPADESCAPRE, "Crú");
        }
        postByNavigator(); // from the presentation column

        QCOMPARE(f->Errors(), QStringList{kJaCad});
        QCOMPARE(selected(), focused);
        QVERIFY(grid().isAncestorOf(QApplication::focusWidget()));
        QCOMPARE(rows().State(), newRow ? TDataSetState::dsInsert : TDataSetState::dsEdit);
        QVERIFY(!crv::ShowAviActive());
        QCOMPARE(stored(), fixtureRows());
    }

    void leavingAColumn_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("column");
        // Lists the exact calls expected, in order. Only an edited row causes any: leaving the
        // group asks about its product, and leaving the percentage looks for duplicates.
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<int>("animations");
        const QStringList none;
        QTest::newRow("browse, group") << "browse"
                                       << "CDSUBGRPROD" << none << 0;
        QTest::newRow("browse, product") << "browse"
                                         << "CDARVPROD" << none << 0;
        // The animation is shown on leaving the percentage in each state, even in browse and
        // insert, where no server call follows.
        QTest::newRow("browse, percentage") << "browse"
                                            << "VRPEPADESKVL" << none << 1;
        QTest::newRow("insert, percentage") << "insert"
                                            << "VRPEPADESKVL" << none << 1;
        QTest::newRow("edit, group") << "edit"
                                     << "CDSUBGRPROD" << QStringList{"GetValidaProduto"} << 0;
        QTest::newRow("edit, product") << "edit"
                                       << "CDARVPROD" << none << 0;
        QTest::newRow("edit, product name") << "edit"
                                            << "NMPRODUTO" << none << 0;
        QTest::newRow("edit, presentation") << "edit"
                                            << "IDPADESCAPRE" << none << 0;
        QTest::newRow("edit, percentage") << "edit"
                                          << "VRPEPADESKVL" << QStringList{"GetGeral"} << 1;
    }
    void leavingAColumn()
    {
        QFETCH(QString, state);
        QFETCH(QString, column);
        QFETCH(QStringList, calls);
        QFETCH(int, animations);
        QVERIFY2(start(), qPrintable(f->Error()));
        goToRow("0002"); // has a group and a product
        if (state == "insert")
            insertRow();
        else if (state == "edit")
            click(form->sbtAlterar);
        // The column is selected directly, with no typing, so the calls counted below come from
        // leaving it and not from a changed value.
        grid().SetSelectedField(&rows().FieldByName(column));
        const auto before = shown();
        const QString name = form->cdsParamDescNMPRODUTO->AsString();
        // Taken after the row was opened and the column selected, so the calls of those steps are
        // left out.
        const Calls since{f->ServerCalls()};
        AviWatch avi;
        // The last column is left backwards: forwards would move to the next row.
        key(Qt::Key_Tab, column == "VRPEPADESKVL" ? Qt::ShiftModifier : Qt::NoModifier);

        QVERIFY2(f->Errors().isEmpty(), qPrintable(f->Errors().join('\n')));
        QVERIFY(selected() != column);
        // Takes the log entries added since the snapshot and compares them as a list, so an
        // unexpected extra call fails the test as well as a missing one.
        QCOMPARE(f->ServerCalls().mid(since.before.size()), calls);
        QCOMPARE(avi.Shown(), animations);
        QVERIFY(!crv::ShowAviActive());
        // Leaving a column without typing must change no row, even when a check ran and its answer
        // could have been copied in.
        QCOMPARE(shown(), before);
        QCOMPARE(form->cdsParamDescNMPRODUTO->AsString(), name);
        QCOMPARE(rows().State(), state == "insert" ? TDataSetState::dsInsert
                                 : state == "edit" ? TDataSetState::dsEdit
                                                   : TDataSetState::dsBrowse);
    }

    void checksAtColumnExit_data()
    {
        QTest::addColumn<QString>("group");
        QTest::addColumn<QString>("product");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("focused");
        QTest::addColumn<QStringList>("row"); // CDSUBGRPROD, CDGRUPPROD, NMSUBGRPROD, CDPRODUTO, NMPRODUTO
        // A known group also fills in its parent group and name, and the focus moves on to the
        // product.
        QTest::newRow("known group") << "2" << QString() << QString() << "CDARVPROD"
                                     << QStringList{"0000000002", "0000000001", "Aves e Suínos", "", ""};
        // The unknown code stays in the cell, padded to ten digits, with the dependent fields
        // empty and the focus kept on the group.
        QTest::newRow("unknown group") << "99" << QString() << kSubGrNaoCad << "CDSUBGRPROD"
                                       << QStringList{"0000000099", "", "", "", ""};
        QTest::newRow("known product")
            << "1"
            << "1.01.001.0002" << QString() << "NMPRODUTO"
            << QStringList{"0000000001", "0000000001", "Carnes Bovinas", "0000000004", "Paleta Bovina kg"};
        QTest::newRow("unknown product") << "1"
                                         << "1.01.001.0009" << kProdNaoCad << "CDARVPROD"
                                         << QStringList{"0000000001", "0000000001", "Carnes Bovinas", "", ""};
        // "1.1" is stopped by the format and gets its own message, not the one for an unknown
        // product. The group's fields, checked one column earlier, remain.
        QTest::newRow("product off the picture")
            << "1"
            << "1.1"
            << "Código '1.1' não está no formato 9.99.999.9999."
            << "CDARVPROD" << QStringList{"0000000001", "0000000001", "Carnes Bovinas", "", ""};
    }
    void checksAtColumnExit()
    {
        QFETCH(QString, group);
        QFETCH(QString, product);
        QFETCH(QString, error);
        QFETCH(QString, focused);
        QFETCH(QStringList, row);
        QVERIFY2(start(), qPrintable(f->Error()));
        insertRow();
        type(group);
        key(Qt::Key_Tab);
        if (!product.isEmpty()) {
            // The group must have been accepted before the product is typed; otherwise the focus
            // would still be in the group cell and the product would be typed there.
            QVERIFY2(f->Errors().isEmpty(), qPrintable(f->Errors().join('\n')));
            type(product);
            key(Qt::Key_Tab);
        }
        // The list must hold the one expected message or nothing, so a check that reports twice
        // fails as well.
        QCOMPARE(f->Errors(), error.isEmpty() ? QStringList() : QStringList{error});
        QCOMPARE(selected(), focused);
        QCOMPARE(rows().State(), TDataSetState::dsInsert);
        QCOMPARE(
            (QStringList{form->cdsParamDescCDSUBGRPROD->AsString(), form->cdsParamDescCDGRUPPROD->AsString(),
                         form->cdsParamDescNMSUBGRPROD->AsString(), form->cdsParamDescCDPRODUTO->AsString(),
                         form->cdsParamDescNMPRODUTO->AsString()}),
            row);
        if (!product.isEmpty())
            QCOMPARE(form->cdsParamDescCDARVPROD->AsString(), product); // stays as typed
    }

    void refusedPostStaysAndGoesWithTheNext()
    {
        QVERIFY2(start(), qPrintable(f->Error()));
        f->Execute("UPDATE PADESCKVL SET VRPEPADESKVL = 6 WHERE CDPADESCKVLV = '0003'"); // another desk
        // The screen loaded this row with 5 and the database now holds 6. The save no longer finds
        // the values it was based on and is refused.
        goToRow("0003");
        typeCell(*form->cdsParamDescVRPEPADESKVL, "7");
        Calls calls{f->ServerCalls()};
        key(Qt::Key_Return);

        QCOMPARE(f->Errors(), QStringList{kAlterado});
        QStringList now = f->ServerCalls();
        QCOMPARE(calls(now, "SetParamDesc"), 1);
        QCOMPARE(calls(now, "GetParamDescCli"), 0); // no reload
        QCOMPARE(rows().State(), TDataSetState::dsBrowse);
        // The edit stays in the list of changes after the refusal, with 7 still shown, so it can
        // be sent again.
        QCOMPARE(rows().ChangeCount(), 1);
        QCOMPARE(form->cdsParamDescCDPADESCKVLV->AsString(), QString("0003"));
        QCOMPARE(form->cdsParamDescVRPEPADESKVL->AsFloat(), 7.0);
        QVERIFY(!crv::ShowAviActive());

        // The other desk puts its value back; the user changes the next row
        // and posts it by moving up: both changes go in one delta.
        f->Execute("UPDATE PADESCKVL SET VRPEPADESKVL = 5 WHERE CDPADESCKVLV = '0003'");
        // Empties the recorded errors, so the check for none after the second post is not met by
        // the earlier refusal.
        f->Answers().Clear();
        key(Qt::Key_Down);
        QCOMPARE(form->cdsParamDescCDPADESCKVLV->AsString(), QString("0004"));
        typeCell(*form->cdsParamDescVRPEPADESKVL, "50");
        // A new snapshot is taken because only the call made by the second post matters here.
        calls = Calls{f->ServerCalls()};
        key(Qt::Key_Up);

        QVERIFY2(f->Errors().isEmpty(), qPrintable(f->Errors().join('\n')));
        now = f->ServerCalls();
        // One save carries both rows. Row 0003 passes this time because the database again holds
        // the 5 that the change was based on.
        QCOMPARE(calls(now, "SetParamDesc"), 1);
        auto expected = fixtureRows();
        // Index 2 is row 0003 and index 4 its percentage. The first, refused edit is saved
        // together with the 50 for row 0004.
        expected[2][4] = "7";
        expected[3][4] = "50";
        QCOMPARE(stored(), expected);
        QCOMPARE(shown(), expected);
        QCOMPARE(rows().ChangeCount(), 0);
    }

    void refusedDeleteUndoesEveryPendingChange_data()
    {
        QTest::addColumn<QString>("engine");
        QTest::addColumn<bool>("stopServer");
        for (const char* engine : kvl::test::EngineNames()) {
            // Two kinds of failure are covered: no answer because the server is stopped, and an
            // answer that reports an error from the database.
            QTest::addRow("%s, server stopped", engine) << engine << true;
            QTest::addRow("%s, table missing on the server", engine) << engine << false;
        }
    }
    void refusedDeleteUndoesEveryPendingChange()
    {
        QFETCH(QString, engine);
        QFETCH(bool, stopServer);
        KVL_REQUIRE_ENGINE(engine);
        QVERIFY2(start(engine), qPrintable(f->Error()));
        // A refused post leaves a change pending.
        f->Execute("UPDATE PADESCKVL SET VRPEPADESKVL = 6 WHERE CDPADESCKVLV = '0003'");
        goToRow("0003");
        typeCell(*form->cdsParamDescVRPEPADESKVL, "7");
        key(Qt::Key_Return);
        QCOMPARE(f->Errors(), QStringList{kAlterado});
        QCOMPARE(rows().ChangeCount(), 1);

        // Firebird renames no table: a trigger refuses the delete there instead.
        const bool fb = engine == QLatin1String("firebird");
        if (stopServer) {
            f->StopServer();
        } else if (fb) {
            f->Execute("CREATE EXCEPTION KVL_TESTE_FORA 'fora'");
            f->Execute("CREATE TRIGGER TR_TESTE_FORA FOR PADESCKVL BEFORE DELETE AS BEGIN EXCEPTION "
                       "KVL_TESTE_FORA; END");
        } else {
            f->Execute("ALTER TABLE PADESCKVL RENAME TO PADESCKVL_FORA");
        }
        // The snapshot comes after the refused post, so the reload count below concerns the delete
        // alone.
        const Calls calls{f->ServerCalls()};
        goToRow("0004");
        f->Answers().AnswerConfirm(true);
        click(form->sbtExcluir);

        // One error is from the refused post and one from the refused delete.
        QCOMPARE(f->Errors().size(), 2);
        QCOMPARE(rows().ChangeCount(), 0);
        // Row 0003 shows 5, the value first loaded: the user's 7 is undone, and the 6 from the
        // other desk is not known here because nothing was reloaded.
        QCOMPARE(shown(), fixtureRows()); // the deleted row back, the edit undone
        QVERIFY(!crv::ShowAviActive());
        QCOMPARE(calls(f->ServerCalls(), "GetParamDescCli"), 0);

        if (stopServer) {
            QVERIFY2(f->StartServer(), qPrintable(f->Error()));
        } else if (fb) {
            // The trigger goes first, since Firebird does not drop an exception that a trigger
            // still uses.
            f->Execute("DROP TRIGGER TR_TESTE_FORA");
            f->Execute("DROP EXCEPTION KVL_TESTE_FORA");
        } else {
            f->Execute("ALTER TABLE PADESCKVL_FORA RENAME TO PADESCKVL");
        }
        auto expected = fixtureRows();
        // The 6 was written by the other desk before the first post. Finding it, and row 0004
        // still present, shows that neither the edit nor the delete got through.
        expected[2][4] = "6";
        QCOMPARE(stored(), expected);
        // The connection comes back by itself: the reload shows the server's rows.
        click(form->sbtVerificar);
        // The count stays at 2, so reconnecting and reloading raised no new error.
        QCOMPARE(f->Errors().size(), 2);
        QCOMPARE(shown(), expected);
    }

    void serverDownDuringTheChecks_data()
    {
        QTest::addColumn<QString>("row");
        QTest::addColumn<QString>("focused");
        // Row 0002 has a product, so asking whether it is in the group is the first check that
        // needs the server, and its failure selects the group.
        QTest::newRow("product in group, edited row") << "0002"
                                                      << "CDSUBGRPROD";
        // Row 0001 has no product, so that question is skipped and the duplicate check is the
        // first to fail; for an edited row it selects the percentage.
        QTest::newRow("duplicates of an edited row") << "0001"
                                                     << "VRPEPADESKVL";
        QTest::newRow("duplicates of a new row") << QString() << "CDSUBGRPROD";
    }
    void serverDownDuringTheChecks()
    {
        QFETCH(QString, row);
        QFETCH(QString, focused);
        QVERIFY2(start(), qPrintable(f->Error()));
        if (row.isEmpty()) {
            insertRow();
            type("4");
            key(Qt::Key_Tab);
        } else {
            goToRow(row);
        }
        typeCell(*form->cdsParamDescVRPEPADESKVL, "9");
        typeCell(*form->cdsParamDescIDPADESCAPRE, "Desmontado");
        // The server is stopped only after the typing, so the failing call is one made by the
        // post.
        f->StopServer();
        postByNavigator(); // from the presentation column

        // Reported, and handled as the failed check of the same routine.
        QCOMPARE(f->Errors().size(), 1);
        QCOMPARE(selected(), focused);
        // The row stays open in its state, because a check that cannot be answered ends the post
        // just as a failed one does.
        QCOMPARE(rows().State(), row.isEmpty() ? TDataSetState::dsInsert : TDataSetState::dsEdit);
        QCOMPARE(form->cdsParamDescVRPEPADESKVL->AsFloat(), 9.0);
        QVERIFY(!crv::ShowAviActive());

        // Nothing typed is lost: with the server back the same post goes through.
        QVERIFY2(f->StartServer(), qPrintable(f->Error()));
        postByNavigator();
        // Still the single error from the first attempt, so the second post raised none.
        QCOMPARE(f->Errors().size(), 1);
        QCOMPARE(rows().State(), TDataSetState::dsBrowse);
        const auto db = stored();
        // No row of the fixture has both D and 9, so a match can only be the row just posted,
        // whichever of the three cases ran.
        QVERIFY(std::any_of(db.begin(), db.end(),
                            [](const QStringList& r) { return r[3] == "D" && r[4] == "9"; }));
        QCOMPARE(shown(), db);
    }

    void postReloadsExactlyTheServersRows()
    {
        QVERIFY2(start(), qPrintable(f->Error()));
        // Another desk changes one row and adds one.
        f->Execute("UPDATE PADESCKVL SET VRPEPADESKVL = 50 WHERE CDPADESCKVLV = '0004'");
        f->Execute("INSERT INTO PADESCKVL (CDCLIENTE, CDPADESCKVLV, CDGRUPPROD, CDSUBGRPROD, CDPRODUTO, "
                   "IDPADESCAPRE,"
                   " VRPEPADESKVL) VALUES ('0000000001', '0009', '0000000001', '0000000002', '*', 'P', 1)");
        insertRow();
        type("4");
        key(Qt::Key_Tab);
        typeCell(*form->cdsParamDescVRPEPADESKVL, "20");
        key(Qt::Key_Return);

        QVERIFY2(f->Errors().isEmpty(), qPrintable(f->Errors().join('\n')));
        auto expected = fixtureRows();
        expected[3][4] = "50";
        // The other desk's row was not in the grid when the new one was begun, so it can appear
        // only through the reload.
        expected.push_back({"0009", "0000000002", "*", "P", "1"});
        // The new code follows the highest one in the database, 0009, and gives 0010. Counting the
        // client's rows instead would have led to 0006.
        expected.push_back({"0010", "0000000004", "*", "", "20"});
        QCOMPARE(stored(), expected);
        QCOMPARE(shown(), expected);
        QCOMPARE(rows().ChangeCount(), 0);
    }

    void postWithNothingPendingStillReloads_data()
    {
        QTest::addColumn<bool>("typed");
        QTest::newRow("opened and posted as it was") << false;
        QTest::newRow("value typed back to what it was") << true;
    }
    void postWithNothingPendingStillReloads()
    {
        QFETCH(bool, typed);
        QVERIFY2(start(), qPrintable(f->Error()));
        f->Execute("UPDATE PADESCKVL SET VRPEPADESKVL = 50 WHERE CDPADESCKVLV = '0004'"); // another desk
        goToRow("0001");
        const Calls calls{f->ServerCalls()};
        if (typed) {
            // Row 0001 already holds 10. The same value typed again makes no change to send, so
            // this must behave like the untouched row.
            typeCell(*form->cdsParamDescVRPEPADESKVL, "10");
            key(Qt::Key_Return);
        } else {
            click(form->sbtAlterar);
            QCOMPARE(rows().State(), TDataSetState::dsEdit);
            postByNavigator();
        }

        QVERIFY2(f->Errors().isEmpty(), qPrintable(f->Errors().join('\n')));
        const QStringList now = f->ServerCalls();
        // With nothing to send the save is skipped, but the two calls that read the rows are still
        // made.
        QCOMPARE(calls(now, "SetParamDesc"), 0);
        QCOMPARE(calls(now, "GetParamDesc"), 1);
        QCOMPARE(calls(now, "GetParamDescCli"), 1);
        auto expected = fixtureRows();
        // Row 0004 was never touched on this screen, so its 50 can only have come from the reload.
        expected[3][4] = "50";
        QCOMPARE(stored(), expected);
        QCOMPARE(shown(), expected); // the other desk's change came with the reload
    }

    // Every way of deleting asks once and sends the delete at once; only the
    // delete button reloads after it, and a refused delete comes back
    // whichever way it was made.
    void deleteReloadsOnlyFromTheButton_data()
    {
        QTest::addColumn<QString>("engine");
        QTest::addColumn<QString>("from");
        QTest::addColumn<bool>("refused"); // another desk changed the row first
        QTest::addColumn<int>("reloads");
        QTest::addColumn<int>("confirms");
        struct Way {
            const char* name;
            const char* from;
            int reloads; // after an accepted delete
            int confirms;
        };
        // The question belongs to the grid, the navigator and the button, so deleting through the
        // data set directly asks nothing.
        const Way ways[] = {{"toolbar button", "button", 1, 1},
                            {"Ctrl+Del in the grid", "grid", 0, 1},
                            {"Ctrl+Del in the cell editor", "editor", 0, 1},
                            {"navigator", "navigator", 0, 1},
                            {"the data set alone", "data set", 0, 0}};
        // Five ways, each accepted and refused, make ten data rows for each engine. A refused
        // delete expects no reload, even from the button.
        for (const char* engine : kvl::test::EngineNames())
            for (const bool refused : {false, true})
                for (const Way& way : ways)
                    QTest::addRow("%s, %s, %s", engine, way.name, refused ? "refused" : "accepted")
                        << engine << way.from << refused << (refused ? 0 : way.reloads) << way.confirms;
    }
    void deleteReloadsOnlyFromTheButton()
    {
        QFETCH(QString, engine);
        QFETCH(QString, from);
        QFETCH(bool, refused);
        QFETCH(int, reloads);
        QFETCH(int, confirms);
        KVL_REQUIRE_ENGINE(engine);
        QVERIFY2(start(engine), qPrintable(f->Error()));
        // Another desk: a change only a reload brings, or one to the row
        // deleted here, which makes the server refuse the delete.
        f->Execute(refused ? "UPDATE PADESCKVL SET VRPEPADESKVL = 50 WHERE CDPADESCKVLV = '0004'"
                           : "UPDATE PADESCKVL SET VRPEPADESKVL = 50 WHERE CDPADESCKVLV = '0001'");
        goToRow("0004");
        if (from == "editor") {
            // The cell editor must be open before the key is sent, because this case tests that
            // Ctrl+Del deletes the row and not text inside the editor.
            grid().SetFocus();
            grid().SetSelectedIndex(4);
            grid().SetEditorMode(true);
            QVERIFY(grid().Editor());
        }
        f->Answers().AnswerConfirm(true);
        const Calls calls{f->ServerCalls()};
        if (from == "button") {
            click(form->sbtExcluir);
        } else if (from == "grid") {
            grid().SetFocus();
            key(Qt::Key_Delete, Qt::ControlModifier);
        } else if (from == "editor") {
            // Sent to the editor itself rather than to whichever widget has the focus, so the key
            // is known to start there.
            QTest::keyClick(grid().Editor(), Qt::Key_Delete, Qt::ControlModifier);
            f->ProcessEvents();
        } else if (from == "navigator") {
            click(form->dbnPadrao->Button(TNavigateBtn::nbDelete));
        } else {
            try {
                // Called without the screen, a refused delete ends in an EAbort that reaches the
                // caller. Accepted deletes must not throw, which the check in the handler
                // enforces.
                rows().Delete();
            } catch (const kvl::EAbort&) {
                QVERIFY(refused); // the error box was shown; the abort passes on
            }
        }

        QCOMPARE(f->Answers().Count(Kind::Confirm), confirms);
        QCOMPARE(f->Errors().size(), refused ? 1 : 0);
        const QStringList now = f->ServerCalls();
        // One save is sent either way; the refusal comes from the server's answer, not from a
        // check beforehand.
        QCOMPARE(calls(now, "SetParamDesc"), 1);
        QCOMPARE(calls(now, "GetParamDescCli"), reloads);
        auto expected = fixtureRows();
        if (refused) {
            QCOMPARE(f->Errors(), QStringList{kAlterado});
            // The database keeps row 0004 with the other desk's 50, while the grid brings it back
            // with the 100 it had loaded.
            expected[3][4] = "50";
            QCOMPARE(stored(), expected);
            QCOMPARE(shown(), fixtureRows()); // the deleted row is back
        } else {
            expected[0][4] = "50";
            expected.pop_back();
            QCOMPARE(stored(), expected);
            // The other desk set row 0001 to 50. Only the button's reload shows that; the other
            // ways leave the 10 the grid already had, with row 0004 gone.
            if (!reloads)
                expected[0][4] = "10"; // the grid as it stood, with the delete merged
            QCOMPARE(shown(), expected);
        }
        // Nothing stays pending after either result: an accepted delete is merged and a refused
        // one is undone.
        QCOMPARE(rows().ChangeCount(), 0);
        QCOMPARE(rows().State(), TDataSetState::dsBrowse);
        QVERIFY(!crv::ShowAviActive());
    }

    // The form's fields of the discount row are its own design; they must
    // still name the columns and sizes the server checks and the table holds.
    void fieldListAgreesWithTheTable()
    {
        QVERIFY(start());
        int checked = 0;
        for (const kvl::tables::discount::Column& c : kvl::tables::discount::kColumns) {
            const TField* field = rows().FindField(QString::fromLatin1(c.Name));
            QVERIFY2(field, c.Name);
            // A size above 0 marks a text column in the table's list, so the field must be a
            // string exactly when a size is given.
            QCOMPARE(field->DataType() == TFieldType::ftString, c.Size > 0);
            // Sizes are compared for text columns only, since the others give none in the table's
            // list.
            if (c.Size > 0) {
                QCOMPARE(field->Size(), c.Size);
            }
            ++checked;
        }
        // The loop finds a field for each column; the equal count then shows that the form has no
        // extra field the table lacks.
        QCOMPARE(rows().FieldCount(), checked);
    }
};

// Supplies main() with a QApplication, which the widgets and key events need. The moc file is
// included below because the class with Q_OBJECT is defined in this source file and not in a
// header.
QTEST_MAIN(TstScreenRows)
#include "tst_screen_rows.moc"
