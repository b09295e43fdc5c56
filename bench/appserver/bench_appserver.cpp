// The application server measured from outside, against the same work done
// in-process, on one machine in one run:
//   getparamdesccli_N      a client's N rows over HTTP to a decoded packet,
//                          against the same SELECT with encode and decode, no HTTP
//   appserver_small_*      sequential small calls on one kept-alive connection,
//                          against the dispatcher called in-process
//   throughput_*_8_ENGINE  calls/s of 8 desks at once, against one desk alone
//   metrics_per_call       what one call's metrics cost, against the call
//   metrics_scrape         GET /metrics' text, against one in-process call
//   throughput_mix_N_*     N desks (default 32) loading and posting at once
//                          through one server, or two over one database:
//                          calls/s and per-call p50/p99, against one desk alone
#include "appserver/objects/objects.h"
#include "appserver/objects/paramdesc.h"
#include "appserver/rpc/answercache.h"
#include "appserver/rpc/dispatcher.h"
#include "appserver/rpc/metrics.h"
#include "appserver/rpc/registry.h"
#include "appserver/rpc/workerdb.h"
#include "bench/support/benchfigure.h"
#include "db/sample.h"
#include "platform/data/codec.h"
#include "platform/data/cp1252.h"
#include "platform/data/exceptions.h"
#include "platform/db/session.h"
#include "tests/support/rpcclient.h"
#include "tests/support/testserver.h"

#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace bench = kvl::bench;
using bench::Clock;
using kvl::test::HttpClient;
using kvl::test::TestServer;

// The last part of the path is the server object's name, the same one the in-process runs give to
// the dispatcher.
const std::string kTarget = "/rpc/KVL07310.rdmParamDesc";
// Client 1, the one serve() gives the requested number of rows. The desks take their clients from
// number 2 on, so their saves never touch it.
const QString kBigClient = QStringLiteral("0000000001");

// Builds a JSON-RPC request by plain concatenation. Nothing is escaped here, so params must
// already be valid JSON and method must need no escaping.
std::string call(const char* method, const std::string& params, int id = 1)
{
    return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":\"" + method +
           "\",\"params\":" + params + "}";
}

// The rows of a kvl::Packet held in a decoded answer, checked for what came.
std::size_t rowsOf(const std::string& body)
{
    const kvl::Variant v = kvl::codec::DecodeVariant(body);
    const kvl::Variant& result = v[QStringLiteral("result")];
    if (!result[QStringLiteral("ok")].AsBool()) {
        throw std::runtime_error("call failed: " + body.substr(0, 300));
    }
    const kvl::Variant& data = result[QStringLiteral("data")];
    // Data that is not a packet counts as 0 rows, which is what writeMix expects of a save that
    // succeeded.
    return data.GetType() == kvl::Variant::Type::Packet ? data.AsPacket().Rows.size() : 0;
}

// Members are destroyed in reverse order, so the client goes before the server it talks to.
struct Bench {
    std::unique_ptr<TestServer> Server;
    std::unique_ptr<HttpClient> Http;
};

// A copy of where a server listens, so that runDesks treats the fixture's own server and the
// additional processes alike without owning either.
struct Endpoint {
    std::string Host;
    int Port = 0;
};

Endpoint endpointOf(kvl::test::AppServerProcess& process)
{
    return {process.Host().toStdString(), process.Port()};
}

// A server over a sample database whose client 1 holds `rows` discount rows.
Bench serve(const QString& engine, int rows, int clients, const QStringList& serverArgs = {})
{
    Bench b;
    // Only the schema is created here; the rows come from WriteSample below, in the amounts the
    // benchmark asks for.
    b.Server = std::make_unique<TestServer>(engine, serverArgs, kvl::test::EnvChanges{},
                                            kvl::test::TestDatabase::Contents::SchemaOnly);
    if (!b.Server->Database().Ok()) {
        throw std::runtime_error(b.Server->Database().Error().toStdString());
    }
    {
        // The block ends this session as soon as the sample is written, so it is not open beside
        // the server during the measurements.
        auto session = b.Server->Database().Open();
        kvl::dbtools::SampleOptions options;
        options.Clients = clients;
        options.RowsPerClient = 10;
        options.BigClientRows = rows;
        kvl::dbtools::WriteSample(*session, options);
    }
    if (!b.Server->Ok()) {
        throw std::runtime_error(b.Server->Error().toStdString());
    }
    b.Http =
        std::make_unique<HttpClient>(b.Server->Process().Host().toStdString(), b.Server->Process().Port());
    return b;
}

// Times a client's rows over HTTP and in-process in alternating rounds, so that a change in the
// machine's load falls on both, and then a cache hit against a fresh read in the same way. Each
// figure is a median.
void clientRows(int rows, int repeat)
{
    Bench b = serve(QStringLiteral("sqlite3"), rows, 20);
    auto session = b.Server->Database().Open();
    const std::string body = call("GetParamDescCli", kvl::test::TextParams({kBigClient}));
    std::vector<double> ours, base;
    // With repeat 20 this runs 23 rounds and keeps the last 20.
    for (int i = 0; i < repeat + 3; ++i) {
        auto t0 = Clock::now();
        const kvl::test::HttpResponse r = b.Http->Post(kTarget, body);
        // Decoding is inside the timed stretch because the in-process side decodes its packet too;
        // without it the two would not do the same work.
        const std::size_t got = rowsOf(r.Body);
        const double over = bench::Ms(Clock::now() - t0);
        t0 = Clock::now();
        const kvl::Packet p = kvl::appserver::paramdesc::GetParamDescCli(*session, kBigClient);
        const kvl::Packet back = kvl::codec::DecodePacket(kvl::codec::EncodePacket(p));
        const double inProcess = bench::Ms(Clock::now() - t0);
        // Both sides must hold every row, or a short answer would pass for a fast one.
        if (got != std::size_t(rows) || back.Rows.size() != std::size_t(rows)) {
            throw std::runtime_error("GetParamDescCli gave " + std::to_string(got) + " rows, not " +
                                     std::to_string(rows));
        }
        if (i >= 3) { // the first calls prepare statements and warm the caches
            ours.push_back(over);
            base.push_back(inProcess);
        }
    }
    bench::PrintFigure("getparamdesccli_" + std::to_string(rows), bench::Percentile(ours, 0.5), "ms",
                       "in_process_select_encode_decode", bench::Percentile(base, 0.5));

    // What a hit costs in the server: the versions read and the bytes found,
    // against reading and encoding the answer.
    kvl::appserver::AnswerCache cache;
    // Fills the cache before the clock runs, so that the lookups in the loop can all be hits.
    kvl::appserver::paramdesc::CachedParamDescCli(cache, *session, kBigClient);
    std::vector<double> hit, miss;
    // Every round is kept here: the loop above and the fill have already warmed this session.
    for (int i = 0; i < repeat + 3; ++i) {
        auto t0 = Clock::now();
        const std::size_t hitBytes =
            kvl::appserver::paramdesc::CachedParamDescCli(cache, *session, kBigClient)->size();
        hit.push_back(bench::Ms(Clock::now() - t0));
        t0 = Clock::now();
        const std::size_t readBytes =
            kvl::codec::EncodePacket(kvl::appserver::paramdesc::GetParamDescCli(*session, kBigClient)).size();
        miss.push_back(bench::Ms(Clock::now() - t0));
        // Compares lengths only, which is enough to notice an answer cut short or one of another
        // client with different rows.
        if (hitBytes != readBytes) {
            throw std::runtime_error("the cached answer differs from the one read");
        }
    }
    // One hit is due for each round, 23 with repeat 20. Fewer would mean that some time recorded
    // as a hit was really a read from the database.
    if (cache.Snapshot().Hits < std::size_t(repeat + 3)) {
        throw std::runtime_error("the answer cache did not keep the answer");
    }
    bench::PrintFigure("answer_cache_hit_" + std::to_string(rows), bench::Percentile(hit, 0.5), "ms",
                       "in_process_select_encode", bench::Percentile(miss, 0.5));
}

// What the metrics add to each call, and what a scrape costs, against the
// in-process call itself (which records its metrics too).
void metricsCost(int calls)
{
    Bench b = serve(QStringLiteral("sqlite3"), 10, 20);
    const kvl::appserver::Registry registry = kvl::appserver::MakeRegistry();
    const kvl::appserver::Dispatcher dispatcher(registry);
    // Made without Deadlines, so no watcher times or cuts these calls. It connects on the first
    // call, which falls in the discarded rounds.
    kvl::appserver::WorkerDatabase db(b.Server->Database().Settings());
    std::vector<double> record, scrape, base;
    const std::string body = call("GetParamDesc", "[]");
    // With 200 calls this runs 300 rounds and drops the first 100 as warm-up, so the connection
    // and first-use costs stay out of the medians.
    for (int i = 0; i < calls + 100; ++i) {
        auto t0 = Clock::now();
        {
            // The inner block matters: the scope records its counters in its destructor, which has
            // to run before the clock is read again.
            kvl::appserver::metrics::CallScope scope(QStringLiteral("KVL07310.rdmParamDesc"));
            scope.Method = QStringLiteral("GetParamDesc");
            scope.AnswerBytes = 100;
        }
        const double one = bench::Ms(Clock::now() - t0);
        t0 = Clock::now();
        // Invented gauges, in Transport's order: 4 workers, 0 busy, 0 waiting, 1 connection. No
        // real transport is asked, so the time is that of building the text.
        const std::string text = kvl::appserver::metrics::Exposition({4, 0, 0, 1});
        const double scraped = bench::Ms(Clock::now() - t0);
        t0 = Clock::now();
        const kvl::appserver::Reply local = dispatcher.Call("KVL07310.rdmParamDesc", body, db);
        const double inProcess = bench::Ms(Clock::now() - t0);
        // Checking the text as well as the answer also keeps the scrape's result in use.
        if (local.Body.find("\"ok\":true") == std::string::npos || text.empty()) {
            throw std::runtime_error("metrics bench: the call failed: " + local.Body);
        }
        if (i >= 100) {
            record.push_back(one);
            scrape.push_back(scraped);
            base.push_back(inProcess);
        }
    }
    // Both metrics figures share one baseline, the median in-process call, so they can be compared
    // with each other directly.
    bench::PrintFigure("metrics_per_call", bench::Percentile(record, 0.5), "ms", "in_process_dispatch",
                       bench::Percentile(base, 0.5));
    bench::PrintFigure("metrics_scrape", bench::Percentile(scrape, 0.5), "ms", "in_process_dispatch",
                       bench::Percentile(base, 0.5));
}

// Sends each small call over HTTP and then runs the same body through a dispatcher in this
// process, on the same database. The difference between the two is the cost of the transport.
void smallCalls(int calls)
{
    Bench b = serve(QStringLiteral("sqlite3"), 10, 20);
    const kvl::appserver::Registry registry = kvl::appserver::MakeRegistry();
    const kvl::appserver::Dispatcher dispatcher(registry);
    // A connection of its own beside the server's, with no deadline watcher, opened by the first
    // call.
    kvl::appserver::WorkerDatabase db(b.Server->Database().Settings());
    std::vector<double> ours, base;
    for (int i = 0; i < calls + 100; ++i) {
        // Built before the clock starts. The id changes with the round, so an answer left over
        // from another round would not match.
        const std::string body = call("GetParamDesc", "[]", i);
        auto t0 = Clock::now();
        const kvl::test::HttpResponse r = b.Http->Post(kTarget, body);
        const double over = bench::Ms(Clock::now() - t0);
        t0 = Clock::now();
        const kvl::appserver::Reply local = dispatcher.Call("KVL07310.rdmParamDesc", body, db);
        const double inProcess = bench::Ms(Clock::now() - t0);
        // The two answers must be equal byte for byte, id included, which shows that both sides
        // did the same work.
        if (r.Status != 200 || r.Body.find("\"ok\":true") == std::string::npos || local.Body != r.Body) {
            throw std::runtime_error("small call failed: " + r.Body);
        }
        if (i >= 100) {
            ours.push_back(over);
            base.push_back(inProcess);
        }
    }
    bench::PrintFigure("appserver_small_p50", bench::Percentile(ours, 0.5), "ms", "in_process_dispatch",
                       bench::Percentile(base, 0.5));
    // Each percentile is set against the same percentile of the baseline: a slow tail is compared
    // with a tail, not with a median.
    bench::PrintFigure("appserver_small_p99", bench::Percentile(ours, 0.99), "ms", "in_process_dispatch",
                       bench::Percentile(base, 0.99));
    bench::PrintFigure("appserver_small_max", bench::Max(ours), "ms", "in_process_dispatch",
                       bench::Max(base));
}

// What one desk sends in a mix, made from its client's rows.
struct DeskCalls {
    // Sent in this order and then again from the first. loadPostMix also picks single bodies by
    // index, so the order in which the mixes add them must stay.
    std::vector<std::string> Bodies;
};

// A desk's client's discount rows, as the server gives them; at least one.
kvl::Packet rowsOfClient(HttpClient& http, const QString& client)
{
    const kvl::test::HttpResponse r =
        http.Post(kTarget, call("GetParamDescCli", kvl::test::TextParams({client})));
    kvl::Packet p =
        kvl::codec::DecodeVariant(r.Body)[QStringLiteral("result")][QStringLiteral("data")].AsPacket();
    // readMix and writeMix both take the first row without looking, so an empty client has to stop
    // here.
    if (p.Rows.empty()) {
        throw std::runtime_error("client without rows: " + client.toStdString());
    }
    return p;
}

// Builds the read calls from the keys of the client's own first row, so the lookups ask for values
// that come from the database rather than made-up ones.
DeskCalls readMix(HttpClient& http, const QString& client)
{
    const kvl::Packet p = rowsOfClient(http, client);
    auto field = [&](const char* name) {
        // The row holds Windows-1252 text; it becomes Unicode before it goes into the JSON
        // parameters.
        return kvl::cp1252::ToUnicode(p.Rows.front().Text(p.IndexOf(QString::fromLatin1(name))));
    };
    DeskCalls d;
    // The indexes are used elsewhere: loadPostMix takes 1 as the load, 2 as the row check and 3 as
    // the product check.
    d.Bodies.push_back(call("GetParamDesc", "[]"));
    d.Bodies.push_back(call("GetParamDescCli", kvl::test::TextParams({client})));
    d.Bodies.push_back(
        call("GetGeral", kvl::test::TextParams({client, field("CDSUBGRPROD"), field("CDARVPROD"),
                                                field("IDPADESCAPRE"), field("CDPADESCKVLV")})));
    d.Bodies.push_back(
        call("GetValidaProduto",
             kvl::test::TextParams({field("CDGRUPPROD"), field("CDSUBGRPROD"), field("CDARVPROD")})));
    d.Bodies.push_back(call("GetProduto", kvl::test::TextParams({field("CDSUBGRPROD"), QStringLiteral("4"),
                                                                 field("CDGRUPPROD")})));
    return d;
}

// Two updates of one row of the desk's client that put its percentage back.
DeskCalls writeMix(HttpClient& http, const QString& client)
{
    const kvl::Packet p = rowsOfClient(http, client);
    const int pct = p.IndexOf(QStringLiteral("VRPEPADESKVL"));
    const kvl::Record& row = p.Rows.front();
    // Copies the row field by field with only the percentage replaced. Each field is added exactly
    // once and in order, with nulls kept as nulls, so the copy still lines up with p.Fields.
    auto withPercent = [&](double v) {
        kvl::RecordBuilder b(row.Count());
        for (int i = 0; i < row.Count(); ++i) {
            if (i == pct) {
                b.AddNumber(v);
            } else if (row.IsNull(i)) {
                b.AddNull();
            } else {
                b.AddText(row.Text(i));
            }
        }
        return b.Finish();
    };
    // Both percentages are exact in binary, so the value does not drift however often it swings.
    const kvl::Record a = withPercent(33.25);
    const kvl::Record c = withPercent(66.5);
    // Each change carries the row before and the row after: the present row to 33.25, then 33.25
    // to 66.5, then 66.5 back to 33.25. The old row of each must be what the one before it left.
    kvl::Delta there{p.Fields, {kvl::Change{kvl::ChangeOp::Update, row, a}}};
    kvl::Delta next{p.Fields, {kvl::Change{kvl::ChangeOp::Update, a, c}}};
    kvl::Delta back{p.Fields, {kvl::Change{kvl::ChangeOp::Update, c, a}}};
    // First move the row to a known percentage, then swing between two.
    if (rowsOf(http.Post(kTarget, call("SetParamDesc", kvl::test::DeltaParams(there))).Body) != 0) {
        throw std::runtime_error("unexpected answer");
    }
    // The two must alternate, starting with the first. An odd number of calls leaves 66.5 in the
    // row, which does no harm to a later run, because writeMix reads the row afresh and moves it
    // again.
    return DeskCalls{{call("SetParamDesc", kvl::test::DeltaParams(next)),
                      call("SetParamDesc", kvl::test::DeltaParams(back))}};
}

// The rate is that of all desks together, and the percentiles are taken over every call of the
// run.
struct Load {
    double PerSecond = 0;
    double P50 = 0; // ms per call
    double P99 = 0;
};

// `desks` desks at once, each on its own connection and client; desk i
// talks to servers[i % servers.size()].
Load runDesks(const std::vector<Endpoint>& servers, int desks, int callsPerDesk,
              const std::function<DeskCalls(HttpClient&, const QString&)>& mix)
{
    std::vector<std::unique_ptr<HttpClient>> http;
    std::vector<DeskCalls> calls;
    // Sized before the threads start, so each desk writes only to its own vector and no lock is
    // needed.
    std::vector<std::vector<double>> times(static_cast<std::size_t>(desks));
    // Connections and request bodies are made one desk after another before any thread starts; the
    // calls that mix sends are therefore not in the figures.
    for (int i = 0; i < desks; ++i) {
        const Endpoint& server = servers[std::size_t(i) % servers.size()];
        http.push_back(std::make_unique<HttpClient>(server.Host, server.Port));
        char client[16];
        // Desk 0 gets "0000000002", desk 7 "0000000009". No two desks share a client, and the
        // database needs at least desks + 1 of them.
        std::snprintf(client, sizeof client, "%010d", i + 2);
        calls.push_back(mix(*http.back(), QString::fromLatin1(client)));
    }
    std::atomic<int> ready{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    Clock::time_point start;
    for (int i = 0; i < desks; ++i) {
        threads.emplace_back([&, i] {
            // The last desk to arrive takes the start time, so creating the threads is not
            // counted. Only that one thread writes start, and it is read after the joins.
            if (++ready == desks) {
                start = Clock::now();
            }
            // Holds the early desks back until all are there, so that the load is complete from
            // the beginning.
            while (ready.load() < desks) {
                std::this_thread::yield();
            }
            const DeskCalls& mine = calls[std::size_t(i)];
            std::vector<double>& took = times[std::size_t(i)];
            // Reserved ahead so that the vector does not grow and reallocate during the run.
            took.reserve(std::size_t(callsPerDesk));
            for (int n = 0; n < callsPerDesk; ++n) {
                // A desk sends its next call only after the last answer came, so there are never
                // more calls under way than desks.
                const auto t0 = Clock::now();
                const kvl::test::HttpResponse r =
                    http[std::size_t(i)]->Post(kTarget, mine.Bodies[std::size_t(n) % mine.Bodies.size()]);
                took.push_back(bench::Ms(Clock::now() - t0));
                // Sets a flag instead of throwing, since an exception that leaves a thread's
                // function ends the process. This desk stops, the others finish, and the error is
                // thrown after the joins.
                if (r.Status != 200 || r.Body.find("\"ok\":true") == std::string::npos) {
                    std::fprintf(stderr, "bench_appserver: %s\n", r.Body.substr(0, 300).c_str());
                    failed = true;
                    return;
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    // Runs until the slowest desk is done, so the rate includes any stretch at the end in which
    // fewer desks were still calling.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (failed) {
        throw std::runtime_error("a call failed under load");
    }
    std::vector<double> all;
    for (const std::vector<double>& t : times) {
        // Pools the single times; an average of each desk's percentiles would hide one slow desk.
        all.insert(all.end(), t.begin(), t.end());
    }
    // 8 desks of 500 calls in 2 s give 8 * 500 / 2 = 2000 calls/s. The count holds because a
    // failed call has already thrown above.
    return Load{double(desks) * callsPerDesk / seconds, bench::Percentile(all, 0.5),
                bench::Percentile(all, 0.99)};
}

// Calls per second of `desks` desks on one server.
double throughput(TestServer& server, int desks, int callsPerDesk,
                  const std::function<DeskCalls(HttpClient&, const QString&)>& mix)
{
    return runDesks({endpointOf(server.Process())}, desks, callsPerDesk, mix).PerSecond;
}

void concurrency(const QString& engine, int callsPerDesk)
{
    // Twenty clients are enough for the eight desks here, which use clients 2 to 9.
    Bench b = serve(engine, 10, 20);
    const std::string suffix = "_8_" + engine.toStdString();
    for (const auto& [name, mix] :
         {std::pair<const char*, decltype(&readMix)>{"throughput_read", &readMix},
          std::pair<const char*, decltype(&readMix)>{"throughput_write", &writeMix}}) {
        // The desk alone makes twice the calls so that its run is not too short to measure; as
        // both results are rates, the different counts do not matter.
        const double one = throughput(*b.Server, 1, callsPerDesk * 2, mix);
        const double eight = throughput(*b.Server, 8, callsPerDesk, mix);
        bench::PrintFigure(name + suffix, eight, "calls/s", "one_desk", one);
    }
}

// One desk's work on its client, as the screen does it: load the client,
// check a row (product, then the whole row), save it, load again; the saves
// swing the row's percentage between two values.
DeskCalls loadPostMix(HttpClient& http, const QString& client)
{
    // Both mixes call the server while they are made: writeMix has already moved the row to its
    // first percentage when it returns, so writes.Bodies[0] is the save that must come first.
    const DeskCalls reads = readMix(http, client);
    const DeskCalls writes = writeMix(http, client);
    const std::string& load = reads.Bodies[1];
    const std::string& checkRow = reads.Bodies[2];
    const std::string& checkProduct = reads.Bodies[3];
    // Ten calls, eight reads and two saves. Each save is followed by a load of the client just
    // changed, and the second save undoes the first, so the list can repeat without end.
    return DeskCalls{{load, checkProduct, checkRow, writes.Bodies[0], load, //
                      load, checkProduct, checkRow, writes.Bodies[1], load}};
}

// The mix through `servers` servers (side by side, one database) against one
// desk alone on the same servers.
void mixed(const QString& engine, int servers, int desks, int callsPerDesk, bool cacheOff = false)
{
    // runDesks uses clients 2 to desks + 1, so 32 desks need client 33 and the sample has 34.
    Bench b = serve(engine, 10, desks + 2,
                    cacheOff ? QStringList{QStringLiteral("--answer-cache-mb"), QStringLiteral("0")}
                             : QStringList{});
    // Owns the additional processes until the function ends; endpoints holds only their addresses
    // and would not keep them running.
    std::vector<std::unique_ptr<kvl::test::AppServerProcess>> more;
    std::vector<Endpoint> endpoints{endpointOf(b.Server->Process())};
    for (int i = 1; i < servers; ++i) {
        more.push_back(std::make_unique<kvl::test::AppServerProcess>());
        if (!more.back()->Start(b.Server->Database().ServerArgs(), b.Server->Database().ServerEnv())) {
            throw std::runtime_error("second server: " + more.back()->Error().toStdString());
        }
        endpoints.push_back(endpointOf(*more.back()));
    }
    // One desk always lands on the first endpoint, so with two servers the second is running but
    // idle during the baseline.
    const Load one = runDesks(endpoints, 1, callsPerDesk * 2, &loadPostMix);
    const Load many = runDesks(endpoints, desks, callsPerDesk, &loadPostMix);
    // Gives names such as throughput_mix_32_postgresql_2servers, to which _p50 and _p99 are added
    // below.
    std::string name = "throughput_mix_" + std::to_string(desks) + "_" + engine.toStdString();
    if (servers > 1) {
        name += "_" + std::to_string(servers) + "servers";
    }
    if (cacheOff) {
        name += "_nocache";
    }
    bench::PrintFigure(name, many.PerSecond, "calls/s", "one_desk", one.PerSecond);
    bench::PrintFigure(name + "_p50", many.P50, "ms", "one_desk", one.P50);
    bench::PrintFigure(name + "_p99", many.P99, "ms", "one_desk", one.P99);
}

// The machine's CPU time since boot, busy and in all (/proc/stat's first line).
std::pair<double, double> cpuTimes()
{
    std::FILE* f = std::fopen("/proc/stat", "r");
    if (!f) {
        // Equal readings make scaling() report 0 % busy, so a system without /proc/stat still gets
        // its rates.
        return {0, 0};
    }
    double v[10] = {};
    // The count of fields read decides how many are summed, so a kernel that lists fewer columns
    // works too. The unit does not matter, as only ratios of differences are used.
    const int n = std::fscanf(f, "cpu %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf", &v[0], &v[1], &v[2], &v[3],
                              &v[4], &v[5], &v[6], &v[7], &v[8], &v[9]);
    std::fclose(f);
    double all = 0;
    for (int i = 0; i < std::max(0, n); ++i) {
        all += v[i];
    }
    return {all - v[3] - v[4], all}; // idle and iowait are not busy
}

// The mix through 1, 2 and 4 servers over one database, each with its
// default workers (or serverArgs), as ratios to one server in the same run.
void scaling(const QString& engine, int desks, int callsPerDesk, const QStringList& serverArgs,
             const std::string& tag)
{
    Bench b = serve(engine, 10, desks + 2, serverArgs);
    std::vector<std::unique_ptr<kvl::test::AppServerProcess>> more;
    std::vector<Endpoint> endpoints{endpointOf(b.Server->Process())};
    double one = 0, oneBusy = 0;
    // The order counts: one server comes first because it is the baseline of the others, and
    // servers are only ever added, none and then 1 and 2 more.
    for (const int servers : {1, 2, 4}) {
        while (int(endpoints.size()) < servers) {
            more.push_back(std::make_unique<kvl::test::AppServerProcess>());
            // The same arguments as the first server's, so that every server has the same number
            // of workers.
            if (!more.back()->Start(b.Server->Database().ServerArgs() + serverArgs,
                                    b.Server->Database().ServerEnv())) {
                throw std::runtime_error("another server: " + more.back()->Error().toStdString());
            }
            endpoints.push_back(endpointOf(*more.back()));
        }
        // A tenth of the calls but at least 10: 400 gives 40. Servers just started would otherwise
        // open their connections and fill their caches inside the measured run.
        runDesks(endpoints, desks, std::max(10, callsPerDesk / 10), &loadPostMix); // warm-up
        const auto cpu0 = cpuTimes();
        const Load load = runDesks(endpoints, desks, callsPerDesk, &loadPostMix);
        // Both readings count from boot, so only their differences describe the run: 300 busy out
        // of 400 in all is 75 %. The stretch includes the calls with which runDesks prepares its
        // desks.
        const auto cpu1 = cpuTimes();
        // The whole machine's share of CPU busy meanwhile: desks, servers and
        // the database share it, so near 100 % the machine is the bound.
        const double busy =
            cpu1.second > cpu0.second ? 100.0 * (cpu1.first - cpu0.first) / (cpu1.second - cpu0.second) : 0.0;
        // Kept rather than printed: it appears as the baseline beside the figures for 2 and 4
        // servers.
        if (servers == 1) {
            one = load.PerSecond;
            oneBusy = busy;
            continue;
        }
        const std::string name = "throughput_mix_" + std::to_string(desks) + "_" + engine.toStdString() +
                                 "_" + std::to_string(servers) + "servers" + tag;
        bench::PrintFigure(name, load.PerSecond, "calls/s", ("one_server" + tag).c_str(), one);
        bench::PrintFigure(name + "_cpu_busy", busy, "%", ("one_server" + tag).c_str(), oneBusy);
    }
}

} // namespace

int main(int argc, char** argv)
{
    bench::Args args(argc, argv, "bench_appserver");
    if (args.Help(
            "Usage: bench_appserver [--calls N] [--desks N] [--quick]\n"
            "Starts kvl-appserver (next to this program, or $KVL_APPSERVER) over temporary sample\n"
            "databases and prints one JSON line per figure:\n"
            "  getparamdesccli_10|1000|9999  a client's rows over HTTP to a decoded packet (median ms),\n"
            "                                baseline: the same SELECT, encode and decode in-process\n"
            "  appserver_small_p50|p99|max   N sequential small calls on one connection (default 1000),\n"
            "                                baseline: the dispatcher called in-process\n"
            "  throughput_read|write_8_ENGINE calls/s of 8 desks at once, baseline: one desk alone;\n"
            "                                on sqlite3, and on postgresql when KVL_TEST_PG is set\n"
            "  metrics_per_call, metrics_scrape  one call's metrics, and the text of GET /metrics,\n"
            "                                baseline: the dispatcher called in-process\n"
            "  answer_cache_hit_10|1000|9999 a hit of the server's answer cache in-process,\n"
            "                                baseline: reading and encoding the answer\n"
            "  throughput_mix_N_ENGINE[_2servers|_nocache][_p50|_p99]\n"
            "                                N desks (--desks, default 32) loading, checking and\n"
            "                                posting at once: calls/s and per-call ms; on sqlite3\n"
            "                                with one server, on postgresql (KVL_TEST_PG) with one\n"
            "                                and with two servers over one database, on firebird\n"
            "                                (KVL_TEST_FB) with one;\n"
            "                                baseline: one desk alone on the same servers\n"
            "  throughput_mix_N_postgresql_2servers|4servers\n"
            "                                N desks (at least 64) through 2 and 4 servers with their\n"
            "                                default workers, baseline: the same through one server\n"
            "--scaling measures only the last (--threads N gives the servers N workers).\n"
            "--quick makes fewer rounds. Other arguments are ignored.\n")) {
        return 0;
    }
    const int calls = args.Int("--calls", 1000, 100);
    const int desks = args.Int("--desks", 32, 1, 200);
    const bool quick = args.Flag("--quick");
    const bool scalingOnly = args.Flag("--scaling");
    const int threads = args.Int("--threads", 0, 0, 256);
    QCoreApplication app(argc, argv);
    try {
        if (scalingOnly) {
            // Zero means that --threads was not given: the servers then get no argument and keep
            // their default, and the names get no tag. With 8 the tag is _threads8.
            const QStringList extra =
                threads ? QStringList{QStringLiteral("--threads"), QString::number(threads)} : QStringList{};
            const std::string tag = threads ? "_threads" + std::to_string(threads) : std::string();
            scaling(QStringLiteral("postgresql"), desks, quick ? 100 : 400, extra, tag);
            return 0;
        }
        // The larger the answer, the fewer the rounds, which keeps the total time within bounds.
        clientRows(10, quick ? 20 : 200);
        clientRows(1000, quick ? 10 : 50);
        clientRows(9999, quick ? 5 : 20);
        // --quick takes precedence over --calls here and in the next step.
        smallCalls(quick ? 200 : calls);
        metricsCost(quick ? 200 : calls);
        concurrency(QStringLiteral("sqlite3"), quick ? 100 : 500);
        if (kvl::test::EngineAvailable(QStringLiteral("postgresql"))) {
            concurrency(QStringLiteral("postgresql"), quick ? 100 : 500);
        }
        const int mixCalls = quick ? 50 : 200;
        // The same mix without and then with the answer cache, back to back; the _nocache figures
        // beside the plain ones show what the cache gives.
        mixed(QStringLiteral("sqlite3"), 1, desks, mixCalls, true);
        mixed(QStringLiteral("sqlite3"), 1, desks, mixCalls);
        if (kvl::test::EngineAvailable(QStringLiteral("postgresql"))) {
            mixed(QStringLiteral("postgresql"), 1, desks, mixCalls);
            mixed(QStringLiteral("postgresql"), 2, desks, mixCalls);
            // At least 64 desks, so that each of four servers still has 16 of them to serve.
            scaling(QStringLiteral("postgresql"), std::max(desks, 64), quick ? 100 : 400, {}, {});
        }
        // Beside PostgreSQL's in the same run, when a Firebird server is given.
        if (kvl::test::EngineAvailable(QStringLiteral("firebird"))) {
            mixed(QStringLiteral("firebird"), 1, desks, mixCalls);
        }
    } catch (const kvl::Exception& e) {
        // Figures already printed stay valid; the first error ends the run with status 1.
        std::fprintf(stderr, "bench_appserver: %s\n", qPrintable(e.Message()));
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_appserver: %s\n", e.what());
        return 1;
    }
    return 0;
}
