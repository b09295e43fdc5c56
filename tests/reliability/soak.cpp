// kvl-soak: the long forms of the load and crash runs, one JSON line each.
#include "tests/reliability/sim.h"
#include "tests/support/httpclient.h"
#include "tests/support/testdatabase.h"
#include "tests/support/testserver.h"

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Runs three kinds of long test per database engine and turns their results into one exit status.
// main parses the options, builds the list of engines, and for each one runs the siege, then the
// load, then the crashes. The siege is written out here: timedCalls collects sorted latencies,
// percentile reads them, and runSiege compares a quiet server with a crowded one. Load and crash
// runs come from RunLoad and RunCrashes, whose reports are only printed and judged here. JSON goes
// to stdout and progress or failure details to stderr, so stdout can be parsed line by line.
constexpr char kHelp[] = R"(Usage: kvl-soak [OPTIONS]

Long load and crash runs of kvl-appserver, each on a database of its own;
prints one JSON line per run with the counts lost, duplicates and partial,
which must be 0. Exit status 1 when any run is not clean.

  --engine E        sqlite3, postgresql, firebird or all (default all:
                    PostgreSQL only when KVL_TEST_PG holds a libpq connection
                    string, Firebird only when KVL_TEST_FB names a server)
  --desks N         simulated desks at once (default 32)
  --calls M         calls per desk, loads and saves (default 1000)
  --servers S       kvl-appserver processes on the one database (default 2)
  --clients C       clients the desks share, 1 to 5 (default 3)
  --crash-runs R    runs of every crash point (default 10; 0: none)
  --seed S          random seed (default 1)
  --siege-calls N   a desk's calls timed with and without 256 silent
                    connections and 40 slow clients on the server (default
                    2000; 0: none); the run is clean when p99 <= 50 ms
  --siege-only      only that run
  --help            this text
)";

// Reads the number after the option at argv[i] and leaves i on that number, so the caller's loop
// steps to the next option. A missing value or one outside min..max ends the process with status
// 2.
int option(int& i, int argc, char** argv, int min, int max)
{
    if (i + 1 >= argc) {
        std::fprintf(stderr, "kvl-soak: %s needs a value\n", argv[i]);
        std::exit(2);
    }
    char* end = nullptr;
    const long v = std::strtol(argv[++i], &end, 10);
    // A non-empty rest such as the "x" of "12x" is refused. A number too large for long comes back
    // from strtol as its limit and fails the range check, so the cast to int below loses nothing.
    if (!end || *end || v < min || v > max) {
        std::fprintf(stderr, "kvl-soak: %s expects %d to %d\n", argv[i - 1], min, max);
        std::exit(2);
    }
    return int(v);
}

// Makes the calls one after another from a single desk, so each time is that of one call without
// competition from its own desk. The result is sorted ascending, as percentile requires.
std::vector<double> timedCalls(int port, int calls)
{
    kvl::test::HttpClient desk("127.0.0.1", port);
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"GetParamDescCli","params":["0000000001"]})";
    std::vector<double> ms;
    for (int i = 0; i < calls; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        const kvl::test::HttpResponse r = desk.Post("/rpc/KVL07310.rdmParamDesc", body);
        const auto t1 = std::chrono::steady_clock::now();
        // A failed call counts as 1e9 ms instead of being dropped, so it sorts to the end and
        // raises the high percentiles. With 2000 calls p99 is element 1980, so 20 failures are
        // enough to put p99 far over the limit.
        ms.push_back(r.Status == 200 ? std::chrono::duration<double, std::milli>(t1 - t0).count() : 1e9);
    }
    std::sort(ms.begin(), ms.end());
    return ms;
}

double percentile(const std::vector<double>& sorted, double p)
{
    // The index is p times the count, rounded down: 0.5 of 2000 values reads element 1000. The min
    // keeps p = 1 on the last element, and an empty list gives 0.
    return sorted.empty() ? 0 : sorted[std::min(sorted.size() - 1, std::size_t(p * double(sorted.size())))];
}

// The server with its default limits, a desk's calls timed alone (the
// baseline), then again while 256 connections stay silent and 40 clients
// send their request heads a byte at a time, reconnecting when closed.
bool runSiege(const QString& engine, int calls)
{
    kvl::test::TestServer server(engine);
    if (!server.Ok()) {
        std::fprintf(stderr, "kvl-soak: siege: %s\n", qPrintable(server.Error()));
        return false;
    }
    const int port = server.Process().Port();
    std::fprintf(stderr, "kvl-soak: siege on %s: baseline...\n", qPrintable(engine));
    // Must be measured before the first extra connection opens, or the baseline would contain the
    // load it is compared with.
    const std::vector<double> base = timedCalls(port, calls);
    std::vector<int> silent;
    for (int i = 0; i < 256; ++i) {
        silent.push_back(kvl::test::ConnectFrom("127.0.0.2", port));
    }
    std::atomic<bool> stop{false};
    std::atomic<long> reconnects{0};
    // Runs beside the timed calls and owns its 40 sockets alone; only stop and reconnects are
    // shared, hence atomic. It captures locals by reference, so it must be joined before runSiege
    // returns.
    std::thread slow([&] {
        // There is no blank line at the end, so the request never completes. The 39 bytes take
        // about 4 seconds at one byte per round, and after them each 'x' just lengthens the X-Slow
        // value.
        const std::string head = "GET /health HTTP/1.1\r\nHost: x\r\nX-Slow: ";
        std::vector<int> fds(40, -1);
        std::vector<std::size_t> sent(40, 0);
        while (!stop) {
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if (fds[i] < 0) {
                    fds[i] = kvl::test::ConnectFrom("127.0.0.4", port);
                    sent[i] = 0;
                    // Counts every connection attempt, the first 40 and failed ones included.
                    ++reconnects;
                }
                const char c = sent[i] < head.size() ? head[sent[i]] : 'x';
                // MSG_NOSIGNAL turns a write to a connection the server has closed into an error;
                // otherwise SIGPIPE would end the whole process. The slot is then set to -1 and
                // reconnects in the next round, starting the head again.
                if (fds[i] >= 0 && ::send(fds[i], &c, 1, MSG_NOSIGNAL) != 1) {
                    ::close(fds[i]);
                    fds[i] = -1;
                }
                ++sent[i];
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        for (int fd : fds) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    });
    std::fprintf(stderr, "kvl-soak: siege on %s: under siege...\n", qPrintable(engine));
    const std::vector<double> sieged = timedCalls(port, calls);
    // Set before the join, which would otherwise wait forever. The thread looks at the flag once
    // per round, so the join can take a further 100 ms or so.
    stop = true;
    slow.join();
    for (int fd : silent) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    const double p99 = percentile(sieged, 0.99);
    // Only the p99 under siege decides; the baseline is reported for comparison.
    const bool ok = p99 <= 50.0;
    std::printf("{\"name\":\"soak_siege_%s\",\"calls\":%d,\"silent\":256,\"slow\":40,"
                "\"p50_ms\":%.3f,\"p99_ms\":%.3f,\"baseline_p50_ms\":%.3f,\"baseline_p99_ms\":%.3f,"
                "\"slow_reconnects\":%ld,\"limit_p99_ms\":50,\"clean\":%s}\n",
                qPrintable(engine), calls, percentile(sieged, 0.5), p99, percentile(base, 0.5),
                percentile(base, 0.99), reconnects.load(), ok ? "true" : "false");
    std::fflush(stdout);
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::string engineOption = "all";
    kvl::rel::LoadConfig load;
    // These replace the smaller defaults of LoadConfig and are repeated by hand in kHelp, so
    // change both together. BaselineCalls has no option.
    load.Desks = 32;
    load.CallsPerDesk = 1000;
    load.BaselineCalls = 500;
    kvl::rel::CrashConfig crash;
    crash.Runs = 10;
    int siegeCalls = 2000;
    bool siegeOnly = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kHelp, stdout);
            return 0;
        } else if (a == "--engine" && i + 1 < argc) {
            engineOption = argv[++i];
        } else if (a == "--desks") {
            // DeskStamp takes desk numbers 0 to 98 and counters up to 99,999; the limits here and
            // for --calls stay within that, which keeps every written percentage unique.
            load.Desks = option(i, argc, argv, 1, 98);
        } else if (a == "--calls") {
            load.CallsPerDesk = option(i, argc, argv, 1, 99999);
        } else if (a == "--servers") {
            load.Servers = option(i, argc, argv, 1, 16);
        } else if (a == "--clients") {
            load.Clients = option(i, argc, argv, 1, 5);
        } else if (a == "--crash-runs") {
            crash.Runs = option(i, argc, argv, 0, 10000);
        } else if (a == "--siege-calls") {
            siegeCalls = option(i, argc, argv, 0, 1000000);
        } else if (a == "--siege-only") {
            siegeOnly = true;
        } else if (a == "--seed") {
            load.Seed = crash.Seed = unsigned(option(i, argc, argv, 0, 1 << 30));
        } else {
            std::fprintf(stderr, "kvl-soak: unknown option %s (kvl-soak --help)\n", a.c_str());
            return 2;
        }
    }
    QStringList engines;
    if (engineOption == "all" || engineOption == "sqlite3") {
        engines << QStringLiteral("sqlite3");
    }
    if (engineOption == "all" || engineOption == "postgresql") {
        // An engine that is not available is skipped under "all", but ends the program with status
        // 2 when it was asked for by name.
        if (kvl::test::EngineAvailable(QStringLiteral("postgresql"))) {
            engines << QStringLiteral("postgresql");
        } else {
            std::fprintf(stderr, "kvl-soak: KVL_TEST_PG is not set: no PostgreSQL runs\n");
            if (engineOption == "postgresql") {
                return 2;
            }
        }
    }
    if (engineOption == "all" || engineOption == "firebird") {
        if (kvl::test::EngineAvailable(QStringLiteral("firebird"))) {
            engines << QStringLiteral("firebird");
        } else {
            std::fprintf(stderr, "kvl-soak: KVL_TEST_FB is not set: no Firebird runs\n");
            if (engineOption == "firebird") {
                return 2;
            }
        }
    }
    // "all" always adds sqlite3, so an empty list means the name matched no engine.
    if (engines.isEmpty()) {
        std::fprintf(stderr, "kvl-soak: unknown engine %s\n", engineOption.c_str());
        return 2;
    }
    bool clean = true;
    for (const QString& engine : engines) {
        const std::string e = engine.toStdString();
        if (siegeCalls > 0 && !runSiege(engine, siegeCalls)) {
            clean = false;
        }
        if (siegeOnly) {
            continue;
        }
        const kvl::rel::LoadReport l = kvl::rel::RunLoad(engine, load);
        std::printf("%s\n",
                    l.JsonLine("soak_load_" + e + "_" + std::to_string(load.Servers) + "servers").c_str());
        // Flushed after each line because stdout is buffered when redirected, and a finished
        // result should be visible while the next long run goes on.
        std::fflush(stdout);
        // Conflicts and duplicate refusals do not spoil a run, being counted apart from Errors. An
        // unanswered call does.
        const bool loadClean = l.Failure.isEmpty() && l.Errors == 0 && l.Unknown == 0 && l.Verdict.Clean() &&
                               (l.Integrity == QLatin1String("ok") || l.Integrity == QLatin1String("n/a"));
        if (!loadClean) {
            clean = false;
            std::fprintf(stderr, "kvl-soak: load on %s: %s %s %s\n", e.c_str(), qPrintable(l.Failure),
                         qPrintable(l.ErrorSamples.join(QStringLiteral(" | "))),
                         qPrintable(l.Verdict.Details.join(QStringLiteral(" | "))));
        }
        if (crash.Runs > 0) {
            const kvl::rel::CrashReport c = kvl::rel::RunCrashes(engine, crash);
            std::printf("%s\n", c.JsonLine("soak_crash_" + e).c_str());
            std::fflush(stdout);
            // Clean also demands that every cycle crashed the server and kept the delta in the
            // desk's change log, so a crash point that never fired fails the run.
            if (!c.Clean()) {
                clean = false;
                std::fprintf(stderr, "kvl-soak: crashes on %s: %s %s\n", e.c_str(), qPrintable(c.Failure),
                             qPrintable(c.Details.join(QStringLiteral(" | "))));
            }
        }
    }
    return clean ? 0 : 1;
}
