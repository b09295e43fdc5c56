// price_order_100 / price_order_1000: one GetDescontoPedido call of that many
// lines for the 9,999-row client, median ms over HTTP, against
// getparamdesccli_9999 (the same client's rows over HTTP) in the same run.
// price_lines_per_s_32: lines priced per second with 32 callers at once,
// against one caller.

#include "bench/support/benchfigure.h"
#include "db/sample.h"
#include "platform/data/codec.h"
#include "platform/db/session.h"
#include "tests/support/httpclient.h"
#include "tests/support/rpcclient.h"
#include "tests/support/testserver.h"

#include <QCoreApplication>
#include <atomic>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace bench = kvl::bench;
using bench::Clock;
using kvl::test::HttpClient;
using kvl::test::TestServer;

const std::string kPricing = "/rpc/KVL07312.rdmConsultaDesc";
const std::string kParamDesc = "/rpc/KVL07310.rdmParamDesc";

// Decodes the whole answer to count its rows, and throws when the server's "ok" is not true, so
// that a refused call is never timed or counted as a fast one.
std::size_t rowsOf(const std::string& body)
{
    const kvl::Variant v = kvl::codec::DecodeVariant(body);
    const kvl::Variant& result = v[QStringLiteral("result")];
    if (!result[QStringLiteral("ok")].AsBool()) {
        // The start of the answer is enough to name the error; a priced order can be thousands of
        // bytes long.
        throw std::runtime_error("call failed: " + body.substr(0, 300));
    }
    return result[QStringLiteral("data")].AsPacket().Rows.size();
}

// A call pricing `count` lines: the budget group's leaf products, spread over
// its subgroups, the presentations in turn.
std::string orderBody(const std::vector<std::string>& products, int count)
{
    std::string rows;
    const char* pres[] = {"P", "C", "D"};
    for (int i = 0; i < count; ++i) {
        const std::string& code = products[(std::size_t(i) * 37) % products.size()];
        // Line numbers count from 1, so i = 1 gives ,[2,"code","C"]. The values must keep the
        // order of the fields declared in the request below.
        rows += (i ? "," : "") + std::string("[") + std::to_string(i + 1) + ",\"" + code + "\",\"" +
                pres[i % 3] + "\"]";
    }
    return R"({"jsonrpc":"2.0","id":1,"method":"GetDescontoPedido","params":["0000000001",{"fields":[)"
           R"({"name":"NRLINHA","type":"float"},{"name":"CDARVPROD","type":"string","size":20},)"
           R"({"name":"IDPADESCAPRE","type":"string","size":1}],"rows":[)" +
           rows + "]}]}";
}

double medianCall(HttpClient& http, const std::string& target, const std::string& body, std::size_t rows,
                  int repeat)
{
    // Makes repeat + 3 calls and keeps the last `repeat`: with 5, eight calls are made and the
    // median is the third smallest of five times.
    std::vector<double> times;
    for (int i = 0; i < repeat + 3; ++i) {
        const auto t0 = Clock::now();
        const kvl::test::HttpResponse r = http.Post(target, body);
        // Decoding falls inside the timed span, for the baseline and the orders alike, so a figure
        // is the time until the caller has the rows in hand.
        const std::size_t got = rowsOf(r.Body);
        const double ms = bench::Ms(Clock::now() - t0);
        // Checked once the clock has been read; a short answer ends the run instead of passing for
        // a quick one.
        if (got != rows) {
            throw std::runtime_error("expected " + std::to_string(rows) + " rows, got " +
                                     std::to_string(got));
        }
        if (i >= 3) { // the first calls prepare statements and warm the caches
            times.push_back(ms);
        }
    }
    return bench::Median(times);
}

// Lines per second over `callers` connections calling at once for `seconds`.
double linesPerSecond(kvl::test::AppServerProcess& server, const std::string& body, int lines, int callers,
                      double seconds)
{
    // Shared by all the callers, hence atomic. An exception that left a thread's function would
    // end the program, so a caller only sets `failed`, and the throw waits until the threads are
    // joined.
    std::atomic<long> calls{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    // One deadline for all callers, fixed before the first starts. The cast is needed because a
    // duration in double seconds does not convert by itself to the clock's whole ticks.
    const auto end =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    const auto t0 = Clock::now();
    for (int c = 0; c < callers; ++c) {
        threads.emplace_back([&] {
            try {
                // A client of its own for each caller, so that the calls overlap instead of
                // queueing on one connection.
                HttpClient http(server.Host().toStdString(), server.Port());
                // The deadline is looked at only between calls: one begun just before it still
                // runs to its end and is counted.
                while (Clock::now() < end) {
                    if (rowsOf(http.Post(kPricing, body).Body) != std::size_t(lines)) {
                        failed = true;
                        return;
                    }
                    ++calls;
                }
            } catch (const std::exception&) {
                failed = true;
            }
        });
    }
    // The threads hold references to the locals above, so all must be joined before this function
    // returns or throws.
    for (std::thread& t : threads) {
        t.join();
    }
    if (failed) {
        throw std::runtime_error("a caller failed");
    }
    // Divides by the time really taken, up to the last join, since the last calls run past
    // `seconds`. For example, 600 calls of 100 lines in 3.2 s give 18,750 lines per second.
    return double(calls) * lines / std::chrono::duration<double>(Clock::now() - t0).count();
}

} // namespace

int main(int argc, char** argv)
{
    bench::Args args(argc, argv, "bench_pricing");
    if (args.Help("Usage: bench_pricing [--quick] [--repeat N]\n"
                  "  price_order_100, price_order_1000  one order priced over HTTP for the 9,999-row client\n"
                  "                                     (median ms), baseline getparamdesccli_9999\n"
                  "  price_lines_per_s_32               lines priced per second, 32 callers at once,\n"
                  "                                     baseline one caller\n")) {
        return 0;
    }
    const bool quick = args.Flag("--quick");
    const int repeat = args.Int("--repeat", quick ? 5 : 21);
    // Has to follow Flag and Int, which mark the arguments they take; whatever is still unmarked
    // is refused with exit code 2.
    if (!args.AllKnown()) {
        return 2;
    }
    QCoreApplication app(argc, argv);
    try {
        std::fprintf(stderr, "bench_pricing: writing the sample database...\n");
        TestServer server(QStringLiteral("sqlite3"), {}, {}, kvl::test::TestDatabase::Contents::SchemaOnly);
        if (!server.Database().Ok()) {
            throw std::runtime_error(server.Database().Error().toStdString());
        }
        std::vector<std::string> products;
        {
            auto session = server.Database().Open();
            kvl::dbtools::SampleOptions options;
            options.Clients = 20;
            options.RowsPerClient = 10;
            // Must match the row count that the getparamdesccli_9999 call expects below, or
            // medianCall throws.
            options.BigClientRows = 9999;
            kvl::dbtools::WriteSample(*session, options);
            // Read after the sample is written; the fixed order gives the same order lines for the
            // same sample.
            const kvl::Packet p = session->Query(
                "SELECT CDARVPROD FROM PRODUTO WHERE CDGRUPPROD = '0000000001' AND LENGTH(CDARVPROD) = 13 "
                "ORDER BY CDARVPROD");
            for (const kvl::Record& r : p.Rows) {
                products.emplace_back(r.Text(0));
            }
        }
        if (!server.Ok()) {
            throw std::runtime_error(server.Error().toStdString());
        }
        HttpClient http(server.Process().Host().toStdString(), server.Process().Port());
        // Measured first, since both order figures are printed against it; its own line has itself
        // as baseline and so a ratio of 1.00.
        const double base = medianCall(
            http, kParamDesc,
            R"({"jsonrpc":"2.0","id":1,"method":"GetParamDescCli","params":["0000000001"]})", 9999, repeat);
        bench::PrintFigure("getparamdesccli_9999", base, "ms", "none", base);
        for (int lines : {100, 1000}) {
            const double ms =
                medianCall(http, kPricing, orderBody(products, lines), std::size_t(lines), repeat);
            bench::PrintFigure("price_order_" + std::to_string(lines), ms, "ms", "getparamdesccli_9999",
                               base);
        }
        std::fprintf(stderr, "bench_pricing: callers at once...\n");
        const std::string body = orderBody(products, 100);
        // --quick shortens these runs as well, while --repeat has no bearing on them.
        const double seconds = quick ? 1.0 : 3.0;
        const double one = linesPerSecond(server.Process(), body, 100, 1, seconds);
        // The same body and duration as the single caller, so the ratio tells how throughput
        // grows: 18,750 against 3,750 lines per second prints 5.00.
        const double many = linesPerSecond(server.Process(), body, 100, 32, seconds);
        bench::PrintFigure("price_lines_per_s_32", many, "lines/s", "one_caller", one);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_pricing: %s\n", e.what());
        return 1;
    }
    return 0;
}
