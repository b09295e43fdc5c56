// The client panel against the real server: which client is selected, what
// the name display and the grid show and where the focus is, after each move
// the user makes; the reload; registration numbers in their masks.
#include "host/crv/Adoibquery.h"
#include "host/crv/Btnpesquisa.h"
#include "host/crv/Buttonflat.h"
#include "host/crv/Consiste.h"
#include "host/crv/Pesquisa.h"
#include "host/crv/Showavi.h"
#include "modules/kvl07310/Cli_kvl07310.h"
#include "platform/data/clientdataset.h"
#include "platform/db/query.h"
#include "platform/ui/dbgrid.h"
#include "platform/ui/edit.h"
#include "platform/ui/label.h"
#include "platform/ui/maskedit.h"
#include "platform/ui/panel.h"
#include "tests/screen/screenfixture.h"

#include <QApplication>
#include <QTableView>
#include <QTest>
#include <optional>

using namespace kvl;
using kvl::test::ScreenFixture;

namespace {

const QString kPadaria = QStringLiteral("11222333000181"); // client 1, four discount rows
const QString kMercearia = QStringLiteral("12345678909");  // client 2, a person
const QString kAcougue = QStringLiteral("47125863000159"); // clients 3 and 4
const QString kMercado = QStringLiteral("82630194000173"); // client 5, no rows
const QString kClieInf = QStringLiteral("Cliente deve ser informado.");
const QString kCliNCad = QStringLiteral("Cliente não cadastrado.");
const QString kAnyText = QStringLiteral("*"); // an error box whose text is the library's or the server's

} // namespace

// Qt Test runs init() and cleanup() around each test function and again for each of its data rows.
// A row therefore starts with its own server, database and freshly opened screen, and the tables
// it renames or the records it adds do not reach the next one.
class TstScreenClient : public QObject {
    Q_OBJECT
    std::unique_ptr<ScreenFixture> f;
    // Not owned: the screen's form, set by init() and valid while the screen is open.
    TfrmParamDesc* form = nullptr;

    // Reads the current record of the selected-client query, not the field's text. The two can
    // differ, as after a cancelled search; with nobody selected it is empty.
    QString Selected() const { return form->qryPesqClienteCDCLIENTE->AsString(); }
    // Rows of the grid's data set; -1 while it is closed.
    int Rows() const { return form->cdsParamDesc->Active() ? form->cdsParamDesc->RecordCount() : -1; }
    // Gives the short names the data tables expect. Focus that landed elsewhere comes back as that
    // widget's object name, so a failed comparison tells where it went.
    QString Focus() const
    {
        if (form->medCdCliente->hasFocus())
            return "client";
        if (form->dbgPadrao->Focused())
            return "grid";
        QWidget* w = QApplication::focusWidget();
        return w ? w->objectName() : QStringLiteral("none");
    }
    void Search(std::optional<int> row)
    {
        // The answer is queued before the click, because the list is opened and answered while the
        // click is handled. Rows count from 0, so Search(3) picks the fourth client; std::nullopt
        // closes the list without a pick.
        f->Answers().AnswerPick(row);
        form->btnCliente->click();
        f->ProcessEvents();
    }
    QStringList RowClients() const
    {
        QStringList clients;
        for (int r = 0; r < form->cdsParamDesc->RecordCount(); ++r)
            clients << form->cdsParamDescCDCLIENTE->TextAt(r);
        // With repeats removed, a result of exactly one client shows that the loaded rows all
        // belong to it. The data set must be open.
        clients.removeDuplicates();
        return clients;
    }
    void CompareErrors(const QStringList& expected)
    {
        const QStringList seen = f->Errors();
        // Comparing the sizes first keeps the loop inside both lists. A failed QCOMPARE returns
        // from this helper only: the test is marked as failed, but its caller goes on.
        QCOMPARE(seen.size(), expected.size());
        for (int i = 0; i < seen.size(); ++i)
            if (expected[i] != kAnyText)
                QCOMPARE(seen[i], expected[i]);
    }

private slots:
    void init()
    {
        f = std::make_unique<ScreenFixture>();
        // Checked before Open(), which needs the frame and the database module that a failed
        // fixture did not get.
        QVERIFY2(f->Ok(), qPrintable(f->Error()));
        form = &f->Open();
        QVERIFY(f->Errors().isEmpty());
    }
    void cleanup()
    {
        // Cleared first, so that no pointer to the form remains while the fixture closes and
        // releases it.
        form = nullptr;
        f.reset();
    }

    // Each situation the user can bring about, then what the refresh button
    // loads from there (-2: not tried).
    void stateAfterEachMove_data()
    {
        // The scenario picks the branch to run; the columns from focus to errors describe the
        // screen right after it. In rows, -1 is a closed data set and 0 an open one that is empty.
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QString>("focus");
        QTest::addColumn<QString>("selected");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("rows");
        QTest::addColumn<QStringList>("errors");
        QTest::addColumn<int>("rowsAfterRefresh");

        // One entry for each time an indicator is shown, in order; the refresh at the end is
        // checked apart from these.
        QTest::addColumn<QList<int>>("animations"); // busy animation kinds shown

        const QString padaria = "Padaria Pão Dourado";
        // Leaving the panel loads under kAviDescontos, the refresh button under kAviServidor, so
        // the kind tells which of the two started a load.
        const QList<int> none, load{crv::kAviDescontos};
        QTest::newRow("first opening") << "first"
                                       << "client"
                                       << ""
                                       << "" << -1 << QStringList{} << 0 << none;
        // A pick fills in the number and the name but the focus stays in the panel, so nothing is
        // loaded yet. The four rows come only with the refresh.
        QTest::newRow("pick in the search") << "pick"
                                            << "client"
                                            << "0000000001" << padaria << -1 << QStringList{} << 4 << none;
        // The display still names client 5 while the query stands on client 1, so the refresh
        // loads the four rows of client 1. The single animation belongs to the first selection of
        // client 5.
        QTest::newRow("search closed without a pick")
            << "cancel"
            << "client"
            << "0000000001"
            << "Supermercado São João" << -1 << QStringList{} << 4 << load;
        QTest::newRow("panel left with a number")
            << "load"
            << "grid"
            << "0000000001" << padaria << 4 << QStringList{} << 4 << load;
        // The selected client survives the refused exit, though the name is emptied: the refresh
        // still finds the four rows of client 1. The animation is that of the first load, as a
        // refused exit starts none.
        QTest::newRow("panel left with the field empty") << "empty"
                                                         << "client"
                                                         << "0000000001"
                                                         << "" << -1 << QStringList{kClieInf} << 4 << load;
        // Unlike the empty field, an unknown number leaves nobody selected, so the refresh opens a
        // data set without rows.
        QTest::newRow("number no client has") << "unknown"
                                              << "client"
                                              << ""
                                              << "" << -1 << QStringList{kCliNCad} << 0 << none;
        // Clients 3 and 4 have this number, and the check selects 3 without an error.
        QTest::newRow("number two clients share") << "shared"
                                                  << "grid"
                                                  << "0000000003"
                                                  << "Açougue D'Ávila" << 0 << QStringList{} << 0 << load;
        // The pick selects client 4, as the scenario verifies on the way. Leaving the panel checks
        // the number again and ends on client 3.
        QTest::newRow("shared number, the other one picked")
            << "sharedPicked"
            << "grid"
            << "0000000003"
            << "Açougue D'Ávila" << 0 << QStringList{} << 0 << load;
        // The error box sets the animation aside while it shows.
        QTest::newRow("the rows cannot be fetched")
            << "loadFails"
            << "grid"
            << "0000000001" << padaria << -1 << QStringList{kAnyText} << 4 << (load + load);
        // A check that cannot read the clients keeps the focus in the field, as an unknown number
        // does, and no load begins.
        QTest::newRow("the client query fails") << "queryFails"
                                                << "client"
                                                << ""
                                                << "" << -1 << QStringList{kAnyText} << 0 << none;
        QTest::newRow("the search's query fails") << "searchFails"
                                                  << "client"
                                                  << ""
                                                  << "" << -1 << QStringList{kAnyText} << 0 << none;
        // Entering the panel closes the data set, hence -1 after a load that had shown four rows.
        QTest::newRow("focus back into the panel")
            << "back"
            << "client"
            << "0000000001" << padaria << -1 << QStringList{} << 4 << load;
    }
    void stateAfterEachMove()
    {
        QFETCH(QString, scenario);
        QFETCH(QString, focus);
        QFETCH(QString, selected);
        QFETCH(QString, name);
        QFETCH(int, rows);
        QFETCH(QStringList, errors);
        QFETCH(int, rowsAfterRefresh);
        QFETCH(QList<int>, animations);
        // Created after init() has opened the screen, so only the animations of the scenario are
        // recorded.
        kvl::test::AviWatch watch;

        // "first" matches no branch: the checks below then see the screen just as init() left it.
        if (scenario == "pick") {
            Search(0);
            // Text() gives the digits alone, EditText() the same digits within the mask.
            QCOMPARE(form->medCdCliente->Text(), kPadaria);
            QCOMPARE(form->medCdCliente->EditText(), QString("11.222.333/0001-81"));
        } else if (scenario == "cancel") {
            // The search reads every client into the selected-client query and
            // leaves it on its first row.
            f->SelectClient(kMercado);
            form->medCdCliente->SetFocus();
            Search(std::nullopt);
            // Shows that the list really opened, so the state checked below comes from closing it
            // and not from a search that never ran.
            QCOMPARE(f->Answers().Count(ui::ScriptedInteraction::Kind::Pick), 1);
            QCOMPARE(form->medCdCliente->Text(), kMercado);
        } else if (scenario == "load") {
            f->SelectClient(kPadaria);
        } else if (scenario == "empty") {
            f->SelectClient(kPadaria);
            f->TypeInClient(QString());
            f->LeavePanelToGrid();
        } else if (scenario == "unknown") {
            f->SelectClient("99999999999");
        } else if (scenario == "shared") {
            f->SelectClient(kAcougue);
        } else if (scenario == "sharedPicked") {
            Search(3);
            // Checked before the focus leaves, because the exit changes the selection to client 3.
            QCOMPARE(Selected(), QString("0000000004"));
            QCOMPARE(form->edtNmCliente->Text(), QString("Açougue D'Ávila - Filial Centro"));
            f->LeavePanelToGrid();
        } else if (scenario == "loadFails") {
            // Renaming the table makes the load fail while the server keeps running. It gets its
            // name back before the refresh, which is expected to succeed.
            f->Execute("ALTER TABLE PADESCKVL RENAME TO PADESCKVL_FORA");
            f->SelectClient(kPadaria);
            f->Execute("ALTER TABLE PADESCKVL_FORA RENAME TO PADESCKVL");
        } else if (scenario == "queryFails") {
            f->Execute("ALTER TABLE CLIENTE RENAME TO CLIENTE_FORA");
            f->SelectClient(kPadaria);
            f->Execute("ALTER TABLE CLIENTE_FORA RENAME TO CLIENTE");
        } else if (scenario == "searchFails") {
            f->Execute("ALTER TABLE CLIENTE RENAME TO CLIENTE_FORA");
            Search(0);
            f->Execute("ALTER TABLE CLIENTE_FORA RENAME TO CLIENTE");
            // The query fails before a list can be shown, so the answer queued by Search() is not
            // used.
            QCOMPARE(f->Answers().Count(ui::ScriptedInteraction::Kind::Pick), 0);
        } else if (scenario == "back") {
            f->SelectClient(kPadaria);
            form->medCdCliente->SetFocus();
            f->ProcessEvents();
        }

        // These checks must come before the refresh click, which loads rows and shows an animation
        // of its own.
        QCOMPARE(Focus(), focus);
        QCOMPARE(Selected(), selected);
        QCOMPARE(form->edtNmCliente->Text(), name);
        QCOMPARE(Rows(), rows);
        CompareErrors(errors);
        QVERIFY(!crv::ShowAviActive());
        QCOMPARE(QList<int>(watch.Kinds().begin(), watch.Kinds().end()), animations);

        // The refresh button takes the selected client, not the field's text.
        watch.Clear();
        form->sbtVerificar->click();
        QCOMPARE(watch.Kinds(), std::vector<int>{crv::kAviServidor});
        // The refresh may add no error of its own, even after a scenario that ended in one.
        QCOMPARE(f->Errors().size(), errors.size());
        QCOMPARE(Rows(), rowsAfterRefresh);
        // Without rows there is no client to compare: RowClients() would be an empty list.
        if (rowsAfterRefresh > 0)
            QCOMPARE(RowClients(), QStringList{selected});
        QVERIFY(!crv::ShowAviActive());
    }

    // The panel's step runs outside the field's on the way in and out; a
    // field whose check fails stays, and the panel's exit never runs.
    void focusStepsRunInOrder_data()
    {
        QTest::addColumn<QString>("move");
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QString>("focus");
        QTest::addColumn<int>("errors");
        // The selection made beforehand leaves the focus in the grid, so this move enters the
        // panel and then the field.
        QTest::newRow("from the grid into the field")
            << "in" << QStringList{"panClienteEnter", "medCdClienteEnter"} << "client" << 0;
        QTest::newRow("Tab out of the field")
            << "tab" << QStringList{"medCdClienteExit", "panClienteExit"} << "grid" << 0;
        // The second step is the field taking the focus back after its check failed. The panel was
        // never left, so its own enter and exit steps are absent.
        QTest::newRow("Tab out of an empty field")
            << "tabEmpty" << QStringList{"medCdClienteExit", "medCdClienteEnter"} << "client" << 1;
        QTest::newRow("Tab out with an unknown number")
            << "tabUnknown" << QStringList{"medCdClienteExit", "medCdClienteEnter"} << "client" << 1;
    }
    void focusStepsRunInOrder()
    {
        QFETCH(QString, move);
        QFETCH(QStringList, steps);
        QFETCH(QString, focus);
        QFETCH(int, errors);

        // Selecting and typing move the focus too, so both are done before the handlers are
        // wrapped: the log then holds only the steps of the move under test.
        f->SelectClient(kPadaria);
        if (move != "in") {
            f->TypeInClient(move == "tabEmpty"     ? QString()
                            : move == "tabUnknown" ? QString("99999999999")
                                                   : kMercado);
            f->ProcessEvents();
        }
        QStringList log;
        auto wrap = [&log](TControl::TNotifyEvent& event, const char* name) {
            // The capture copies the present handler before the assignment replaces it, so the
            // wrapper calls the form's own step and not itself. The name is logged before that
            // call, so steps set off from inside a handler follow it in the log.
            event = [&log, name, inner = event](QObject* Sender) {
                log << QString::fromLatin1(name);
                inner(Sender);
            };
        };
        wrap(form->panCliente->OnEnter, "panClienteEnter");
        wrap(form->panCliente->OnExit, "panClienteExit");
        wrap(form->medCdCliente->OnEnter, "medCdClienteEnter");
        wrap(form->medCdCliente->OnExit, "medCdClienteExit");

        if (move == "in")
            form->medCdCliente->SetFocus();
        else
            QTest::keyClick(form->medCdCliente, Qt::Key_Tab);
        f->ProcessEvents();

        QCOMPARE(log, steps);
        QCOMPARE(Focus(), focus);
        QCOMPARE(f->Errors().size(), errors);
        // kMercado is client 5, who has no rows: the exit loads an open, empty data set, so 0. In
        // the other moves the data set was closed on entering the panel and nothing reopened it,
        // so -1.
        if (move == "tab") {
            QCOMPARE(Selected(), QString("0000000005"));
            QCOMPARE(Rows(), 0);
        } else {
            QCOMPARE(Rows(), -1);
        }
    }

    void typingEmptiesTheNameDisplay_data()
    {
        QTest::addColumn<int>("key");
        QTest::newRow("backspace") << int(Qt::Key_Backspace);
        QTest::newRow("a digit") << int(Qt::Key_7);
    }
    void typingEmptiesTheNameDisplay()
    {
        QFETCH(int, key);
        f->SelectClient(kPadaria);
        QCOMPARE(form->edtNmCliente->Text(), QString("Padaria Pão Dourado"));
        form->medCdCliente->SetFocus();
        // Puts the cursor behind the last digit, where Backspace has something to delete.
        QTest::keyClick(form->medCdCliente, Qt::Key_End);
        // The fourteen digits fill the company mask, and a further digit would be refused.
        // Removing one makes room.
        if (key == Qt::Key_7) // a free position to type into
            QTest::keyClick(form->medCdCliente, Qt::Key_Backspace);
        // The Backspace above may already have emptied the display. Setting the name again makes
        // the key under test the only one that can clear it.
        form->edtNmCliente->SetText("Padaria Pão Dourado");
        QTest::keyClick(form->medCdCliente, Qt::Key(key));
        QCOMPARE(form->edtNmCliente->Text(), QString());
        QVERIFY(form->medCdCliente->hasFocus());
    }

    // A change the server refused stays in the data set until the focus
    // goes back to the client; then it is dropped, and the next load shows
    // what the server holds.
    void enteringThePanelDropsARefusedChange()
    {
        QVERIFY(f->SelectClient(kPadaria));
        // Another desk changes the first row: the server refuses ours as stale.
        f->Execute("UPDATE PADESCKVL SET VRPEPADESKVL = 11 WHERE CDPADESCKVLV = '0001'");
        TDBGrid& grid = *form->dbgPadrao;
        QCOMPARE(form->cdsParamDescCDPADESCKVLV->AsString(), QString("0001"));
        // Column 4 holds VRPEPADESKVL, the value the other desk has just set to 11. Typing 55 and
        // pressing Return posts our edit of the same record.
        grid.SetSelectedIndex(4);
        QTest::keyClicks(grid.View(), "55");
        QTest::keyClick(grid.View(), Qt::Key_Return);
        f->ProcessEvents();
        QCOMPARE(f->Errors().size(), 1);
        // The refusal does not undo the edit: the record is posted in the data set with 55, and
        // ChangeCount() still counts it as waiting.
        QCOMPARE(form->cdsParamDesc->State(), TDataSetState::dsBrowse);
        QCOMPARE(form->cdsParamDescVRPEPADESKVL->AsFloat(), 55.0);
        QVERIFY(form->cdsParamDesc->ChangeCount() > 0);

        form->medCdCliente->SetFocus();
        f->ProcessEvents();
        // The data set is closed on entering the panel, and the pending change goes with it.
        QVERIFY(!form->cdsParamDesc->Active());

        f->LeavePanelToGrid();
        QCOMPARE(Rows(), 4);
        QCOMPARE(form->cdsParamDesc->ChangeCount(), 0);
        QCOMPARE(form->cdsParamDescCDPADESCKVLV->AsString(), QString("0001"));
        // The 11 of the other desk, not our 55: the rows were read anew from the server. The error
        // count below stays at 1, so the dropped change was not sent a second time.
        QCOMPARE(form->cdsParamDescVRPEPADESKVL->AsFloat(), 11.0);
        QCOMPARE(f->Errors().size(), 1);
    }

    // The reload asks for the budget parameters, then for the rows. The
    // first failing call ends it: what the earlier one loaded stays.
    void reloadReadsBudgetThenRows_data()
    {
        QTest::addColumn<QString>("missingTable");
        QTest::addColumn<QString>("budget");
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("errors");
        QTest::newRow("both calls answer") << ""
                                           << "0000000002" << 5 << 0;
        // The budget call has already answered, so its new value shows, while the grid keeps the
        // four rows loaded before.
        QTest::newRow("the rows call fails") << "PADESCKVL"
                                             << "0000000002" << 4 << 1;
        // The rows are not asked for after this failure, so the added fifth row does not appear
        // and the old budget value stays.
        QTest::newRow("the budget call fails") << "PARAMORCA"
                                               << "0000000001" << 4 << 1;
    }
    void reloadReadsBudgetThenRows()
    {
        QFETCH(QString, missingTable);
        QFETCH(QString, budget);
        QFETCH(int, rows);
        QFETCH(int, errors);

        QVERIFY(f->SelectClient(kPadaria));
        // Both tables are changed after the first load, so each call leaves its own trace: budget
        // 0000000002 shows that the first one answered, five rows that the second did.
        f->Execute("UPDATE PARAMORCA SET CDGRPRODRELORCA = '0000000002'");
        f->Execute("INSERT INTO PADESCKVL (CDCLIENTE, CDPADESCKVLV, CDGRUPPROD, CDSUBGRPROD, CDPRODUTO, "
                   "IDPADESCAPRE, VRPEPADESKVL) VALUES ('0000000001', '0005', '0000000001', '0000000003', "
                   "'*', 'C', 7)");
        // Renamed only now, since the statements above need the tables under their own names. For
        // PADESCKVL the marker is replaced twice, giving PADESCKVL_FORA.
        if (!missingTable.isEmpty())
            f->Execute(QString("ALTER TABLE %1 RENAME TO %1_FORA").arg(missingTable));
        kvl::test::AviWatch watch;
        form->sbtVerificar->click();
        if (!missingTable.isEmpty())
            f->Execute(QString("ALTER TABLE %1_FORA RENAME TO %1").arg(missingTable));

        QCOMPARE(f->Errors().size(), errors);
        QCOMPARE(form->cdsParamOrcaCDGRPRODRELORCA->AsString(), budget);
        QCOMPARE(Rows(), rows);
        QCOMPARE(RowClients(), QStringList{"0000000001"});
        // Without an error one animation is expected; one error box makes it two, both of kind
        // kAviServidor.
        QVERIFY(!crv::ShowAviActive());
        // One animation for both calls (set aside and back while an error box shows).
        QCOMPARE(watch.Kinds(), std::vector<int>(std::size_t(1 + errors), crv::kAviServidor));
    }

    // However the number is typed, and whatever mask the field stood in,
    // the check compares digits.
    void numberFindsTheClientHoweverTyped_data()
    {
        // Selecting a client first leaves the field under that client's mask; an empty value keeps
        // the mask the screen opened with.
        QTest::addColumn<QString>("before"); // the client selected first
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("client");
        QTest::addColumn<QString>("shown");
        // Client 6 is not among the fixture's clients; the test inserts it before typing its
        // number.
        const QString modelo = "0000000006";
        const QString modeloShown = "12.345.678/0001-95";
        QTest::newRow("punctuated, nobody selected") << ""
                                                     << "12.345.678/0001-95" << modelo << modeloShown;
        QTest::newRow("digits, nobody selected") << ""
                                                 << "12345678000195" << modelo << modeloShown;
        QTest::newRow("punctuated, a company selected")
            << kPadaria << "12.345.678/0001-95" << modelo << modeloShown;
        QTest::newRow("digits, a company selected") << kPadaria << "12345678000195" << modelo << modeloShown;
        QTest::newRow("person, punctuated") << ""
                                            << "123.456.789-09"
                                            << "0000000002"
                                            << "123.456.789-09";
        QTest::newRow("person, digits, a company selected") << kPadaria << "12345678909"
                                                            << "0000000002"
                                                            << "123.456.789-09";
    }
    void numberFindsTheClientHoweverTyped()
    {
        QFETCH(QString, before);
        QFETCH(QString, typed);
        QFETCH(QString, client);
        QFETCH(QString, shown);
        f->Execute("INSERT INTO CLIENTE (CDCLIENTE, NRINSJURCLIE, NMFANTCLIE, NMRAZSOCCLIE, IDTPIJURCLIE) "
                   "VALUES ('0000000006', '12345678000195', 'Distribuidora Modelo', 'Modelo Ltda', 'J')");
        if (!before.isEmpty())
            QVERIFY(f->SelectClient(before));
        // Client 6 has no discount rows, yet this is true: the number was accepted and the data
        // set opened, if empty.
        QVERIFY(f->SelectClient(typed));
        QVERIFY(f->Errors().isEmpty());
        QCOMPARE(Selected(), client);
        QCOMPARE(form->medCdCliente->EditText(), shown);
        // After the check the mask follows the person type of the client found, whatever mask the
        // number was typed under.
        QCOMPARE(form->medCdCliente->EditMask(), crv::PictPess(form->qryPesqClienteIDTPIJURCLIE->AsString()));
    }

    // Entering the field puts it under the selected client's mask: after a
    // person, eleven positions. A company's fourteen digits do not fit; the
    // check then finds nobody, which frees the mask for the next try.
    void personMaskHoldsElevenDigits()
    {
        f->Execute("INSERT INTO CLIENTE (CDCLIENTE, NRINSJURCLIE, NMFANTCLIE, NMRAZSOCCLIE, IDTPIJURCLIE) "
                   "VALUES ('0000000006', '12345678000195', 'Distribuidora Modelo', 'Modelo Ltda', 'J')");
        QVERIFY(f->SelectClient(kMercearia));
        f->TypeInClient("12345678000195");
        QCOMPARE(form->medCdCliente->EditMask(), crv::PictPess("F"));
        // Of the fourteen digits typed, the first eleven fill the mask and the last three, 195,
        // are dropped.
        QCOMPARE(form->medCdCliente->Text(), QString("12345678000"));
        f->LeavePanelToGrid();
        QCOMPARE(f->Errors(), QStringList{kCliNCad});
        QVERIFY(form->medCdCliente->hasFocus());
        // The mask is now the one for no person type, so the same fourteen digits fit when typed
        // again below.
        QCOMPARE(form->medCdCliente->EditMask(), crv::PictPess(QString()));

        QVERIFY(f->SelectClient("12345678000195"));
        QCOMPARE(Selected(), QString("0000000006"));
    }

    // The search lists every client, each number in its own person type's mask.
    void searchListShowsEachNumberInItsMask()
    {
        // Type O stands beside the J and F of the other clients, so the list has to choose the
        // mask row by row.
        f->Execute("INSERT INTO CLIENTE (CDCLIENTE, NRINSJURCLIE, NMFANTCLIE, NMRAZSOCCLIE, IDTPIJURCLIE) "
                   "VALUES ('0000000006', '123456789', 'Cooperativa Vale Verde', 'Cooperativa', 'O')");
        f->TypeInClient(kMercado); // the field's text does not narrow the list
        QStringList shown;
        QString title;
        // Set before the search, because the list is open only while Search() handles the click.
        // The callback is told of other messages as well, so it passes over those that are not a
        // pick.
        f->Answers().WhileShown = [&](const ui::ScriptedInteraction::Message& m) {
            if (m.kind != ui::ScriptedInteraction::Kind::Pick)
                return;
            title = m.text;
            TDataSet& query = form->qryPesqCliente->Query();
            const std::vector<TField*> fields = crv::SearchFields(query);
            // A model of the test's own over the same query and search fields, so the text can be
            // read cell by cell. The column is the position of the number among those fields.
            crv::TSearchModel model(query, fields);
            const int column = int(std::find(fields.begin(), fields.end(), form->qryPesqClienteNRINSJURCLIE) -
                                   fields.begin());
            for (int r = 0; r < model.rowCount(); ++r)
                shown << model.data(model.index(r, column), Qt::DisplayRole).toString();
        };
        Search(std::nullopt);
        QCOMPARE(title, QString("Cliente"));
        // One entry for each client from 1 to 6; the number that clients 3 and 4 share therefore
        // appears twice.
        QCOMPARE(shown, (QStringList{"11.222.333/0001-81", "123.456.789-09", "47.125.863/0001-59",
                                     "47.125.863/0001-59", "82.630.194/0001-73",
                                     FormatMaskText(crv::PictPess("O"), "123456789")}));
        // The expected text above comes from the same mask functions as the list, so this checks
        // on its own that the mask kept all nine digits.
        QVERIFY(shown.last().contains("123456789"));
    }

    // A discount row shows its client's number in the mask of the row's own
    // person type.
    void rowsShowTheNumberInTheirMask_data()
    {
        QTest::addColumn<QString>("number");
        QTest::addColumn<QString>("client");
        QTest::addColumn<QString>("shown");
        QTest::newRow("company") << kPadaria << "0000000001"
                                 << "11.222.333/0001-81";
        QTest::newRow("person") << kMercearia << "0000000002"
                                << "123.456.789-09";
    }
    void rowsShowTheNumberInTheirMask()
    {
        QFETCH(QString, number);
        QFETCH(QString, client);
        QFETCH(QString, shown);
        // Adds a row for the client under test, so there is one to look at whether or not the
        // client had any before.
        f->Execute(
            QString("INSERT INTO PADESCKVL (CDCLIENTE, CDPADESCKVLV, CDGRUPPROD, CDSUBGRPROD, CDPRODUTO, "
                    "IDPADESCAPRE, VRPEPADESKVL) VALUES ('%1', '0009', '0000000001', '0000000004', "
                    "'*', 'P', 3)")
                .arg(client));
        QVERIFY(f->SelectClient(number));
        // With no rows the loop below would compare nothing and pass.
        QVERIFY(Rows() > 0);
        for (int r = 0; r < Rows(); ++r)
            QCOMPARE(form->cdsParamDescNRINSJURCLIE->DisplayTextAt(r), shown);
        QCOMPARE(form->medCdCliente->EditText(), shown);
    }

    // The screen's controls at their designed place and size, in pixels at
    // 96 dpi: left and top within the control's parent; the form's own row is
    // its client area.
    void controlsAtTheirDesignedBounds_data()
    {
        QTest::addColumn<QString>("control");
        QTest::addColumn<QRect>("bounds");
        // Each rectangle is left, top, width and height. The parts stack without gaps: the panel
        // ends at 28 + 33 = 61, where the pages begin; they end at 61 + 230 = 291, and the
        // navigator at 291 + 37 = 328, the height of the client area.
        QTest::newRow("client area") << "frmParamDesc" << QRect(0, 0, 756, 328);
        QTest::newRow("panCliente") << "panCliente" << QRect(0, 28, 756, 33);
        QTest::newRow("pgcPadrao") << "pgcPadrao" << QRect(0, 61, 756, 230);
        QTest::newRow("dbgPadrao") << "dbgPadrao" << QRect(0, 0, 742, 214);
        QTest::newRow("panNavigator") << "panNavigator" << QRect(0, 291, 756, 37);
        QTest::newRow("lblCodigo") << "lblCodigo" << QRect(6, 9, 40, 13);
        QTest::newRow("medCdCliente") << "medCdCliente" << QRect(58, 6, 150, 21);
        QTest::newRow("btnCliente") << "btnCliente" << QRect(217, 6, 21, 21);
        QTest::newRow("edtNmCliente") << "edtNmCliente" << QRect(246, 6, 287, 21);
    }
    void controlsAtTheirDesignedBounds()
    {
        QFETCH(QString, control);
        QFETCH(QRect, bounds);
        f->ProcessEvents();
        // findChild() searches below the form and does not return the form itself, so its row is
        // matched by name.
        const QWidget* w = control == form->objectName() ? form : form->findChild<QWidget*>(control);
        QVERIFY2(w, qPrintable(control));
        // Only the form's size is compared, with its corner set to 0,0: where the window lies in
        // the main frame does not matter.
        const QRect at = w == form ? QRect(QPoint(0, 0), form->size()) : w->geometry();
        QCOMPARE(at, bounds);
    }

    // The panel lies between the toolbar and the grid's pages, and Tab goes
    // from the client field straight to the grid.
    void panelSitsBetweenToolbarAndGrid()
    {
        const QRect panel = form->panCliente->geometry();
        QCOMPARE(panel.height(), 33);
        // QRect::bottom() is the last row inside the rectangle, so the next control starts one
        // below it. The panel from 28 with height 33 has its bottom at 60, and the pages start at
        // 61.
        QCOMPARE(panel.top(), form->panMenu->geometry().bottom() + 1);
        QCOMPARE(form->pgcPadrao->geometry().top(), panel.bottom() + 1);
        QCOMPARE(form->medCdCliente->geometry(), QRect(58, 6, 150, 21));
        QCOMPARE(form->btnCliente->geometry(), QRect(217, 6, 21, 21));
        QCOMPARE(form->edtNmCliente->geometry(), QRect(246, 6, 287, 21));
        // The name display is disabled and the search button takes no focus, so Tab passes over
        // both on its way from the client field to the grid.
        QVERIFY(!form->edtNmCliente->isEnabled());
        QVERIFY(!form->btnCliente->CanFocus());
        QCOMPARE(form->btnCliente->Hint(), QString("Pesquisar"));
        QCOMPARE(form->btnCliente->Associate(), static_cast<TControl*>(form->medCdCliente));
    }
};

QTEST_MAIN(TstScreenClient)
#include "tst_screen_client.moc"
