// The history screen in the MDI frame, against the real kvl-appserver with a
// users file: "ana" changes discounts through the server, the screen reads
// them back as "leo", who may only read.
#include "host/crv/Clientepanel.h"
#include "host/crv/Corvane.h"
#include "host/crv/Dbgeral.h"
#include "modules/kvl07311/Cli_kvl07311.h"
#include "modules/kvl07311/Pkg_kvl07311.h"
#include "platform/data/clientdataset.h"
#include "platform/db/session.h"
#include "platform/ui/busyindicator.h"
#include "platform/ui/dbgrid.h"
#include "platform/ui/edit.h"
#include "platform/ui/interaction.h"
#include "platform/ui/label.h"
#include "platform/ui/maskedit.h"
#include "tests/support/appserverprocess.h"
#include "tests/support/rpcclient.h"
#include "tests/support/testdatabase.h"
#include "tests/support/uiframe.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTableView>
#include <QtTest>

using kvl::ui::ScriptedInteraction;

namespace {

// Save sends this list ahead of the changes, and the old and new arrays hold one value per field
// in this order. In kInsert the first "0000000001" is CDCLIENTE, 7.5 is VRPEPADESKVL and the
// closing "*" is CDPADESCKVLV.
const char* const kFields =
    R"([{"name":"CDCLIENTE","type":"string","size":21},{"name":"CDGRUPPROD","type":"string","size":10},)"
    R"({"name":"CDSUBGRPROD","type":"string","size":10},{"name":"CDPRODUTO","type":"string","size":10},)"
    R"({"name":"IDPADESCAPRE","type":"string","size":1},{"name":"VRPEPADESKVL","type":"float"},)"
    R"({"name":"CDPADESCKVLV","type":"string","size":4}])";

// Client 0000000001 (11222333000181): a row on "Temperos e Condimentos" made,
// changed and deleted.
const char* const kInsert =
    R"({"op":"insert","new":["0000000001","0000000001","0000000004","*","",7.5,"*"]})";
// The last value is "0005" although kInsert sent "*": the tests count on the inserted row having
// got that code, so this change has to follow kInsert on a new database. It turns IDPADESCAPRE
// from empty to D and 7.5 into 8.
const char* const kUpdate =
    R"({"op":"update","old":["0000000001","0000000001","0000000004","*","",7.5,"0005"],)"
    R"("new":["0000000001","0000000001","0000000004","*","D",8,"0005"]})";
// The old values are the new ones of kUpdate, D and 8, so this comes last of the three.
const char* const kDelete =
    R"({"op":"delete","old":["0000000001","0000000001","0000000004","*","D",8,"0005"]})";

const QString kNumeroPadaria = QStringLiteral("11222333000181");

// The tool is looked for in the folder of the server's executable, so the two have to be built or
// installed side by side.
QString tool(const char* name)
{
    return QFileInfo(kvl::test::AppServerProcess::Executable()).absolutePath() + QLatin1Char('/') +
           QLatin1String(name);
}

// kvl-users on the file: the token it printed once.
QString addUser(const QString& file, const QStringList& args)
{
    QProcess p;
    p.start(tool("kvl-users"),
            QStringList{QStringLiteral("--arquivo"), file, QStringLiteral("adicionar")} + args);
    // Waits at most 20 seconds. A program that does not start or prints nothing yields an empty
    // token, which HistFixture reports as its error.
    p.waitForFinished(20000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// The kinds of the busy animations shown while it lives.
class AviWatch : public QObject {
public:
    // Installed on the application object, the filter sees events of widgets anywhere in the
    // interface, including indicators created after the watch. It needs a living QApplication,
    // when made and when destroyed.
    AviWatch() { QApplication::instance()->installEventFilter(this); }
    ~AviWatch() override { QApplication::instance()->removeEventFilter(this); }
    std::vector<int> Kinds;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show)
            if (auto* indicator = qobject_cast<kvl::TBusyIndicator*>(watched))
                Kinds.push_back(indicator->Kind());
        // False lets the event go on to its widget: the watch records and changes nothing. An
        // indicator shown twice is recorded twice.
        return false;
    }
};

// The screen as the desk runs it, over a database and a server of its own.
class HistFixture {
public:
    // Each step needs the one before: database, users, token file, server, settings, main window,
    // data module. The first failure sets m_error and returns, leaving m_dtm and m_answers null,
    // so a test has to check Ok() before it uses the other methods.
    explicit HistFixture(const QString& engine) : m_db(engine)
    {
        if (!m_db.Ok()) {
            m_error = m_db.Error();
            return;
        }
        const QString users = m_db.Folder() + QStringLiteral("/users");
        m_anaToken =
            addUser(users, {QStringLiteral("ana"), QStringLiteral("--direito"), QStringLiteral("edicao")});
        // No --direito is given for leo, unlike ana, so he has whatever right the tool gives by
        // default, and the screen has to work with that.
        const QString leo = addUser(users, {QStringLiteral("leo")});
        const QString tokenFile = m_db.Folder() + QStringLiteral("/leo.token");
        QFile f(tokenFile);
        if (m_anaToken.isEmpty() || leo.isEmpty() || !f.open(QIODevice::WriteOnly)) {
            m_error = QStringLiteral("kvl-users não criou os usuários");
            return;
        }
        f.write(leo.toUtf8());
        // Closed here so that the token is on disk before the settings name the file.
        f.close();
        // Started after both users were added, so the file it is given already holds them.
        if (!m_server.Start(m_db.ServerArgs() + QStringList{QStringLiteral("--users-file"), users})) {
            m_error = "kvl-appserver: " + m_server.Error();
            return;
        }
        kvl::Settings settings = m_db.DeskSettings(m_server);
        // The desk signs in with leo's token, while Save sends ana's itself. So "ana" in the grid
        // is the user who made the change and not the one looking at it.
        settings.AppServer.TokenFile = tokenFile;
        crv::SetSettings(settings);
        if (!m_frame.Open()) {
            m_error = QStringLiteral("a janela principal não ficou ativa");
            return;
        }
        m_dtm = std::make_unique<crv::TdtmDBGeral>(m_db.Settings());
        m_answers = std::make_unique<ScriptedInteraction>();
    }

    // The forms close first, while the data module and the scripted answers still exist; the main
    // window goes last. The remaining members follow in reverse order of their declaration.
    ~HistFixture()
    {
        m_frame.CloseForms();
        m_answers.reset();
        m_dtm.reset();
        m_frame.Close();
    }

    bool Ok() const { return m_error.isEmpty(); }
    QString Error() const { return m_error; }

    // A delta saved by "ana" through the server; the server's refusal, or "".
    QString Save(const QString& changes)
    {
        // Goes straight to the server, past the desk and its token. The params come out as
        // [{"fields":[...],"changes":[{...}]}], with the change given as the one element of the
        // array. On a refusal the body is added to the message, so that a failed QCOMPARE against
        // QString() shows the cause.
        kvl::test::RpcClient c(m_server.Host(), m_server.Port());
        c.Token = m_anaToken.toStdString();
        const std::string params =
            std::string(R"([{"fields":)") + kFields + R"(,"changes":[)" + changes.toStdString() + "]}]";
        const kvl::test::RpcAnswer a = c.Call(QStringLiteral("SetParamDesc"), params);
        return a.Ok() ? QString() : a.Message() + QString::fromStdString(a.Body);
    }

    TfrmHistDesc& Open()
    {
        // The tests go on through the global frmHistDesc, which IniProc has to have set; Choose
        // and ToGrid use it too, so Open comes before them. The wait runs the event loop, letting
        // the new window handle its pending events.
        IniProc();
        QTest::qWait(50);
        return *frmHistDesc;
    }

    // Replaces the text of a field by typing, as the user does.
    void TypeInto(kvl::TMaskEdit* edit, const QString& keys)
    {
        edit->SetFocus();
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_Delete);
        // Home puts the cursor at the start of the mask, so the keys fill it from its first
        // position. With empty keys the field is simply left cleared.
        QTest::keyClick(edit, Qt::Key_Home);
        QTest::keyClicks(edit, keys);
    }

    // Types the client, the range, and goes to the grid, which loads.
    void Choose(const QString& number, const QString& from = {}, const QString& to = {})
    {
        TfrmHistDesc& form = *frmHistDesc;
        TypeInto(form.fraCliente->medCdCliente, number);
        // An empty date leaves that side of the range without a bound.
        TypeInto(form.medDtInicial, from);
        TypeInto(form.medDtFinal, to);
        ToGrid();
    }

    void ToGrid()
    {
        // Giving the grid the focus is what makes the screen check the client and the dates and
        // then load. The events are processed before returning, so the caller can look at the rows
        // or the messages at once.
        frmHistDesc->dbgPadrao->SetFocus();
        QApplication::processEvents();
    }

    kvl::db::Session& Db()
    {
        // Opened on first use and then kept: a connection of the test's own beside the server's,
        // for setting up rows and for checking what was really stored.
        if (!m_session)
            m_session = m_db.Open();
        return *m_session;
    }
    void Execute(const QString& sql) { Db().Execute(sql); }
    int HistoryCount()
    {
        // COUNT(*) without grouping gives one row even for an empty table, so front() has a row to
        // read.
        const kvl::Packet p = Db().Query(QStringLiteral("SELECT COUNT(*) AS N FROM HISTDESCKVL"));
        return int(p.Rows.front().Number(0));
    }

    ScriptedInteraction& Answers() { return *m_answers; }
    QStringList Errors() const { return m_answers->Texts(ScriptedInteraction::Kind::Error); }
    int Port() const { return m_server.Port(); }

private:
    // The order of declaration matters, since members are destroyed in reverse: the server goes
    // before m_session and m_db, so the database outlives the process and the connection that use
    // it.
    QString m_error;
    kvl::test::TestDatabase m_db;
    std::unique_ptr<kvl::db::Session> m_session;
    QString m_anaToken;
    kvl::test::AppServerProcess m_server;
    kvl::test::UiFrame m_frame;
    std::unique_ptr<crv::TdtmDBGeral> m_dtm;
    std::unique_ptr<ScriptedInteraction> m_answers;
};

// A grid row as the user reads it, cells joined by "|".
QString rowText(const TfrmHistDesc& form, int row)
{
    QStringList cells;
    for (int c = 0; c < form.dbgPadrao->Columns().Count(); ++c)
        cells << form.dbgPadrao->CellText(row, c);
    return cells.join(QLatin1Char('|'));
}

// The grid's rows without their first column ("Quando").
QStringList rowsWithoutWhen(const TfrmHistDesc& form)
{
    // The first column is the time of saving, which a test cannot know beforehand. Taking the
    // sections from 1 on turns "time|ana|Inclusão" into "ana|Inclusão"; empty cells stay as empty
    // places between the bars, so the columns keep their positions.
    QStringList rows;
    for (int r = 0; r < form.cdsHistDesc->RecordCount(); ++r)
        rows << rowText(form, r).section(QLatin1Char('|'), 1);
    return rows;
}

} // namespace

// Apart from dayBounds, which calls the two date functions alone, the tests build a HistFixture
// each, with its own database, users and server, so none sees the rows of another. chooseClient
// and badInput run on sqlite3; the other three repeat for the engines of their data rows.
class TstKvl07311 : public QObject {
    Q_OBJECT

private slots:
    void dayBounds_data();
    void dayBounds();
    void changesNewestFirst_data() { kvl::test::AddEngineRows(); }
    void changesNewestFirst();
    void dateRange_data();
    void dateRange();
    void chooseClient();
    void badInput_data();
    void badInput();
    void pagesBeyond200_data() { kvl::test::AddEngineRows(); }
    void pagesBeyond200();
};

// Local days to the server's UTC bounds, in the suite's zone (UTC-3, and
// UTC-2 from the first Sunday of November, when the clock jumps at 00:00).
void TstKvl07311::dayBounds_data()
{
    QTest::addColumn<QDate>("day");
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("end");
    // The end bound is the first instant of the next day, not the last of this one: 00:00 on 10/03
    // at UTC-3 is 03:00Z. The bounds are therefore not always 24 hours apart; on 04/11/2018 they
    // go from 03:00Z to 02:00Z, 23 hours.
    QTest::newRow("plain day") << QDate(2026, 3, 9) << "2026-03-09T03:00:00.000Z"
                               << "2026-03-10T03:00:00.000Z";
    // 04/11/2018 has no 00:00: it starts at 01:00 (UTC-2).
    QTest::newRow("midnight skipped") << QDate(2018, 11, 4) << "2018-11-04T03:00:00.000Z"
                                      << "2018-11-05T02:00:00.000Z";
    // 16/02/2019 lasts 25 hours: 23:00 comes twice.
    QTest::newRow("hour repeated") << QDate(2019, 2, 16) << "2019-02-16T02:00:00.000Z"
                                   << "2019-02-17T03:00:00.000Z";
    // A default QDate is invalid; it has to give empty strings and not some date.
    QTest::newRow("no bound") << QDate() << ""
                              << "";
}

void TstKvl07311::dayBounds()
{
    QFETCH(QDate, day);
    QFETCH(QString, start);
    QFETCH(QString, end);
    QCOMPARE(kvl07311::InicioDoDia(day), start);
    QCOMPARE(kvl07311::FimDoDia(day), end);
}

void TstKvl07311::changesNewestFirst()
{
    QFETCH(QString, engine);
    KVL_REQUIRE_ENGINE(engine);
    HistFixture f(engine);
    QVERIFY2(f.Ok(), qPrintable(f.Error()));
    for (const char* change : {kInsert, kUpdate, kDelete})
        QCOMPARE(f.Save(QString::fromLatin1(change)), QString());

    TfrmHistDesc& form = f.Open();
    // Made after the screen is open, so it records what the choice of a client shows and nothing
    // from the opening.
    AviWatch avi;
    f.Choose(kNumeroPadaria);
    QCOMPARE(f.Errors(), QStringList());
    QCOMPARE(form.fraCliente->edtNmCliente->Text(), QStringLiteral("Padaria Pão Dourado"));
    // An inclusion shows its value after the arrow, an exclusion before it, an alteration on both
    // sides. The other cells come from the new values, or from the old ones for the exclusion: the
    // alteration already says Desmontado, though the row had no presentation before it.
    QCOMPARE(rowsWithoutWhen(form),
             QStringList({"ana|Exclusão|Temperos e Condimentos|||Desmontado|8,00 → —",
                          "ana|Alteração|Temperos e Condimentos|||Desmontado|7,50 → 8,00",
                          "ana|Inclusão|Temperos e Condimentos||||— → 7,50"}));
    // One entry: the load showed a single indicator, of the server's kind.
    QCOMPARE(avi.Kinds, std::vector<int>{kvl::kBusyServer});
    QCOMPARE(form.lblSituacao->Caption(), QStringLiteral("3 alterações"));
    // The status line names what it shows.
    QVERIFY2(form.dbtNome->text().startsWith(QStringLiteral("Servidor: ")) &&
                 form.dbtNome->text().size() > 10,
             qPrintable(form.dbtNome->text()));
    // The instant depends on when the test runs, so its form alone is checked: dd/mm/yyyy
    // hh:mm:ss, not the ISO text in UTC that the table holds.
    const QRegularExpression local(QStringLiteral("^\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d$"));
    QVERIFY2(local.match(form.dbgPadrao->CellText(0, 0)).hasMatch(),
             qPrintable(form.dbgPadrao->CellText(0, 0)));

    // Enter on each row: every field's old and new value.
    const QStringList details[] = {
        {"Exclusão em ", "Cliente 0000000001, desconto 0005", "Grupo de produtos: 0000000001 → —",
         "Grupo: 0000000004 → —", "Produto: (nenhum) → —", "Apresentação: Desmontado → —",
         "Desconto %: 8,00 → —"},
        {"Alteração em ", "Grupo de produtos: 0000000001 → 0000000001", "Grupo: 0000000004 → 0000000004",
         "Produto: (nenhum) → (nenhum)", "Apresentação: (nenhuma) → Desmontado", "Desconto %: 7,50 → 8,00"},
        {"Inclusão em ", "Grupo de produtos: — → 0000000001", "Grupo: — → 0000000004",
         "Produto: — → (nenhum)", "Apresentação: — → (nenhuma)", "Desconto %: — → 7,50"},
    };
    for (int r = 0; r < 3; ++r) {
        // Records count from 1, grid rows from 0. The answers are cleared for each row so that the
        // size check below sees the message of this Enter alone.
        form.cdsHistDesc->SetRecNo(r + 1);
        f.Answers().Clear();
        QTest::keyClick(form.dbgPadrao->View(), Qt::Key_Return);
        const QStringList shown = f.Answers().Texts(ScriptedInteraction::Kind::Info);
        QCOMPARE(shown.size(), 1);
        // The opening is completed with the time cell of the same row, so the message and the grid
        // have to agree on the instant. The lines after it are looked for anywhere in the text, in
        // no fixed order.
        QVERIFY2(shown[0].startsWith(details[r][0] + form.dbgPadrao->CellText(r, 0) + " por ana (servidor "),
                 qPrintable(shown[0]));
        for (const QString& line : details[r])
            QVERIFY2(shown[0].contains(line), qPrintable(line + " not in:\n" + shown[0]));
        QVERIFY2(shown[0].contains(QStringLiteral("Grupo: Temperos e Condimentos")), qPrintable(shown[0]));
    }
    // The keys of a table screen change nothing here.
    QTest::keyClick(form.dbgPadrao->View(), Qt::Key_Insert);
    QTest::keyClick(form.dbgPadrao->View(), Qt::Key_Delete, Qt::ControlModifier);
    QTest::keyClicks(form.dbgPadrao->View(), QStringLiteral("9"));
    QTest::keyClick(form.dbgPadrao->View(), Qt::Key_Down);
    // No question asked, the dataset still browsing, the same three rows and no change pending:
    // together these would show a key that had begun a deletion, an edit or a new row.
    QCOMPARE(f.Answers().Count(ScriptedInteraction::Kind::Confirm), 0);
    QCOMPARE(form.cdsHistDesc->State(), kvl::TDataSetState::dsBrowse);
    QCOMPARE(form.cdsHistDesc->RecordCount(), 3);
    QCOMPARE(form.cdsHistDesc->ChangeCount(), 0);
    // Reading stored nothing.
    QCOMPARE(f.HistoryCount(), 3);
}

// Three changes at known instants; the range is in local days (UTC-3).
void TstKvl07311::dateRange_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    QTest::addColumn<QStringList>("when");
    // The expected time cells, for the deletion (e), the update (a) and the insert (i). They are
    // the UTC instants set in dateRange less three hours: 03:30Z gives 00:30 on the 10th, 02:30Z
    // gives 23:30 on the 9th, 12:00Z gives 09:00.
    const QString e = QStringLiteral("10/03/2026 00:30:00"), a = QStringLiteral("09/03/2026 23:30:00"),
                  i = QStringLiteral("09/03/2026 09:00:00");
    for (const char* engine : kvl::test::EngineNames()) {
        QTest::addRow("%s/no bounds", engine) << engine << ""
                                              << "" << QStringList{e, a, i};
        // In UTC, 23:30 belongs to the 10th: a range of UTC days would lose it.
        QTest::addRow("%s/one local day", engine) << engine << "09032026"
                                                  << "09032026" << QStringList{a, i};
        // Local 10/03 begins at 03:00Z, so the deletion at 03:30Z is in and the update at 02:30Z
        // is out. The next case puts its end at that same instant and gets the other two rows.
        QTest::addRow("%s/from only", engine) << engine << "10032026"
                                              << "" << QStringList{e};
        QTest::addRow("%s/to only", engine) << engine << ""
                                            << "09032026" << QStringList{a, i};
        QTest::addRow("%s/nothing in range", engine) << engine << "11032026"
                                                     << "" << QStringList{};
    }
}

void TstKvl07311::dateRange()
{
    QFETCH(QString, engine);
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(QStringList, when);
    KVL_REQUIRE_ENGINE(engine);
    HistFixture f(engine);
    QVERIFY2(f.Ok(), qPrintable(f.Error()));
    for (const char* change : {kInsert, kUpdate, kDelete})
        QCOMPARE(f.Save(QString::fromLatin1(change)), QString());
    // Set in the table directly, because a saved change carries no time that the test could
    // choose. IDOPERHIST is enough to find each row, as there is one insert, one update and one
    // deletion.
    f.Execute("UPDATE HISTDESCKVL SET DTHRHIST = '2026-03-09T12:00:00.000Z' WHERE IDOPERHIST = 'I'");
    f.Execute("UPDATE HISTDESCKVL SET DTHRHIST = '2026-03-10T02:30:00.000Z' WHERE IDOPERHIST = 'A'");
    f.Execute("UPDATE HISTDESCKVL SET DTHRHIST = '2026-03-10T03:30:00.000Z' WHERE IDOPERHIST = 'E'");

    TfrmHistDesc& form = f.Open();
    f.Choose(kNumeroPadaria, from, to);
    QCOMPARE(f.Errors(), QStringList());
    QStringList shown;
    for (int r = 0; r < form.cdsHistDesc->RecordCount(); ++r)
        shown << form.dbgPadrao->CellText(r, 0);
    QCOMPARE(shown, when);
    QCOMPARE(form.lblSituacao->Caption(), when.isEmpty() ? QStringLiteral("Nenhuma alteração no período.")
                                          : when.size() == 1
                                              ? QStringLiteral("1 alteração")
                                              : QStringLiteral("%1 alterações").arg(when.size()));

    // Changing the range drops the rows of the old one at once.
    f.TypeInto(form.medDtInicial, QStringLiteral("01"));
    // The date is now incomplete and the focus is in its field, not in the grid, so nothing is
    // loaded: it is the typing alone that empties the rows and the caption.
    QCOMPARE(form.cdsHistDesc->RecordCount(), 0);
    QCOMPARE(form.lblSituacao->Caption(), QString());
}

// By number, and by the search list, where two clients share one number.
void TstKvl07311::chooseClient()
{
    HistFixture f(QStringLiteral("sqlite3"));
    QVERIFY2(f.Ok(), qPrintable(f.Error()));
    // One change for each of two clients. The checks below expect a single row each time, so a
    // history read for the wrong client, or for both, would show.
    QCOMPARE(f.Save(R"({"op":"insert","new":["0000000004","0000000001","0000000001","*","P",3,"*"]})"),
             QString());
    QCOMPARE(f.Save(R"({"op":"insert","new":["0000000002","0000000001","0000000002","*","C",4,"*"]})"),
             QString());
    TfrmHistDesc& form = f.Open();

    // Typed with its dots and dash; pagesBeyond200 types the same number as bare digits, and both
    // have to find the client.
    f.Choose(QStringLiteral("123.456.789-09"));
    QCOMPARE(form.fraCliente->edtNmCliente->Text(), QStringLiteral("Mercearia da Conceição"));
    QCOMPARE(rowsWithoutWhen(form), QStringList{"ana|Inclusão|Aves e Suínos|||Crú|— → 4,00"});

    // F4 in the client field: the fourth client, the branch.
    f.Answers().AnswerPick(3);
    // The answer is set before the key is pressed, because F4 opens the list and needs it there
    // and then. Picks count from 0, so 3 is the fourth client.
    form.fraCliente->medCdCliente->SetFocus();
    QTest::keyClick(form.fraCliente->medCdCliente, Qt::Key_F4);
    QCOMPARE(form.fraCliente->edtNmCliente->Text(), QStringLiteral("Açougue D'Ávila - Filial Centro"));
    // The pick by itself empties the rows of the former client; the new ones wait until ToGrid
    // moves the focus.
    QCOMPARE(form.cdsHistDesc->RecordCount(), 0);
    f.ToGrid();
    QCOMPARE(f.Errors(), QStringList());
    // Checked again after the load: the number belongs to two clients, so looking it up once more
    // could have brought the other one.
    QCOMPARE(form.fraCliente->edtNmCliente->Text(), QStringLiteral("Açougue D'Ávila - Filial Centro"));
    QCOMPARE(rowsWithoutWhen(form), QStringList{"ana|Inclusão|Carnes Bovinas|||Preparado|— → 3,00"});
    QCOMPARE(form.cdsHistDescCDCLIENTE->AsString(), QStringLiteral("0000000004"));

    // A search left without a pick has read every client: the one chosen
    // stays the one shown, not the first the search read.
    f.Answers().AnswerPick(std::nullopt);
    form.fraCliente->medCdCliente->SetFocus();
    QTest::keyClick(form.fraCliente->medCdCliente, Qt::Key_F4);
    // F5 loads again, so the checks below cover the client the screen asks the server for and not
    // just what was still on display.
    QTest::keyClick(form.fraCliente->medCdCliente, Qt::Key_F5);
    QApplication::processEvents();
    QCOMPARE(f.Errors(), QStringList());
    QCOMPARE(form.fraCliente->edtNmCliente->Text(), QStringLiteral("Açougue D'Ávila - Filial Centro"));
    QCOMPARE(rowsWithoutWhen(form), QStringList{"ana|Inclusão|Carnes Bovinas|||Preparado|— → 3,00"});
    QCOMPARE(form.cdsHistDescCDCLIENTE->AsString(), QStringLiteral("0000000004"));
}

// Each refused with its message before any call; the focus goes back to the
// field to correct.
void TstKvl07311::badInput_data()
{
    // The first three columns are typed as they stand, an empty one leaving its field blank. The
    // last is the Name of the control that must have the focus afterwards.
    QTest::addColumn<QString>("client");
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("focus");
    QTest::newRow("unknown client") << "99999999999"
                                    << ""
                                    << ""
                                    << "Cliente não cadastrado."
                                    << "medCdCliente";
    QTest::newRow("no client") << ""
                               << ""
                               << ""
                               << "Cliente deve ser informado."
                               << "medCdCliente";
    // Eight digits fill the mask, but February has no 31st, so this reaches the check of the date
    // itself.
    QTest::newRow("no such day") << kNumeroPadaria << "31022026"
                                 << ""
                                 << "Data inicial inválida: \"31/02/2026\". Informe o dia como dd/mm/aaaa."
                                 << "medDtInicial";
    // Four digits leave the year open; the message repeats the field as shown, with underscores
    // for the missing positions.
    QTest::newRow("day not complete") << kNumeroPadaria << ""
                                      << "1203"
                                      << "Data final inválida: \"12/03/____\". Informe o dia como dd/mm/aaaa."
                                      << "medDtFinal";
    // The end is one day before the start. Equal dates are accepted, as the "one local day" case
    // of dateRange shows.
    QTest::newRow("end before start") << kNumeroPadaria << "10032026"
                                      << "09032026"
                                      << "A data final deve ser igual ou posterior à data inicial."
                                      << "medDtFinal";
}

void TstKvl07311::badInput()
{
    QFETCH(QString, client);
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(QString, message);
    QFETCH(QString, focus);
    HistFixture f(QStringLiteral("sqlite3"));
    QVERIFY2(f.Ok(), qPrintable(f.Error()));
    // Gives the client a change to show, so that a record count of 0 below means nothing was
    // loaded, not that there was nothing to load.
    QCOMPARE(f.Save(QString::fromLatin1(kInsert)), QString());
    TfrmHistDesc& form = f.Open();
    AviWatch avi;
    f.Choose(client, from, to);
    QVERIFY2(!f.Errors().isEmpty(), "no message");
    // Here the first message is compared; after F5 below, the list has to hold exactly this one
    // and no other.
    QCOMPARE(f.Errors().front(), message);
    QVERIFY(!form.dbgPadrao->Focused());
    kvl::TControl* active = form.ActiveControl();
    QVERIFY(active);
    QCOMPARE(active->Name(), focus);
    QCOMPARE(form.cdsHistDesc->RecordCount(), 0);
    // The test's sign that the server was not called: a load shows a busy indicator, and none
    // appeared.
    QVERIFY(avi.Kinds.empty());
    // F5 says the same, and calls nothing either.
    f.Answers().Clear();
    QTest::keyClick(form.ActiveControl()->Widget(), Qt::Key_F5);
    QCOMPARE(f.Errors(), QStringList{message});
    QVERIFY(avi.Kinds.empty());
}

// 250 changes: 200 first, newest first; PgDn on the last row brings the
// rest, once each, through a page boundary inside one millisecond.
void TstKvl07311::pagesBeyond200()
{
    QFETCH(QString, engine);
    KVL_REQUIRE_ENGINE(engine);
    HistFixture f(engine);
    QVERIFY2(f.Ok(), qPrintable(f.Error()));
    {
        // Written to the table directly, since the times have to be chosen. Execute uses the
        // session of this transaction, through Db(), and the commit comes before the screen opens
        // so that the server, on its own connection, can see the rows.
        kvl::db::Transaction t(f.Db());
        // The first page holds i from 249 down to 50. As 48, 49 and 50 all fall at 12:16, the cut
        // comes inside one instant, and paging by time alone would lose 49 and 48 or bring 50
        // twice.
        for (int i = 0; i < 250; ++i) {
            // Three changes share each instant.
            const QString when = QDateTime(QDate(2026, 1, 5), QTime(12, 0), Qt::UTC)
                                     .addSecs(60 * (i / 3))
                                     .toString(Qt::ISODateWithMs);
            // The value stored is i itself, which tells the rows apart: grid row r has to show 249
            // - r, so one row lost or repeated shifts those after it.
            f.Execute(QStringLiteral("INSERT INTO HISTDESCKVL (DTHRHIST, CDUSUARIO, NMINSTANCIA, IDOPERHIST,"
                                     " CDCLIENTE, CDPADESCKVLV, CDGRUPPRODNOV, CDSUBGRPRODNOV, CDPRODUTONOV,"
                                     " IDPADESCAPRENOV, VRPEPADESKVLNOV) VALUES ('%1', 'ana', 'teste', 'I',"
                                     " '0000000002', '0001', '0000000002', '0000000005', '*', 'C', %2)")
                          .arg(when)
                          .arg(i));
        }
        t.Commit();
    }
    TfrmHistDesc& form = f.Open();
    f.Choose(QStringLiteral("12345678909"));
    QCOMPARE(f.Errors(), QStringList());
    QCOMPARE(form.cdsHistDesc->RecordCount(), 200);
    QCOMPARE(form.lblSituacao->Caption(), QStringLiteral("200 alterações; há mais: PgDn na última linha"));

    QTableView* view = form.dbgPadrao->View();
    QTest::keyClick(view, Qt::Key_End, Qt::ControlModifier);
    // Ctrl+End stops at the last row loaded so far, which is where PgDn asks for more.
    QCOMPARE(form.cdsHistDesc->RecNo(), 200);
    AviWatch avi;
    QTest::keyClick(view, Qt::Key_PageDown);
    QCOMPARE(avi.Kinds, std::vector<int>{kvl::kBusyServer});
    QCOMPARE(form.cdsHistDesc->RecordCount(), 250);
    // The cursor goes on to the first of the 50 new rows and does not jump to the end.
    QCOMPARE(form.cdsHistDesc->RecNo(), 201);
    QCOMPARE(form.lblSituacao->Caption(), QStringLiteral("250 alterações"));
    // Each change once, newest first.
    for (int r = 0; r < 250; ++r)
        QCOMPARE(form.dbgPadrao->CellText(r, 7), QStringLiteral("— → %1,00").arg(249 - r));

    // At the end there is nothing more to ask for.
    QTest::keyClick(view, Qt::Key_End, Qt::ControlModifier);
    QTest::keyClick(view, Qt::Key_PageDown);
    // Still the one entry from the page before: with all 250 rows loaded, PgDn makes no further
    // call.
    QCOMPARE(avi.Kinds.size(), std::size_t(1));
    QCOMPARE(form.cdsHistDesc->RecordCount(), 250);

    // F5 starts again from the newest.
    QTest::keyClick(view, Qt::Key_F5);
    QCOMPARE(form.cdsHistDesc->RecordCount(), 200);
    QCOMPARE(form.cdsHistDesc->RecNo(), 1);
}

// Supplies main and the QApplication that the frame and AviWatch need. The .moc file is included
// after it because the Q_OBJECT class is defined in this source and not in a header.
QTEST_MAIN(TstKvl07311)
#include "tst_kvl07311.moc"
