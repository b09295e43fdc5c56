// The faults a desk sees, through the screen in the MDI frame: the server
// down at each step, the database down, the server restarted between two
// calls, another desk on the same row, and text with quotes on its way to
// the database. Each fault gives a clear Portuguese message, leaves the
// screen as its description says, and the screen recovers without a restart.
#include "appserver/objects/paramdesc.h"
#include "host/crv/Adoibquery.h"
#include "host/crv/Showavi.h"
#include "modules/kvl07310/Cli_kvl07310.h"
#include "modules/kvl07310/Pkg_kvl07310.h"
#include "platform/data/clientdataset.h"
#include "platform/data/field.h"
#include "platform/db/session.h"
#include "platform/net/socketconnection.h"
#include "platform/ui/application.h"
#include "platform/ui/dbgrid.h"
#include "platform/ui/dbnavigator.h"
#include "platform/ui/edit.h"
#include "platform/ui/form.h"
#include "platform/ui/maskedit.h"
#include "tests/screen/screenfixture.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>
#include <QToolButton>
#include <memory>

using namespace kvl;
using kvl::test::ScreenFixture;

namespace {

const QString kCliente1 = QStringLiteral("11222333000181"); // client 0000000001, four rows
const QString kCliente5 = QStringLiteral("82630194000173"); // client 0000000005, no rows
const QString kStale = QString::fromUtf8(kvl::appserver::paramdesc::kStaleMessage);

// A message an office user can read: it opens with Portuguese words, none of
// the libraries' English. What follows a colon may be the database's own
// text, for the administrator.
bool clearPortuguese(const QString& m)
{
    static const QRegularExpression english(
        QStringLiteral(
            R"(\b(error|failed|failure|refused|connection|unable|timeout|timed out|denied|exception|errno)\b)"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression portuguese(
        QStringLiteral(R"(servidor|banco de dados|conexão|desconto|cliente|grupo|recarregue)"),
        QRegularExpression::CaseInsensitiveOption);
    const QString lead = m.section(QStringLiteral(": "), 0, 0);
    return !lead.trimmed().isEmpty() && !english.match(lead).hasMatch() && portuguese.match(lead).hasMatch();
}

// The environment the next server start inherits, for as long as it lives.
class CrashAt {
public:
    explicit CrashAt(const QString& point)
    {
        if (!point.isEmpty()) {
            qputenv("KVL_CRASH_AT", point.toUtf8());
        }
    }
    ~CrashAt() { qunsetenv("KVL_CRASH_AT"); }
};

} // namespace

class TstRelScreen : public QObject {
    Q_OBJECT
    std::unique_ptr<ScreenFixture> f;
    TfrmParamDesc* form = nullptr;

    bool start(const QString& engine = QStringLiteral("sqlite3"))
    {
        f = std::make_unique<ScreenFixture>(engine);
        if (!f->Ok()) {
            return false;
        }
        form = &f->Open();
        return f->SelectClient(kCliente1);
    }

    TClientDataSet& rows() const { return *form->cdsParamDesc; }

    static void click(QAbstractButton* button)
    {
        button->click();
        QApplication::processEvents();
    }

    void goToRow(const QString& code)
    {
        for (int r = 0; r < rows().RecordCount(); ++r) {
            TDataSet::ActiveRowScope scope(rows(), r);
            if (form->cdsParamDescCDPADESCKVLV->AsString() == code) {
                rows().SetRecNo(r + 1);
                return;
            }
        }
        QFAIL(qPrintable("no row " + code));
    }

    // Changes the row's percentage from the toolbar and posts it from the navigator.
    void editPercent(const QString& code, double value)
    {
        goToRow(code);
        if (rows().State() == TDataSetState::dsBrowse) {
            click(form->sbtAlterar);
        }
        QCOMPARE(rows().State(), TDataSetState::dsEdit);
        form->cdsParamDescVRPEPADESKVL->SetAsFloat(value);
        post();
    }
    void post() { click(form->dbnPadrao->Button(TNavigateBtn::nbPost)); }

    void deleteRow(const QString& code)
    {
        goToRow(code);
        f->Answers().AnswerConfirm(true);
        click(form->sbtExcluir);
    }

    void reload() { click(form->sbtVerificar); }

    // "code=percent" of client 1, by code: as stored, and as the grid holds them.
    QString stored(const QString& client = QStringLiteral("0000000001")) const
    {
        QStringList out;
        for (const QStringList& r :
             f->Rows("SELECT CDPADESCKVLV, VRPEPADESKVL FROM PADESCKVL WHERE CDCLIENTE = '" + client +
                     "' ORDER BY CDPADESCKVLV")) {
            out << r[0] + '=' + QString::number(r[1].toDouble());
        }
        return out.join(' ');
    }
    QString shown() const
    {
        if (!rows().Active()) {
            return QStringLiteral("(closed)");
        }
        QStringList out;
        for (int r = 0; r < rows().RecordCount(); ++r) {
            TDataSet::ActiveRowScope scope(rows(), r);
            out << form->cdsParamDescCDPADESCKVLV->AsString() + '=' +
                       QString::number(form->cdsParamDescVRPEPADESKVL->AsFloat());
        }
        out.sort();
        return out.join(' ');
    }

    // Each message shown since the last look is one clear Portuguese text;
    // the busy animation and the cursor are back to normal.
    void expectMessages(int atLeast, const QString& contains = {})
    {
        const QStringList errors = f->Errors();
        QVERIFY2(errors.size() >= atLeast, qPrintable(errors.join(" | ")));
        for (const QString& e : errors) {
            QVERIFY2(clearPortuguese(e), qPrintable(e));
        }
        if (!contains.isEmpty()) {
            QVERIFY2(errors.join(' ').contains(contains), qPrintable(errors.join(" | ")));
        }
        QVERIFY(!crv::ShowAviActive());
        QCOMPARE(Screen().Cursor(), crDefault);
        f->Answers().Clear();
    }
    void expectNoMessage() { QVERIFY2(f->Errors().isEmpty(), qPrintable(f->Errors().join(" | "))); }

    // Another MDI child, then the screen again: a new activation.
    void reactivate()
    {
        auto* other = Application().CreateForm<TForm>();
        other->Show();
        f->ProcessEvents(20);
        form->Show();
        f->ProcessEvents(20);
        delete other->Window();
        f->ProcessEvents(20);
    }

private slots:
    void cleanup()
    {
        form = nullptr;
        f.reset();
        qunsetenv("KVL_CRASH_AT");
    }

    void serverDownWhenTheScreenOpens();
    void serverDownWhenAClientLoads();
    void serverDownWhenARowIsSaved_data();
    void serverDownWhenARowIsSaved();
    void serverDownWhenARowIsDeleted_data();
    void serverDownWhenARowIsDeleted();
    void databaseDown_data() { kvl::test::AddEngineRows(); }
    void databaseDown();
    void serverRestartedBetweenTwoCalls();
    void twoDesksOneRow_data();
    void twoDesksOneRow();
    void quotesInCodesAreJustText_data() { kvl::test::AddEngineRows(); }
    void quotesInCodesAreJustText();
    void typedQuotesInTheClientField_data();
    void typedQuotesInTheClientField();
};

void TstRelScreen::serverDownWhenTheScreenOpens()
{
    f = std::make_unique<ScreenFixture>();
    QVERIFY2(f->Ok(), qPrintable(f->Error()));
    f->StopServer();
    form = &f->Open();
    expectMessages(1, QStringLiteral("servidor"));
    QVERIFY(boStCriado);               // the screen is open all the same
    QVERIFY(form->boPrimeiraAtivacao); // tried again at the next activation
    QVERIFY(!form->cdsParamDesc->Active());

    QVERIFY(f->StartServer());
    reactivate();
    expectNoMessage();
    QVERIFY(!form->boPrimeiraAtivacao);
    QCOMPARE(form->cdsParamOrcaCDGRPRODRELORCA->AsString(), QStringLiteral("0000000001"));
    QVERIFY(f->SelectClient(kCliente1));
    QCOMPARE(shown(), QStringLiteral("0001=10 0002=12.5 0003=5 0004=100"));
    expectNoMessage();
}

void TstRelScreen::serverDownWhenAClientLoads()
{
    QVERIFY2(start(), qPrintable(f->Error()));
    f->StopServer();
    QVERIFY(!f->SelectClient(kCliente5));
    expectMessages(1, QStringLiteral("servidor"));
    // The client was found in the company database; its rows never came.
    QCOMPARE(form->edtNmCliente->Text(), QStringLiteral("Supermercado São João"));
    QCOMPARE(shown(), QStringLiteral("(closed)"));

    QVERIFY(f->StartServer());
    QVERIFY(f->SelectClient(kCliente5));
    QCOMPARE(shown(), QString());
    QVERIFY(f->SelectClient(kCliente1));
    QCOMPARE(shown(), QStringLiteral("0001=10 0002=12.5 0003=5 0004=100"));
    expectNoMessage();
}

// Stopped, the server fails the duplicate check before the post: the row
// stays open. Ending during the save, it fails the sending after the post:
// the row stays posted with its change pending, and goes with the next save.
// Ending after its commit, the change is stored although the desk was never
// told; sent again, it is refused as changed, never stored twice.
void TstRelScreen::serverDownWhenARowIsSaved_data()
{
    QTest::addColumn<QString>("crashAt");
    QTest::addColumn<bool>("committed");
    QTest::newRow("stopped") << QString() << false;
    QTest::newRow("ends before the commit") << "before_commit" << false;
    QTest::newRow("ends after the commit") << "after_commit" << true;
}

void TstRelScreen::serverDownWhenARowIsSaved()
{
    QFETCH(QString, crashAt);
    QFETCH(bool, committed);
    QVERIFY2(start(), qPrintable(f->Error()));
    f->StopServer();
    if (!crashAt.isEmpty()) {
        const CrashAt crash(crashAt);
        QVERIFY(f->StartServer());
    }
    editPercent(QStringLiteral("0001"), 33);
    expectMessages(1);
    if (crashAt.isEmpty()) {
        QCOMPARE(rows().State(), TDataSetState::dsEdit); // the check refused the post
        QCOMPARE(rows().ChangeCount(), 0);
    } else {
        QCOMPARE(rows().State(), TDataSetState::dsBrowse); // posted, not sent
        QCOMPARE(rows().ChangeCount(), 1);
    }
    QCOMPARE(shown(), QStringLiteral("0001=33 0002=12.5 0003=5 0004=100"));
    QCOMPARE(stored(), committed ? QStringLiteral("0001=33 0002=12.5 0003=5 0004=100")
                                 : QStringLiteral("0001=10 0002=12.5 0003=5 0004=100"));

    QVERIFY(f->StartServer());
    if (crashAt.isEmpty()) {
        post(); // the open row, again
    } else {
        editPercent(QStringLiteral("0002"), 44); // sent with the pending one
    }
    if (!committed) {
        expectNoMessage();
        QCOMPARE(rows().ChangeCount(), 0);
        const QString want = crashAt.isEmpty() ? QStringLiteral("0001=33 0002=12.5 0003=5 0004=100")
                                               : QStringLiteral("0001=33 0002=44 0003=5 0004=100");
        QCOMPARE(stored(), want);
        QCOMPARE(shown(), want);
        return;
    }
    expectMessages(1, kStale);
    QCOMPARE(stored(), QStringLiteral("0001=33 0002=12.5 0003=5 0004=100"));
    reload();
    expectNoMessage();
    QCOMPARE(shown(), QStringLiteral("0001=33 0002=12.5 0003=5 0004=100"));
    QCOMPARE(rows().ChangeCount(), 0);
    editPercent(QStringLiteral("0002"), 44);
    expectNoMessage();
    QCOMPARE(stored(), QStringLiteral("0001=33 0002=44 0003=5 0004=100"));
}

void TstRelScreen::serverDownWhenARowIsDeleted_data()
{
    serverDownWhenARowIsSaved_data();
}

void TstRelScreen::serverDownWhenARowIsDeleted()
{
    QFETCH(QString, crashAt);
    QFETCH(bool, committed);
    QVERIFY2(start(), qPrintable(f->Error()));
    f->StopServer();
    if (!crashAt.isEmpty()) {
        const CrashAt crash(crashAt);
        QVERIFY(f->StartServer());
    }
    deleteRow(QStringLiteral("0003"));
    expectMessages(1);
    // The row is back and nothing is pending.
    QCOMPARE(rows().State(), TDataSetState::dsBrowse);
    QCOMPARE(rows().ChangeCount(), 0);
    QCOMPARE(shown(), QStringLiteral("0001=10 0002=12.5 0003=5 0004=100"));
    QCOMPARE(stored(), committed ? QStringLiteral("0001=10 0002=12.5 0004=100")
                                 : QStringLiteral("0001=10 0002=12.5 0003=5 0004=100"));

    QVERIFY(f->StartServer());
    if (committed) {
        reload();
        expectNoMessage();
        QCOMPARE(shown(), QStringLiteral("0001=10 0002=12.5 0004=100"));
        return;
    }
    deleteRow(QStringLiteral("0003"));
    expectNoMessage();
    QCOMPARE(stored(), QStringLiteral("0001=10 0002=12.5 0004=100"));
    QCOMPARE(shown(), QStringLiteral("0001=10 0002=12.5 0004=100"));
}

namespace {

// Firebird's own administration tool on the test's database; the password
// through the environment.
int gfix(const kvl::DatabaseSettings& db, QStringList args)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ISC_USER"), db.User);
    env.insert(QStringLiteral("ISC_PASSWORD"), db.Password());
    p.setProcessEnvironment(env);
    args << QStringLiteral("%1/%2:%3").arg(db.Host).arg(db.Port).arg(db.Name);
    p.start(QStringLiteral("gfix"), args);
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit)
        return -1;
    return p.exitCode();
}

} // namespace

// The server cannot reach its database: every call answers with the
// database's failure, which the desk shows; once the database is back, both
// go on without a restart.
void TstRelScreen::databaseDown()
{
    QFETCH(QString, engine);
    KVL_REQUIRE_ENGINE(engine);
    QVERIFY2(start(engine), qPrintable(f->Error()));
    const kvl::DatabaseSettings db = f->Database().Settings();
    std::unique_ptr<kvl::db::Session> admin;
    QString pgName;
    auto takeDown = [&] {
        if (engine == QLatin1String("sqlite3")) {
            // The server's open connections would go on with the file: a
            // fresh server, whose workers connect at their first call, loses
            // it before then (on a file that is not there it does not start).
            f->StopServer();
            QVERIFY(f->StartServer());
            for (const char* suffix : {"", "-wal", "-shm"}) {
                QFile::rename(db.Name + suffix, db.Name + suffix + ".away");
            }
        } else if (engine == QLatin1String("firebird")) {
            // A full shutdown of the database ends every connection to it, as an administrator would.
            QCOMPARE(gfix(db, {QStringLiteral("-shut"), QStringLiteral("full"), QStringLiteral("-force"),
                               QStringLiteral("0")}),
                     0);
        } else {
            admin->Execute(QStringLiteral("ALTER DATABASE %1 WITH ALLOW_CONNECTIONS false").arg(pgName));
            admin->Execute(QStringLiteral("SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                                          " WHERE datname = '%1'")
                               .arg(pgName));
        }
    };
    auto bringBack = [&] {
        if (engine == QLatin1String("sqlite3")) {
            for (const char* suffix : {"", "-wal", "-shm"}) {
                QFile::rename(db.Name + suffix + ".away", db.Name + suffix);
            }
        } else if (engine == QLatin1String("firebird")) {
            QCOMPARE(gfix(db, {QStringLiteral("-online"), QStringLiteral("normal")}), 0);
        } else {
            admin->Execute(QStringLiteral("ALTER DATABASE %1 WITH ALLOW_CONNECTIONS true").arg(pgName));
        }
    };
    if (engine == QLatin1String("postgresql")) {
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral(R"(dbname='?([A-Za-z0-9_]+))")).match(db.Connection);
        QVERIFY2(m.hasMatch(), qPrintable(db.Connection));
        pgName = m.captured(1);
        kvl::DatabaseSettings server = db;
        server.Connection = qEnvironmentVariable("KVL_TEST_PG");
        admin = std::make_unique<kvl::db::Session>(server);
    }

    takeDown();
    reload();
    expectMessages(1, QStringLiteral("banco de dados"));
    editPercent(QStringLiteral("0001"), 33);
    expectMessages(1, QStringLiteral("banco de dados"));
    QCOMPARE(rows().State(), TDataSetState::dsEdit); // a check reached the server: the row stays open
    QCOMPARE(rows().ChangeCount(), 0);

    bringBack();
    post();
    expectNoMessage();
    QCOMPARE(rows().ChangeCount(), 0);
    QCOMPARE(stored(), QStringLiteral("0001=33 0002=12.5 0003=5 0004=100"));
    QCOMPARE(shown(), stored());
}

// The kept-alive link outlives the server: the next call finds the new one
// on the same port by itself, and the user sees nothing of it.
void TstRelScreen::serverRestartedBetweenTwoCalls()
{
    QVERIFY2(start(), qPrintable(f->Error()));
    f->StopServer();
    QVERIFY(f->StartServer());
    editPercent(QStringLiteral("0004"), 99);
    expectNoMessage();
    QCOMPARE(stored(), QStringLiteral("0001=10 0002=12.5 0003=5 0004=99"));
    f->StopServer();
    QVERIFY(f->StartServer());
    reload();
    expectNoMessage();
    QCOMPARE(shown(), QStringLiteral("0001=10 0002=12.5 0003=5 0004=99"));
}

// Desk 1 is the screen; desk 2 a connection of its own with its client data
// set, loaded before either changes anything. Whoever saves second on the
// row the other changed or deleted is refused with the conflict message;
// nothing is overwritten, and a reload shows the first one's version.
void TstRelScreen::twoDesksOneRow_data()
{
    QTest::addColumn<bool>("screenFirst");
    QTest::addColumn<QString>("first"); // "change" or "delete"
    QTest::addColumn<QString>("second");
    for (bool screenFirst : {false, true}) {
        for (const char* first : {"change", "delete"}) {
            for (const char* second : {"change", "delete"}) {
                QTest::addRow("%s %ss, then %s %ss", screenFirst ? "screen" : "other desk", first,
                              screenFirst ? "other desk" : "screen", second)
                    << screenFirst << QString(first) << QString(second);
            }
        }
    }
}

void TstRelScreen::twoDesksOneRow()
{
    QFETCH(bool, screenFirst);
    QFETCH(QString, first);
    QFETCH(QString, second);
    QVERIFY2(start(), qPrintable(f->Error()));
    TSocketConnection other;
    other.ServerName = QStringLiteral("KVL07310.rdmParamDesc");
    other.Host = QStringLiteral("127.0.0.1");
    other.Port = f->ServerPort();
    TClientDataSet otherRows;
    auto otherLoad = [&] {
        otherRows.SetData(other.AppServer().Call(QStringLiteral("GetParamDescCli"),
                                                 {Variant("0000000001")})[QStringLiteral("data")]);
    };
    auto otherAct = [&](const QString& what) {
        for (otherRows.First(); !otherRows.Eof(); otherRows.Next()) {
            if (otherRows.FieldByName(QStringLiteral("CDPADESCKVLV")).AsString() == QLatin1String("0002")) {
                break;
            }
        }
        if (what == QLatin1String("change")) {
            otherRows.Edit();
            otherRows.FieldByName(QStringLiteral("VRPEPADESKVL")).SetAsFloat(22);
            otherRows.Post();
        } else {
            otherRows.Delete();
        }
        const Variant r = other.AppServer().Call(
            QStringLiteral("SetParamDesc"), {Variant(std::make_shared<const Delta>(otherRows.GetDelta()))});
        return r[QStringLiteral("ok")].AsBool() ? QStringLiteral("ok")
                                                : r[QStringLiteral("message")].AsString();
    };
    auto screenAct = [&](const QString& what) {
        if (what == QLatin1String("change")) {
            editPercent(QStringLiteral("0002"), 77);
        } else {
            deleteRow(QStringLiteral("0002"));
        }
    };
    const QString fixture = QStringLiteral("0001=10 0002=12.5 0003=5 0004=100");
    otherLoad();
    QString afterFirst;
    if (screenFirst) {
        screenAct(first);
        expectNoMessage();
        afterFirst = first == QLatin1String("change") ? QStringLiteral("0001=10 0002=77 0003=5 0004=100")
                                                      : QStringLiteral("0001=10 0003=5 0004=100");
        QCOMPARE(stored(), afterFirst);
        QCOMPARE(otherAct(second), kStale);
        QCOMPARE(stored(), afterFirst);
        otherLoad(); // desk 2 reloads: the screen's version
        QString seen;
        for (otherRows.First(); !otherRows.Eof(); otherRows.Next()) {
            seen += otherRows.FieldByName(QStringLiteral("CDPADESCKVLV")).AsString() + '=' +
                    QString::number(otherRows.FieldByName(QStringLiteral("VRPEPADESKVL")).AsFloat()) + ' ';
        }
        QCOMPARE(seen.trimmed(), afterFirst);
        return;
    }
    QCOMPARE(otherAct(first), QStringLiteral("ok"));
    afterFirst = first == QLatin1String("change") ? QStringLiteral("0001=10 0002=22 0003=5 0004=100")
                                                  : QStringLiteral("0001=10 0003=5 0004=100");
    screenAct(second);
    expectMessages(1, kStale);
    QCOMPARE(stored(), afterFirst);
    if (second == QLatin1String("change")) {
        QCOMPARE(rows().ChangeCount(), 1); // posted, refused: pending until the reload
        QCOMPARE(shown(), QStringLiteral("0001=10 0002=77 0003=5 0004=100"));
    } else {
        QCOMPARE(rows().ChangeCount(), 0); // the refused delete is undone
        QCOMPARE(shown(), fixture);
    }
    reload();
    expectNoMessage();
    QCOMPARE(shown(), afterFirst);
    QCOMPARE(rows().ChangeCount(), 0);
}

// A client and a subgroup whose codes hold quotes, semicolons and dashes:
// chosen through the client field and the group cell's pick list, a row of
// them is stored, found, changed and deleted as the plain text it is.
void TstRelScreen::quotesInCodesAreJustText()
{
    QFETCH(QString, engine);
    KVL_REQUIRE_ENGINE(engine);
    f = std::make_unique<ScreenFixture>(engine);
    QVERIFY2(f->Ok(), qPrintable(f->Error()));
    const QString client = QStringLiteral("O'Hara\";--1");
    const QString subgroup = QStringLiteral("7';--\"x");
    const QString clientName = QStringLiteral("Bar \"do Zé\"; D'Ávila");
    const QString subgroupName = QStringLiteral("Frios \"Especiais\"; D'Oeste --");
    {
        auto session = f->Database().Open();
        kvl::db::TParams p;
        p.Add(QStringLiteral("C")).SetAsString(client);
        p.Add(QStringLiteral("N")).SetAsString(clientName);
        session->Execute(
            QStringLiteral("INSERT INTO CLIENTE (CDCLIENTE, NRINSJURCLIE, NMFANTCLIE, NMRAZSOCCLIE,"
                           " IDTPIJURCLIE) VALUES (:C, '99887766000155', :N, :N, 'J')"),
            p);
        kvl::db::TParams s;
        s.Add(QStringLiteral("S")).SetAsString(subgroup);
        s.Add(QStringLiteral("N")).SetAsString(subgroupName);
        session->Execute(QStringLiteral("INSERT INTO SUBGRUPPROD (CDGRUPPROD, CDSUBGRPROD, NMSUBGRPROD)"
                                        " VALUES ('0000000001', :S, :N)"),
                         s);
    }
    const QString countAll =
        QStringLiteral("SELECT (SELECT COUNT(*) FROM CLIENTE) + (SELECT COUNT(*) FROM SUBGRUPPROD)"
                       " + (SELECT COUNT(*) FROM PRODUTO) + (SELECT COUNT(*) FROM PARAMORCA)") +
        (engine == QLatin1String("firebird") ? QStringLiteral(" FROM RDB$DATABASE") : QString());
    const int catalogue = f->Count(countAll);
    form = &f->Open();
    QVERIFY(f->SelectClient(QStringLiteral("99887766000155")));
    QCOMPARE(form->edtNmCliente->Text(), clientName);
    QCOMPARE(shown(), QString());

    click(form->sbtIncluir);
    QCOMPARE(rows().State(), TDataSetState::dsInsert);
    form->dbgPadrao->SetSelectedField(form->cdsParamDescCDSUBGRPROD);
    f->Answers().WhileShown = [this, subgroup](const ui::ScriptedInteraction::Message& m) {
        if (m.kind != ui::ScriptedInteraction::Kind::Pick) {
            return;
        }
        TDataSet& list = form->qrySubGrupProd->Query();
        for (int r = 0; r < list.RecordCount(); ++r) {
            TDataSet::ActiveRowScope scope(list, r);
            if (list.FieldByName(QStringLiteral("CDSUBGRPROD")).AsString() == subgroup) {
                f->Answers().AnswerPick(r);
            }
        }
    };
    QAbstractButton* ellipsis = form->dbgPadrao->CellButton();
    QVERIFY(ellipsis);
    click(ellipsis);
    f->Answers().WhileShown = {};
    QCOMPARE(form->cdsParamDescCDSUBGRPROD->AsString(), subgroup);
    QCOMPARE(form->cdsParamDescNMSUBGRPROD->AsString(), subgroupName);
    form->cdsParamDescIDPADESCAPRE->SetAsString(QStringLiteral("P"));
    form->cdsParamDescVRPEPADESKVL->SetAsFloat(7.5);
    post();
    expectNoMessage();

    auto storedRow = [&] {
        const auto r =
            f->Rows(QStringLiteral("SELECT CDCLIENTE, CDSUBGRPROD, CDPRODUTO, VRPEPADESKVL FROM PADESCKVL"
                                   " WHERE CDGRUPPROD = '0000000001' AND CDSUBGRPROD <> '0000000001'"
                                   " AND CDSUBGRPROD <> '0000000002' AND CDSUBGRPROD <> '0000000003'"));
        return r.empty() ? QString() : r.front().join('|');
    };
    QCOMPARE(storedRow(), client + '|' + subgroup + QStringLiteral("|*|7.5"));
    QCOMPARE(shown(), QStringLiteral("0001=7.5"));
    QCOMPARE(form->cdsParamDescCDCLIENTE->AsString(), client);
    QCOMPARE(form->cdsParamDescNMFANTCLIE->AsString(), clientName);
    QCOMPARE(form->cdsParamDescNMSUBGRPROD->AsString(), subgroupName);

    // Found again by its codes: changed, then deleted.
    editPercent(QStringLiteral("0001"), 8.25);
    expectNoMessage();
    QCOMPARE(storedRow(), client + '|' + subgroup + QStringLiteral("|*|8.25"));
    deleteRow(QStringLiteral("0001"));
    expectNoMessage();
    QCOMPARE(storedRow(), QString());
    QCOMPARE(f->Count(countAll), catalogue);
    QCOMPARE(stored(), QStringLiteral("0001=10 0002=12.5 0003=5 0004=100"));
}

// What the user types into the client field reaches the database as a bound
// value: the field keeps digits only, and a text without the client's digits
// finds no client. Nothing else happens.
void TstRelScreen::typedQuotesInTheClientField_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("message");
    QTest::newRow("or-true") << "1' OR '1'='1"
                             << "Cliente não cadastrado.";
    QTest::newRow("drop table") << "'; DROP TABLE CLIENTE; --"
                                << "Cliente deve ser informado.";
    QTest::newRow("double quotes") << "\" OR \"\"=\""
                                   << "Cliente deve ser informado.";
    QTest::newRow("digits around SQL") << "112'22;333\"000--181" << QString();
}

void TstRelScreen::typedQuotesInTheClientField()
{
    QFETCH(QString, typed);
    QFETCH(QString, message);
    f = std::make_unique<ScreenFixture>();
    QVERIFY2(f->Ok(), qPrintable(f->Error()));
    const int clients = f->Count(QStringLiteral("SELECT COUNT(*) FROM CLIENTE"));
    form = &f->Open();
    const bool loaded = f->SelectClient(typed);
    QVERIFY(!form->medCdCliente->Text().contains(QRegularExpression(QStringLiteral("[^0-9 ./-]"))));
    if (message.isEmpty()) {
        expectNoMessage();
        QVERIFY(loaded);
        QCOMPARE(form->edtNmCliente->Text(), QStringLiteral("Padaria Pão Dourado"));
    } else {
        QVERIFY(!loaded);
        QCOMPARE(f->Errors(), QStringList{message});
    }
    QCOMPARE(f->Count(QStringLiteral("SELECT COUNT(*) FROM CLIENTE")), clients);
    QCOMPARE(stored(), QStringLiteral("0001=10 0002=12.5 0003=5 0004=100"));
}

QTEST_MAIN(TstRelScreen)
#include "tst_rel_screen.moc"
