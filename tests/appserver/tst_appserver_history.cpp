// Users, rights and the history of the discount rows, through the real
// kvl-appserver on SQLite and PostgreSQL.
#include "db/schema.h"
#include "platform/db/session.h"
#include "tests/support/packets.h"
#include "tests/support/testserver.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The "old" and "new" arrays of the changes below give their values in this order, so the sixth
// one, 7.5 in kInsert, is VRPEPADESKVL. Reordering the fields means reordering those arrays too.
const std::string kFields =
    R"([{"name":"CDCLIENTE","type":"string","size":21},{"name":"CDGRUPPROD","type":"string","size":10},)"
    R"({"name":"CDSUBGRPROD","type":"string","size":10},{"name":"CDPRODUTO","type":"string","size":10},)"
    R"({"name":"IDPADESCAPRE","type":"string","size":1},{"name":"VRPEPADESKVL","type":"float"},)"
    R"({"name":"CDPADESCKVLV","type":"string","size":4}])";

std::string delta(const std::string& changes)
{
    // The parameter list has a single element, the packet. Several changes go in one delta when
    // the caller joins them with commas, as the tests of refusal and crash do.
    return R"([{"fields":)" + kFields + R"(,"changes":[)" + changes + "]}]";
}

// Rows of client 0000000001 in the fixture: 0001 (subgroup 1, no product, P, 10 %).
const std::string kInsert =
    R"({"op":"insert","new":["0000000001","0000000001","0000000004","*","",7.5,"*"]})";
// The old row is what kInsert stores, with its code "*" replaced by 0005, the code the server is
// expected to assign on a fresh fixture. It fits only after kInsert has run.
const std::string kUpdate =
    R"({"op":"update","old":["0000000001","0000000001","0000000004","*","",7.5,"0005"],)"
    R"("new":["0000000001","0000000001","0000000004","*","D",8,"0005"]})";
// The old row repeats the new one of kUpdate, so this change fits only after insert and update, in
// that order.
const std::string kDelete =
    R"({"op":"delete","old":["0000000001","0000000001","0000000004","*","D",8,"0005"]})";

// Looks in the folder of the server's executable, so the tools have to be built next to it.
QString tool(const char* name)
{
    return QFileInfo(kvl::test::AppServerProcess::Executable()).absolutePath() + QLatin1Char('/') +
           QLatin1String(name);
}

// kvl-users on the file: the token it printed (empty when it printed none).
QString users(const QString& file, const QStringList& args, int* exitCode = nullptr)
{
    QProcess p;
    p.start(tool("kvl-users"), QStringList{QStringLiteral("--arquivo"), file} + args);
    // The process must have ended before its exit code and its whole output can be read; the wait
    // gives up after 20 seconds.
    p.waitForFinished(20000);
    if (exitCode) {
        *exitCode = p.exitCode();
    }
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

int count(kvl::db::Session& s, const QString& table)
{
    // COUNT(*) gives one row even for an empty table, so Rows.front() exists whenever the query
    // succeeds.
    const kvl::Packet p = s.Query(QStringLiteral("SELECT COUNT(*) AS N FROM %1").arg(table));
    return int(kvl::test::Value(p, p.Rows.front(), 0).toDouble());
}

// The history of client 0000000001: "op|user|code|fields..." newest first.
QString history(kvl::test::RpcClient& c, const QString& since = {}, const QString& until = {})
{
    // The parameters are the client, the first and last day and the mark of the page to go on
    // from. The mark is left empty, so only the first page is read.
    const kvl::test::RpcAnswer a =
        c.Call(QStringLiteral("GetHistorico"),
               kvl::test::TextParams({QStringLiteral("0000000001"), since, until, QString()}));
    if (!a.Ok()) {
        // A refusal comes back as text, so a failed QCOMPARE shows the server's message next to
        // the expected history.
        return QStringLiteral("refused: ") + a.Message() + QString::fromStdString(a.Body);
    }
    return kvl::test::Render(a.Data().AsArray().at(0).AsPacket(),
                             {"IDOPERHIST", "CDUSUARIO", "CDPADESCKVLV", "CDSUBGRPRODANT", "CDSUBGRPRODNOV",
                              "CDPRODUTOANT", "CDPRODUTONOV", "IDPADESCAPREANT", "IDPADESCAPRENOV",
                              "VRPEPADESKVLANT", "VRPEPADESKVLNOV"});
}

// The users file's re-check, once a second, with room for a loaded machine.
constexpr int kRecheckMs = 5000;

// A server with a users file: "ana" may change, "leo" may read.
struct UsersServer {
    // The order of these members matters, since they are initialised from top to bottom: the
    // folder, then the file's path, then both users written to the file, and last the server that
    // reads it.
    QTemporaryDir dir;
    QString file = dir.filePath(QStringLiteral("users"));
    QString ana = users(file, {QStringLiteral("adicionar"), QStringLiteral("ana"),
                               QStringLiteral("--direito"), QStringLiteral("edicao")});
    // Without --direito the user gets the right to read only; disableAndRotate() sees it as
    // "leo/leitura".
    QString leo = users(file, {QStringLiteral("adicionar"), QStringLiteral("leo")});
    kvl::test::TestServer server;

    // The environment reaches the server process as it starts; crashLeavesNeither() uses it to
    // choose where the server dies.
    UsersServer(const QString& engine, const kvl::test::EnvChanges& env = {})
        : server(engine, {QStringLiteral("--users-file"), file, QStringLiteral("--verbose")}, env)
    {
    }

    // Makes a new client with the given token at each call, so one test can speak as several users
    // at once. An empty token stands for a caller without one.
    std::unique_ptr<kvl::test::RpcClient> As(const QString& token,
                                             const char* object = "KVL07310.rdmParamDesc")
    {
        auto c = std::make_unique<kvl::test::RpcClient>(server.Process().Host(), server.Process().Port(),
                                                        QString::fromLatin1(object));
        c->Token = token.toStdString();
        return c;
    }
};

} // namespace

// Each test starts its own server or database, so rows, history and users begin fresh. That is why
// the tests can expect the code 0005 and a history count of exactly 0.
class TstAppserverHistory : public QObject {
    Q_OBJECT

private slots:
    void historyOfEachChange_data() { kvl::test::AddEngineRows(); }
    void historyOfEachChange();
    void refusedWritesNothing_data() { kvl::test::AddEngineRows(); }
    void refusedWritesNothing();
    void crashLeavesNeither_data();
    void crashLeavesNeither();
    void pagesAndBounds_data() { kvl::test::AddEngineRows(); }
    void pagesAndBounds();
    void disableAndRotate();
    void sharedTokenIsDash();
    void tokensNeverLoggedOrStored();
    void initAddsHistoryToOldDatabase_data() { kvl::test::AddEngineRows(); }
    void initAddsHistoryToOldDatabase();
};

void TstAppserverHistory::historyOfEachChange()
{
    QFETCH(QString, engine);
    KVL_REQUIRE_ENGINE(engine);
    UsersServer u(engine);
    QVERIFY2(u.server.Ok(), qPrintable(u.server.Error()));
    auto ana = u.As(u.ana);
    // The order is fixed: the update names the row as the insert left it, and the delete names it
    // as the update left it.
    for (const std::string& change : {kInsert, kUpdate, kDelete}) {
        const kvl::test::RpcAnswer a = ana->Call(QStringLiteral("SetParamDesc"), delta(change));
        QVERIFY2(a.Ok(), qPrintable(a.Message()));
    }
    auto reader = u.As(u.leo, "KVL07311.rdmHistDesc");
    // Fields come in pairs, before and after. An insert has null in each "before", a delete null
    // in each "after", and the update shows both, as in 7.5|8. Null is kept apart from empty text:
    // kInsert's empty IDPADESCAPRE shows as nothing between the bars.
    QCOMPARE(history(*reader), QStringLiteral("E|ana|0005|0000000004|null|*|null|D|null|8|null; "
                                              "A|ana|0005|0000000004|0000000004|*|*||D|7.5|8; "
                                              "I|ana|0005|null|0000000004|null|*|null||null|7.5"));
    // When: UTC to the millisecond; where: this server.
    const kvl::test::RpcAnswer a = reader->Call(
        QStringLiteral("GetHistorico"), kvl::test::TextParams({QStringLiteral("0000000001"), "", "", ""}));
    const kvl::Packet& p = a.Data().AsArray().at(0).AsPacket();
    const QString when = kvl::test::Value(p, p.Rows.front(), p.IndexOf(QStringLiteral("DTHRHIST")));
    QVERIFY2(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$"))
                 .match(when)
                 .hasMatch(),
             qPrintable(when));
    // The instance has to end in a colon and the server's port, which tells apart servers that
    // write to one database.
    const QString instance = kvl::test::Value(p, p.Rows.front(), p.IndexOf(QStringLiteral("NMINSTANCIA")));
    QVERIFY2(instance.endsWith(QLatin1Char(':') + QString::number(u.server.Process().Port())),
             qPrintable(instance));
    // The second element of the answer is the mark of the next page; empty means that these three
    // records were the last.
    QCOMPARE(a.Data().AsArray().at(1).AsString(), QString());
}

void TstAppserverHistory::refusedWritesNothing()
{
    QFETCH(QString, engine);
    KVL_REQUIRE_ENGINE(engine);
    UsersServer u(engine);
    QVERIFY2(u.server.Ok(), qPrintable(u.server.Error()));
    // A session straight to the database, past the server, so the checks see what is stored and
    // not what the server reports.
    auto session = u.server.Database().Open();
    const QString before = kvl::test::StoredRows(*session, QStringLiteral("0000000001"));

    // A reader may not change, whatever the delta.
    auto leo = u.As(u.leo);
    // kInsert is a delta the server accepts from ana, so the refusal here comes from leo's right
    // alone.
    kvl::test::RpcAnswer a = leo->Call(QStringLiteral("SetParamDesc"), delta(kInsert));
    QVERIFY(!a.Ok());
    QCOMPARE(a.Message(), QStringLiteral("Usuário sem permissão para alterar descontos."));
    // ...but may read.
    QVERIFY(leo->Call(QStringLiteral("GetParamDescCli"), R"(["0000000001"])").Ok());

    // A delta refused in its second change stores neither change nor history.
    auto ana = u.As(u.ana);
    // The old row says 99 %, while the fixture's row 0001 holds 10 %. The server must take it as
    // changed by someone else and refuse it.
    const std::string stale =
        R"({"op":"update","old":["0000000001","0000000001","0000000001","*","P",99,"0001"],)"
        R"("new":["0000000001","0000000001","0000000001","*","P",11,"0001"]})";
    // The valid insert goes first on purpose: it has to be undone when the second change fails,
    // together with its history record.
    a = ana->Call(QStringLiteral("SetParamDesc"), delta(kInsert + "," + stale));
    QVERIFY(!a.Ok());
    QVERIFY2(a.Message().contains(QStringLiteral("alterado ou excluído")), qPrintable(a.Message()));

    // Read after both refusals, so this one comparison covers the reader's attempt and the
    // half-valid delta.
    QCOMPARE(kvl::test::StoredRows(*session, QStringLiteral("0000000001")), before);
    QCOMPARE(count(*session, QStringLiteral("HISTDESCKVL")), 0);
}

void TstAppserverHistory::crashLeavesNeither_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("point");
    for (const char* engine : kvl::test::EngineNames()) {
        // The points lie at the first statement, at the second and just before the commit, so the
        // server dies with different amounts of work done but not committed. Each runs on each
        // engine.
        for (const char* point : {"stmt:1", "stmt:2", "before_commit"}) {
            QTest::addRow("%s/%s", engine, point)
                << QString::fromLatin1(engine) << QString::fromLatin1(point);
        }
    }
}

void TstAppserverHistory::crashLeavesNeither()
{
    QFETCH(QString, engine);
    QFETCH(QString, point);
    KVL_REQUIRE_ENGINE(engine);
    // The crash point has to be in the environment before the server starts.
    UsersServer u(engine, {{"KVL_CRASH_AT", point.toStdString()}});
    QVERIFY2(u.server.Ok(), qPrintable(u.server.Error()));
    auto session = u.server.Database().Open();
    const QString before = kvl::test::StoredRows(*session, QStringLiteral("0000000001"));
    // Unlike the stale change in refusedWritesNothing(), this one names the stored 10 %, so the
    // delta is valid and only the crash can stop it.
    const std::string second =
        R"({"op":"update","old":["0000000001","0000000001","0000000001","*","P",10,"0001"],)"
        R"("new":["0000000001","0000000001","0000000001","*","P",11,"0001"]})";
    auto ana = u.As(u.ana);
    // The answer is ignored, since the server is expected to die during the call.
    ana->Call(QStringLiteral("SetParamDesc"), delta(kInsert + "," + second));
    // This comes before the rows are compared: the exit code shows that the crash point was
    // reached. Without it, unchanged rows could also mean that the call never arrived.
    QCOMPARE(u.server.Process().Wait(10000), 137);
    QCOMPARE(kvl::test::StoredRows(*session, QStringLiteral("0000000001")), before);
    QCOMPARE(count(*session, QStringLiteral("HISTDESCKVL")), 0);
}

void TstAppserverHistory::pagesAndBounds()
{
    QFETCH(QString, engine);
    KVL_REQUIRE_ENGINE(engine);
    UsersServer u(engine);
    QVERIFY2(u.server.Ok(), qPrintable(u.server.Error()));
    auto session = u.server.Database().Open();
    // 450 records over three days, pairs of them at the same instant, and
    // another client's records in between.
    {
        // One transaction for the 450 inserts; they become visible to the server's own connection
        // only with the commit, before the first call.
        kvl::db::Transaction tx(*session);
        for (int i = 0; i < 450; ++i) {
            kvl::db::TParams p;
            // Whole-number division gives records 2k and 2k+1 the same instant: 4 and 5 both fall
            // 2000 s after midnight. The last pair lies at 224000 s, on 3 March.
            p.Add(QStringLiteral("P_D"))
                .SetAsString(QDateTime(QDate(2026, 3, 1), QTime(0, 0), Qt::UTC)
                                 .addSecs(qint64(i / 2) * 1000)
                                 .toString(Qt::ISODateWithMs));
            // Every third record, from 0 on, goes to the other client, which leaves 300 of the 450
            // for client 0000000001.
            p.Add(QStringLiteral("P_C"))
                .SetAsString(i % 3 ? QStringLiteral("0000000001") : QStringLiteral("0000000002"));
            p.Add(QStringLiteral("P_K")).SetAsString(QString::number(i));
            session->Execute(
                QStringLiteral("INSERT INTO HISTDESCKVL (DTHRHIST, CDUSUARIO, NMINSTANCIA, IDOPERHIST,"
                               " CDCLIENTE, CDPADESCKVLV) VALUES (:P_D, 'ana', 't', 'I', :P_C, :P_K)"),
                p);
        }
        tx.Commit();
    }
    auto c = u.As(u.leo, "KVL07311.rdmHistDesc");
    // Follows the page marks from an empty one until the server returns an empty one again,
    // collecting the codes in the order received. A refusal gives a list holding just its message,
    // which then fails the comparison.
    auto all = [&](const QString& since, const QString& until, int* pages) {
        QStringList keys;
        QString next;
        *pages = 0;
        do {
            const kvl::test::RpcAnswer a = c->Call(QStringLiteral("GetHistorico"),
                                                   kvl::test::TextParams({"0000000001", since, until, next}));
            if (!a.Ok()) {
                return QStringList{a.Message()};
            }
            const kvl::Packet& p = a.Data().AsArray().at(0).AsPacket();
            for (const kvl::Record& r : p.Rows) {
                keys << kvl::test::Value(p, r, p.IndexOf(QStringLiteral("CDPADESCKVLV")));
            }
            next = a.Data().AsArray().at(1).AsString();
            // The limit of 10 pages ends the loop even if the marks never run out.
            ++*pages;
        } while (!next.isEmpty() && *pages < 10);
        return keys;
    };
    QStringList expected;
    // Newest first, and within one instant the later record first: 5 comes before 4. Pages that
    // cut a pair apart must neither lose nor repeat one of the two.
    for (int i = 449; i >= 0; --i) {
        if (i % 3) {
            expected << QString::number(i);
        }
    }
    int pages = 0;
    QCOMPARE(all({}, {}, &pages), expected);
    // The 300 records have to take two pages, so the walk does cross a page boundary.
    QCOMPARE(pages, 2);
    // Day bounds: 2026-03-02 holds instants 86400..172799 s, records 2*86..2*172+1.
    QStringList day;
    for (const QString& k : expected) {
        const int i = k.toInt();
        // The division is cut to a whole number, as it was when inserting. Record 173 gives 86000
        // and falls before the day, 174 gives 87000 and is the first inside, and 345 gives 172000
        // and is the last.
        if (i / 2 * 1000 >= 86400 && i / 2 * 1000 < 172800) {
            day << k;
        }
    }
    // Both bounds name the same date, so the last day has to count in full, not just its midnight.
    QCOMPARE(all(QStringLiteral("2026-03-02"), QStringLiteral("2026-03-02"), &pages), day);
    const kvl::test::RpcAnswer bad =
        c->Call(QStringLiteral("GetHistorico"), kvl::test::TextParams({"0000000001", "02/03/2026", "", ""}));
    // In JSON-RPC -32602 means invalid parameters: a date in day/month/year form is refused, not
    // read as some other day.
    QCOMPARE(bad.ErrorCode(), -32602);
}

void TstAppserverHistory::disableAndRotate()
{
    UsersServer u(QStringLiteral("sqlite3"));
    QVERIFY2(u.server.Ok(), qPrintable(u.server.Error()));
    // Asks the server who the token belongs to and gives "user/right", or the HTTP status as text
    // when it is not 200. One string comparison thus covers both outcomes.
    auto who = [&](const QString& token) {
        auto c = u.As(token, "KVL.rdmSessao");
        const kvl::test::RpcAnswer a = c->Call(QStringLiteral("GetUsuario"));
        if (a.HttpStatus != 200) {
            return QString::number(a.HttpStatus);
        }
        return a.Data()[QStringLiteral("usuario")].AsString() + QLatin1Char('/') +
               a.Data()[QStringLiteral("direito")].AsString();
    };
    QCOMPARE(who(u.ana), QStringLiteral("ana/edicao"));
    QCOMPARE(who(u.leo), QStringLiteral("leo/leitura"));
    QCOMPARE(who(u.ana + QLatin1Char('x')), QStringLiteral("401"));
    QCOMPARE(who({}), QStringLiteral("401"));

    // The server looks at the file once a second, off the requests: an edit
    // counts within about a second (docs/operations.md).
    users(u.file, {QStringLiteral("desativar"), QStringLiteral("leo")});
    // The macro calls who() again at each try, so every try is a new request. The user stays in
    // the file but the token stops working.
    QTRY_COMPARE_WITH_TIMEOUT(who(u.leo), QStringLiteral("401"), kRecheckMs);
    const QString rotated = users(u.file, {QStringLiteral("renovar"), QStringLiteral("ana")});
    QVERIFY(!rotated.isEmpty() && rotated != u.ana);
    QTRY_COMPARE_WITH_TIMEOUT(who(rotated), QStringLiteral("ana/edicao"), kRecheckMs);
    // No waiting is needed here: the new token was just accepted, so the server has already read
    // the file in which it replaced the old one.
    QCOMPARE(who(u.ana), QStringLiteral("401"));

    // A broken file lets nobody in; once right again, the users are back.
    QFile f(u.file);
    QVERIFY(f.open(QIODevice::Append));
    f.write("ruim\n");
    f.close();
    // The token was valid a moment ago, so the 401 comes from the unreadable line alone: the
    // server does not go on with the users it knew before.
    QTRY_COMPARE_WITH_TIMEOUT(who(rotated), QStringLiteral("401"), kRecheckMs);
    int code = 0;
    users(u.file, {QStringLiteral("listar")}, &code);
    // The tool refuses the same broken file with exit code 1 and does not list the lines that are
    // still right.
    QCOMPARE(code, 1);
}

void TstAppserverHistory::sharedTokenIsDash()
{
    QTemporaryDir dir;
    const QString tokenFile = dir.filePath(QStringLiteral("token"));
    QFile f(tokenFile);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("s3gredo-compartilhado\n");
    // Closing writes the text out before the server starts and reads it. The newline at the end is
    // not part of the token, as the client below sends it without one.
    f.close();
    kvl::test::TestServer s(QStringLiteral("sqlite3"), {QStringLiteral("--token-file"), tokenFile});
    QVERIFY2(s.Ok(), qPrintable(s.Error()));
    kvl::test::RpcClient c(s.Process().Host(), s.Process().Port(), QStringLiteral("KVL.rdmSessao"));
    c.Token = "s3gredo-compartilhado";
    const kvl::test::RpcAnswer a = c.Call(QStringLiteral("GetUsuario"));
    QVERIFY2(a.Ok(), a.Body.c_str());
    // A shared token names no person, so the user is "-", and its holder gets the right to edit.
    QCOMPARE(a.Data()[QStringLiteral("usuario")].AsString(), QStringLiteral("-"));
    QCOMPARE(a.Data()[QStringLiteral("direito")].AsString(), QStringLiteral("edicao"));
}

void TstAppserverHistory::tokensNeverLoggedOrStored()
{
    UsersServer u(QStringLiteral("sqlite3"));
    QVERIFY2(u.server.Ok(), qPrintable(u.server.Error()));
    // The code below counts on this length: it keeps 42 characters and replaces the last.
    QCOMPARE(u.ana.size(), 43);
    auto ana = u.As(u.ana);
    QVERIFY(ana->Call(QStringLiteral("SetParamDesc"), delta(kInsert)).Ok());
    // One character off ana's token (never the token itself).
    const QString wrongToken = u.ana.left(42) + QLatin1Char(u.ana.endsWith(QLatin1Char('A')) ? 'B' : 'A');
    auto wrong = u.As(wrongToken);
    // The three calls up to the stop cover an accepted change, an unknown token and a known user
    // without the right, since a token could slip into the log on any of these paths.
    QCOMPARE(wrong->Call(QStringLiteral("GetParamDesc")).HttpStatus, 401);
    auto leo = u.As(u.leo);
    QVERIFY(!leo->Call(QStringLiteral("SetParamDesc"), delta(kDelete)).Ok());
    // The server is stopped first, so that the log read below is complete.
    u.server.Process().Stop();

    QFile f(u.file);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QString stored = QString::fromUtf8(f.readAll());
    // Readable by the folder's group, the server's, and by no one else.
    QCOMPARE(QFileInfo(u.file).permissions() &
                 (QFileDevice::ReadOther | QFileDevice::WriteGroup | QFileDevice::WriteOther),
             QFileDevice::Permissions());
    const QString log = u.server.Process().Output();
    QVERIFY2(log.contains(QStringLiteral("SetParamDesc")), qPrintable(log)); // the log was written
    for (const QString& secret : {u.ana, u.leo, wrongToken}) {
        // Any 16 characters of a token would be a leak.
        for (int at = 0; at + 16 <= secret.size(); at += 9) {
            // For 43 characters the windows start at 0, 9, 18 and 27, and the last one ends
            // exactly at the token's end. Pieces are searched because a shortened token in the log
            // would escape a search for the whole.
            QVERIFY2(!log.contains(secret.mid(at, 16)), "a token reached the server's log");
            QVERIFY2(!stored.contains(secret.mid(at, 16)), "a token is stored in the users file");
        }
    }
    auto session = u.server.Database().Open();
    const kvl::Packet h = session->Query(QStringLiteral("SELECT CDUSUARIO FROM HISTDESCKVL"));
    // Just one record, ana's insert: neither the unknown token nor leo's refused delete left
    // anything in the history.
    QCOMPARE(kvl::test::Render(h, {"CDUSUARIO"}), QStringLiteral("ana"));
}

void TstAppserverHistory::initAddsHistoryToOldDatabase()
{
    QFETCH(QString, engine);
    KVL_REQUIRE_ENGINE(engine);
    kvl::test::TestDatabase db(engine);
    QVERIFY2(db.Ok(), qPrintable(db.Error()));
    auto session = db.Open();
    // Dropping the table turns a current database into one from before the history. CheckSchema()
    // must notice, or the empty list expected below would prove nothing.
    session->Execute(QStringLiteral("DROP TABLE HISTDESCKVL"));
    QVERIFY(!kvl::dbtools::CheckSchema(*session).isEmpty());
    kvl::dbtools::InitSchema(*session);
    // The second run meets a complete schema and must leave it as it is, so that init can be
    // repeated.
    kvl::dbtools::InitSchema(*session);
    QCOMPARE(kvl::dbtools::CheckSchema(*session), QStringList());
    // The discount rows of the fixture must still be there: init adds what is absent and does not
    // build the tables anew.
    QVERIFY(!kvl::test::StoredRows(*session, QStringLiteral("0000000001")).isEmpty());
}

QTEST_GUILESS_MAIN(TstAppserverHistory)
#include "tst_appserver_history.moc"
