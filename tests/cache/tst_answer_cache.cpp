// The answer cache of kvl-appserver against real databases: after any change,
// by whichever writer, the next load shows it; what did not change is served
// from memory within the bound.

#include "appserver/objects/paramdesc.h"
#include "appserver/rpc/answercache.h"
#include "db/sample.h"
#include "platform/data/codec.h"
#include "platform/db/session.h"
#include "tests/support/packets.h"
#include "tests/support/testserver.h"

#include <QProcess>
#include <QtTest>
#include <atomic>
#include <thread>

using kvl::appserver::AnswerCache;
using kvl::test::RpcAnswer;
using kvl::test::RpcClient;
using kvl::test::TestServer;

namespace {

// Two clients, because one case moves a discount row from the first to the second: the answers of
// both must change.
const QStringList kClients{QStringLiteral("0000000001"), QStringLiteral("0000000002")};

// Every field of the answer, so that a name joined from any table shows.
QString render(const kvl::Packet& p)
{
    // The field list comes from the packet itself, so the rendering covers whatever columns the
    // answer has, with no list here to keep in step.
    QStringList fields;
    for (const kvl::FieldDef& f : p.Fields) {
        fields << f.Name;
    }
    return kvl::test::Render(p, fields);
}

// The clients' answers as a server gives them.
QString loaded(RpcClient& c)
{
    QString out;
    for (const QString& client : kClients) {
        const RpcAnswer a = c.Call(QStringLiteral("GetParamDescCli"), kvl::test::TextParams({client}));
        if (!a.Ok()) {
            // A failed call becomes text as well. It cannot equal what truth() gives, so the
            // comparison in the test fails and prints the server's message.
            return QStringLiteral("failed: ") + a.Message();
        }
        out += client + QStringLiteral(": ") + render(a.DataPacket()) + QStringLiteral("\n");
    }
    return out;
}

// The same read straight from the database, without any cache.
QString truth(kvl::db::Session& s)
{
    // Built in the same layout as loaded(), client by client, so that the two texts can be
    // compared directly.
    QString out;
    for (const QString& client : kClients) {
        out += client + QStringLiteral(": ") + render(kvl::appserver::paramdesc::GetParamDescCli(s, client)) +
               QStringLiteral("\n");
    }
    return out;
}

// A statement run by the engine's own command-line client, as a person would.
QString runShell(const kvl::test::TestDatabase& db, const QString& sql)
{
    // The result is empty on success and otherwise holds the client's error text. No branch goes
    // through kvl's session code, so the only trace such a write leaves is the one in the
    // database.
    QProcess p;
    if (db.Engine() == QLatin1String("sqlite3")) {
        p.start(QStringLiteral("sqlite3"), {db.Settings().Name, sql});
    } else if (db.Engine() == QLatin1String("firebird")) {
        // The password through the environment, the statement on the input.
        const kvl::DatabaseSettings s = db.Settings();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("ISC_USER"), s.User);
        env.insert(QStringLiteral("ISC_PASSWORD"), s.Password());
        p.setProcessEnvironment(env);
        // With -b the client stops at the first error and reports it in its exit code, which the
        // check at the end relies on. The character set given by -ch has to match the toUtf8() of
        // the input, or names such as 'Acém' would arrive garbled.
        p.start(QStringLiteral("isql-fb"),
                {QStringLiteral("-q"), QStringLiteral("-b"), QStringLiteral("-ch"), QStringLiteral("UTF8"),
                 QStringLiteral("%1/%2:%3").arg(s.Host).arg(s.Port).arg(s.Name)});
        p.write((sql + QStringLiteral(";\nCOMMIT;\n")).toUtf8());
        // Ends the client's input. Without it isql would go on waiting for statements and
        // waitForFinished would run into its 30 seconds.
        p.closeWriteChannel();
    } else {
        // ON_ERROR_STOP turns a refused statement into a nonzero exit code. No COMMIT is needed
        // here: a single statement given with -c commits by itself.
        p.start(QStringLiteral("psql"),
                {QStringLiteral("-v"), QStringLiteral("ON_ERROR_STOP=1"), QStringLiteral("-q"),
                 db.Settings().Connection, QStringLiteral("-c"), sql});
    }
    // The exit code is appended even when the error stream is empty, so a failure never returns
    // the empty text that callers take for success.
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        return QString::fromLocal8Bit(p.readAllStandardError()) +
               QStringLiteral(" (exit %1)").arg(p.exitCode());
    }
    return {};
}

// A delta that sets the percentage of the client's first row.
std::string percentDelta(RpcClient& c, double percent)
{
    // The row to change is loaded through the same server that will receive the delta, so the old
    // values it carries are those that server last gave out.
    const RpcAnswer a = c.Call(QStringLiteral("GetParamDescCli"), kvl::test::TextParams({kClients[0]}));
    const kvl::Packet& shape = a.DataPacket();
    kvl::Delta d;
    d.Fields = shape.Fields;
    const kvl::Record& old = shape.Rows.at(0);
    // An update carries both the old record and the new one. The new one is built over the old,
    // with the percentage as the only value named.
    d.Changes.push_back(
        kvl::Change{kvl::ChangeOp::Update, old,
                    kvl::test::MakeRecord(shape.Fields, {{QStringLiteral("VRPEPADESKVL"), percent}}, &old)});
    return kvl::test::DeltaParams(d);
}

std::unique_ptr<kvl::db::Session> open(const kvl::test::TestDatabase& db)
{
    return db.Open();
}

} // namespace

// QtTest pairs each test with the slot of the same name plus _data and runs it once for each row
// found there. missingTriggerWouldServeStale has no such slot and runs once, on SQLite.
class TstAnswerCache : public QObject {
    Q_OBJECT

private slots:
    void nextLoadShowsChange_data();
    void nextLoadShowsChange();
    void rollbackKeepsEntry_data() { kvl::test::AddEngineRows(); }
    void rollbackKeepsEntry();
    void missingTriggerWouldServeStale();
    void concurrentWriterLeavesNoStaleEntry_data() { kvl::test::AddEngineRows(); }
    void concurrentWriterLeavesNoStaleEntry();
    void staysWithinBound_data() { kvl::test::AddEngineRows(); }
    void staysWithinBound();
};

void TstAnswerCache::nextLoadShowsChange_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("writer"); // shell, server, second server
    QTest::addColumn<QString>("sql");    // shell: the statement
    // The texts are plain char pointers in UTF-8. The statements contain accented names, so they
    // must be converted with fromUtf8, not fromLatin1.
    struct Case {
        const char* name;
        const char* writer;
        const char* sql;
    };
    // The statements touch each of four tables, PRODUTO, SUBGRUPPROD, CLIENTE and PADESCKVL, since
    // a change in any of them can alter an answer. A new case has to alter something visible for
    // the two clients, or the test rejects it. The last two cases have no statement: the test
    // sends a delta instead.
    const Case cases[] = {
        {"product renamed", "shell",
         "UPDATE PRODUTO SET NMPRODUTO = 'Acém Moído kg' WHERE CDPRODUTO = '0000000003'"},
        {"product code moved", "shell",
         "UPDATE PRODUTO SET CDARVPROD = '1.01.001.0009' WHERE CDPRODUTO = '0000000003'"},
        {"product deleted", "shell", "DELETE FROM PRODUTO WHERE CDPRODUTO = '0000000003'"},
        {"subgroup renamed", "shell",
         "UPDATE SUBGRUPPROD SET NMSUBGRPROD = 'Carnes Nobres' WHERE CDGRUPPROD = '0000000001'"
         " AND CDSUBGRPROD = '0000000001'"},
        {"trade name changed", "shell",
         "UPDATE CLIENTE SET NMFANTCLIE = 'Padaria Nova' WHERE CDCLIENTE = '0000000001'"},
        {"registration changed", "shell",
         "UPDATE CLIENTE SET NRINSJURCLIE = '12345678909', IDTPIJURCLIE = 'F' WHERE CDCLIENTE = "
         "'0000000001'"},
        {"discount changed", "shell",
         "UPDATE PADESCKVL SET VRPEPADESKVL = 33 WHERE CDCLIENTE = '0000000001' AND CDPADESCKVLV = '0002'"},
        {"discount deleted", "shell",
         "DELETE FROM PADESCKVL WHERE CDCLIENTE = '0000000001' AND CDPADESCKVLV = '0001'"},
        {"discount inserted", "shell",
         "INSERT INTO PADESCKVL (CDCLIENTE, CDPADESCKVLV, CDGRUPPROD, CDSUBGRPROD, CDPRODUTO, IDPADESCAPRE,"
         " VRPEPADESKVL) VALUES ('0000000002', '0099', '0000000001', '0000000004', '*', 'C', 7)"},
        {"discount moved to another client", "shell",
         "UPDATE PADESCKVL SET CDCLIENTE = '0000000002', CDPADESCKVLV = '0098' WHERE CDCLIENTE = '0000000001'"
         " AND CDPADESCKVLV = '0002'"},
        {"saved through this server", "server", ""},
        {"saved through a second server", "second server", ""},
    };
    // Each engine gets all twelve cases, in rows named like "firebird: product renamed".
    for (const char* engine : kvl::test::EngineNames()) {
        for (const Case& c : cases) {
            QTest::newRow(
                qPrintable(QString::fromLatin1(engine) + QStringLiteral(": ") + QString::fromUtf8(c.name)))
                << QString::fromLatin1(engine) << QString::fromLatin1(c.writer) << QString::fromUtf8(c.sql);
        }
    }
}

void TstAnswerCache::nextLoadShowsChange()
{
    QFETCH(QString, engine);
    QFETCH(QString, writer);
    QFETCH(QString, sql);
    KVL_REQUIRE_ENGINE(engine);
    TestServer server(engine);
    QVERIFY2(server.Ok(), qPrintable(server.Error()));
    RpcClient c = server.Client();
    // A connection of the test's own, used only for truth(). It shares nothing with the server's
    // cache.
    auto session = open(server.Database());

    const QString before = loaded(c);
    QCOMPARE(loaded(c), before); // the second load comes from the cache
    // The starting point has to be right too: a cache that was wrong from the first load would
    // make the later comparison meaningless.
    QCOMPARE(before, truth(*session));

    if (writer == QLatin1String("shell")) {
        const QString failed = runShell(server.Database(), sql);
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
    } else if (writer == QLatin1String("server")) {
        // The delta is built first, by a load that still gives the old row. The 42 must differ
        // from the percentage stored in the fixture, or the answer would not change and the check
        // below would stop the test.
        const RpcAnswer a = c.Call(QStringLiteral("SetParamDesc"), percentDelta(c, 42));
        QVERIFY2(a.Ok(), qPrintable(a.Message() + QString::fromStdString(a.Body)));
    } else {
        kvl::test::AppServerProcess second;
        QVERIFY2(second.Start(server.Database().ServerArgs()), qPrintable(second.Error()));
        RpcClient other(second.Host(), second.Port());
        // The second server fills its own answers before it writes, so both servers hold the old
        // state when the change comes.
        QCOMPARE(loaded(other), before);
        const RpcAnswer a = other.Call(QStringLiteral("SetParamDesc"), percentDelta(other, 42));
        QVERIFY2(a.Ok(), qPrintable(a.Message()));
    }
    const QString after = truth(*session);
    QVERIFY2(after != before, "the change does not show in the answer: the case proves nothing");
    // This is the first load from this server since the change. No earlier request could have
    // refreshed the cache on the way.
    QCOMPARE(loaded(c), after);
}

void TstAnswerCache::rollbackKeepsEntry()
{
    QFETCH(QString, engine);
    KVL_REQUIRE_ENGINE(engine);
    kvl::test::TestDatabase db(engine);
    QVERIFY2(db.Ok(), qPrintable(db.Error()));
    auto reader = db.Open();
    auto writer = db.Open();
    // The cache is used here without a server, so its counters can be read directly.
    AnswerCache cache;
    // Fills the entry. The text is copied out, so later comparisons do not depend on what the
    // cache does with it.
    const std::string first = *kvl::appserver::paramdesc::CachedParamDescCli(cache, *reader, kClients[0]);
    {
        kvl::db::Transaction tx(*writer);
        writer->Execute(
            QStringLiteral("UPDATE PRODUTO SET NMPRODUTO = 'Outro' WHERE CDPRODUTO = '0000000003'"));
        writer->Execute(QStringLiteral("DELETE FROM PADESCKVL WHERE CDCLIENTE = '0000000001'"));
        tx.Rollback();
    }
    // Taken just before the load, so that the check below measures that one load and not the
    // filling.
    const AnswerCache::Stats was = cache.Snapshot();
    QCOMPARE(*kvl::appserver::paramdesc::CachedParamDescCli(cache, *reader, kClients[0]), first);
    // The text alone would not tell: after a rollback a fresh read gives the same answer. Only the
    // hit counter shows that the entry was kept.
    QCOMPARE(cache.Snapshot().Hits, was.Hits + 1);
    // The same change committed: read afresh.
    writer->Execute(QStringLiteral("UPDATE PRODUTO SET NMPRODUTO = 'Outro' WHERE CDPRODUTO = '0000000003'"));
    const std::string changed = *kvl::appserver::paramdesc::CachedParamDescCli(cache, *reader, kClients[0]);
    QVERIFY(changed != first);
    // The cache holds encoded packets, so the uncached read is encoded as well before the two are
    // compared.
    QCOMPARE(changed,
             kvl::codec::EncodePacket(kvl::appserver::paramdesc::GetParamDescCli(*reader, kClients[0])));
}

// The fixture can tell: with a trigger gone, the cache does serve the old
// answer, so the tests above would see a trigger missing.
void TstAnswerCache::missingTriggerWouldServeStale()
{
    // SQLite only: the DROP TRIGGER below names no table, which PostgreSQL would refuse.
    kvl::test::TestDatabase db(QStringLiteral("sqlite3"));
    QVERIFY2(db.Ok(), qPrintable(db.Error()));
    auto s = db.Open();
    AnswerCache cache;
    const std::string first = *kvl::appserver::paramdesc::CachedParamDescCli(cache, *s, kClients[0]);
    s->Execute(QStringLiteral("DROP TRIGGER TR_KVLV_PRODUTO_U"));
    s->Execute(QStringLiteral("UPDATE PRODUTO SET NMPRODUTO = 'Outro' WHERE CDPRODUTO = '0000000003'"));
    // Equality means here that the old name was served. If this ever fails, the cache has learned
    // of the change in some way other than the trigger, and the reasoning above no longer holds.
    QCOMPARE(*kvl::appserver::paramdesc::CachedParamDescCli(cache, *s, kClients[0]), first);
}

// A writer committing while answers are filled: whatever the interleaving,
// once it stops the cache gives what the database holds.
void TstAnswerCache::concurrentWriterLeavesNoStaleEntry()
{
    QFETCH(QString, engine);
    KVL_REQUIRE_ENGINE(engine);
    kvl::test::TestDatabase db(engine);
    QVERIFY2(db.Ok(), qPrintable(db.Error()));
    auto reader = db.Open();
    auto writer = db.Open();
    AnswerCache cache;
    std::atomic<bool> done{false};
    // A plain string is enough: the thread writes it before it ends and the test reads it only
    // after join().
    QString failure;
    // The thread uses the locals by reference. Between here and join() no QVERIFY or QCOMPARE may
    // stand: on failure they return from the function, and destroying a thread that is still
    // joinable ends the program.
    std::thread t([&] {
        try {
            for (int i = 0; i < 150; ++i) {
                writer->Execute(
                    QStringLiteral("UPDATE PRODUTO SET NMPRODUTO = 'Acém %1' WHERE CDPRODUTO = '0000000003'")
                        .arg(i));
            }
        } catch (const kvl::Exception& e) {
            failure = e.Message();
        }
        // Set after the catch, so the loading loop also ends when the writer has failed.
        done = true;
    });
    int loads = 0;
    while (!done) {
        // The answer is not compared here, because the writer may commit between the load and any
        // second read. Only the state after the writer has stopped can be judged.
        kvl::appserver::paramdesc::CachedParamDescCli(cache, *reader, kClients[0]);
        ++loads;
    }
    t.join();
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    // Zero loads would mean the writer was finished before the first load, and nothing had been
    // tested at once.
    QVERIFY(loads > 0);
    // No further commit will come to repair a wrong entry. Had a fill stored an older name as
    // current, it would still be served here.
    QCOMPARE(*kvl::appserver::paramdesc::CachedParamDescCli(cache, *reader, kClients[0]),
             kvl::codec::EncodePacket(kvl::appserver::paramdesc::GetParamDescCli(*reader, kClients[0])));
}

void TstAnswerCache::staysWithinBound()
{
    QFETCH(QString, engine);
    KVL_REQUIRE_ENGINE(engine);
    kvl::test::TestDatabase db(engine, kvl::test::TestDatabase::Contents::SchemaOnly);
    QVERIFY2(db.Ok(), qPrintable(db.Error()));
    auto s = db.Open();
    kvl::dbtools::SampleOptions options;
    options.Clients = 10000;
    options.RowsPerClient = 2;
    kvl::dbtools::WriteSample(*s, options);

    // 262144 bytes for 10000 clients would leave about 26 bytes for each answer, so the cache
    // cannot keep them all.
    constexpr std::size_t kBound = 256 * 1024;
    AnswerCache cache(kBound);
    // Codes are ten digits with leading zeros: client(7) gives "0000000007".
    auto client = [](int i) { return QStringLiteral("%1").arg(i, 10, 10, QLatin1Char('0')); };
    for (int i = 1; i <= options.Clients; ++i) {
        const std::string got = *kvl::appserver::paramdesc::CachedParamDescCli(cache, *s, client(i));
        const AnswerCache::Stats st = cache.Snapshot();
        QVERIFY2(st.Bytes <= kBound,
                 qPrintable(QStringLiteral("%1 bytes after client %2").arg(st.Bytes).arg(i)));
        // Compares at clients 1, 1001 and so on up to 9001: ten uncached reads instead of ten
        // thousand.
        if (i % 1000 == 1) {
            QCOMPARE(got,
                     kvl::codec::EncodePacket(kvl::appserver::paramdesc::GetParamDescCli(*s, client(i))));
        }
    }
    // The cache was asked for each client once, so the order of filling and the order of use are
    // the same here. The last client is the newest by either measure and the first the oldest.
    const AnswerCache::Stats full = cache.Snapshot();
    QVERIFY(full.Entries > 100);   // it did keep answers
    QVERIFY(full.Entries < 10000); // and let the oldest go
    // More than half full: room is made by dropping some entries, not by emptying the cache.
    QVERIFY(full.Bytes > kBound / 2);
    kvl::appserver::paramdesc::CachedParamDescCli(cache, *s,
                                                  client(options.Clients)); // the most recent: kept
    QCOMPARE(cache.Snapshot().Hits, full.Hits + 1);
    kvl::appserver::paramdesc::CachedParamDescCli(cache, *s, client(1)); // the oldest: gone
    // The count is unchanged from the check above, so the load of client 1 added no hit.
    QCOMPARE(cache.Snapshot().Hits, full.Hits + 1);
    QCOMPARE(cache.Snapshot().Misses, full.Misses + 1);
}

// No window system is needed. The class with Q_OBJECT is declared in this source file, so its moc
// output must be included at the end.
QTEST_GUILESS_MAIN(TstAnswerCache)
#include "tst_answer_cache.moc"
