// What the history costs a save: the save of one edited row of a client of
// 100 rows as the screen makes it (SetParamDesc, then GetParamDesc and
// GetParamDescCli to reload), against the real kvl-appserver on SQLite.
//   post_roundtrip_100_history   the server as it runs, the history stored
// Baseline, measured in the same run, rounds interleaved: the same server and
// the same calls on a database where HISTDESCKVL is a view whose INSTEAD OF
// INSERT trigger drops the record. The server still builds, binds and runs
// its INSERT; what the baseline leaves out is storing the record and its
// index entry, which is the history's cost to the save.
#include "bench/support/benchfigure.h"
#include "db/sample.h"
#include "platform/db/session.h"
#include "tests/support/packets.h"
#include "tests/support/testserver.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <cstdio>
#include <stdexcept>

namespace {

const QString kClient = QStringLiteral("0000000001");

void check(bool ok, const char* what)
{
    if (!ok) {
        throw std::runtime_error(what);
    }
}

struct Side {
    kvl::test::TestServer server{
        QStringLiteral("sqlite3"), {}, {}, kvl::test::TestDatabase::Contents::SchemaOnly};
    std::unique_ptr<kvl::test::RpcClient> client;
    kvl::Packet rows;
    int at = 0; // the row edited

    explicit Side(bool storeHistory)
    {
        check(server.Ok(), "the server did not start");
        auto session = server.Database().Open();
        kvl::dbtools::SampleOptions options;
        options.Clients = 100;
        options.RowsPerClient = 1;
        options.BigClientRows = 100;
        kvl::dbtools::WriteSample(*session, options);
        if (!storeHistory) {
            // A trigger body holds several statements, which the session refuses
            // by design; Python's sqlite3 module runs them.
            session.reset();
            QProcess py;
            py.start(QStringLiteral("python3"),
                     {QStringLiteral("-c"),
                      QStringLiteral("import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); c.executescript("
                                     "'ALTER TABLE HISTDESCKVL RENAME TO HISTDESCKVL_STORED;"
                                     " CREATE VIEW HISTDESCKVL AS SELECT * FROM HISTDESCKVL_STORED;"
                                     " CREATE TRIGGER HISTDESCKVL_DROP INSTEAD OF INSERT ON HISTDESCKVL"
                                     " BEGIN SELECT 1; END;'); c.close()"),
                      server.Database().Settings().Name});
            check(py.waitForFinished(30000) && py.exitCode() == 0,
                  "could not make the baseline's history view");
        }
        client = std::make_unique<kvl::test::RpcClient>(server.Process().Host(), server.Process().Port());
        reload();
        check(rows.Rows.size() == 100, "the sample client does not have 100 rows");
    }

    void reload()
    {
        const kvl::test::RpcAnswer a =
            client->Call(QStringLiteral("GetParamDescCli"), kvl::test::TextParams({kClient}));
        check(a.Ok(), "GetParamDescCli failed");
        rows = a.DataPacket();
    }

    // One save, the percentage of one row taken to the other value.
    double save(int round)
    {
        const kvl::Record& old = rows.Rows[std::size_t(at)];
        kvl::Delta d;
        d.Fields = rows.Fields;
        d.Changes.push_back(
            {kvl::ChangeOp::Update, old,
             kvl::test::MakeRecord(rows.Fields,
                                   {{QStringLiteral("VRPEPADESKVL"), kvl::Variant(round % 2 ? 21.0 : 22.0)}},
                                   &old)});
        QElapsedTimer t;
        t.start();
        check(client->Call(QStringLiteral("SetParamDesc"), kvl::test::DeltaParams(d)).Ok(),
              "the save was refused");
        check(client->Call(QStringLiteral("GetParamDesc")).Ok(), "GetParamDesc failed");
        reload();
        return double(t.nsecsElapsed()) / 1e6;
    }
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    kvl::bench::Args args(argc, argv, "bench_histdesc");
    if (args.Help("Usage: bench_histdesc [--repeat N]\n"
                  "Times one save of an edited row (SetParamDesc and the reload) for a client of 100 rows\n"
                  "against the real kvl-appserver on SQLite, with the history stored, beside the same on a\n"
                  "database whose history table drops what it gets. One JSON line (medians of N rounds,\n"
                  "default 41).")) {
        return 0;
    }
    const int repeat = args.Int("--repeat", 41);
    if (!args.AllKnown()) {
        return 2;
    }
    try {
        Side with(true), without(false);
        std::vector<double> ours, base;
        for (int i = 0; i <= repeat; ++i) { // the first round warms statements and connections
            const double a = with.save(i);
            const double b = without.save(i);
            if (i > 0) {
                ours.push_back(a);
                base.push_back(b);
            }
        }
        auto session = with.server.Database().Open();
        const kvl::Packet n = session->Query(QStringLiteral("SELECT COUNT(*) AS N FROM HISTDESCKVL"));
        check(kvl::test::Value(n, n.Rows.front(), 0).toInt() == repeat + 1, "the history was not stored");
        kvl::bench::PrintFigure("post_roundtrip_100_history", kvl::bench::Median(ours), "ms",
                                "post_roundtrip_100_history_not_stored", kvl::bench::Median(base));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_histdesc: %s\n", e.what());
        return 1;
    }
    return 0;
}
