// Bulk import of a client's discount rows through the real kvl-appserver:
//   bulk_import_N_simulate_ENGINE  SetImporta without storing, baseline: the
//                                  same rows posted as the screen does (SetParamDesc)
//   bulk_import_N_apply_ENGINE     SetImporta storing them, same baseline
//   bulk_import_N_apply_vs_load_and_bulk_insert_ENGINE
//                                  the same apply, baseline: one GetParamDescCli of the
//                                  N rows plus the database's own multi-row INSERT of them
#include "appserver/objects/lotedesc.h"
#include "bench/support/benchfigure.h"
#include "db/batch.h"
#include "db/sample.h"
#include "platform/data/codec.h"
#include "platform/data/cp1252.h"
#include "platform/data/exceptions.h"
#include "platform/db/session.h"
#include "tests/support/httpclient.h"
#include "tests/support/rpcclient.h"
#include "tests/support/testserver.h"

#include <QCoreApplication>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace bench = kvl::bench;
using bench::Clock;

namespace {

// The client whose exported rows feed each variant. It has to be the one WriteSample gives
// BigClientRows rows to, or the row count check in run throws.
const char kSource[] = "0000000001"; // holds the N rows
const char kTarget[] = "0000000002"; // gets them, emptied before each run

// The params are spliced in as they are, so callers pass a finished JSON array. Neither the method
// nor the params get escaped here.
std::string rpc(const char* method, const std::string& params)
{
    return std::string(R"({"jsonrpc":"2.0","id":1,"method":")") + method + R"(","params":)" + params + "}";
}

// A 200 status alone does not count as success, because the body must also carry "ok":true,
// spelled without spaces. At most 300 characters of the answer go into the exception.
void require(const kvl::test::HttpResponse& r, const char* what)
{
    if (r.Status != 200 || r.Body.find("\"ok\":true") == std::string::npos) {
        throw std::runtime_error(std::string(what) + " failed: " + r.Body.substr(0, 300));
    }
}

// Deletes straight through the benchmark's own session rather than through the server. Callers do
// this before they take the start time, so no figure includes it.
void emptyTarget(kvl::db::Session& s)
{
    s.Execute(QStringLiteral("DELETE FROM PADESCKVL WHERE CDCLIENTE = '%1'").arg(QLatin1String(kTarget)));
}

// Measures one engine from an empty schema to the printed figures. All request bodies are built
// once before the loop, so their encoding is not timed.
void run(const QString& engine, int rows, int repeat)
{
    kvl::test::TestServer server(engine, {}, {}, kvl::test::TestDatabase::Contents::SchemaOnly);
    if (!server.Database().Ok()) {
        throw std::runtime_error(server.Database().Error().toStdString());
    }
    auto session = server.Database().Open();
    {
        kvl::dbtools::SampleOptions options;
        options.Clients = 20;
        options.RowsPerClient = 10;
        // Rows sets the size of the one large client that is copied; the other clients only give
        // the table some ordinary content.
        options.BigClientRows = rows;
        kvl::dbtools::WriteSample(*session, options);
    }
    if (!server.Ok()) {
        throw std::runtime_error(server.Error().toStdString());
    }
    kvl::test::HttpClient http(server.Process().Host().toStdString(), server.Process().Port());
    http.TimeoutMs = 120000; // 9,999 rows posted row by row take seconds on a server engine
    const std::string lote = "/rpc/" + std::string(kvl::appserver::lotedesc::kServerName);
    const std::string screen = "/rpc/KVL07310.rdmParamDesc";

    // The source's rows, as the import's lines and as the screen's delta.
    const kvl::test::HttpResponse exported =
        http.Post(lote, rpc("GetExporta", kvl::test::TextParams({QString::fromLatin1(kSource)})));
    require(exported, "GetExporta");
    const std::string body = exported.Body;
    const std::size_t at = body.find("\"data\":");
    // Cuts the packet out of the answer by position: 7 is the length of "data": and 9 adds the two
    // closing braces behind it. With at = 20 and a body of 100 characters, the view starts at 27
    // and takes 71, leaving out 98 and 99. This holds only while data is the last member of the
    // inner object and nothing follows the braces.
    const kvl::Packet source =
        kvl::codec::DecodePacket(std::string_view(body).substr(at + 7, body.size() - at - 9));
    kvl::Packet lines;
    lines.Fields = kvl::appserver::lotedesc::LinhaFields();
    kvl::Delta delta;
    // The order of these five fields and the two after them is the order in which the db builder
    // is filled below; both have to change together.
    for (const char* f : {"CDCLIENTE", "CDGRUPPROD", "CDSUBGRPROD", "CDPRODUTO", "IDPADESCAPRE"}) {
        delta.Fields.push_back({QString::fromLatin1(f), kvl::TFieldType::ftString, 21});
    }
    delta.Fields.push_back({QStringLiteral("VRPEPADESKVL"), kvl::TFieldType::ftFloat, 0});
    delta.Fields.push_back({QStringLiteral("CDPADESCKVLV"), kvl::TFieldType::ftString, 4});
    const int sub = source.IndexOf(QStringLiteral("CDSUBGRPROD")),
              arv = source.IndexOf(QStringLiteral("CDARVPROD")),
              pres = source.IndexOf(QStringLiteral("IDPADESCAPRE")),
              pct = source.IndexOf(QStringLiteral("VRPEPADESKVL")),
              grp = source.IndexOf(QStringLiteral("CDGRUPPROD")),
              prod = source.IndexOf(QStringLiteral("CDPRODUTO"));
    // Both builders are reused for every row. The sizes match the five and seven Add calls made
    // before each Finish.
    kvl::RecordBuilder lb(5), db(7);
    // The first column of the import is a running number that starts at 2, so ten rows carry 2 to
    // 11.
    int n = 2;
    for (const kvl::Record& r : source.Rows) {
        lb.AddNumber(n++);
        lb.AddText(r.Text(sub));
        lb.AddText(r.Text(arv));
        lb.AddText(r.Text(pres));
        lb.AddNumber(r.Number(pct));
        lines.Rows.push_back(lb.Finish());
        db.AddText(kTarget);
        db.AddText(r.Text(grp));
        db.AddText(r.Text(sub));
        db.AddText(r.Text(prod));
        db.AddText(r.Text(pres));
        db.AddNumber(r.Number(pct));
        // Each posted row has the same "*" in CDPADESCKVLV, whereas the direct INSERT further down
        // fills that column with its own numbers.
        db.AddText("*");
        kvl::Change c;
        // Inserts alone are enough, since the target is emptied before the delta is posted.
        c.Op = kvl::ChangeOp::Insert;
        c.New = db.Finish();
        delta.Changes.push_back(std::move(c));
    }
    // The figure names contain the requested row count, so an export of another size has to stop
    // the run instead of being reported under the wrong name.
    if (int(lines.Rows.size()) != rows) {
        throw std::runtime_error("the source has " + std::to_string(lines.Rows.size()) + " rows");
    }
    const std::string linesJson = kvl::codec::EncodePacket(lines);
    // The four params are the target client, the lines, the mode and the flag that tells
    // simulation ("S") from storing ("N"). The two bodies differ in that flag alone.
    auto importBody = [&](const char* simular) {
        return rpc("SetImporta",
                   std::string("[\"") + kTarget + "\"," + linesJson + ",\"mesclar\",\"" + simular + "\"]");
    };
    const std::string simulate = importBody("S"), apply = importBody("N");
    const std::string post = rpc("SetParamDesc", "[" + kvl::codec::EncodeDelta(delta) + "]");
    const std::string load = rpc("GetParamDescCli", kvl::test::TextParams({QString::fromLatin1(kSource)}));

    std::vector<double> sim, app, screenPost, loadPlusBulk;
    // One pass more than asked for: repeat = 7 makes eight passes and keeps seven samples, whose
    // median is the fourth in order.
    for (int i = 0; i < repeat + 1; ++i) {
        emptyTarget(*session);
        auto t0 = Clock::now();
        require(http.Post(lote, simulate), "SetImporta S");
        const double s = bench::Ms(Clock::now() - t0);

        t0 = Clock::now();
        // No emptying is needed in between, because the simulation stored nothing and the target
        // is still empty.
        require(http.Post(lote, apply), "SetImporta N");
        const double a = bench::Ms(Clock::now() - t0);

        // The apply has just filled the target, so without this the same rows would be inserted a
        // second time.
        emptyTarget(*session);
        t0 = Clock::now();
        require(http.Post(screen, post), "SetParamDesc");
        const double p = bench::Ms(Clock::now() - t0);

        emptyTarget(*session);
        t0 = Clock::now();
        // This answer is only checked and timed. The rows inserted next come from the packet
        // decoded before the loop, so decoding is not part of the baseline.
        require(http.Post(screen, load), "GetParamDescCli");
        {
            kvl::db::Transaction tx(*session);
            // The column list fixes the order of the Text and Number calls for each row; here
            // CDPADESCKVLV comes second, not last as in the delta.
            kvl::dbtools::BatchInserter ins(*session, QStringLiteral("PADESCKVL"),
                                            {QStringLiteral("CDCLIENTE"), QStringLiteral("CDPADESCKVLV"),
                                             QStringLiteral("CDGRUPPROD"), QStringLiteral("CDSUBGRPROD"),
                                             QStringLiteral("CDPRODUTO"), QStringLiteral("IDPADESCAPRE"),
                                             QStringLiteral("VRPEPADESKVL")});
            int code = 1;
            for (const kvl::Record& r : source.Rows) {
                char buf[16];
                // Codes are padded to four digits, 1 giving 0001 and 9999 staying 9999, which is
                // the width the delta declares for this column.
                std::snprintf(buf, sizeof buf, "%04d", code++);
                ins.Text(kTarget).Text(buf).Text(r.Text(grp)).Text(r.Text(sub)).Text(r.Text(prod));
                ins.Text(r.Text(pres)).Number(r.Number(pct));
                ins.EndRow();
            }
            // Rows still held in the batch must be sent before the commit to belong to the
            // transaction. The time is taken after the block, so it includes both.
            ins.Flush();
            tx.Commit();
        }
        const double b = bench::Ms(Clock::now() - t0);
        if (i > 0) { // the first run prepares the statements
            sim.push_back(s);
            app.push_back(a);
            screenPost.push_back(p);
            loadPlusBulk.push_back(b);
        }
    }
    const std::string suffix = "_" + engine.toStdString();
    const std::string name = "bulk_import_" + std::to_string(rows);
    // Simulation and apply are held against the same median of screen posts; the third figure uses
    // the apply median again with the other baseline.
    bench::PrintFigure(name + "_simulate" + suffix, bench::Median(sim), "ms",
                       ("post_roundtrip_" + std::to_string(rows)).c_str(), bench::Median(screenPost));
    bench::PrintFigure(name + "_apply" + suffix, bench::Median(app), "ms",
                       ("post_roundtrip_" + std::to_string(rows)).c_str(), bench::Median(screenPost));
    bench::PrintFigure(name + "_apply_vs_load_and_bulk_insert" + suffix, bench::Median(app), "ms",
                       "getparamdesccli_plus_bulk_insert", bench::Median(loadPlusBulk));
}

} // namespace

// Engines run one after another with sqlite3 first. An exception in one ends the program with
// status 1, so the engines after it are not measured.
int main(int argc, char** argv)
{
    bench::Args args(argc, argv, "bench_bulk");
    if (args.Help("Usage: bench_bulk [--rows N] [--quick]\n"
                  "Imports N discount rows (default 9999) into a client through kvl-appserver, simulated\n"
                  "and stored, beside the same rows posted as the screen does and beside one\n"
                  "GetParamDescCli of them plus the database's own multi-row INSERT; on sqlite3, and on\n"
                  "postgresql when KVL_TEST_PG is set, on firebird when KVL_TEST_FB is. Other arguments\n"
                  "are ignored.\n")) {
        return 0;
    }
    const int rows = args.Int("--rows", kvl::dbtools::kMaxRowsPerClient, 10, kvl::dbtools::kMaxRowsPerClient);
    const bool quick = args.Flag("--quick");
    QCoreApplication app(argc, argv);
    try {
        // With --quick three samples are kept instead of seven, which means four passes per
        // engine.
        run(QStringLiteral("sqlite3"), rows, quick ? 3 : 7);
        if (kvl::test::EngineAvailable(QStringLiteral("postgresql"))) {
            run(QStringLiteral("postgresql"), rows, quick ? 3 : 7);
        }
        if (kvl::test::EngineAvailable(QStringLiteral("firebird"))) {
            run(QStringLiteral("firebird"), rows, quick ? 3 : 7);
        }
    } catch (const kvl::Exception& e) {
        std::fprintf(stderr, "bench_bulk: %s\n", qPrintable(e.Message()));
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_bulk: %s\n", e.what());
        return 1;
    }
    return 0;
}
