// "Consulta de Desconto" driven by keys against the real server: choosing the
// client, typing order lines, what each line shows, the keys of the grid, and
// that nothing the user does here changes the discount table.
#include "host/crv/Adoibquery.h"
#include "host/crv/Btnpesquisa.h"
#include "host/crv/Buttonflat.h"
#include "host/crv/Clientepanel.h"
#include "modules/kvl07312/Cli_kvl07312.h"
#include "platform/data/clientdataset.h"
#include "platform/ui/dbgrid.h"
#include "platform/ui/edit.h"
#include "platform/ui/maskedit.h"
#include "tests/kvl07312/consultafixture.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QTableView>
#include <QTest>
#include <optional>

using namespace kvl;
using kvl::test::ConsultaFixture;
using Kind = kvl::ui::ScriptedInteraction::Kind;

namespace {

const QString kPadaria = QStringLiteral("11222333000181"); // client 1, the fixture's four rows
const QString kMercearia = QStringLiteral("12345678909");  // client 2, a person, no rows
const QString kPadariaNome = QStringLiteral("Padaria Pão Dourado");

// Grid columns from left to right, so each value is the column's index. Shown() walks from Linha
// to ProdutoRegra, which have to remain the first and last entries, and a new column goes in at
// its grid position.
enum Col { Linha, Codigo, Apresentacao, Nome, Desconto, Motivo, Regra, Grupo, ProdutoRegra };

// The ORDER BY gives two reads of an unchanged table the same row order, so the lists can be
// compared with ==.
const QString kDiscountRows =
    QStringLiteral("SELECT CDCLIENTE, CDPADESCKVLV, CDGRUPPROD, CDSUBGRPROD, CDPRODUTO, IDPADESCAPRE, "
                   "VRPEPADESKVL FROM PADESCKVL ORDER BY CDCLIENTE, CDPADESCKVLV");

} // namespace

// Each data row of each test gets its own database, server and screen from init(), so a test may
// change the discount table or stop the server without touching the next. The helpers send real
// key events and read back what the grid and its dataset hold.
class TstKvl07312 : public QObject {
    Q_OBJECT
    std::unique_ptr<ConsultaFixture> f;
    // Borrowed: the screen belongs to the application side, and the pointer is valid only between
    // init() and cleanup().
    TfrmConsultaDesc* form = nullptr;

    TDBGrid& Grid() const { return *form->dbgPadrao; }
    TDataSetState State() const { return form->cdsConsulta->State(); }
    // Finds the widget that would receive a key at this moment: the cell editor when one is open,
    // otherwise the table view.
    QWidget* KeyTarget() const
    {
        QWidget* target = Grid().Editor() ? Grid().Editor() : reinterpret_cast<QWidget*>(Grid().View());
        // An editable combo box takes its text in an inner line edit, so keys sent to the combo
        // itself would miss the place where the user types.
        if (auto* combo = qobject_cast<QComboBox*>(target); combo && combo->lineEdit())
            target = combo->lineEdit();
        return target;
    }
    // The target is looked up for each key because the key before it may have opened or closed the
    // cell editor. Pending events are then run, so the caller sees the state after the key has
    // taken effect.
    void Key(int key, Qt::KeyboardModifiers mods = Qt::NoModifier)
    {
        QTest::keyClick(KeyTarget(), Qt::Key(key), mods);
        f->ProcessEvents();
    }
    // Sends the text one character at a time and asks for the target each time: the first
    // character may open an editor in the cell, and the rest must go there.
    void Type(const QString& text)
    {
        for (const QChar c : text) {
            // The char overload of keyClick covers ASCII only. For "ú" (U+00FA) the other branch
            // sends the key code of "Ú" (0xDA, Qt::Key_Uacute) with the small letter as the text,
            // so the field receives what was typed.
            if (c.unicode() < 0x80)
                QTest::keyClick(KeyTarget(), char(c.unicode()));
            else // Latin-1 letters have the key code of their capital letter
                QTest::sendKeyEvent(QTest::Click, KeyTarget(), Qt::Key(c.toUpper().unicode()), QString(c),
                                    Qt::NoModifier);
        }
        f->ProcessEvents();
    }
    // Gives the focus as a word the data tables can hold: "client" for the number field, "grid"
    // for the grid, otherwise the object name of the focused widget, or "none" when nothing has
    // the focus.
    QString Focus() const
    {
        if (form->fraCliente->medCdCliente->hasFocus())
            return "client";
        if (Grid().Focused())
            return "grid";
        QWidget* w = QApplication::focusWidget();
        return w ? w->objectName() : QStringLiteral("none");
    }
    // Types the number into the client field and leaves it with Tab.
    void ChooseClient(const QString& number)
    {
        form->fraCliente->medCdCliente->SetFocus();
        // The field has a mask, so the old number is selected and deleted first, and Home then
        // puts the caret at the first position. Without these steps a second call in the same test
        // would type into what the first one left.
        form->fraCliente->medCdCliente->selectAll();
        QTest::keyClick(form->fraCliente->medCdCliente, Qt::Key_Delete);
        QTest::keyClick(form->fraCliente->medCdCliente, Qt::Key_Home);
        QTest::keyClicks(form->fraCliente->medCdCliente, number);
        // Leaving the field is what makes the screen look the client up. No result is checked
        // here, because some callers expect a client and others a refusal.
        QTest::keyClick(form->fraCliente->medCdCliente, Qt::Key_Tab);
        f->ProcessEvents();
    }
    // A new line by keys only: Ins, the code (digits: the mask adds the
    // dots), Enter, the presentation, Enter.
    void TypeLine(const QString& digits, const QString& presentation)
    {
        Grid().SetFocus();
        Key(Qt::Key_Insert);
        // A failed QCOMPARE returns from this helper and not from the test that called it. The
        // test is marked as failed, but its next statements still run.
        QCOMPARE(State(), TDataSetState::dsInsert);
        QCOMPARE(Grid().SelectedIndex(), int(Codigo));
        Type(digits);
        Key(Qt::Key_Return);
        QCOMPARE(Grid().SelectedIndex(), int(Apresentacao));
        // With no text the cell keeps the default of a new line, shown as "Preparado".
        if (!presentation.isEmpty())
            Type(presentation);
        // This Enter posts the line and has it priced. The state is left to the caller to check,
        // since a refused presentation keeps the line in dsInsert.
        Key(Qt::Key_Return);
    }
    // Finds a line by its formatted code, as in "1.01.001.0002", so the tests need not assume
    // where the grid puts a new line. The result counts from zero and is -1 when no line has the
    // code; with a repeated code the first one is returned.
    int Row(const QString& code) const
    {
        for (int r = 0; r < form->cdsConsulta->RecordCount(); ++r)
            if (Grid().CellText(r, Codigo) == code)
                return r;
        return -1;
    }
    QStringList Shown(int row) const
    {
        QStringList cells;
        for (int c = Linha; c <= ProdutoRegra; ++c)
            cells << Grid().CellText(row, c);
        return cells;
    }
    std::vector<QStringList> Stored() const { return f->Rows(kDiscountRows); }

private slots:
    void init()
    {
        // The engine comes from the global data of initTestCase_data(), so each test runs once for
        // each engine row, and within that once for each row of its own.
        QFETCH_GLOBAL(QString, engine);
        KVL_REQUIRE_ENGINE(engine);
        f = std::make_unique<ConsultaFixture>(engine);
        // Checked before Open(): after a failed start the fixture may have no server or data
        // module for the screen to work with.
        QVERIFY2(f->Ok(), qPrintable(f->Error()));
        form = &f->Open();
        QVERIFY(f->Errors().isEmpty());
    }
    void cleanup()
    {
        // Cleared before the fixture goes, because destroying the fixture closes the form this
        // points to.
        form = nullptr;
        f.reset();
    }
    void initTestCase_data() { kvl::test::AddEngineRows(); }

    // The client by registration number, or by the search on F4.
    void clientChosen_data()
    {
        QTest::addColumn<QString>("typed");
        // The pick is a row index counted from zero, so 1 is the second client and 3 the fourth.
        // An empty optional means the number is typed instead.
        QTest::addColumn<std::optional<int>>("pick"); // F4 in the field, that row picked
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("focus");
        QTest::addColumn<QStringList>("errors");
        QTest::newRow("CNPJ") << kPadaria << std::optional<int>{} << kPadariaNome << "grid" << QStringList{};
        QTest::newRow("CNPJ with punctuation")
            << "11.222.333/0001-81" << std::optional<int>{} << kPadariaNome << "grid" << QStringList{};
        QTest::newRow("CPF") << kMercearia << std::optional<int>{} << "Mercearia da Conceição"
                             << "grid" << QStringList{};
        // A refused number sends the focus back to the field and leaves the name empty. The empty
        // field in the next row behaves the same way with its own message.
        QTest::newRow("unknown number") << "99999999999" << std::optional<int>{} << ""
                                        << "client" << QStringList{"Cliente não cadastrado."};
        QTest::newRow("field left empty") << "" << std::optional<int>{} << ""
                                          << "client" << QStringList{"Cliente deve ser informado."};
        QTest::newRow("F4, second client picked") << "" << std::optional<int>{1} << "Mercearia da Conceição"
                                                  << "grid" << QStringList{};
        // Two clients share the branch's number: the one picked stays chosen.
        QTest::newRow("F4, branch sharing its number picked")
            << "" << std::optional<int>{3} << "Açougue D'Ávila - Filial Centro"
            << "grid" << QStringList{};
    }
    void clientChosen()
    {
        QFETCH(QString, typed);
        QFETCH(std::optional<int>, pick);
        QFETCH(QString, name);
        QFETCH(QString, focus);
        QFETCH(QStringList, errors);
        // The screen opens with the focus in the client field, before any key is sent.
        QCOMPARE(Focus(), QString("client"));
        if (pick) {
            // The answer is queued before F4, since the list is answered by the script while the
            // key is still being handled.
            f->Answers().AnswerPick(pick);
            QTest::keyClick(form->fraCliente->medCdCliente, Qt::Key_F4);
            f->ProcessEvents();
            QCOMPARE(f->Answers().Texts(Kind::Pick), QStringList{"Cliente"});
            QCOMPARE(form->fraCliente->edtNmCliente->Text(), name);
            // The name is compared once after the pick and again after Tab. Leaving the field must
            // not look the number up afresh, because with two clients on one number that could
            // replace the picked one by the other.
            QTest::keyClick(form->fraCliente->medCdCliente, Qt::Key_Tab);
            f->ProcessEvents();
        } else {
            ChooseClient(typed);
        }
        QCOMPARE(f->Errors(), errors);
        QCOMPARE(form->fraCliente->edtNmCliente->Text(), name);
        QCOMPARE(Focus(), focus);
    }

    // Each line shows what the rule gives for client 1 (the fixture's rows,
    // and a product row for Acém "P" where the case adds it).
    void linePricedByTheRule_data()
    {
        QTest::addColumn<bool>("productRow");
        QTest::addColumn<QString>("digits");
        QTest::addColumn<QString>("presentation"); // as typed; empty: the default
        QTest::addColumn<QStringList>("shown");    // from Código on
        // The group and the discount's product by name: the subgroup
        // 0000000001, the whole group ("*"), the line's own product.
        const QString grupo = "Carnes Bovinas";
        // The expected cells start at Código; the line number is put in front by the test. "0001"
        // is the code of the discount row that gave the 10,00.
        QTest::newRow("group row") << false << "1010010002"
                                   << ""
                                   << QStringList{"1.01.001.0002", "Preparado",         "Paleta Bovina kg",
                                                  "10,00",         "desconto do grupo", "0001",
                                                  grupo,           "todo o grupo"};
        // The product in this presentation also falls under group row 0001, which would give
        // 10,00. The added row 0005 names the product itself, so its 15,00 wins.
        QTest::newRow("product row beats group row")
            << true << "1010010001"
            << ""
            << QStringList{"1.01.001.0001", "Preparado", "Acém Resfriado kg", "15,00", "desconto do produto",
                           "0005",          grupo,       "Acém Resfriado kg"};
        QTest::newRow("product row in its presentation")
            << false << "1010010001"
            << "C" << QStringList{"1.01.001.0001", "Crú", "Acém Resfriado kg", "12,50", "desconto do produto",
                                  "0002",          grupo, "Acém Resfriado kg"};
        // Having no discount is an answer too: 0,00 with a reason, while the three cells that
        // describe the rule stay empty.
        QTest::newRow("no row in this presentation")
            << false << "1010010001"
            << "Desmontado"
            << QStringList{
                   "1.01.001.0001", "Desmontado", "Acém Resfriado kg", "0,00", "sem desconto", "", "", ""};
        QTest::newRow("outside the budget group") << false << "2010010001"
                                                  << "P" << QStringList{"2.01.001.0001",
                                                                        "Preparado",
                                                                        "Guaraná 2 L",
                                                                        "0,00",
                                                                        "fora do grupo do orçamento",
                                                                        "",
                                                                        "",
                                                                        ""};
        // Here the discount is blank and not 0,00, because nothing could be priced. The message
        // goes into the reason cell and not into an error box, so the line is still posted.
        QTest::newRow("unknown product")
            << false << "9999999999"
            << "" << QStringList{"9.99.999.9999", "Preparado", "", "", "Produto não cadastrado.", "", "", ""};
    }
    void linePricedByTheRule()
    {
        QFETCH(bool, productRow);
        QFETCH(QString, digits);
        QFETCH(QString, presentation);
        QFETCH(QStringList, shown);
        // The row goes in before the client is chosen and before the snapshot below, so it counts
        // as part of the table that must stay unchanged.
        if (productRow)
            f->Execute("INSERT INTO PADESCKVL (CDCLIENTE, CDPADESCKVLV, CDGRUPPROD, CDSUBGRPROD, CDPRODUTO, "
                       "IDPADESCAPRE, VRPEPADESKVL) VALUES ('0000000001', '0005', '0000000001', "
                       "'0000000001', '0000000003', 'P', 15)");
        const auto before = Stored();
        ChooseClient(kPadaria);
        QCOMPARE(form->fraCliente->edtNmCliente->Text(), kPadariaNome);
        // Created after the client is chosen, so the count covers just the typing and pricing of
        // the line.
        kvl::test::BusyWatch busy;
        TypeLine(digits, presentation);
        QCOMPARE(f->Errors(), QStringList{});
        QCOMPARE(State(), TDataSetState::dsBrowse);
        // One indicator for the whole line: the server is asked when the line is posted, not at
        // each key or cell.
        QCOMPARE(busy.Shown(), 1);
        QCOMPARE(Grid().SelectedIndex(), int(Codigo));
        QCOMPARE(form->cdsConsulta->RecordCount(), 1);
        // The expected row is the line number followed by the eight cells of the data row, nine in
        // total, one for each column of Col.
        QCOMPARE(Shown(0), QStringList{"1"} + shown);
        QCOMPARE(Stored(), before);
    }

    // A new line takes the number after the highest one there: a line
    // deleted at the end frees its number, one deleted before it does not;
    // a line given up while typed takes none.
    void lineNumbersAfterDeletes()
    {
        ChooseClient(kPadaria);
        TypeLine("1010010002", "");
        TypeLine("1020010001", "");
        TypeLine("1010010001", "");
        const auto deleteLine = [&](const QString& code) {
            // Record numbers count from one and Row() from zero, hence the + 1.
            form->cdsConsulta->SetRecNo(Row(code) + 1);
            Grid().SetFocus();
            // The confirmation is queued ahead of the key, because the question comes up while
            // Ctrl+Del is handled.
            f->Answers().AnswerConfirm(true);
            Key(Qt::Key_Delete, Qt::ControlModifier);
        };
        // The lines are numbered 1, 2 and 3 at this point. Deleting number 3 leaves 2 as the
        // highest, so the same product typed again gets 3.
        deleteLine("1.01.001.0001");
        TypeLine("1010010001", "");
        QCOMPARE(Grid().CellText(Row("1.01.001.0001"), Linha), QString("3"));
        // Deleting number 1 leaves 2 and 3. The next number is 4, one after the highest, and not
        // 3, as a count of the lines plus one would give.
        deleteLine("1.01.001.0002");
        Grid().SetFocus();
        Key(Qt::Key_Insert);
        // The number is already there when Ins opens the line, before a code is typed.
        QCOMPARE(form->cdsConsultaNRLINHA->AsFloat(), 4.0);
        // One Esc is enough because nothing was typed. Giving this line up leaves 3 as the highest
        // number, so the line typed next gets 4 again.
        Key(Qt::Key_Escape);
        QCOMPARE(State(), TDataSetState::dsBrowse);
        TypeLine("1010010002", "");
        QCOMPARE(f->Errors(), QStringList{});
        QCOMPARE(Grid().CellText(Row("1.01.001.0002"), Linha), QString("4"));
        QCOMPARE(form->cdsConsulta->RecordCount(), 3);
    }

    // An order of several lines: each priced, numbered in typing order, the
    // whole order in one call per posted line; F5 prices it again with what
    // the table holds now; another client prices the same lines for it, and
    // a number no client has leaves no answer of the previous client shown.
    void orderPricedAgain()
    {
        ChooseClient(kPadaria);
        TypeLine("1010010002", "");
        TypeLine("1020010001", "D");
        QCOMPARE(f->Errors(), QStringList{});
        QCOMPARE(form->cdsConsulta->RecordCount(), 2);
        const int paleta = Row("1.01.001.0002"), frango = Row("1.02.001.0001");
        QCOMPARE(Grid().CellText(paleta, Linha), QString("1"));
        QCOMPARE(Grid().CellText(frango, Linha), QString("2"));
        QCOMPARE(Grid().CellText(paleta, Desconto), QString("10,00"));
        QCOMPARE(Grid().CellText(frango, Desconto), QString("5,00"));
        QCOMPARE(Grid().CellText(frango, Motivo), QString("desconto do produto"));
        QCOMPARE(form->cdsConsultaNRLINHA->AsFloat(), 2.0); // on the line just typed

        // The table is changed behind the screen, which keeps its old answers until F5. Row 0001
        // takes the Paleta line from 10,00 to 7,25; without row 0003 the Frango line falls from
        // 5,00 to 0,00.
        f->Execute("UPDATE PADESCKVL SET VRPEPADESKVL = 7.25 WHERE CDPADESCKVLV = '0001'");
        f->Execute("DELETE FROM PADESCKVL WHERE CDPADESCKVLV = '0003'");
        kvl::test::BusyWatch busy;
        Key(Qt::Key_F5);
        // Two lines are priced again but the indicator shows once, since the order goes to the
        // server as a whole.
        QCOMPARE(busy.Shown(), 1);
        QCOMPARE(Grid().CellText(Row("1.01.001.0002"), Desconto), QString("7,25"));
        QCOMPARE(Grid().CellText(Row("1.02.001.0001"), Desconto), QString("0,00"));
        QCOMPARE(Grid().CellText(Row("1.02.001.0001"), Motivo), QString("sem desconto"));

        // This client has no discount rows, so any discount still shown would be an answer left
        // over from the previous client.
        ChooseClient(kMercearia);
        QCOMPARE(form->cdsConsulta->RecordCount(), 2);
        for (int r = 0; r < 2; ++r)
            QCOMPARE(Grid().CellText(r, Motivo), QString("sem desconto"));
        // The search reads every client and is left without a pick: the
        // chosen client stays the one priced.
        form->fraCliente->medCdCliente->SetFocus();
        // An empty answer closes the list without a choice. F5 then prices for the client that is
        // still chosen; were client 1 priced instead, the Paleta line would show 7,25.
        f->Answers().AnswerPick(std::nullopt);
        QTest::keyClick(form->fraCliente->medCdCliente, Qt::Key_F4);
        QTest::keyClick(form->fraCliente->medCdCliente, Qt::Key_F5);
        f->ProcessEvents();
        QCOMPARE(form->fraCliente->edtNmCliente->Text(), QString("Mercearia da Conceição"));
        for (int r = 0; r < 2; ++r)
            QCOMPARE(Grid().CellText(r, Motivo), QString("sem desconto"));

        ChooseClient("99999999999");
        QCOMPARE(f->Errors(), QStringList{"Cliente não cadastrado."});
        QCOMPARE(form->cdsConsulta->RecordCount(), 2);
        // The lines stay in the order but their answers are blank, not 0,00: with no client there
        // is nothing to price for.
        for (int r = 0; r < 2; ++r) {
            QCOMPARE(Grid().CellText(r, Desconto), QString());
            QCOMPARE(Grid().CellText(r, Motivo), QString());
            QCOMPARE(Grid().CellText(r, Regra), QString());
        }
        // The product's name does not depend on the client, so it stays when the answers are
        // cleared.
        QCOMPARE(Grid().CellText(Row("1.02.001.0001"), Nome), QString("Filé de Frango kg"));
    }

    // The presentation as typed into its cell: the label or the letter, in
    // any case; anything else is refused with a message and the line stays open.
    void presentationTyped_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("code"); // empty: refused
        // Compared with the letter stored in the field, while the cell shows the label: "Crú" is
        // stored as "C".
        QTest::newRow("label Crú") << "Crú"
                                   << "C";
        QTest::newRow("letter d") << "d"
                                  << "D";
        QTest::newRow("label in upper case") << "DESMONTADO"
                                             << "D";
        QTest::newRow("letter P") << "P"
                                  << "P";
        QTest::newRow("another word") << "Cozido"
                                      << "";
        QTest::newRow("another letter") << "X"
                                        << "";
    }
    void presentationTyped()
    {
        QFETCH(QString, typed);
        QFETCH(QString, code);
        ChooseClient(kPadaria);
        TypeLine("1010010001", typed);
        if (code.isEmpty()) {
            QCOMPARE(f->Errors(),
                     QStringList{"Apresentação deve ser Preparado (P), Crú (C) ou Desmontado (D)."});
            // The refusal leaves the line open on the presentation cell, so the user can correct
            // it without typing the code again.
            QCOMPARE(State(), TDataSetState::dsInsert);
            QCOMPARE(Grid().SelectedIndex(), int(Apresentacao));
            Key(Qt::Key_Escape); // the editor
            Key(Qt::Key_Escape); // the line
            QCOMPARE(State(), TDataSetState::dsBrowse);
            // The refused line was never posted, so giving it up leaves the order empty.
            QCOMPARE(form->cdsConsulta->RecordCount(), 0);
        } else {
            QCOMPARE(f->Errors(), QStringList{});
            QCOMPARE(form->cdsConsultaIDPADESCAPRE->AsString(), code);
            // Which discount applies is not the matter here; a filled reason shows that the
            // accepted line was priced.
            QVERIFY(!Grid().CellText(0, Motivo).isEmpty());
        }
    }

    // The grid's keys, as on the discount screen's grid, on an order line.
    void gridKeys_data()
    {
        // The word selects a branch of key presses in gridKeys(); the other columns hold what must
        // be there afterwards. Presentation and reason are read only when lines remain, so they
        // are empty in the rows that end with none.
        QTest::addColumn<QString>("move");
        QTest::addColumn<int>("lines");
        QTest::addColumn<QString>("presentation");
        QTest::addColumn<QString>("reason");
        QTest::newRow("Esc drops the new line") << "esc" << 0 << ""
                                                << "";
        QTest::newRow("F2 changes the presentation, priced again") << "f2" << 1 << "Crú"
                                                                   << "desconto do produto";
        QTest::newRow("Enter on a line changes it") << "enter" << 1 << "Crú"
                                                    << "desconto do produto";
        QTest::newRow("Esc in a change keeps the line as it was") << "f2esc" << 1 << "Preparado"
                                                                  << "desconto do grupo";
        QTest::newRow("Ctrl+Del, confirmed, removes the line") << "delete" << 0 << ""
                                                               << "";
        QTest::newRow("Ctrl+Del, not confirmed, keeps it") << "keep" << 1 << "Preparado"
                                                           << "desconto do grupo";
        QTest::newRow("typing on an answer opens nothing") << "answer" << 1 << "Preparado"
                                                           << "desconto do grupo";
        QTest::newRow("Down on the last line starts the next in its code") << "down" << 2 << "Preparado"
                                                                           << "desconto do grupo";
    }
    void gridKeys()
    {
        QFETCH(QString, move);
        QFETCH(int, lines);
        QFETCH(QString, presentation);
        QFETCH(QString, reason);
        ChooseClient(kPadaria);
        // This case gives up a line before it is posted, so it cannot start from TypeLine(), which
        // completes one.
        if (move == "esc") {
            Grid().SetFocus();
            Key(Qt::Key_Insert);
            Type("1010010001");
            Key(Qt::Key_Escape);
            Key(Qt::Key_Escape);
        } else {
            // The other cases start from one posted line in the default presentation, priced by
            // the group row.
            TypeLine("1010010001", "");
            QCOMPARE(Grid().CellText(0, Motivo), QString("desconto do grupo"));
        }
        if (move == "f2" || move == "enter" || move == "f2esc") {
            Key(move == "enter" ? Qt::Key_Return : Qt::Key_F2);
            QCOMPARE(State(), TDataSetState::dsEdit);
            QCOMPARE(Grid().SelectedIndex(), int(Codigo));
            // The change begins in the code, which is left as it is. This Enter moves on to the
            // presentation, where the next letter is typed.
            Key(Qt::Key_Return);
            // "C" has a row for this product, so the reason turns from group to product. "D" is
            // typed only to be given up, and the line must come back as "Preparado".
            Type(move == "f2esc" ? "D" : "C");
            if (move == "f2esc") {
                Key(Qt::Key_Escape);
                Key(Qt::Key_Escape);
            } else {
                Key(Qt::Key_Return);
            }
        } else if (move == "delete" || move == "keep") {
            f->Answers().AnswerConfirm(move == "delete");
            Key(Qt::Key_Delete, Qt::ControlModifier);
            QCOMPARE(f->Answers().Texts(Kind::Confirm), QStringList{"Confirma exclusão da linha?"});
        } else if (move == "answer") {
            // These are the columns the screen fills in; the code and the presentation, the two
            // the user types, are left out. Neither a digit nor F2 may open an editor here, and a
            // failure names the column by its index.
            for (int c : {Linha, Nome, Desconto, Motivo, Regra, Grupo, ProdutoRegra}) {
                Grid().SetSelectedIndex(c);
                Type("5");
                Key(Qt::Key_F2);
                QVERIFY2(!Grid().EditorMode(), qPrintable(QString::number(c)));
            }
            Key(Qt::Key_Escape);
        } else if (move == "down") {
            // Starts away from the code column, so that landing on it afterwards shows Down moved
            // there and did not just keep the column.
            Grid().SetSelectedIndex(Motivo);
            Key(Qt::Key_Down);
            QCOMPARE(State(), TDataSetState::dsInsert);
            QCOMPARE(Grid().SelectedIndex(), int(Codigo));
            Type("1010010002");
            Key(Qt::Key_Return);
            // The first Enter leaves the code and this one posts the second line with the default
            // presentation.
            Key(Qt::Key_Return);
        }
        QCOMPARE(f->Errors(), QStringList{});
        QCOMPARE(State(), TDataSetState::dsBrowse);
        QCOMPARE(form->cdsConsulta->RecordCount(), lines);
        // Without lines there is no row 0 to read. With two, row 0 has to be the first line,
        // unchanged by the one added after it.
        if (lines > 0) {
            QCOMPARE(Grid().CellText(0, Apresentacao), presentation);
            QCOMPARE(Grid().CellText(0, Motivo), reason);
        }
        QVERIFY(Grid().Focused());
    }

    // Ctrl+Enter on the code opens the product list; the pick fills the
    // line, Enter prices it.
    void productPickList_data()
    {
        QTest::addColumn<bool>("emptyOrder");
        QTest::newRow("on the first line") << true;
        QTest::newRow("on a priced line") << false;
    }
    void productPickList()
    {
        QFETCH(bool, emptyOrder);
        ChooseClient(kPadaria);
        Grid().SetFocus();
        if (emptyOrder) {
            Key(Qt::Key_Insert);
        } else {
            // This line is outside the budget group and gets no discount, so the 100,00 expected
            // at the end can only come from the product picked.
            TypeLine("2010010001", "");
            Grid().SetSelectedIndex(Codigo);
        }
        QStringList listed;
        // Runs while the list is on the screen and copies the codes from the query behind it.
        // Other kinds of message are ignored, so they add nothing to the list.
        f->Answers().WhileShown = [&](const ui::ScriptedInteraction::Message& m) {
            if (m.kind != Kind::Pick)
                return;
            TDataSet& list = form->qryPesqProduto->Query();
            for (int r = 0; r < list.RecordCount(); ++r)
                listed << list.FieldByName("CDARVPROD").TextAt(r);
        };
        f->Answers().AnswerPick(4); // 1.03.001.0001, Queijo Minas Frescal kg
        Key(Qt::Key_Return, Qt::ControlModifier);
        QCOMPARE(f->Answers().Texts(Kind::Pick), QStringList{"Produto"});
        // Only products with a code of every level of the picture.
        QCOMPARE(listed, (QStringList{"1.01.001.0001", "1.01.001.0002", "1.02.001.0001", "1.02.002.0001",
                                      "1.03.001.0001", "2.01.001.0001"}));
        // The pick only fills in the code. The line stays open, as a new one or as a change to the
        // priced one, and still needs the two Enters below to be posted and priced.
        QCOMPARE(State(), emptyOrder ? TDataSetState::dsInsert : TDataSetState::dsEdit);
        QCOMPARE(form->cdsConsultaCDARVPROD->AsString(), QString("1.03.001.0001"));
        Key(Qt::Key_Return);
        Key(Qt::Key_Return);
        QCOMPARE(f->Errors(), QStringList{});
        // Still one line in both cases: picking on a priced line changes it and does not add
        // another.
        QCOMPARE(form->cdsConsulta->RecordCount(), 1);
        // Five cells from index 1, which is Código to Motivo; the line number and the three rule
        // cells are left out.
        QCOMPARE(Shown(0).mid(Codigo, 5),
                 (QStringList{"1.03.001.0001", "Preparado", "Queijo Minas Frescal kg", "100,00",
                              "desconto do produto"}));
    }

    // With the server gone the typed line stays, without an answer, and the
    // message says why; the line priced before keeps its answer.
    void serverGone()
    {
        ChooseClient(kPadaria);
        TypeLine("1010010002", "");
        QCOMPARE(Grid().CellText(0, Motivo), QString("desconto do grupo"));
        // Stopped after the first line was priced, so there is an earlier answer that the failure
        // could wrongly clear.
        f->StopServer();
        TypeLine("1010010001", "C");
        QCOMPARE(f->Errors().size(), 1);
        // Only one word of the message is checked, so the rest of its wording may change.
        QVERIFY2(f->Errors().front().contains("servidor"), qPrintable(f->Errors().front()));
        // The line is posted even though pricing failed; the user keeps what was typed.
        QCOMPARE(State(), TDataSetState::dsBrowse);
        QCOMPARE(form->cdsConsulta->RecordCount(), 2);
        QCOMPARE(Grid().CellText(Row("1.01.001.0001"), Motivo), QString());
        QCOMPARE(Grid().CellText(Row("1.01.001.0001"), Apresentacao), QString("Crú"));
        // A lost server clears no earlier answer, unlike an unknown client, which blanks the
        // answers of the whole order.
        QCOMPARE(Grid().CellText(Row("1.01.001.0002"), Motivo), QString("desconto do grupo"));
    }
};

// Supplies main() with a QApplication, which the widgets and their key events need.
QTEST_MAIN(TstKvl07312)
#include "tst_kvl07312.moc"
