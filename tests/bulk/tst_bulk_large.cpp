// Bulk copies larger than the answer budget and than what one call may
// write, through the real kvl-appserver and kvl-ctl as a process, on SQLite
// and PostgreSQL: the answers fit the budget, the copy goes in parts, and
// another desk's save of another client goes through meanwhile.
#include "ctlprocess.h"
#include "db/sample.h"
#include "platform/data/codec.h"
#include "platform/data/cp1252.h"
#include "platform/db/session.h"
#include "tests/support/packets.h"
#include "tests/support/testserver.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>
#include <atomic>
#include <thread>

namespace {

const QString kObject = QStringLiteral("KVL07313.rdmLoteDesc");
// Handed to the server as --max-answer and compared with the size of an answer's body, so both
// sides count the same bytes.
constexpr int kBudget = 256 * 1024;
constexpr int kOriginRows = 1000;
constexpr int kTargets = 25; // 25,000 rows written: more than one call's 20,000
const QString kOrigin = QStringLiteral("0000000001");
// Must stay outside targets(), which ends at 0000000026, and inside the 40 clients of the sample.
// Otherwise the desk's saves would change rows that the copy is checked on.
const QString kOther = QStringLiteral("0000000030"); // saved by another desk meanwhile

// Pads to the ten digits in which clients are stored: code(2) gives "0000000002".
QString code(int n)
{
    return QStringLiteral("%1").arg(n, 10, 10, QLatin1Char('0'));
}

// Starts at 2 because client 1 is the origin. With 25 targets the codes run from 0000000002 to
// 0000000026.
QStringList targets()
{
    QStringList out;
    for (int i = 0; i < kTargets; ++i) {
        out << code(i + 2);
    }
    return out;
}

// TextParams writes a whole parameter array. Dropping its first and last characters leaves the one
// escaped string, ready to sit between other parameters.
std::string quote(const QString& s)
{
    const std::string t = kvl::test::TextParams({s});
    return t.substr(1, t.size() - 2);
}

// Sends the origin, a packet with one row per target, the adjustment of minus one point, the
// replace mode and "S" to simulate or "N" to store. The one builder serves all rows, since each
// Finish() hands over a row and leaves it ready for the next.
kvl::test::RpcAnswer copy(kvl::test::RpcClient& c, const QStringList& to, bool simulate)
{
    kvl::Packet p;
    p.Fields = {{QStringLiteral("CDCLIENTE"), kvl::TFieldType::ftString, 21}};
    kvl::RecordBuilder b(1);
    for (const QString& t : to) {
        b.AddText(kvl::cp1252::FromUnicode(t));
        p.Rows.push_back(b.Finish());
    }
    return c.Call(QStringLiteral("SetCopia"), "[" + quote(kOrigin) + "," + kvl::codec::EncodePacket(p) +
                                                  ",\"-1\",\"substituir\",\"" + (simulate ? "S" : "N") +
                                                  "\"]");
}

// One row saved into another client, as a desk saves: a write of its own.
kvl::test::RpcAnswer otherSave(kvl::test::RpcClient& c, double percent, const QString& client = kOther)
{
    kvl::Packet p;
    p.Fields = {{QStringLiteral("CDSUBGRPROD"), kvl::TFieldType::ftString, 10},
                {QStringLiteral("CDARVPROD"), kvl::TFieldType::ftString, 20},
                {QStringLiteral("IDPADESCAPRE"), kvl::TFieldType::ftString, 1},
                {QStringLiteral("VRPEPADESKVL"), kvl::TFieldType::ftFloat, 0}};
    kvl::RecordBuilder b(4);
    // The empty product makes this the row of the whole group. It is the same row at each call, so
    // in merge mode a later save changes the percentage instead of adding a row.
    b.AddText("0000000001");
    b.AddText("");
    b.AddText("P");
    b.AddNumber(percent);
    p.Rows.push_back(b.Finish());
    return c.Call(QStringLiteral("SetImporta"),
                  "[" + quote(client) + "," + kvl::codec::EncodePacket(p) + ",\"mesclar\",\"N\"]");
}

// The text goes straight after FROM, so it may be a table name alone or a table with its WHERE
// clause. It reads through the test's own session, not through the server.
int rowsOf(kvl::db::Session& s, const QString& where)
{
    const kvl::Packet p = s.Query(QStringLiteral("SELECT COUNT(*) AS N FROM %1").arg(where));
    return int(kvl::test::Value(p, p.Rows.front(), 0).toDouble());
}

using Run = kvl::test::CtlRun;

Run finish(QProcess& p)
{
    return kvl::test::FinishCtl(p, 240000);
}

void startCtl(QProcess& p, const QString& config, const QStringList& args)
{
    // The child would inherit the variables of whoever runs the tests. These two are removed so
    // that neither a configuration nor a token from outside takes part beside the file given by
    // --config.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("KVL_CONFIG"));
    env.remove(QStringLiteral("KVL_APPSERVER_TOKEN"));
    p.setProcessEnvironment(env);
    p.start(kvl::test::CtlExecutable(), QStringList{QStringLiteral("--config"), config} + args);
}

} // namespace

// Each test starts a server on a database of its own, so row counts can be exact. largeCopy runs
// per engine and answerFitsAnyBudget per budget on SQLite. The two lock tests name their engine,
// because PostgreSQL locks single rows where SQLite has one write lock for the whole database.
class TstBulkLarge : public QObject {
    Q_OBJECT

private slots:
    void largeCopy_data() { kvl::test::AddEngineRows(); }
    void largeCopy();
    void answerFitsAnyBudget_data();
    void answerFitsAnyBudget();
    void copyLocksOnlyTheClientsItWrites();
    void saveThatWaitedOutTheBusyTimeout();
};

// The steps build on each other. The simulation yields the number of writes, which the JSON
// listing and the history after the apply must both equal. That holds only if nothing before the
// apply stores a row, so the order matters.
void TstBulkLarge::largeCopy()
{
    QFETCH(QString, engine);
    KVL_REQUIRE_ENGINE(engine);
    kvl::test::TestServer s(engine, {QStringLiteral("--max-answer"), QString::number(kBudget)}, {},
                            kvl::test::TestDatabase::Contents::SchemaOnly);
    QVERIFY2(s.Ok(), qPrintable(s.Error()));
    auto session = s.Database().Open();
    kvl::dbtools::SampleOptions options;
    options.Clients = 40;
    // The targets begin with a few rows of their own, so replacing has existing rows to deal with
    // and is more than a plain insert.
    options.RowsPerClient = 3;
    options.BigClientRows = kOriginRows;
    kvl::dbtools::WriteSample(*session, options);
    QTemporaryDir dir;
    const QString config = dir.filePath(QStringLiteral("kvl.ini"));
    {
        // The block closes the file, and so flushes it, before kvl-ctl is started to read it.
        QFile ini(config);
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write(QStringLiteral("[appserver]\nhost=%1\nport=%2\nread_timeout_ms=120000\n")
                      .arg(s.Process().Host())
                      .arg(s.Process().Port())
                      .toUtf8());
    }
    kvl::test::RpcClient c(s.Process().Host(), s.Process().Port(), kObject);
    c.Http().TimeoutMs = 120000;

    // The simulation: counts per client and the first rows, within the budget.
    kvl::test::RpcAnswer a = copy(c, targets(), true);
    QVERIFY2(a.Ok(), qPrintable(a.Message()));
    QVERIFY2(a.Body.size() <= std::size_t(kBudget), qPrintable(QString::number(a.Body.size())));
    QCOMPARE(a.Data().GetType(), kvl::Variant::Type::Array);
    // The simulation answers with two packets: a sample of the changed rows, then the summary with
    // its counts.
    const kvl::Packet& firstRows = a.Data().AsArray()[0].AsPacket();
    const kvl::Packet& summary = a.Data().AsArray()[1].AsPacket();
    QCOMPARE(int(summary.Rows.size()), kTargets);
    int writes = 0, listed = 0;
    for (const kvl::Record& r : summary.Rows) {
        // Columns 1 to 3 count the changes by kind. The total is at least the origin's 1000 rows
        // and can be higher when a target also loses rows that the origin lacks.
        const int n = int(r.Number(1) + r.Number(2) + r.Number(3));
        QVERIFY2(n >= kOriginRows, qPrintable(QString::number(n)));
        QCOMPARE(r.Number(4), 0.0);
        // Column 6 tells how many of the client's rows are in the first packet. At 20 for each of
        // 25 clients that is at most 500 rows, out of more than 25,000 changes at worst, and the
        // sum must match the packet.
        QVERIFY(r.Number(6) >= 1 && r.Number(6) <= 20);
        writes += n;
        listed += int(r.Number(6));
    }
    QCOMPARE(int(firstRows.Rows.size()), listed);

    // Stored in one call it would write too much: refused, nothing stored.
    a = copy(c, targets(), false);
    QVERIFY(!a.Ok());
    QVERIFY2(a.Message().contains(QStringLiteral("mais de 20000 linhas")), qPrintable(a.Message()));
    QCOMPARE(rowsOf(*session, QStringLiteral("HISTDESCKVL")), 0);

    // kvl-ctl --json gets the whole diff, by calls that each fit.
    QProcess json;
    // Without --aplicar this stores nothing, which keeps the history empty for the count after the
    // apply.
    startCtl(json, config,
             QStringList{QStringLiteral("copiar"), kOrigin} + targets() +
                 QStringList{QStringLiteral("--ajuste"), QStringLiteral("-1"), QStringLiteral("--substituir"),
                             QStringLiteral("--json")});
    Run r = finish(json);
    QVERIFY2(r.Exit == 0, qPrintable(r.Err + r.Out.left(500)));
    const QJsonObject top = QJsonDocument::fromJson(r.Out.toUtf8()).object();
    QCOMPARE(top[QStringLiteral("completo")].toBool(), true);
    // The listing has to hold each change counted above, not just the sample of up to 20 per
    // client.
    QCOMPARE(top[QStringLiteral("linhas")].toArray().size(), writes);
    QCOMPARE(s.Process().Output().count(QStringLiteral("-32001")), 0);

    // The apply in parts while another desk saves another client.
    QProcess apply;
    startCtl(apply, config,
             QStringList{QStringLiteral("copiar"), kOrigin} + targets() +
                 QStringList{QStringLiteral("--ajuste"), QStringLiteral("-1"), QStringLiteral("--substituir"),
                             QStringLiteral("--aplicar")});
    // Waits for the process to run before the desk starts, so that the saves fall into the time of
    // the copy.
    QVERIFY(apply.waitForStarted());
    // The one variable both threads touch while they run. The counter and the failures belong to
    // the desk thread until join(), after which the test may read them without a lock.
    std::atomic<bool> done{false};
    int saves = 0;
    QStringList failures;
    std::thread desk([&] {
        // The thread has a connection of its own, since c belongs to the test's thread. Failures
        // are gathered here and checked later, because a QVERIFY would merely return from the
        // lambda.
        kvl::test::RpcClient other(s.Process().Host(), s.Process().Port(), kObject);
        other.Http().TimeoutMs = 60000;
        for (int i = 0; i < 2000 && !done; ++i) {
            // The percentage runs from 1 to 50 and starts again, so consecutive saves differ and
            // each has something to write.
            const kvl::test::RpcAnswer o = otherSave(other, 1 + i % 50);
            ++saves;
            if (!o.Ok()) {
                failures << o.Message();
            }
        }
    });
    // No check may stand between here and join(): a failed QVERIFY returns at once, and destroying
    // a thread that is still joinable ends the whole program.
    r = finish(apply);
    done = true;
    desk.join();
    QVERIFY2(r.Exit == 0, qPrintable(r.Err + r.Out.right(500)));
    // At least 25,000 writes with at most 20,000 per call need two parts.
    QVERIFY2(r.Err.contains(QStringLiteral("Parte 2 de 2")), qPrintable(r.Err));
    QVERIFY2(r.Out.contains(QStringLiteral("Gravado em 2 partes")), qPrintable(r.Out.right(500)));
    QVERIFY(saves > 0);
    QVERIFY2(failures.isEmpty(), qPrintable(failures.join(QLatin1Char('\n'))));
    for (const QString& t : targets()) {
        // Exactly the origin's count: the rows a target had before were replaced, not kept beside
        // the new ones.
        QCOMPARE(rowsOf(*session, QStringLiteral("PADESCKVL WHERE CDCLIENTE = '%1'").arg(t)), kOriginRows);
    }
    // One history record per change, as many as the simulation announced. The desk's client is
    // left out because its saves add records of their own.
    QCOMPARE(rowsOf(*session, QStringLiteral("HISTDESCKVL WHERE CDCLIENTE <> '%1'").arg(kOther)), writes);

    // Done: a second simulation finds nothing to change.
    QProcess again;
    startCtl(
        again, config,
        QStringList{QStringLiteral("copiar"), kOrigin} + targets() +
            QStringList{QStringLiteral("--ajuste"), QStringLiteral("-1"), QStringLiteral("--substituir")});
    // The adjustment is taken from the origin, which the copy leaves alone. Repeating it therefore
    // arrives at the same percentages instead of taking off another point.
    r = finish(again);
    QCOMPARE(r.Exit, 0);
    QVERIFY2(r.Out.startsWith(QStringLiteral("Nada a mudar")), qPrintable(r.Out.left(300)));
}

void TstBulkLarge::answerFitsAnyBudget_data()
{
    QTest::addColumn<int>("budget");
    QTest::addColumn<int>("clients");
    QTest::addColumn<bool>("perClient"); // a summary row per client, else one of them all
    // With 200 clients even one summary row each is too much for 4096 bytes, so the counts come as
    // a single total. With 25 clients the rows still fit.
    QTest::newRow("smallest budget, 200 clients: one line for all") << 4096 << 200 << false;
    QTest::newRow("smallest budget, 25 clients") << 4096 << 25 << true;
    QTest::newRow("16 KiB") << 16384 << 25 << true;
    QTest::newRow("1 MiB") << 1024 * 1024 << 25 << true;
}

// Whatever the budget, the simulation answers within it, and its counts are
// the whole operation's.
void TstBulkLarge::answerFitsAnyBudget()
{
    QFETCH(int, budget);
    QFETCH(int, clients);
    QFETCH(bool, perClient);
    kvl::test::TestServer s(QStringLiteral("sqlite3"),
                            {QStringLiteral("--max-answer"), QString::number(budget)}, {},
                            kvl::test::TestDatabase::Contents::SchemaOnly);
    QVERIFY2(s.Ok(), qPrintable(s.Error()));
    auto session = s.Database().Open();
    kvl::dbtools::SampleOptions options;
    // One more than the targets, for the origin. The targets start empty, so the copy consists of
    // inserts alone and their number is known beforehand.
    options.Clients = clients + 1;
    options.RowsPerClient = 0;
    options.BigClientRows = kOriginRows;
    kvl::dbtools::WriteSample(*session, options);
    kvl::test::RpcClient c(s.Process().Host(), s.Process().Port(), kObject);
    QStringList to;
    for (int i = 0; i < clients; ++i) {
        to << code(i + 2);
    }
    const kvl::test::RpcAnswer a = copy(c, to, true);
    QVERIFY2(a.Ok(), qPrintable(a.Message()));
    QVERIFY2(a.Body.size() <= std::size_t(budget), qPrintable(QString::number(a.Body.size())));
    const kvl::Packet& summary = a.Data().AsArray()[1].AsPacket();
    QCOMPARE(int(summary.Rows.size()), perClient ? clients : 1);
    double inserts = 0;
    for (const kvl::Record& r : summary.Rows) {
        // The client column is empty just in the row that totals all clients.
        QCOMPARE(r.Text(0).empty(), !perClient);
        inserts += r.Number(1);
    }
    // For 200 clients this is 200,000, far over what one call may store: that limit does not stop
    // a simulation.
    QCOMPARE(inserts, double(clients * kOriginRows));
}

// PostgreSQL: a copy locks the clients it writes, not its origin, and a
// client the copy holds keeps no other client's save waiting.
void TstBulkLarge::copyLocksOnlyTheClientsItWrites()
{
    KVL_REQUIRE_ENGINE(QStringLiteral("postgresql"));
    kvl::test::TestServer s(QStringLiteral("postgresql"));
    QVERIFY2(s.Ok(), qPrintable(s.Error()));
    kvl::test::RpcClient c(s.Process().Host(), s.Process().Port(), kObject);
    // The locks are held by this same thread, so a call waiting for them could not be released.
    // The timeout turns such a wait into a failed check.
    c.Http().TimeoutMs = 20000;
    auto desk = s.Database().Open();
    // Stays open to the end of the test, so both calls below run against held locks.
    kvl::db::Transaction tx(*desk);
    // As a desk saving it holds it, and as a copy to 0000000004 would.
    desk->Query(QStringLiteral("SELECT CDCLIENTE FROM CLIENTE WHERE CDCLIENTE IN ('0000000001', '0000000004')"
                               " FOR UPDATE"));
    // Reads the locked origin and writes client 0000000005, which nobody holds.
    kvl::test::RpcAnswer a =
        c.Call(QStringLiteral("SetCopia"),
               "[\"0000000001\",{\"fields\":[{\"name\":\"CDCLIENTE\",\"type\":\"string\","
               "\"size\":21}],\"rows\":[[\"0000000005\"]]},\"\",\"mesclar\",\"N\"]");
    QVERIFY2(a.Ok(), qPrintable(a.Message()));
    a = otherSave(c, 7, QStringLiteral("0000000003"));
    QVERIFY2(a.Ok(), qPrintable(a.Message()));
}

// SQLite: a save behind a write lock held past the busy timeout is told the
// database is busy, and nothing of it is stored.
void TstBulkLarge::saveThatWaitedOutTheBusyTimeout()
{
    kvl::test::TestServer s(QStringLiteral("sqlite3"));
    QVERIFY2(s.Ok(), qPrintable(s.Error()));
    kvl::test::RpcClient c(s.Process().Host(), s.Process().Port(), kObject);
    // Longer than the server's own wait for the lock, so that the answer is the server's message
    // and not a timeout of the client.
    c.Http().TimeoutMs = 60000;
    auto desk = s.Database().Open();
    const int before = rowsOf(*desk, QStringLiteral("HISTDESCKVL"));
    kvl::test::RpcAnswer a;
    {
        kvl::db::Transaction tx(*desk); // BEGIN IMMEDIATE: the write lock, held
        // The call blocks this thread, so the lock is surely held until the server has given up.
        a = otherSave(c, 9, QStringLiteral("0000000002"));
    }
    QVERIFY(!a.Ok());
    QCOMPARE(a.Message(),
             QStringLiteral("O banco de dados está ocupado com outra gravação e não atendeu a tempo; "
                            "nada foi gravado. Tente de novo em instantes."));
    QCOMPARE(rowsOf(*desk, QStringLiteral("HISTDESCKVL")), before);
}

QTEST_GUILESS_MAIN(TstBulkLarge)
#include "tst_bulk_large.moc"
