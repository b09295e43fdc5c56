/*
 * Speaks HTTP/1.1 over one blocking IPv4 socket, for tests that need control over the bytes they
 * send. Request writes the head and body as one text, SendRaw connects first when needed, and
 * ReadResponse cuts the answer out of m_in, which fill tops up from the socket. Bytes beyond an
 * answer stay in m_in for the next ReadResponse, so m_in belongs to the current connection and
 * Close empties it along with the descriptor. ConnectFrom stands apart and hands its caller a bare
 * socket.
 */
#include "tests/support/httpclient.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kvl::test {

namespace {

using Clock = std::chrono::steady_clock;

// Changes ASCII letters only, whatever the locale; other bytes pass through.
std::string lower(std::string_view s)
{
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = char(c - 'A' + 'a');
        }
    }
    return out;
}

std::string trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return std::string(s);
}

} // namespace

std::string HttpResponse::Header(const std::string& lowerName) const
{
    const auto it = Headers.find(lowerName);
    return it == Headers.end() ? std::string() : it->second;
}

HttpClient::HttpClient(std::string host, int port) : m_host(std::move(host)), m_port(port) {}

HttpClient::~HttpClient()
{
    Close();
}

bool HttpClient::Connect()
{
    // An open descriptor counts as connected even if the server has hung up meanwhile; that shows
    // only at the next send or recv.
    if (m_fd >= 0) {
        return true;
    }
    m_in.clear();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(m_port));
    // inet_pton takes dotted addresses only, so a name such as "localhost" fails here like a
    // refused connection.
    if (::inet_pton(AF_INET, m_host.c_str(), &addr.sin_addr) != 1 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return false;
    }
    // Small writes leave at once instead of waiting for earlier ones to be acknowledged, which
    // matters when a test sends a request in pieces.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    m_fd = fd;
    return true;
}

void HttpClient::Close()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    m_in.clear();
}

bool HttpClient::SendRaw(std::string_view bytes)
{
    if (!Connect()) {
        return false;
    }
    while (!bytes.empty()) {
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE
        // and end the test process. send may take only part of the bytes, hence the loop.
        const ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(std::size_t(n));
    }
    return true;
}

// Reads what arrives within timeoutMs into m_in; false on close, error or time-out.
bool HttpClient::fill(int timeoutMs)
{
    if (m_fd < 0) {
        return false;
    }
    pollfd p{m_fd, POLLIN, 0};
    int r;
    do {
        r = ::poll(&p, 1, timeoutMs);
    } while (r < 0 && errno == EINTR);
    // A time-out keeps the connection and what m_in already holds; end of stream or a recv error
    // below drops both.
    if (r <= 0) {
        return false;
    }
    char buf[65536];
    const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
    if (n <= 0) {
        Close();
        return false;
    }
    m_in.append(buf, std::size_t(n));
    return true;
}

// One deadline covers the head, interim answers and the body together. Status stays 0 when no
// complete answer comes.
HttpResponse HttpClient::ReadResponse(int timeoutMs)
{
    HttpResponse r;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    auto left = [&] {
        // Never below zero, because poll takes a negative time-out as "wait for ever".
        return int(std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
    };
    for (;;) {
        std::size_t end;
        while ((end = m_in.find("\r\n\r\n")) == std::string::npos) {
            if (!fill(left())) {
                return r;
            }
        }
        const std::string head = m_in.substr(0, end);
        m_in.erase(0, end + 4);
        std::size_t lineEnd = head.find("\r\n");
        const std::string status = head.substr(0, lineEnd);
        // "HTTP/1.1 200" is twelve characters long and its code starts at index 9.
        if (status.size() < 12 || status.compare(0, 5, "HTTP/") != 0) {
            Close();
            return r;
        }
        r.Status = std::atoi(status.c_str() + 9);
        r.Headers.clear();
        while (lineEnd != std::string::npos) {
            // lineEnd is the line break before the header being read. In "HTTP/1.1 200 OK\r\nA: b"
            // it is 15, next is npos, and the rest, "A: b", is stored as "a" with value "b". A
            // repeated name keeps its last value.
            const std::size_t next = head.find("\r\n", lineEnd + 2);
            const std::string line =
                head.substr(lineEnd + 2, next == std::string::npos ? std::string::npos : next - lineEnd - 2);
            const std::size_t colon = line.find(':');
            if (colon != std::string::npos) {
                r.Headers[lower(line.substr(0, colon))] = trim(line.substr(colon + 1));
            }
            lineEnd = next;
        }
        if (r.Status == 100) {
            continue; // an interim answer; the real one follows
        }
        break;
    }
    const std::string length = r.Header("content-length");
    // An answer without Content-Length is taken to have no body.
    const std::size_t want = length.empty() ? 0 : std::size_t(std::stoull(length));
    while (m_in.size() < want) {
        if (!fill(left())) {
            r.Status = 0;
            return r;
        }
    }
    r.Body = m_in.substr(0, want);
    m_in.erase(0, want);
    if (lower(r.Header("connection")) == "close") {
        Close();
    }
    return r;
}

bool HttpClient::WaitClosed(int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (m_fd >= 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return false;
        }
        // Data that still arrives goes to m_in and does not end the wait.
        fill(int(left)); // closes on end of stream
    }
    return true;
}

HttpResponse HttpClient::Request(std::string_view method, std::string_view target, std::string_view body,
                                 std::string_view extraHeaders)
{
    std::string req;
    req.reserve(body.size() + 256);
    req.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: ");
    req.append(m_host).append(":").append(std::to_string(m_port)).append("\r\n");
    // A POST with an empty body still states Content-Length: 0.
    if (!body.empty() || method == "POST") {
        req.append("Content-Type: application/json\r\nContent-Length: ")
            .append(std::to_string(body.size()))
            .append("\r\n");
    }
    req.append(extraHeaders).append("\r\n").append(body);
    if (!SendRaw(req)) {
        // Part of the request may be out already, so the connection cannot carry another one.
        Close();
        return {};
    }
    return ReadResponse(TimeoutMs);
}

int ConnectFrom(const char* from, int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<unsigned short>(port));
    inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    // Binding before connecting fixes the source address; the port left at zero lets the system
    // choose a free one.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace kvl::test
