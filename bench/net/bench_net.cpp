// Small calls on one kept-alive connection to a real kvl-appserver: the
// socket connection (request encoded, answer decoded into packets) against a
// bare Beast request/answer loop on a socket to the same server, call by call
// in turn so that both see the same server and the same machine.
#include "platform/data/exceptions.h"
#include "platform/net/socketconnection.h"
#include "tests/support/testserver.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

const char* const kObject = "KVL07310.rdmParamDesc";

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// CPU time of this process (the client side only: the server is another
// process), which machine load hardly changes.
double cpuUs()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    const auto rank = static_cast<std::size_t>(std::ceil(p * double(v.size())));
    return v[std::min(v.size() - 1, rank == 0 ? 0 : rank - 1)];
}

void line(const std::string& name, double value, double baseline, const char* unit = "ms")
{
    std::printf("{\"name\":\"%s\",\"value\":%.4f,\"unit\":\"%s\",\"baseline\":\"raw_beast_loop\","
                "\"baseline_value\":%.4f,\"ratio\":%.2f}\n",
                name.c_str(), value, unit, baseline, baseline > 0 ? value / baseline : 0.0);
}

struct Samples {
    std::vector<double> wall; // ms per call
    double cpu = 0;           // us of client CPU, all calls
};

void report(const std::string& prefix, const Samples& oursS, const Samples& rawS)
{
    const std::vector<double>& ours = oursS.wall;
    const std::vector<double>& raw = rawS.wall;
    line(prefix + "_p50", percentile(ours, 0.50), percentile(raw, 0.50));
    line(prefix + "_p99", percentile(ours, 0.99), percentile(raw, 0.99));
    line(prefix + "_max", *std::max_element(ours.begin(), ours.end()),
         *std::max_element(raw.begin(), raw.end()));
    line(prefix + "_cpu", oursS.cpu / double(ours.size()), rawS.cpu / double(raw.size()), "us");
}

// The baseline: the same request as bytes on a socket, the answer read whole
// and left undecoded.
class RawLoop {
public:
    RawLoop(const std::string& host, int port) : m_socket(m_ioc)
    {
        tcp::resolver resolver(m_ioc);
        asio::connect(m_socket, resolver.resolve(host, std::to_string(port)));
        m_socket.set_option(tcp::no_delay(true));
        m_request = {http::verb::post, std::string("/rpc/") + kObject, 11};
        m_request.set(http::field::host, host + ":" + std::to_string(port));
        m_request.set(http::field::content_type, "application/json");
        m_request.keep_alive(true);
    }
    void call(int id)
    {
        m_request.body() =
            R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"GetParamDesc","params":[]})";
        m_request.prepare_payload();
        http::write(m_socket, m_request);
        http::response<http::string_body> response;
        http::read(m_socket, m_buffer, response);
        if (response.result() != http::status::ok || response.body().find("\"ok\":true") == std::string::npos)
            throw std::runtime_error("baseline call failed: " + response.body());
    }

private:
    asio::io_context m_ioc;
    tcp::socket m_socket;
    beast::flat_buffer m_buffer;
    http::request<http::string_body> m_request;
};

} // namespace

int main(int argc, char** argv)
{
    int calls = 1000;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            std::printf("Usage: bench_net [--calls N]\n"
                        "Starts kvl-appserver (found next to this program, or $KVL_APPSERVER) over a\n"
                        "temporary fixture database and makes N sequential small calls (GetParamDesc,\n"
                        "default 1000) on one kept-alive connection, each way in turn:\n"
                        "  rpc_small_*          TSocketConnection, plain wait\n"
                        "  rpc_small_waiting_*  TSocketConnection, I/O on its worker while the caller\n"
                        "                       turns the event loop (as the desk waits)\n"
                        "against a bare Beast request/answer loop on a socket to the same server.\n"
                        "Prints one JSON line per figure: p50, p99 and max in milliseconds, and the\n"
                        "client's CPU time per call in microseconds (*_cpu), which load hardly moves.\n"
                        "Other arguments are ignored (bench/run.sh gives every program the same).\n");
            return 0;
        }
        if (!std::strcmp(argv[i], "--calls") && i + 1 < argc)
            calls = std::max(10, std::atoi(argv[++i]));
    }
    QCoreApplication app(argc, argv);
    try {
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

        const auto run = [&](Samples& ours, Samples& base) {
            for (int i = 0; i < 100; ++i) { // warm both links and the server's statements
                conn.AppServer().Call(QStringLiteral("GetParamDesc"));
                raw.call(i);
            }
            for (int i = 0; i < calls; ++i) {
                double c0 = cpuUs();
                auto t0 = Clock::now();
                const kvl::Variant r = conn.AppServer().Call(QStringLiteral("GetParamDesc"));
                auto t1 = Clock::now();
                ours.cpu += cpuUs() - c0;
                if (r[QStringLiteral("data")].AsPacket().Rows.size() != 1)
                    throw std::runtime_error("unexpected answer");
                ours.wall.push_back(ms(t1 - t0));
                c0 = cpuUs();
                t0 = Clock::now();
                raw.call(i);
                base.wall.push_back(ms(Clock::now() - t0));
                base.cpu += cpuUs() - c0;
            }
        };

        Samples ours, base;
        run(ours, base);
        report("rpc_small", ours, base);

        auto previous = kvl::TSocketConnection::SetWaitStrategy([](const std::function<bool()>& done) {
            while (!done())
                QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents |
                                                QEventLoop::WaitForMoreEvents);
        });
        Samples waiting, base2;
        run(waiting, base2);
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
