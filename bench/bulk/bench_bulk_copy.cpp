// A copy of one client's rows to many clients through the real kvl-appserver
// and kvl-ctl, simulated and stored, while another desk saves another client:
//   bulk_copy_CxR_simulate_peak_rss_ENGINE  the server's peak RSS during the
//       simulation, baseline: twice its idle RSS plus the answer budget
//       (--max-answer), the most it may take
//   bulk_copy_CxR_apply_peak_rss_ENGINE     the same during the apply
//   bulk_copy_CxR_simulate_ENGINE, _apply_ENGINE
//       kvl-ctl's time, baseline: the same rows' one-client import times C
//   bulk_copy_CxR_other_save_max_ENGINE, _other_save_p50_ENGINE
//       another desk's save of another client during the apply, baseline: the
//       same save with the server idle
#include "bench/support/benchfigure.h"
#include "db/sample.h"
#include "platform/data/codec.h"
#include "platform/data/exceptions.h"
#include "platform/db/session.h"
#include "tests/support/rpcclient.h"
#include "tests/support/testserver.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

namespace bench = kvl::bench;
using bench::Clock;

namespace {

// Used only to compute the memory baseline; changing it does not change the server's own limit.
constexpr long long kBudget = 16LL * 1024 * 1024; // the server's default --max-answer
// Lies outside the copy's targets, which end at 0000001001 for 1000 clients, so the other desk and
// the copy write different clients.
const char kOther[] = "0000009999";               // saved by another desk meanwhile

// kB of a /proc/PID/status line: VmRSS now, VmHWM the peak since the last reset.
double statusMiB(pid_t pid, const char* key)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) {
        throw std::runtime_error("cannot read the server's /proc status");
    }
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith(key)) {
            // The key includes its colon and is cut off before the number is read. For "VmRSS:
            // 51200 kB" the first word left is 51200, which gives 50.0 MiB.
            return line.mid(int(std::strlen(key))).trimmed().split(' ').front().toDouble() / 1024.0;
        }
    }
    throw std::runtime_error(std::string("no ") + key + " in /proc status");
}

// The peak so far forgotten: the next VmHWM counts from now.
void resetPeak(pid_t pid)
{
    QFile f(QStringLiteral("/proc/%1/clear_refs").arg(pid));
    // Linux takes a 5 written here as the request to set VmHWM back to the current RSS. QFile may
    // buffer the byte, but closes on return, so it is handed over before the caller starts the
    // next copy.
    if (!f.open(QIODevice::WriteOnly) || f.write("5") != 1) {
        throw std::runtime_error("cannot reset the server's peak RSS (/proc/PID/clear_refs)");
    }
}

// Builds the params of a one-row import that is stored ("N"). The percentage goes in as a bare
// JSON number with two decimals, so 1 becomes 1.00.
std::string save(double percent)
{
    char p[32];
    std::snprintf(p, sizeof p, "%.2f", percent);
    return std::string("[\"") + kOther +
           R"(",{"fields":[{"name":"CDSUBGRPROD","type":"string","size":10},{"name":"CDARVPROD","type":"string","size":20},)"
           R"({"name":"IDPADESCAPRE","type":"string","size":1},{"name":"VRPEPADESKVL","type":"float"}],)"
           R"("rows":[["0000000001","","P",)" +
           p + R"(]]},"mesclar","N"])";
}

// The percentage cycles from 1 to 90: i = 0 gives 1, i = 89 gives 90 and i = 90 gives 1 again.
// Neighbouring saves in a loop therefore differ. The answer is checked after the clock has
// stopped, and a refused save throws instead of counting as a fast one.
double timedSave(kvl::test::RpcClient& c, int i)
{
    const auto t0 = Clock::now();
    const kvl::test::RpcAnswer a = c.Call(QStringLiteral("SetImporta"), save(1 + i % 90));
    const double ms = bench::Ms(Clock::now() - t0);
    if (!a.Ok()) {
        throw std::runtime_error("another desk's save failed: " + a.Message().toStdString());
    }
    return ms;
}

// Runs kvl-ctl from the directory of the server executable and returns its wall time, process
// start included. The one-client and the bulk copy both go through here, so both carry that cost.
double runCtl(const QString& config, const QStringList& args)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Removed so that settings in the caller's environment do not reach the child, which is
    // pointed at the test server by the ini file.
    env.remove(QStringLiteral("KVL_CONFIG"));
    env.remove(QStringLiteral("KVL_APPSERVER_TOKEN"));
    p.setProcessEnvironment(env);
    p.setStandardOutputFile(QProcess::nullDevice());
    const auto t0 = Clock::now();
    p.start(QFileInfo(kvl::test::AppServerProcess::Executable()).absolutePath() + QStringLiteral("/kvl-ctl"),
            QStringList{QStringLiteral("--config"), config} + args);
    // Waits up to one hour. A start failure, a timeout, a crash and a non-zero exit code all end
    // in the same exception, with the last 400 characters of stderr.
    if (!p.waitForFinished(3600 * 1000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        throw std::runtime_error("kvl-ctl failed: " + p.readAllStandardError().right(400).toStdString());
    }
    return bench::Ms(Clock::now() - t0);
}

// The order matters: idle saves and one-client copies come first, then the idle RSS, then the bulk
// simulation, and the bulk apply last, so the baselines are taken before the large load.
void run(const QString& engine, int clients, int rows)
{
    kvl::test::TestServer server(engine, {}, {}, kvl::test::TestDatabase::Contents::SchemaOnly);
    if (!server.Database().Ok()) {
        throw std::runtime_error(server.Database().Error().toStdString());
    }
    {
        auto session = server.Database().Open();
        kvl::dbtools::SampleOptions options;
        // The codes used below go up to 0000009999, hence this many clients. They have one row
        // each, apart from the large source client.
        options.Clients = 9999;
        options.RowsPerClient = 1;
        options.BigClientRows = rows;
        kvl::dbtools::WriteSample(*session, options);
    }
    if (!server.Ok()) {
        throw std::runtime_error(server.Error().toStdString());
    }
    // Holds the ini file and deletes it when run ends, so it has to outlive every runCtl call.
    QTemporaryDir dir;
    const QString config = dir.filePath(QStringLiteral("kvl.ini"));
    {
        // The file object lives in its own block so that the text is flushed and closed before
        // kvl-ctl reads it.
        QFile ini(config);
        ini.open(QIODevice::WriteOnly);
        ini.write(QStringLiteral("[appserver]\nhost=%1\nport=%2\nread_timeout_ms=3600000\n")
                      .arg(server.Process().Host())
                      .arg(server.Process().Port())
                      .toUtf8());
    }
    QStringList copy{QStringLiteral("copiar"), QStringLiteral("0000000001")};
    for (int i = 0; i < clients; ++i) {
        // Pads to ten digits in base 10. Targets start at 0000000002, right after the source, and
        // 1000 clients end at 0000001001.
        copy << QStringLiteral("%1").arg(i + 2, 10, 10, QLatin1Char('0'));
    }
    // The one-client copy gets the same adjustment, so the two differ in the number of targets and
    // not in the work per row.
    copy << QStringLiteral("--ajuste") << QStringLiteral("-1");
    const pid_t pid = server.Process().Pid();
    kvl::test::RpcClient desk(server.Process().Host(), server.Process().Port(),
                              QStringLiteral("KVL07313.rdmLoteDesc"));
    desk.Http().TimeoutMs = 120000;
    std::vector<double> idle;
    for (int i = 0; i < 30; ++i) {
        idle.push_back(timedSave(desk, i));
    }
    // The one-client copy, the figure the bulk one is held against.
    QStringList one{QStringLiteral("copiar"), QStringLiteral("0000000001"), QStringLiteral("0000009998"),
                    QStringLiteral("--ajuste"), QStringLiteral("-1")};
    // Without --aplicar the copy is only simulated. Its target 0000009998 is not among the bulk
    // targets, so the rows stored by the next call do not get in the way of the bulk apply.
    const double oneSim = runCtl(config, one);
    const double oneApply = runCtl(config, one + QStringList{QStringLiteral("--aplicar")});
    // Taken after the saves and the small copies, so it shows a server that has already worked
    // rather than one just started.
    const double idleRss = statusMiB(pid, "VmRSS:");

    // Keeps the peaks of the earlier calls out of the simulation's figure; the second reset does
    // the same for the apply.
    resetPeak(pid);
    const double sim = runCtl(config, copy);
    const double simPeak = statusMiB(pid, "VmHWM:");

    resetPeak(pid);
    // The one variable both threads use at the same time, hence atomic. The vector and the failure
    // text belong to the other thread until it is joined, so they need no lock.
    std::atomic<bool> done{false};
    std::vector<double> during;
    std::string failure;
    std::thread other([&] {
        try {
            kvl::test::RpcClient c(server.Process().Host(), server.Process().Port(),
                                   QStringLiteral("KVL07313.rdmLoteDesc"));
            c.Http().TimeoutMs = 120000;
            // The flag is looked at between saves, so after it is set the thread still finishes
            // its current save and pause. The 50 ms pause spaces the saves out instead of flooding
            // the server.
            for (int i = 0; !done && i < 100000; ++i) {
                during.push_back(timedSave(c, i));
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        } catch (const std::exception& e) {
            // An exception leaving a thread function would terminate the program, so its text is
            // kept and thrown again after the join.
            failure = e.what();
        }
    });
    double apply = 0;
    try {
        apply = runCtl(config, copy + QStringList{QStringLiteral("--aplicar")});
    } catch (...) {
        // The thread has to be stopped and joined before the exception moves on, because
        // destroying a joinable std::thread calls std::terminate.
        done = true;
        other.join();
        throw;
    }
    done = true;
    other.join();
    if (!failure.empty()) {
        throw std::runtime_error(failure);
    }
    // The peak covers the other desk's saves as well as the copy, since both ran after the reset.
    const double applyPeak = statusMiB(pid, "VmHWM:");

    const std::string name = "bulk_copy_" + std::to_string(clients) + "x" + std::to_string(rows);
    const std::string suffix = "_" + engine.toStdString();
    const double budgetMiB = double(kBudget) / (1024.0 * 1024.0);
    // With an idle RSS of 40 MiB the baseline is 2 * 40 + 16 = 96 MiB.
    bench::PrintFigure(name + "_simulate_peak_rss" + suffix, simPeak, "MiB", "twice_idle_rss_plus_max_answer",
                       2 * idleRss + budgetMiB);
    bench::PrintFigure(name + "_apply_peak_rss" + suffix, applyPeak, "MiB", "twice_idle_rss_plus_max_answer",
                       2 * idleRss + budgetMiB);
    // Scales the single copy linearly: 12 ms for one client and 1000 clients give a baseline of
    // 12000 ms.
    bench::PrintFigure(name + "_simulate" + suffix, sim, "ms", "one_client_copy_times_clients",
                       oneSim * clients);
    bench::PrintFigure(name + "_apply" + suffix, apply, "ms", "one_client_copy_times_clients",
                       oneApply * clients);
    bench::PrintFigure(name + "_other_save_max" + suffix, bench::Max(during), "ms", "other_save_idle_max",
                       bench::Max(idle));
    bench::PrintFigure(name + "_other_save_p50" + suffix, bench::Median(during), "ms", "other_save_idle_p50",
                       bench::Median(idle));
    // The number of saves depends on how long the apply took, and tells how many samples the
    // maximum and median rest on, against 30 idle ones.
    std::fprintf(stderr, "bench_bulk_copy: %s idle RSS %.1f MiB, %zu saves during the apply\n",
                 engine.toStdString().c_str(), idleRss, during.size());
}

} // namespace

int main(int argc, char** argv)
{
    bench::Args args(argc, argv, "bench_bulk_copy");
    if (args.Help(
            "Usage: bench_bulk_copy [--clients C] [--rows R] [--quick]\n"
            "Copies one client's R rows (default 1000) to C clients (default 1000) with kvl-ctl\n"
            "through kvl-appserver, simulated and stored, while another desk saves another\n"
            "client; prints the server's peak RSS and that save's latency. On sqlite3, and on\n"
            "postgresql when KVL_TEST_PG is set. --quick: 100 clients. Other arguments are ignored.\n")) {
        return 0;
    }
    const bool quick = args.Flag("--quick");
    // The upper limit of 1000 keeps the generated targets well below 0000009998 and 0000009999,
    // which the baselines and the other desk use.
    const int clients = args.Int("--clients", quick ? 100 : 1000, 1, 1000);
    const int rows = args.Int("--rows", 1000, 1, kvl::dbtools::kMaxRowsPerClient);
    QCoreApplication app(argc, argv);
    try {
        run(QStringLiteral("sqlite3"), clients, rows);
        if (kvl::test::EngineAvailable(QStringLiteral("postgresql"))) {
            run(QStringLiteral("postgresql"), clients, rows);
        }
    } catch (const kvl::Exception& e) {
        std::fprintf(stderr, "bench_bulk_copy: %s\n", qPrintable(e.Message()));
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_bulk_copy: %s\n", e.what());
        return 1;
    }
    return 0;
}
