// The HTTP request head as bytes on a connection would arrive: the real
// server listens on loopback in this process and each input is written to a
// new connection, then the connection is half-closed. Whatever the bytes,
// the server answers with HTTP status lines or closes, and it goes on
// serving: now and then a health check must be answered.
#include "appserver/http/httpserver.h"
#include "appserver/objects/objects.h"
#include "appserver/rpc/dispatcher.h"
#include "appserver/rpc/registry.h"
#include "db/fixture.h"
#include "platform/db/session.h"

#include <QLoggingCategory>
#include <QTemporaryDir>
#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

struct World {
    QTemporaryDir dir;
    kvl::appserver::Registry registry = kvl::appserver::MakeRegistry();
    std::unique_ptr<kvl::appserver::Dispatcher> dispatcher;
    std::unique_ptr<kvl::appserver::HttpServer> server;
    std::thread thread;
    int port = 0;
    std::size_t runs = 0;

    World()
    {
        kvl::appserver::ServerConfig cfg;
        cfg.Database.Driver = QStringLiteral("sqlite3");
        cfg.Database.Name = dir.filePath(QStringLiteral("company.db"));
        {
            kvl::db::Session session(cfg.Database, kvl::db::Session::OpenMode::Create);
            kvl::dbtools::WriteFixture(session);
        }
        cfg.Port = 0;
        cfg.Threads = 2;
        // Short waits: a head cut short by the half-close ends at once, and
        // one that never ends costs a fraction of a second, not five.
        cfg.Limits.HeadTimeoutMs = 300;
        cfg.Limits.ReadTimeoutMs = 600;
        cfg.Limits.WriteTimeoutMs = 2000;
        dispatcher = std::make_unique<kvl::appserver::Dispatcher>(registry, [](const std::string&) {});
        server = std::make_unique<kvl::appserver::HttpServer>(cfg, *dispatcher);
        server->Listen();
        const std::string address = server->Address();
        port = std::atoi(address.substr(address.rfind(':') + 1).c_str());
        thread = std::thread([this] { server->Run(); });
    }
};

World* world = nullptr;

[[noreturn]] void fault(const char* what, std::string_view input, const std::string& answer)
{
    std::fprintf(stderr, "http head fault: %s\ninput: %.*s\nanswer: %.300s\n", what, int(input.size()),
                 input.data(), answer.c_str());
    std::abort();
}

// After a connect interrupted by a signal: true once it completed.
bool connected(int fd)
{
    if (errno != EINTR) {
        return false;
    }
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do {
        ready = ::poll(&p, 1, 10000);
    } while (ready < 0 && errno == EINTR);
    int error = 0;
    socklen_t size = sizeof error;
    if (ready != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
        errno = error ? error : ETIMEDOUT;
        return false;
    }
    return true;
}

// Writes the bytes, half-closes, and reads until the server closes.
std::string exchange(std::string_view bytes)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        fault("no socket", bytes, {});
    }
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // Each connection from another loopback address: the server closes
    // first, and the TIME_WAIT of thousands of connections a second would
    // soon use up one address's ports.
    static std::uint32_t next = 0;
    const std::uint32_t n = next++ % (1u << 22);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl((127u << 24) | (1u << 22) | n);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(std::uint16_t(world->port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // libFuzzer's timer signal may interrupt any of the calls below: an
    // interrupted connect goes on by itself, an interrupted send or receive
    // is made again.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && !connected(fd)) {
        const std::string why = std::strerror(errno);
        ::close(fd);
        fault("the server no longer takes connections", bytes, why);
    }
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break; // the server closed early, as it may over a limit
        }
        sent += std::size_t(n);
    }
    ::shutdown(fd, SHUT_WR);
    std::string answer;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0) {
            break;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                ::close(fd);
                fault("the server neither answered nor closed within 10 s", bytes, answer);
            }
            break; // reset: closed
        }
        answer.append(buf, std::size_t(n));
    }
    ::close(fd);
    return answer;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The access log of millions of requests is not what is looked at.
    QLoggingCategory::setFilterRules(QStringLiteral("kvl.*=false"));
    world = new World;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string answer = exchange(input);
    if (!answer.empty()) {
        if ((answer.rfind("HTTP/1.1 ", 0) != 0 && answer.rfind("HTTP/1.0 ", 0) != 0) || answer.size() < 12 ||
            answer[9] < '1' || answer[9] > '5') {
            fault("an answer that is not an HTTP status line", input, answer);
        }
        if (answer.compare(9, 3, "500") == 0) {
            fault("an internal server error", input, answer);
        }
    }
    if (++world->runs % 500 == 0) {
        const std::string health = exchange("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
        if (health.rfind("HTTP/1.1 200", 0) != 0) {
            fault("health no longer answered after the input", input, health);
        }
    }
    return 0;
}
