// The screen as the desk runs it (MDI frame, company database module, real
// kvl-appserver over a sample database), measured whole:
//   screen_open    IniProc until the first activation is done: the budget
//                  parameters loaded and the focus in the client field;
//                  baseline: one bare GetParamDesc call on a new
//                  TSocketConnection, its connect and handshake included
//   rss_rows_N     resident memory of the process with the screen open and a
//                  client of N rows loaded, less the same with the screen
//                  closed; baseline: the same values held as one QString each
//                  in a std::vector
//   heap_rows_N    the same difference in bytes the allocator hands out, which
//                  leaves out what free chunks still hold of their pages
#include "bench/support/benchfigure.h"
#include "db/sample.h"
#include "host/crv/Corvane.h"
#include "modules/kvl07310/Cli_kvl07310.h"
#include "modules/kvl07310/ParamDescService.h"
#include "modules/kvl07310/Pkg_kvl07310.h"
#include "platform/data/clientdataset.h"
#include "platform/data/cp1252.h"
#include "platform/data/exceptions.h"
#include "platform/data/settings.h"
#include "platform/db/session.h"
#include "platform/net/socketconnection.h"
#include "platform/ui/maskedit.h"
#include "tests/screen/screenfixture.h"
#include "tests/support/rpcclient.h"

#include <QApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <malloc.h>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace bench = kvl::bench;
using bench::Clock;
using kvl::test::ScreenFixture;

const QString kBigClient = QStringLiteral("0000000001");
const QString kSmallClient = QStringLiteral("0000000005"); // a number no other client shares

struct Memory {
    double ResidentMb = 0;
    double HeapMb = 0; // in use, main arena and mapped blocks
};

// Taken after the allocator gave back what it holds free: what the live
// objects cost, not what earlier peaks left behind.
Memory memory()
{
    malloc_trim(0);
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    if (!(statm >> size >> resident)) {
        throw std::runtime_error("/proc/self/statm unreadable");
    }
    const struct mallinfo2 heap = mallinfo2();
    constexpr double kMb = 1024.0 * 1024.0;
    return {double(resident) * double(sysconf(_SC_PAGESIZE)) / kMb,
            double(heap.uordblks + heap.hblkhd) / kMb};
}

bool firstActivationDone()
{
    return boStCriado && frmParamDesc && !frmParamDesc->boPrimeiraAtivacao &&
           frmParamDesc->cdsParamOrca->Active() && frmParamDesc->medCdCliente->hasFocus();
}

void checkNoErrors(ScreenFixture& f, const char* when)
{
    if (!f.Errors().isEmpty()) {
        throw std::runtime_error(std::string(when) + ": " +
                                 f.Errors().join(QStringLiteral(" | ")).toStdString());
    }
}

double openScreen(ScreenFixture& f)
{
    const auto t0 = Clock::now();
    IniProc();
    QElapsedTimer waited;
    waited.start();
    while (!firstActivationDone()) {
        if (waited.elapsed() > 10000) {
            throw std::runtime_error("the screen did not finish its first activation");
        }
        QApplication::processEvents();
    }
    const double took = bench::Ms(Clock::now() - t0);
    checkNoErrors(f, "opening the screen");
    return took;
}

double bareGetParamDesc()
{
    const kvl::AppServerSettings& server = crv::Settings().AppServer;
    const auto t0 = Clock::now();
    kvl::TSocketConnection connection;
    connection.ServerName = QString::fromLatin1(kvl07310::kServerName);
    connection.Host = server.Host;
    connection.Port = server.Port;
    const kvl::Variant result = connection.AppServer().Call(QStringLiteral("GetParamDesc"));
    const double took = bench::Ms(Clock::now() - t0);
    const kvl::Variant& data = result[QStringLiteral("data")];
    if (!result[QStringLiteral("ok")].AsBool() || data.GetType() != kvl::Variant::Type::Packet ||
        data.AsPacket().Rows.empty()) {
        throw std::runtime_error("GetParamDesc gave no budget parameters");
    }
    return took;
}

void screenOpen(ScreenFixture& f, int repeat)
{
    std::vector<double> ours, bare;
    for (int i = 0; i < repeat + 2; ++i) { // the first rounds warm the server's statements
        const double b = bareGetParamDesc();
        const double o = openScreen(f);
        f.CloseScreen();
        if (i >= 2) {
            bare.push_back(b);
            ours.push_back(o);
        }
    }
    bench::PrintFigure("screen_open", bench::Median(ours), "ms", "bare_getparamdesc", bench::Median(bare));
}

QString registrationOf(const ScreenFixture& f, const QString& client)
{
    const auto rows = f.Rows("SELECT NRINSJURCLIE FROM CLIENTE WHERE CDCLIENTE = '" + client + "'");
    if (rows.empty()) {
        throw std::runtime_error("no client " + client.toStdString());
    }
    return rows.front().front();
}

void loadClient(ScreenFixture& f, const QString& client, int rows)
{
    if (!f.SelectClient(registrationOf(f, client)) || f.Form().cdsParamDesc->RecordCount() != rows) {
        throw std::runtime_error("client " + client.toStdString() + " did not load its " +
                                 std::to_string(rows) + " rows");
    }
    f.ProcessEvents(100); // the grid painted
    checkNoErrors(f, "loading a client");
}

// The values of a packet, one QString each, as a program holding its rows
// as plain text would keep them.
std::vector<QString> asStrings(const kvl::Packet& packet)
{
    std::vector<QString> values;
    values.reserve(packet.Rows.size() * packet.Fields.size());
    for (const kvl::Record& record : packet.Rows) {
        for (int i = 0; i < record.Count(); ++i) {
            if (record.IsNull(i)) {
                values.emplace_back();
            } else if (packet.Fields[std::size_t(i)].Type == kvl::TFieldType::ftFloat) {
                values.push_back(QString::number(record.Number(i)));
            } else {
                values.push_back(kvl::cp1252::ToUnicode(record.Text(i)));
            }
        }
    }
    return values;
}

void rssRows(ScreenFixture& f, int rows)
{
    // Baseline first, kept alive to the end: its memory is never handed on
    // to the screen's load.
    kvl::test::RpcClient rpc(crv::Settings().AppServer.Host, crv::Settings().AppServer.Port);
    const kvl::test::RpcAnswer answer =
        rpc.Call(QStringLiteral("GetParamDescCli"), kvl::test::TextParams({kBigClient}));
    const kvl::Packet& packet = answer.DataPacket();
    if (packet.Rows.size() != std::size_t(rows)) {
        throw std::runtime_error("GetParamDescCli gave " + std::to_string(packet.Rows.size()) + " rows");
    }
    const Memory beforeStrings = memory();
    const std::vector<QString> strings = asStrings(packet);
    const Memory withStrings = memory();

    // Whatever the first opening and load set up once (fonts, caches, code
    // paged in) belongs to the desk, not to the rows.
    openScreen(f);
    loadClient(f, kSmallClient, 10);
    f.CloseScreen();
    const Memory closed = memory();

    openScreen(f);
    loadClient(f, kBigClient, rows);
    const Memory loaded = memory();
    f.CloseScreen();

    bench::PrintFigure("rss_rows_" + std::to_string(rows), loaded.ResidentMb - closed.ResidentMb, "MB",
                       "qstring_vector_same_values", withStrings.ResidentMb - beforeStrings.ResidentMb);
    bench::PrintFigure("heap_rows_" + std::to_string(rows), loaded.HeapMb - closed.HeapMb, "MB",
                       "qstring_vector_same_values", withStrings.HeapMb - beforeStrings.HeapMb);
    if (strings.empty()) {
        throw std::runtime_error("no values");
    }
}

} // namespace

int main(int argc, char** argv)
{
    bench::Args args(argc, argv, "bench_desk");
    if (args.Help("Usage: bench_desk [--repeat N] [--rows N] [--quick]\n"
                  "Opens the discount screen in the desk's MDI frame against kvl-appserver (next to\n"
                  "this program, or $KVL_APPSERVER) over a temporary SQLite sample database, and\n"
                  "prints one JSON line per figure:\n"
                  "  screen_open   IniProc to the first activation done (median of N, default 20),\n"
                  "                baseline: one GetParamDesc call on a new TSocketConnection\n"
                  "  rss_rows_N    resident MB with the screen open and a client of N rows loaded\n"
                  "                (default 9999) less the same with the screen closed, baseline:\n"
                  "                the same values as a std::vector<QString>\n"
                  "  heap_rows_N   the same in MB the allocator hands out (no free chunks counted)\n"
                  "--quick makes fewer rounds. Runs on the offscreen platform unless\n"
                  "QT_QPA_PLATFORM says otherwise. Other arguments are ignored.\n")) {
        return 0;
    }
    const int rows = args.Int("--rows", kvl::dbtools::kMaxRowsPerClient, 11, kvl::dbtools::kMaxRowsPerClient);
    const int repeat = args.Flag("--quick") ? 5 : args.Int("--repeat", 20);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    try {
        ScreenFixture f;
        if (!f.Ok()) {
            throw std::runtime_error(f.Error().toStdString());
        }
        {
            kvl::dbtools::SampleOptions options;
            options.Clients = 200;
            options.RowsPerClient = 10;
            options.BigClientRows = rows;
            auto session = f.Database().Open();
            kvl::dbtools::WriteSample(*session, options);
        }
        screenOpen(f, repeat);
        rssRows(f, rows);
    } catch (const kvl::Exception& e) {
        std::fprintf(stderr, "bench_desk: %s\n", qPrintable(e.Message()));
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_desk: %s\n", e.what());
        return 1;
    }
    return 0;
}
