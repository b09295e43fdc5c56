// kvl-soak: the long forms of the load and crash runs, one JSON line each.
#include "tests/reliability/sim.h"
#include "tests/support/testdatabase.h"

#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr char kHelp[] = R"(Usage: kvl-soak [OPTIONS]

Long load and crash runs of kvl-appserver, each on a database of its own;
prints one JSON line per run with the counts lost, duplicates and partial,
which must be 0. Exit status 1 when any run is not clean.

  --engine E        sqlite3, postgresql or all (default all: PostgreSQL
                    only when KVL_TEST_PG holds a libpq connection string)
  --desks N         simulated desks at once (default 32)
  --calls M         calls per desk, loads and saves (default 1000)
  --servers S       kvl-appserver processes on the one database (default 2)
  --clients C       clients the desks share, 1 to 5 (default 3)
  --crash-runs R    runs of every crash point (default 10; 0: none)
  --seed S          random seed (default 1)
  --help            this text
)";

int option(int& i, int argc, char** argv, int min, int max)
{
    if (i + 1 >= argc) {
        std::fprintf(stderr, "kvl-soak: %s needs a value\n", argv[i]);
        std::exit(2);
    }
    char* end = nullptr;
    const long v = std::strtol(argv[++i], &end, 10);
    if (!end || *end || v < min || v > max) {
        std::fprintf(stderr, "kvl-soak: %s expects %d to %d\n", argv[i - 1], min, max);
        std::exit(2);
    }
    return int(v);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::string engineOption = "all";
    kvl::rel::LoadConfig load;
    load.Desks = 32;
    load.CallsPerDesk = 1000;
    load.BaselineCalls = 500;
    kvl::rel::CrashConfig crash;
    crash.Runs = 10;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kHelp, stdout);
            return 0;
        } else if (a == "--engine" && i + 1 < argc) {
            engineOption = argv[++i];
        } else if (a == "--desks") {
            load.Desks = option(i, argc, argv, 1, 98);
        } else if (a == "--calls") {
            load.CallsPerDesk = option(i, argc, argv, 1, 99999);
        } else if (a == "--servers") {
            load.Servers = option(i, argc, argv, 1, 16);
        } else if (a == "--clients") {
            load.Clients = option(i, argc, argv, 1, 5);
        } else if (a == "--crash-runs") {
            crash.Runs = option(i, argc, argv, 0, 10000);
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
        if (kvl::test::EngineAvailable(QStringLiteral("postgresql"))) {
            engines << QStringLiteral("postgresql");
        } else {
            std::fprintf(stderr, "kvl-soak: KVL_TEST_PG is not set: no PostgreSQL runs\n");
            if (engineOption == "postgresql") {
                return 2;
            }
        }
    }
    if (engines.isEmpty()) {
        std::fprintf(stderr, "kvl-soak: unknown engine %s\n", engineOption.c_str());
        return 2;
    }
    bool clean = true;
    for (const QString& engine : engines) {
        const std::string e = engine.toStdString();
        const kvl::rel::LoadReport l = kvl::rel::RunLoad(engine, load);
        std::printf("%s\n",
                    l.JsonLine("soak_load_" + e + "_" + std::to_string(load.Servers) + "servers").c_str());
        std::fflush(stdout);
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
            if (!c.Clean()) {
                clean = false;
                std::fprintf(stderr, "kvl-soak: crashes on %s: %s %s\n", e.c_str(), qPrintable(c.Failure),
                             qPrintable(c.Details.join(QStringLiteral(" | "))));
            }
        }
    }
    return clean ? 0 : 1;
}
