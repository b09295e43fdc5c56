// Small calls on one kept-alive connection to a real kvl-appserver: the
// socket connection (request encoded, answer decoded into packets) against a
// bare Beast request/answer loop on a socket to the same server, call by call
// in turn so that both see the same server and the same machine.
#include "bench/support/benchfigure.h"
#include "platform/data/exceptions.h"
#include "platform/net/socketconnection.h"
#include "tests/support/testserver.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = kvl::bench::Clock;
namespace bench = kvl::bench;

namespace {

// Serves as the connection's ServerName and as the end of the baseline's /rpc/ path, so both ways
// call the same object.
const char* const kObject = "KVL07310.rdmParamDesc";

// CPU time of this process (the client side only: the server is another
// process), which machine load hardly changes.
double cpuUs()
{
    // The clock adds up all threads of the process, so I/O done on a worker thread counts too.
    // Only differences between two readings are used. 2 s and 500,000 ns give 2,000,500 us.
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

// A timed call must add to both members, since report divides cpu by the number of wall entries.
struct Samples {
    std::vector<double> wall; // ms per call
    double cpu = 0;           // us of client CPU, all calls
};

void report(const std::string& prefix, const Samples& oursS, const Samples& rawS)
{
    const std::vector<double>& ours = oursS.wall;
    const std::vector<double>& raw = rawS.wall;
    const char* const baseline = "raw_beast_loop";
    bench::PrintFigure(prefix + "_p50", bench::Percentile(ours, 0.50), "ms", baseline,
                       bench::Percentile(raw, 0.50));
    bench::PrintFigure(prefix + "_p99", bench::Percentile(ours, 0.99), "ms", baseline,
                       bench::Percentile(raw, 0.99));
    bench::PrintFigure(prefix + "_max", bench::Max(ours), "ms", baseline, bench::Max(raw));
    // A mean, not a percentile, because only the total is kept: 150,000 us over 1,000 calls gives
    // 150. The sample must not be empty.
    bench::PrintFigure(prefix + "_cpu", oursS.cpu / double(ours.size()), "us", baseline,
                       rawS.cpu / double(raw.size()));
}

// The baseline: the same request as bytes on a socket, the answer read whole
// and left undecoded.
class RawLoop {
public:
    // Connects once and builds the parts of the request that stay the same, so that call has only
    // the body and its length left to set.
    RawLoop(const std::string& host, int port) : m_socket(m_ioc)
    {
        tcp::resolver resolver(m_ioc);
        asio::connect(m_socket, resolver.resolve(host, std::to_string(port)));
        // Sends a small request at once instead of holding it back until earlier data is
        // acknowledged.
        m_socket.set_option(tcp::no_delay(true));
        // 11 is Beast's notation for HTTP/1.1.
        m_request = {http::verb::post, std::string("/rpc/") + kObject, 11};
        m_request.set(http::field::host, host + ":" + std::to_string(port));
        m_request.set(http::field::content_type, "application/json");
        m_request.keep_alive(true);
    }
    void call(int id)
    {
        m_request.body() =
            R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"GetParamDesc","params":[]})";
        // Sets Content-Length again for the new body, whose length changes with the id: going from
        // 9 to 10 adds a byte. A stale length would make the server misjudge where the request
        // ends.
        m_request.prepare_payload();
        http::write(m_socket, m_request);
        http::response<http::string_body> response;
        // The buffer is kept across calls because a read may take in more bytes than the message
        // needs; the rest has to be there for the next read. Keeping it also reuses its memory.
        http::read(m_socket, m_buffer, response);
        // A plain text search tells success from failure without parsing, which would add decoding
        // to the baseline. It matches only this exact spelling, without a space after the colon.
        if (response.result() != http::status::ok || response.body().find("\"ok\":true") == std::string::npos)
            throw std::runtime_error("baseline call failed: " + response.body());
    }

private:
    // Declared before the socket, which is built on it: members are constructed in this order and
    // destroyed in reverse, so the context outlives the socket.
    asio::io_context m_ioc;
    tcp::socket m_socket;
    beast::flat_buffer m_buffer;
    http::request<http::string_body> m_request;
};

} // namespace

int main(int argc, char** argv)
{
    bench::Args args(argc, argv, "bench_net");
    if (args.Help("Usage: bench_net [--calls N]\n"
                  "Starts kvl-appserver (found next to this program, or $KVL_APPSERVER) over a\n"
                  "temporary fixture database and makes N sequential small calls (GetParamDesc,\n"
                  "default 1000) on one kept-alive connection, each way in turn:\n"
                  "  rpc_small_*          TSocketConnection, plain wait\n"
                  "  rpc_small_waiting_*  TSocketConnection, I/O on its worker while the caller\n"
                  "                       turns the event loop (as the desk waits)\n"
                  "against a bare Beast request/answer loop on a socket to the same server.\n"
                  "Prints one JSON line per figure: p50, p99 and max in milliseconds, and the\n"
                  "client's CPU time per call in microseconds (*_cpu), which load hardly moves.\n"
                  "Other arguments are ignored (bench/run.sh gives every program the same).\n")) {
        return 0;
    }
    const int calls = args.Int("--calls", 1000, 10);
    QCoreApplication app(argc, argv);
    try {
        // Declared ahead of both clients, so it is destroyed after them and their connections
        // close while the server object still exists.
        kvl::test::TestServer server(QStringLiteral("sqlite3"));
        if (!server.Ok()) {
            std::fprintf(stderr, "bench_net: %s\n", qPrintable(server.Error()));
            return 1;
        }
        kvl::TSocketConnection conn;
        conn.ServerName = QString::fromLatin1(kObject);
        conn.Host = server.Process().Host();
        conn.Port = server.Process().Port();
        conn.Open();
        RawLoop raw(conn.Host.toStdString(), conn.Port);

        // Runs one full comparison and adds to the two samples it is given. The warm-up calls are
        // not recorded. It uses whatever wait strategy is set at the time, which is how the same
        // code serves both figures.
        const auto run = [&](Samples& ours, Samples& base) {
            for (int i = 0; i < 100; ++i) { // warm both links and the server's statements
                conn.AppServer().Call(QStringLiteral("GetParamDesc"));
                raw.call(i);
            }
            for (int i = 0; i < calls; ++i) {
                // The CPU clock is read outside the two wall readings, so reading it does not
                // lengthen the measured call.
                double c0 = cpuUs();
                auto t0 = Clock::now();
                const kvl::Variant r = conn.AppServer().Call(QStringLiteral("GetParamDesc"));
                auto t1 = Clock::now();
                ours.cpu += cpuUs() - c0;
                // Checked after both clocks have been read, so looking into the answer costs the
                // figure nothing.
                if (r[QStringLiteral("data")].AsPacket().Rows.size() != 1)
                    throw std::runtime_error("unexpected answer");
                ours.wall.push_back(bench::Ms(t1 - t0));
                c0 = cpuUs();
                t0 = Clock::now();
                raw.call(i);
                base.wall.push_back(bench::Ms(Clock::now() - t0));
                base.cpu += cpuUs() - c0;
            }
        };

        Samples ours, base;
        run(ours, base);
        report("rpc_small", ours, base);

        // The strategy is static, so it applies to conn although that is already open; the old one
        // is returned and kept. The loop asks done before each turn, and WaitForMoreEvents sleeps
        // while the queue is empty, so an event has to arrive once the answer is in. User input
        // stays queued meanwhile.
        auto previous = kvl::TSocketConnection::SetWaitStrategy([](const std::function<bool()>& done) {
            while (!done())
                QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents |
                                                QEventLoop::WaitForMoreEvents);
        });
        // The raw loop does not use the strategy, but it is measured again so that these calls too
        // are compared with a baseline taken between them.
        Samples waiting, base2;
        run(waiting, base2);
        // Restores the former strategy before reporting, so the change covers just this run.
        kvl::TSocketConnection::SetWaitStrategy(std::move(previous));
        report("rpc_small_waiting", waiting, base2);
    } catch (const kvl::Exception& e) {
        std::fprintf(stderr, "bench_net: %s\n", qPrintable(e.Message()));
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_net: %s\n", e.what());
        return 1;
    }
    return 0;
}
