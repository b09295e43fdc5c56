#pragma once

// One TCP link to the application server, plain or TLS, speaking HTTP/1.1
// with deadlines: the transport under TSocketConnection, apart from its call
// logic. Internal to platform_net.

#include "platform/net/linkcoding.h"

#include <QString>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>

namespace kvl::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Large enough for the biggest packet a screen loads (a client's 9,999 rows).
constexpr std::uint64_t kMaxAnswerBytes = 256u * 1024u * 1024u;
// Room for one read from the socket (Beast reads at most 64 KiB at a time).
constexpr std::size_t kReadChunk = 64u * 1024u;

enum class Outcome {
    Answered,
    NotSent,   // provably nothing of the request reached the server
    Lost,      // the link broke after the request (or part of it) was handed over
    TimedOut,  // no whole answer within the read time-out
    BadAnswer, // the bytes that came back are not an HTTP answer
};

struct Exchange {
    Outcome outcome = Outcome::Answered;
    error_code error;
    int status = 0;
    std::string body;
};

// How a link speaks TLS, from the settings.
struct TlsOptions {
    bool enabled = false;
    std::string caFile; // empty: the system's authorities
    std::string pin;    // SHA-256 of the server's certificate, lower-case hex; empty: none
    bool operator==(const TlsOptions&) const = default;
};

// What every request of a connection carries besides its body, built in one
// place so that the handshake and the calls always agree.
struct RequestHead {
    QString where;             // "host:port", "[v6]:port": the Host header, and for messages
    std::string target;        // "/rpc/<server object>"
    std::string host;          // the Host header
    std::string authorization; // "Bearer <token>", or empty for no token
};

RequestHead requestHead(const QString& host, int port, const QString& serverName, const std::string& token);

// A failure of the link itself (closed, reset, cut short), not of the answer.
bool isTransportError(const error_code& ec);

// One TCP link, driven synchronously with a deadline: the socket is
// non-blocking, and every wait for it is a poll() bounded by the time left.
// That costs two system calls per read, as a plain blocking loop does, and
// works the same on whichever thread runs it.
class Link {
public:
    bool isOpen() const { return m_socket.is_open(); }

    // Why the last connect's TLS failed, for the user; empty when it did not.
    const QString& tlsFailure() const { return m_tlsFailure; }

    // The last connect's TLS handshake resumed a session of this link's (one
    // round trip instead of two).
    bool tlsResumed() const { return m_tlsResumed; }

    void setTls(const TlsOptions& options);

    void close();

    error_code connect(const std::string& host, std::uint16_t port, milliseconds timeout);

    // True when the kept-alive link can no longer carry a request: the peer
    // closed it (EOF is readable), reset it, or sent bytes nobody asked for
    // (a server's idle time-out answer). Looked at without waiting.
    bool peerGone();

    Exchange exchange(http::verb verb, const RequestHead& head, std::string body, milliseconds timeout);

private:
    template <class S> Exchange& run(S& stream, http::request<http::string_body>& request, Exchange& x);

    // Beast's synchronous stream over the socket, bounded by m_deadline; the
    // lower layer of the TLS stream too.
    struct Stream {
        Link& link;

        using lowest_layer_type = tcp::socket;
        using executor_type = tcp::socket::executor_type;
        lowest_layer_type& lowest_layer() { return link.m_socket; }
        const lowest_layer_type& lowest_layer() const { return link.m_socket; }
        executor_type get_executor() { return link.m_socket.get_executor(); }

        template <class Buffers> std::size_t read_some(const Buffers& buffers, error_code& ec)
        {
            for (;;) {
                if ((ec = link.wait(POLLIN)))
                    return 0;
                const std::size_t n = link.m_socket.read_some(buffers, ec);
                if (ec != asio::error::would_block && ec != asio::error::try_again)
                    return n;
            }
        }
        template <class Buffers> std::size_t write_some(const Buffers& buffers, error_code& ec)
        {
            for (;;) {
                const std::size_t n = link.m_socket.write_some(buffers, ec);
                link.m_sent += n;
                if (ec != asio::error::would_block && ec != asio::error::try_again)
                    return n;
                if ((ec = link.wait(POLLOUT)))
                    return 0;
            }
        }
        template <class Buffers> std::size_t read_some(const Buffers& buffers)
        {
            error_code ec;
            const std::size_t n = read_some(buffers, ec);
            if (ec)
                throw boost::system::system_error(ec);
            return n;
        }
        template <class Buffers> std::size_t write_some(const Buffers& buffers)
        {
            error_code ec;
            const std::size_t n = write_some(buffers, ec);
            if (ec)
                throw boost::system::system_error(ec);
            return n;
        }
    };

    // Until the socket is ready for events, or the deadline passes.
    error_code wait(short events);

    error_code connectTo(const tcp::endpoint& endpoint);

    // The context is made once for the options: reading the authorities
    // costs more than a handshake.
    error_code makeContext();

    // The handshake, within the connect's deadline. The certificate must
    // chain to a trusted authority and name the host, or, with a pin, be the
    // pinned certificate (its dates and name still checked).
    error_code startTls(const std::string& host);

    asio::io_context m_ioc{1}; // owns the socket and resolves names; never run
    tcp::socket m_socket{m_ioc};
    beast::flat_buffer m_buffer;
    Clock::time_point m_deadline;
    std::size_t m_sent = 0; // bytes the kernel took during this exchange
    TlsOptions m_tlsOptions;
    std::unique_ptr<asio::ssl::context> m_tlsContext;
    std::optional<asio::ssl::stream<Stream>> m_tls;
    QString m_tlsFailure;
    BodyCodingState m_coding;
    // The server's last session ticket, offered at the next connect to the
    // same host and port.
    struct SessionFree {
        void operator()(SSL_SESSION* s) const { SSL_SESSION_free(s); }
    };
    std::unique_ptr<SSL_SESSION, SessionFree> m_session;
    std::string m_sessionFor;
    std::string m_connectedTo;
    bool m_tlsResumed = false;
    bool m_fresh = false; // no exchange yet since the connect
    static int keepSession(SSL* ssl, SSL_SESSION* session);
};

} // namespace kvl::net
