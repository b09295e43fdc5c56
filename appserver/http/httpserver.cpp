/*
 * Serves HTTP over plain TCP or TLS with three Asio contexts: io for sockets and timers, work for
 * calls on the worker threads, healthIo for health checks. A connection is a chain of callbacks,
 * from WaitRequest through ReadHeader, OnHeader, Dispatch, Answer and OnWritten back to
 * WaitRequest, and the shared_ptr in its pending callback keeps it alive. A call goes to the work
 * queue step by step and posts its reply back to the connection's strand. Listen must come before
 * Run, which blocks until a signal or Stop has led to Finish.
 */
#include "appserver/http/httpserver.h"

#include "appserver/auth/users.h"
#include "appserver/http/tlstickets.h"
#include "appserver/rpc/deadline.h"
#include "appserver/rpc/dispatcher.h"
#include "appserver/rpc/failures.h"
#include "appserver/rpc/logging.h"
#include "appserver/rpc/metrics.h"
#include "appserver/rpc/workerdb.h"
#include "platform/tls/tlsprofile.h"

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <list>
#include <map>
#include <mutex>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <optional>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <type_traits>

namespace kvl::appserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// One database per worker thread: Run points this at the thread's own object before work.run(), so
// a step taken from that queue finds it set. On the I/O and health threads it stays null.
thread_local WorkerDatabase* t_database = nullptr;

// Framing a body by anything but chunked (or chunked after another coding)
// leaves its length to guesswork: the body could be read as a request of
// its own. RFC 9112 6.3: 400 and close.
bool soundTransferEncoding(const http::request<http::empty_body>::header_type& h)
{
    // The count catches a header repeated on separate lines: two fields of "chunked" are refused
    // though each alone would pass. A single sound field still needs version 11, that is HTTP/1.1,
    // or later, because 1.0 has no chunked framing.
    int fields = 0;
    for (const auto& f : h) {
        if (f.name() == http::field::transfer_encoding) {
            ++fields;
            if (fields > 1 || !beast::iequals(f.value(), "chunked")) {
                return false;
            }
        }
    }
    return fields == 0 || h.version() >= 11;
}

QString listenError(const boost::system::error_code& ec)
{
    if (ec == asio::error::address_in_use) {
        return QStringLiteral("o endereço já está em uso (outro servidor escuta nesta porta?)");
    }
    if (ec == asio::error::access_denied) {
        return QStringLiteral("permissão negada (portas abaixo de 1024 pedem privilégio)");
    }
    // Two failures share this message: a family the system does not support fails when the socket
    // is opened, an address that no interface holds fails at the bind.
    if (ec == asio::error::address_family_not_supported || ec.value() == EADDRNOTAVAIL) {
        return QStringLiteral("o endereço não pertence a esta máquina");
    }
    return QStringLiteral("erro do sistema %1").arg(ec.value());
}

// A whole answer written straight to the socket, for a client that gets
// nothing else from this connection: it closes after the answer.
std::string closingAnswer(std::string_view statusLine, std::string_view extraHeaders,
                          std::string_view message)
{
    // extraHeaders is pasted in as it comes, so each line in it must end with CRLF. Content-Length
    // counts the bytes of the UTF-8 body, not its characters.
    const std::string body = Dispatcher::MessageBody(message);
    std::string out = "HTTP/1.1 ";
    out.append(statusLine).append("\r\nServer: kvl-appserver\r\n").append(extraHeaders);
    out += "Content-Type: application/json; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
    return out;
}

constexpr char kUnauthorized[] = "Acesso negado: informe o token do servidor (Authorization: Bearer).";

} // namespace

struct HttpServer::Impl {
    // What the server asks of a connection whatever its stream.
    struct Live {
        virtual ~Live() = default;
        // BeginStop calls this from outside the connection's strand, so an implementation must
        // post its work there instead of touching its state directly.
        virtual void StopWhenIdle() = 0;
    };
    template <class Stream> class Connection;

    Impl(ServerConfig c, const Dispatcher& d) : config(std::move(c)), dispatcher(d) {}
    // The members go after this body has run, and handlers still queued in them then release
    // connections whose destructors call ConnectionGone. The flag keeps the last of those from
    // posting Finish to a context that is being torn down.
    ~Impl() { destroying = true; }

    ServerConfig config;
    const Dispatcher& dispatcher;
    // Declared before the contexts: handlers still queued when those go
    // release their connections, which count themselves out here.
    std::atomic<int> connections{0};
    // Guards peers: PeerGone runs on whichever thread drops the last reference to a connection,
    // and that can be a worker.
    std::mutex peersMutex;
    std::map<std::string, int> peers; // open connections by address
    // Steps being run now; queuedSteps counts those still waiting. A step moves from one counter
    // to the other when a worker picks it up.
    std::atomic<int> busyWorkers{0};
    std::atomic<int> queuedSteps{0};
    std::atomic<bool> stopping{false};
    std::atomic<bool> destroying{false};
    std::mutex liveMutex;
    // Weak references, so the list does not keep a connection alive. Accept sweeps out the expired
    // ones before it adds a new one.
    std::list<std::weak_ptr<Live>> live;
    std::string address;
    std::optional<asio::ssl::context> tls; // set: every connection speaks TLS
    asio::io_context io;
    asio::io_context work;
    // Keeps work.run() from returning while the queue is empty; Finish drops it.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> workGuard;
    // /health has a thread and a connection of its own: it answers while
    // every worker is busy.
    asio::io_context healthIo;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> healthGuard;
    // Created by the first health request and reset at the end of the health thread, so a single
    // thread uses it.
    std::unique_ptr<WorkerDatabase> healthDb;
    tcp::acceptor acceptor{io};
    asio::signal_set signalSet{io};
    asio::steady_timer graceTimer{io};

    void Accept();
    void RefuseBusy(tcp::socket socket, bool peer);
    bool AdmitPeer(const std::string& address);
    void PeerGone(const std::string& address);
    Reply Health(bool ready);
    Reply Metrics() const;
    void BeginStop();
    void ConnectionGone();
    void Finish();
};

// One connection, plain (tcp::socket) or TLS (ssl::stream over it): the
// HTTP handling is the same code for both.
template <class Stream>
class HttpServer::Impl::Connection : public Live, public std::enable_shared_from_this<Connection<Stream>> {
    static constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;
    using std::enable_shared_from_this<Connection<Stream>>::shared_from_this;

public:
    // The pack is empty for a plain socket and holds the ssl::context for TLS, so one constructor
    // serves both streams. m_stream must stay declared before m_timer, which takes its executor
    // from it: with both on the connection's strand, their handlers do not overlap.
    template <class... Tls>
    Connection(Impl& server, tcp::socket socket, std::string address, Tls&... tls)
        : m_server(server), m_stream(std::move(socket), tls...), m_timer(m_stream.get_executor()),
          m_address(std::move(address))
    {
        boost::system::error_code ec;
        const tcp::endpoint peer = Raw().remote_endpoint(ec);
        // When the peer's endpoint can no longer be read, m_peer stays empty and the peer counts
        // as not loopback.
        if (!ec) {
            m_peer = peer.address().to_string() + ":" + std::to_string(peer.port());
            const asio::ip::address a = peer.address();
            // A dual-stack listener sees an IPv4 client as a mapped IPv6 address, which the v6
            // loopback test rejects; the IPv4 address inside it is taken out and tested on its
            // own.
            m_loopbackPeer =
                a.is_loopback() || (a.is_v6() && a.to_v6().is_v4_mapped() &&
                                    asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback());
        }
    }

    // Runs once no handler holds the connection any more and takes back the two counts made in
    // Accept, first the address's, then the total. The second may end a stopping server.
    ~Connection()
    {
        m_server.PeerGone(m_address);
        m_server.ConnectionGone();
    }

    void Start()
    {
        boost::system::error_code ignored;
        // Turns off Nagle's algorithm, which could hold a small answer back until the client
        // acknowledges earlier data.
        Raw().set_option(tcp::no_delay(true), ignored);
        m_opened = Clock::now();
        if constexpr (kTls) {
            Handshake();
        } else {
            WaitRequest();
        }
    }

    // Server stopping: an idle connection closes now; a busy one after its answer.
    void StopWhenIdle() override
    {
        asio::post(m_stream.get_executor(), [self = shared_from_this()] {
            // Reading with nothing served yet means a handshake or a first request still arriving,
            // and that closes too. Where a request was served before, the one being read goes on,
            // and Answer then turns keep-alive off.
            if (self->m_phase == Phase::Idle || (self->m_phase == Phase::Reading && !self->m_served)) {
                self->Close();
            }
        });
    }

private:
    // Under TLS this goes beneath the encryption: peeking, cancelling, shutting down and the
    // plain-text refusal act on the TCP socket itself.
    tcp::socket& Raw() { return beast::get_lowest_layer(m_stream); }

    // The TLS handshake is part of the first head's time: a client that
    // stalls in it is closed like a silent one. A first byte that cannot
    // begin a TLS handshake (0x16) is a plain HTTP client: it is told so in
    // plain text and nothing else is read from it.
    void Handshake()
    {
        m_phase = Phase::Reading;
        const ServerLimits& l = m_server.config.Limits;
        // The head may not outlast the whole read time: with a head limit of 10000 ms and a read
        // limit of 5000 ms, the timer runs for 5000.
        Arm(std::min(l.HeadTimeoutMs, l.ReadTimeoutMs));
        Raw().async_wait(tcp::socket::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
            if (ec || self->m_phase == Phase::Closed) {
                self->Close();
                return;
            }
            unsigned char first = 0;
            // MSG_PEEK leaves the byte in the socket, so the handshake still reads its first
            // record whole. A result of 0 (the peer closed) or -1 ends the connection.
            if (::recv(self->Raw().native_handle(), &first, 1, MSG_PEEK) != 1) {
                self->Close();
                return;
            }
            if (first != 0x16) {
                // HTTP methods begin with a letter, as the G of GET, so a letter earns the
                // readable answer; after another byte the connection closes without one.
                self->RefusePlain(std::isalpha(first) != 0);
                return;
            }
            if constexpr (kTls) {
                // The timer armed before the peek goes on through the handshake. When it expires,
                // the cancelled socket operation ends the handshake with an error.
                self->m_stream.async_handshake(
                    asio::ssl::stream_base::server, [self](boost::system::error_code hec) {
                        if (hec) {
                            qCInfo(lcHttp).noquote()
                                << QString::fromStdString(self->m_peer)
                                << "falhou o início do TLS:" << QString::fromStdString(hec.message());
                            self->Close();
                            return;
                        }
                        self->WaitRequest();
                    });
            }
        });
    }

    void RefusePlain(bool http)
    {
        qCInfo(lcHttp).noquote() << QString::fromStdString(m_peer) << "recusado: bytes em claro na porta TLS";
        if (!http) {
            Close();
            return;
        }
        static const std::string kPlain = closingAnswer(
            "400 Bad Request", {},
            "Este servidor só aceita conexões cifradas: use https:// (tls = true nas configurações).");
        m_phase = Phase::Writing;
        Arm(m_server.config.Limits.WriteTimeoutMs);
        // Written to Raw() because no TLS session exists to carry it. kPlain is static, so the
        // buffer outlives the asynchronous write.
        asio::async_write(Raw(), asio::buffer(kPlain),
                          [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                              self->Disarm();
                              if (ec) {
                                  self->Close();
                                  return;
                              }
                              self->Drain();
                          });
    }

    enum class Phase { Idle, Reading, Working, Writing, Draining, Closed };

    // One timer serves all the waits of a connection: expires_after cancels the previous wait,
    // whose handler then comes with an error. The captured phase covers an expiry that was already
    // queued when the connection moved on, so an old timeout does not cancel the work of a new
    // phase.
    void Arm(int ms)
    {
        m_timedOut = false;
        // Callers subtract time already spent, so ms can be zero or negative; it then expires
        // after 1 ms like an ordinary timeout.
        m_timer.expires_after(std::chrono::milliseconds(std::max(ms, 1)));
        m_timer.async_wait([self = shared_from_this(), phase = m_phase](boost::system::error_code ec) {
            if (ec || self->m_phase != phase || self->m_phase == Phase::Closed) {
                return;
            }
            self->m_timedOut = true;
            boost::system::error_code ignored;
            // Cancelling instead of closing makes the pending operation finish with an error while
            // the socket stays open, so RefuseRead can still send a 408.
            self->Raw().cancel(ignored);
        });
    }

    void Disarm() { m_timer.cancel(); }

    int MsSince(Clock::time_point t) const
    {
        return int(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
    }

    void WaitRequest()
    {
        m_phase = Phase::Idle;
        // Covers a stop that began while an answer was being written: StopWhenIdle found a busy
        // phase and left the connection alone, and Answer had already decided on keep-alive.
        if (m_server.stopping) {
            Close();
            return;
        }
        // A new connection has its head time from the connect on: one that
        // stays silent holds its slot for seconds, not for the idle time.
        if (m_buffer.size() > 0 || !m_served) {
            // Bytes left in the buffer belong to a request sent ahead. They are no longer in the
            // socket, so waiting for it to become readable could last until the idle timeout.
            ReadHeader(m_served ? Clock::now() : m_opened);
            return;
        }
        Arm(m_server.config.Limits.IdleTimeoutMs);
        if constexpr (kTls) {
            // Bytes the TLS layer holds do not show on the socket: the next
            // request's first bytes are read here, and its head time starts then.
            m_stream.async_read_some(
                m_buffer.prepare(4096),
                [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                    self->m_buffer.commit(n);
                    if (ec || n == 0 || self->m_phase == Phase::Closed) {
                        self->Close();
                        return;
                    }
                    self->ReadHeader(Clock::now());
                });
        } else {
            // A plain socket can be watched without reading from it, so an idle connection needs
            // no buffer space here.
            m_stream.async_wait(tcp::socket::wait_read,
                                [self = shared_from_this()](boost::system::error_code ec) {
                                    if (ec || self->m_phase == Phase::Closed) {
                                        self->Close();
                                        return;
                                    }
                                    self->ReadHeader(Clock::now());
                                });
        }
    }

    void ReadHeader(Clock::time_point from)
    {
        m_phase = Phase::Reading;
        m_started = from;
        m_note.clear();
        // A Beast parser reads one message, so each request gets a new one, with its limits set
        // before the first read.
        m_parser.emplace();
        m_parser->header_limit(std::uint32_t(m_server.config.Limits.MaxHeaderBytes));
        // This limit counts the bytes as they arrive; for a compressed body, DecodeBody applies
        // the same limit again to the expanded size.
        m_parser->body_limit(m_server.config.Limits.MaxBodyBytes);
        const ServerLimits& l = m_server.config.Limits;
        // Time already spent is taken off: with a limit of 5000 ms and a handshake of 1200 ms, the
        // first head has 3800 ms left.
        Arm(std::min(l.HeadTimeoutMs, l.ReadTimeoutMs) - MsSince(from));
        http::async_read_header(
            m_stream, m_buffer, *m_parser,
            [self = shared_from_this()](boost::system::error_code ec, std::size_t) { self->OnHeader(ec); });
    }

    // A request that could not be read whole: answered where the client can
    // still read an answer, else the connection just closes.
    void RefuseRead(boost::system::error_code ec)
    {
        // Beast's HTTP errors share one category, and one member is enough to get it. It tells bad
        // syntax, which is answered, from socket errors, which just close.
        const auto& httpErrors = make_error_code(http::error::bad_method).category();
        if (m_timedOut) {
            // The parser shows which wait ran out: once the head is done, it was the body that
            // came late.
            metrics::Refused(m_parser->is_header_done() ? metrics::Refusal::ReadTimeout
                                                        : metrics::Refusal::HeadTimeout);
        }
        if (m_timedOut && m_buffer.size() == 0 && !m_parser->got_some()) {
            Close(); // not a byte: nobody to answer
        } else if (m_timedOut) {
            Refuse(408, "O pedido não chegou inteiro a tempo.");
        } else if (ec == http::error::header_limit) {
            metrics::Refused(metrics::Refusal::HeaderTooLarge);
            Refuse(431, "Cabeçalhos do pedido grandes demais.");
        } else if (ec == http::error::body_limit) {
            metrics::Refused(metrics::Refusal::BodyTooLarge);
            Refuse(413, "Corpo do pedido grande demais.");
        } else if (ec.category() == httpErrors && ec != http::error::end_of_stream &&
                   ec != http::error::partial_message) {
            // The two errors excluded above mean that the client ended its side, before a request
            // or in the middle of one; that is no bad syntax and just closes.
            Refuse(400, "Pedido HTTP malformado.");
        } else {
            Close();
        }
    }

    void OnHeader(boost::system::error_code ec)
    {
        if (ec) {
            RefuseRead(ec);
            return;
        }
        const auto& req = m_parser->get();
        // Copied because Dispatch moves the message out of the parser while the answer and the
        // access log still need these values.
        m_method = std::string(req.method_string());
        m_target = std::string(req.target());
        m_version = req.version();
        m_keepAlive = req.keep_alive();
        if (!soundTransferEncoding(req.base())) {
            qCInfo(lcHttp).noquote() << QString::fromStdString(m_peer)
                                     << "recusado: Transfer-Encoding diferente de chunked";
            Refuse(400, "Pedido HTTP malformado: Transfer-Encoding deve ser chunked.");
            return;
        }
        // Reset for each request, so that rights do not carry over on a kept-alive connection.
        // Without a configured Auth the request goes on with this default Caller.
        m_caller = Caller{};
        // The check comes before routing, so the health and metrics routes ask for it as well. A
        // missing header reaches Authorize as an empty string.
        if (const auto& auth = m_server.config.Auth) {
            const auto it = req.find(http::field::authorization);
            std::optional<Caller> caller =
                auth->Authorize(it == req.end() ? std::string_view() : std::string_view(it->value()));
            if (!caller) {
                metrics::Refused(metrics::Refusal::Unauthorized);
                Refuse(401, kUnauthorized);
                return;
            }
            m_caller = std::move(*caller);
        }
        std::string_view path(m_target);
        // Without a query find returns npos, and substr then keeps the whole target.
        path = path.substr(0, path.find('?'));
        m_route = Route::None;
        if (path == "/health" || path == "/ready" || path == "/metrics") {
            m_ready = path == "/ready";
            const Route get = path == "/metrics" ? Route::Metrics : Route::Health;
            m_route = req.method() == http::verb::get ? get : Route::NotAllowedHealth;
        } else if (path.substr(0, 5) == "/rpc/" && path.size() > 5) {
            // The bare prefix does not get here: it stays Route::None and is answered with 404.
            m_object = std::string(path.substr(5));
            if (req.method() == http::verb::get) {
                m_route = Route::Handshake;
            } else if (req.method() == http::verb::post) {
                m_route = Route::Call;
            } else {
                m_route = Route::NotAllowedRpc;
            }
        }
        if (m_route == Route::None || m_route == Route::NotAllowedHealth || m_route == Route::NotAllowedRpc) {
            // With the message read whole, the stream stands at the next request and the
            // connection may go on. Otherwise the unread body would be taken for a request, so
            // Refuse closes.
            if (m_parser->is_done()) {
                Answer(RouteRefusal());
            } else {
                Refuse(RouteRefusal());
            }
            return;
        }
        // Checked before the body is read, so an unknown coding is refused without waiting for the
        // upload. On false the 415 is already being written and nothing more may be started here.
        if (m_route == Route::Call && !ReadCodings(req)) {
            return;
        }
        if (m_parser->is_done()) {
            Dispatch();
            return;
        }
        // The head is in: the body has what is left of the read time.
        Arm(m_server.config.Limits.ReadTimeoutMs - MsSince(m_started));
        const auto expect = req.find(http::field::expect);
        // A client that sends this header may hold its body back until it gets the 100. Without it
        // both sides could wait until the read time runs out.
        if (expect != req.end() && beast::iequals(expect->value(), "100-continue")) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            asio::async_write(m_stream, asio::buffer(kContinue.data(), kContinue.size()),
                              [self = shared_from_this()](boost::system::error_code wec, std::size_t) {
                                  if (wec) {
                                      self->Close();
                                      return;
                                  }
                                  self->ReadBody();
                              });
            return;
        }
        ReadBody();
    }

    void ReadBody()
    {
        // Goes on with the same parser and buffer, since the start of the body may have arrived
        // together with the head.
        http::async_read(m_stream, m_buffer, *m_parser,
                         [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                             if (ec) {
                                 self->RefuseRead(ec);
                                 return;
                             }
                             self->Dispatch();
                         });
    }

    enum class Route { None, Health, Metrics, Handshake, Call, NotAllowedHealth, NotAllowedRpc };
    bool m_ready = false; // /ready: /health and a test commit

    // The codings of the call's body and of its answer; false when the body's
    // is one the server does not speak (refused with 415).
    bool ReadCodings(const http::request_parser<http::string_body>::value_type& req)
    {
        // A request without Content-Encoding must not inherit the coding of the one before it on
        // this connection.
        m_requestCoding = coding::Coding::Identity;
        if (const auto it = req.find(http::field::content_encoding); it != req.end()) {
            const auto c = coding::FromName(std::string_view(it->value()));
            if (!c) {
                Refuse(415, "Content-Encoding desconhecido: use zstd ou gzip.");
                return false;
            }
            m_requestCoding = *c;
        }
        const auto accept = req.find(http::field::accept_encoding);
        m_answerCoding =
            AnswerCoding(accept == req.end() ? std::string_view() : std::string_view(accept->value()),
                         m_server.config.Compress, m_loopbackPeer);
        return true;
    }

    Reply RouteRefusal() const
    {
        switch (m_route) {
        case Route::NotAllowedHealth:
        case Route::NotAllowedRpc:
            return {405, Dispatcher::MessageBody("Método HTTP não permitido aqui."), {}};
        default:
            return {404, Dispatcher::MessageBody("Endereço desconhecido."), {}};
        }
    }

    void Dispatch()
    {
        // No timer of the connection runs while the request is worked on; Answer arms the write
        // limit.
        Disarm();
        m_phase = Phase::Working;
        // Handshake and metrics are handed no database and are answered right here; health and
        // calls go to other threads and come back by a post.
        if (m_route == Route::Handshake) {
            Answer(m_server.dispatcher.Handshake(m_object));
            return;
        }
        if (m_route == Route::Metrics) {
            Answer(m_server.Metrics());
            return;
        }
        if (m_route == Route::Health) {
            // The reply returns to the strand because Answer touches the stream and the timer.
            // m_ready holds still meanwhile, as the next request is read only after this answer.
            asio::post(m_server.healthIo, [self = shared_from_this()] {
                Reply reply = self->m_server.Health(self->m_ready);
                asio::post(self->m_stream.get_executor(),
                           [self, reply = std::move(reply)]() mutable { self->Answer(std::move(reply)); });
            });
            return;
        }
        // Moves the text out of the parser without a copy. From here on the parser's message is no
        // longer usable.
        auto body = std::make_shared<std::string>(m_parser->release().body());
        Step(nullptr, std::move(body));
    }

    // One member of the call per turn of the work queue: between two of them
    // the other connections' calls get a worker.
    void Step(std::shared_ptr<CallJob> job, std::shared_ptr<std::string> body)
    {
        // Counted before the post: a worker that picks the step up at once could otherwise take
        // the counter below zero.
        ++m_server.queuedSteps;
        // While the phase is Working, the strand leaves m_object, m_caller and the codings alone,
        // so the worker uses them without a lock. Pack writes m_replyCoding before the reply is
        // posted back, and Answer reads it after that.
        asio::post(m_server.work,
                   [self = shared_from_this(), job = std::move(job), body = std::move(body)]() mutable {
                       --self->m_server.queuedSteps;
                       ++self->m_server.busyWorkers;
                       std::optional<Reply> reply;
                       try {
                           // The assignment is meant: on the first turn, with no job yet, Expand
                           // runs, and if it yields a refusal that becomes the reply and Begin is
                           // skipped. Otherwise the new job also makes its first step in this
                           // turn.
                           if (!job && !(reply = self->Expand(*body))) {
                               job = self->m_server.dispatcher.Begin(self->m_object, *body, &self->m_caller);
                           }
                           // Frees the request text before the job steps, so a job may not keep
                           // views into it. Later turns are given a null body.
                           body.reset();
                           // A job may be done straight after Begin and then makes no step. Done()
                           // is asked again afterwards, so the last step and Finish share one
                           // turn.
                           if (job && !job->Done()) {
                               job->Step(*t_database);
                           }
                           if (job && job->Done()) {
                               reply = self->Pack(job->Finish());
                           }
                       } catch (const std::exception& e) {
                           // The exception's text stays in the log; the client gets a general 500.
                           // The busy count is taken back below on this path too.
                           qCWarning(lcRpc).noquote() << "erro interno:" << QString::fromUtf8(e.what());
                           reply = Reply{500, Dispatcher::MessageBody("Erro interno do servidor."), {}};
                       }
                       --self->m_server.busyWorkers;
                       if (!reply) {
                           self->Step(std::move(job), nullptr);
                           return;
                       }
                       asio::post(self->m_stream.get_executor(), [self, reply = std::move(*reply)]() mutable {
                           self->Answer(std::move(reply));
                       });
                   });
    }

    // A compressed body expanded, or the refusal to answer instead.
    std::optional<Reply> Expand(std::string& body)
    {
        return DecodeBody(body, m_requestCoding, m_server.config.Limits.MaxBodyBytes);
    }

    // The answer compressed where the client takes it; on a worker, not on
    // the I/O thread that serves every connection.
    Reply Pack(Reply reply)
    {
        // Keeps the coding EncodeBody really used, not the one wanted: a body that is short or
        // hardly shrinks stays Identity and must not carry a Content-Encoding.
        m_replyCoding = EncodeBody(reply.Body, m_answerCoding, m_server.config.CompressMinBytes);
        return reply;
    }

    // An answer after which the connection closes: the rest of the request
    // was not read, so the stream cannot carry another one.
    void Refuse(int status, std::string_view message)
    {
        Refuse(Reply{status, Dispatcher::MessageBody(message), {}});
    }

    void Refuse(Reply reply)
    {
        m_keepAlive = false;
        // Empty when no head was parsed for this request, since OnWritten clears the last one; the
        // access log then shows a dash.
        if (m_method.empty()) {
            m_method = "-";
        }
        Answer(std::move(reply));
    }

    void Answer(Reply reply)
    {
        Disarm();
        if (m_phase == Phase::Closed) {
            return;
        }
        m_phase = Phase::Writing;
        // The answer then tells the client that the connection closes, so it does not send another
        // request to a stopping server.
        if (m_server.stopping) {
            m_keepAlive = false;
        }
        m_note = std::move(reply.Note);
        m_status = reply.Status;
        m_response.emplace();
        // A 1.0 client is answered as 1.0, and other versions as 1.1.
        m_response->version(m_version == 10 ? 10 : 11);
        m_response->result(static_cast<http::status>(reply.Status));
        m_response->set(http::field::server, "kvl-appserver");
        // HTTP requires this header with a 401, as it requires Allow with the 405 below.
        if (reply.Status == 401) {
            m_response->set(http::field::www_authenticate, "Bearer");
        }
        if (reply.Status == 405) {
            m_response->set(http::field::allow, m_route == Route::NotAllowedHealth ? "GET" : "GET, POST");
        }
        if (reply.Status == 503) {
            m_response->set(http::field::retry_after, "1");
        }
        if (reply.Status != 204) {
            // Replies that set no type of their own are JSON; Metrics sets one.
            m_response->set(http::field::content_type,
                            reply.ContentType ? reply.ContentType : "application/json; charset=utf-8");
            m_response->body() = std::move(reply.Body);
        }
        if (m_route == Route::Call || m_route == Route::Handshake) {
            // The request codings it takes (RFC 9110 12.5.3): the desk compresses its bodies once told.
            m_response->set(http::field::accept_encoding, "zstd, gzip");
        }
        if (m_route == Route::Call) {
            // Tells caches that the answer depends on the client's codings, so it is sent with an
            // uncompressed one as well.
            m_response->set(http::field::vary, "Accept-Encoding");
            if (m_replyCoding != coding::Coding::Identity) {
                m_response->set(http::field::content_encoding, coding::Name(m_replyCoding));
            }
        }
        // The next answer on this connection may not pass through Pack, as with a 413, and would
        // otherwise claim this one's coding.
        m_replyCoding = coding::Coding::Identity;
        m_response->keep_alive(m_keepAlive);
        // Derives Content-Length from the body, so it must come after the body is set.
        m_response->prepare_payload();
        Arm(m_server.config.Limits.WriteTimeoutMs);
        // async_write keeps a reference to the message, which is why it is a member: it has to
        // live until OnWritten resets it.
        http::async_write(
            m_stream, *m_response,
            [self = shared_from_this()](boost::system::error_code ec, std::size_t) { self->OnWritten(ec); });
    }

    void OnWritten(boost::system::error_code ec)
    {
        Disarm();
        // Asked first, so that no line is built when the access log is off. The time runs from
        // m_started, which for a first request is the connect, so a TLS handshake is part of it.
        if (lcAccess().isInfoEnabled()) {
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - m_started).count();
            char elapsed[32];
            std::snprintf(elapsed, sizeof elapsed, "%.2f ms", ms);
            const std::string line = m_peer + " " + LogSafe(m_method, 32) + " " + LogTarget(m_target) +
                                     (m_note.empty() ? "" : " " + LogSafe(m_note, 300)) + " " +
                                     std::to_string(m_status) + " " + elapsed;
            qCInfo(lcAccess).noquote() << QString::fromStdString(line);
        }
        // Frees the answer now, since the connection may next sit idle for a long time.
        m_response.reset();
        m_method.clear();
        m_served = true;
        if (ec) {
            Close();
            return;
        }
        if (!m_keepAlive) {
            Drain();
            return;
        }
        WaitRequest();
    }

    // Closing with unread bytes pending would reset the connection and could
    // destroy the answer before the client reads it: shut the sending side,
    // read what is left for a moment, then close.
    void Drain()
    {
        m_phase = Phase::Draining;
        boost::system::error_code ignored;
        Raw().shutdown(tcp::socket::shutdown_send, ignored);
        // One second for the whole drain, as DrainSome does not arm the timer again. A client that
        // sends more than 1 MiB (1048576 bytes) is cut off sooner.
        Arm(1000);
        DrainSome();
    }

    void DrainSome()
    {
        m_drain.resize(16 * 1024);
        Raw().async_read_some(asio::buffer(m_drain),
                              [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                                  self->m_drained += n;
                                  if (ec || self->m_drained > (1u << 20)) {
                                      self->Close();
                                      return;
                                  }
                                  self->DrainSome();
                              });
    }

    void Close()
    {
        if (m_phase == Phase::Closed) {
            return;
        }
        // Set before the socket closes: operations still pending then finish, find Closed in their
        // handlers and let go of the connection, which leads to its destructor.
        m_phase = Phase::Closed;
        m_timer.cancel();
        boost::system::error_code ignored;
        Raw().shutdown(tcp::socket::shutdown_both, ignored);
        Raw().close(ignored);
    }

    Impl& m_server;
    Stream m_stream;
    asio::steady_timer m_timer;
    std::string m_address; // the peer's address, as counted for its cap
    // May hold the start of the next request, so it must not be cleared between requests.
    beast::flat_buffer m_buffer;
    std::optional<http::request_parser<http::string_body>> m_parser;
    std::optional<http::response<http::string_body>> m_response;
    std::vector<char> m_drain;
    std::size_t m_drained = 0;
    Phase m_phase = Phase::Idle;
    Route m_route = Route::None;
    bool m_timedOut = false;
    bool m_keepAlive = true;
    bool m_served = false; // a request was answered: between requests the idle time applies
    bool m_loopbackPeer = false;
    coding::Coding m_requestCoding = coding::Coding::Identity;
    coding::Coding m_answerCoding = coding::Coding::Identity;
    coding::Coding m_replyCoding = coding::Coding::Identity; // of the answer being written
    unsigned m_version = 11;
    int m_status = 0;
    // m_opened is the connect; m_started is the start of the current request, from which the head
    // and body times are measured.
    Clock::time_point m_opened, m_started;
    std::string m_peer, m_method, m_target, m_object, m_note;
    Caller m_caller;
};

void HttpServer::Impl::Accept()
{
    // Each socket gets a strand of its own, so the handlers of one connection run one at a time
    // even with several I/O threads. One accept is pending at a time; this handler starts the
    // next.
    acceptor.async_accept(asio::make_strand(io), [this](boost::system::error_code ec, tcp::socket socket) {
        if (ec) {
            if (ec == asio::error::operation_aborted || stopping) {
                return;
            }
            // Out of descriptors and the like: wait a little rather than spin.
            qCWarning(lcHttp).noquote() << "aceitar conexão:" << QString::fromStdString(ec.message());
            // The timer is captured by its own handler, which keeps it alive until it fires.
            auto pause = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(50));
            pause->async_wait([this, pause](boost::system::error_code) { Accept(); });
            return;
        }
        boost::system::error_code pec;
        const tcp::endpoint peer = socket.remote_endpoint(pec);
        // Connections whose address cannot be read are counted together under the empty string and
        // share one cap.
        const std::string address = pec ? std::string() : peer.address().to_string();
        // The total is tested before AdmitPeer, so a connection refused here has not been counted
        // for its address and nothing needs undoing.
        if (connections.load() >= config.Limits.MaxConnections) {
            RefuseBusy(std::move(socket), false);
        } else if (!AdmitPeer(address)) {
            RefuseBusy(std::move(socket), true);
        } else {
            ++connections;
            const auto start = [&](auto c) {
                {
                    const std::lock_guard<std::mutex> lock(liveMutex);
                    live.remove_if([](const std::weak_ptr<Live>& w) { return w.expired(); });
                    // Listed before it starts. A stop at this moment either finds the connection
                    // in the list or has already set stopping, which WaitRequest checks.
                    live.push_back(c);
                }
                c->Start();
            };
            if (tls) {
                start(std::make_shared<Connection<asio::ssl::stream<tcp::socket>>>(*this, std::move(socket),
                                                                                   address, *tls));
            } else {
                start(std::make_shared<Connection<tcp::socket>>(*this, std::move(socket), address));
            }
        }
        Accept();
    });
}

bool HttpServer::Impl::AdmitPeer(const std::string& address)
{
    const std::lock_guard<std::mutex> lock(peersMutex);
    // A new address gets an entry at 0. If the cap is 0 it is refused and the entry removed again,
    // so refused addresses do not pile up in the map.
    int& n = peers[address];
    if (n >= config.Limits.MaxConnectionsPerPeer) {
        if (n == 0) {
            peers.erase(address);
        }
        return false;
    }
    ++n;
    return true;
}

void HttpServer::Impl::PeerGone(const std::string& address)
{
    const std::lock_guard<std::mutex> lock(peersMutex);
    const auto it = peers.find(address);
    // The last connection of an address takes its entry along, so the map does not grow with each
    // address ever seen.
    if (it != peers.end() && --it->second <= 0) {
        peers.erase(it);
    }
}

Reply HttpServer::Impl::Health(bool ready)
{
    if (!healthDb) {
        healthDb = std::make_unique<WorkerDatabase>(config.Database, &Deadlines::Server());
    }
    Reply r = dispatcher.Health(*healthDb, ready);
    // The workers' state, for an operator who sizes --threads.
    if (r.Status == 200 && r.Body.size() > 1 && r.Body.back() == '}') {
        // Opens the object again to append to it: {"a":1} becomes
        // {"a":1,"workers":4,"busy":1,"waiting":0}. The added text begins with a comma, so the
        // object must already have a member.
        r.Body.pop_back();
        r.Body += ",\"workers\":" + std::to_string(std::max(1, config.Threads)) +
                  ",\"busy\":" + std::to_string(busyWorkers.load()) +
                  ",\"waiting\":" + std::to_string(queuedSteps.load()) + "}";
    }
    return r;
}

Reply HttpServer::Impl::Metrics() const
{
    // The same lower bound of 1 as in Run, so the figure is the number of workers really started.
    const metrics::Transport transport{std::max(1, config.Threads), busyWorkers.load(), queuedSteps.load(),
                                       connections.load()};
    Reply r{200, metrics::Exposition(transport), {}};
    r.ContentType = metrics::kContentType;
    return r;
}

void HttpServer::Impl::RefuseBusy(tcp::socket socket, bool peer)
{
    metrics::Refused(peer ? metrics::Refusal::PeerCap : metrics::Refusal::ConnectionCap);
    static constexpr std::string_view kStatus = "503 Service Unavailable", kRetry = "Retry-After: 1\r\n";
    static const std::string kBusy =
        closingAnswer(kStatus, kRetry, "Servidor ocupado: conexões demais. Tente de novo.");
    static const std::string kPeerBusy = closingAnswer(
        kStatus, kRetry,
        "Servidor ocupado: conexões demais deste endereço. Feche as que não usa e tente de novo.");
    // No Connection is made for a refused socket, so its write handler owns it. Neither count
    // includes it, and neither is taken back.
    auto s = std::make_shared<tcp::socket>(std::move(socket));
    asio::async_write(*s, asio::buffer(peer ? kPeerBusy : kBusy),
                      [s](boost::system::error_code, std::size_t) {
                          boost::system::error_code ignored;
                          s->shutdown(tcp::socket::shutdown_both, ignored);
                          s->close(ignored);
                      });
}

void HttpServer::Impl::BeginStop()
{
    // The first of a signal and a Stop does the work; later calls find the flag set and return.
    if (stopping.exchange(true)) {
        return;
    }
    boost::system::error_code ignored;
    acceptor.close(ignored);
    signalSet.cancel(ignored);
    {
        const std::lock_guard<std::mutex> lock(liveMutex);
        for (const std::weak_ptr<Live>& w : live) {
            // The reference taken here may turn out to be the last, and then the connection is
            // destroyed under liveMutex. Its destructor must therefore not take that mutex; it
            // takes peersMutex alone.
            if (auto c = w.lock()) {
                c->StopWhenIdle();
            }
        }
    }
    // Requests in progress get a while to finish; then everything stops.
    graceTimer.expires_after(std::chrono::seconds(10));
    graceTimer.async_wait([this](boost::system::error_code ec) {
        if (!ec) {
            Finish();
        }
    });
    // With no connection open, none will call ConnectionGone, and the server would sit out the
    // whole grace time.
    if (connections.load() == 0) {
        Finish();
    }
}

void HttpServer::Impl::ConnectionGone()
{
    // Posted, not called, because this runs inside a connection's destructor, perhaps on a worker
    // thread.
    if (--connections == 0 && stopping && !destroying) {
        asio::post(io, [this] { Finish(); });
    }
}

void HttpServer::Impl::Finish()
{
    // Can run more than once, after the last connection or the grace timer and again at the end of
    // Run; a repeat changes nothing.
    graceTimer.cancel();
    workGuard.reset();
    healthGuard.reset();
    // stop() lets the handlers now running end and leaves the queued ones in place; those are
    // destroyed together with their context.
    work.stop();
    healthIo.stop();
    io.stop();
}

HttpServer::HttpServer(ServerConfig config, const Dispatcher& dispatcher)
    : m_impl(std::make_unique<Impl>(std::move(config), dispatcher))
{
}

// Defined here, where Impl is complete: unique_ptr cannot delete an incomplete type.
HttpServer::~HttpServer() = default;

namespace {

QString tlsError(const boost::system::error_code& ec)
{
    // Takes the newest entry of this thread's OpenSSL queue and then empties it, so a later
    // failure does not report this one. With an empty queue the text comes from ec.
    const unsigned long e = ERR_peek_last_error();
    ERR_clear_error();
    if (e != 0) {
        char text[256];
        ERR_error_string_n(e, text, sizeof text);
        return QString::fromLatin1(text);
    }
    return QString::fromStdString(ec.message());
}

// The intermediate profile (platform/tls), as the desk and kvl-ctl offer it.
// Session tickets (tlstickets.h) let a desk that reconnects resume in one
// round trip; it reads the ticket with its first answer.
asio::ssl::context serverTls(const std::string& certFile, const std::string& keyFile, int ticketRotationS)
{
    namespace ssl = asio::ssl;
    ssl::context ctx(ssl::context::tls_server);
    // With everything up to TLS 1.1 switched off, TLS 1.2 is the lowest version left.
    ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                    ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    if (!kvl::tls::ApplyProfile(ctx.native_handle())) {
        throw EStartFailure(
            1, QStringLiteral("a biblioteca TLS recusou o perfil de cifras: %1").arg(tlsError({})));
    }
    if (ticketRotationS > 0) {
        EnableSessionTickets(ctx.native_handle(), std::chrono::seconds(ticketRotationS));
    } else {
        // Each line closes one way to resume: the count of 0 stops TLS 1.3 tickets, the option
        // those of TLS 1.2, and the cache mode resumption by session id.
        SSL_CTX_set_num_tickets(ctx.native_handle(), 0);
        SSL_CTX_set_options(ctx.native_handle(), SSL_OP_NO_TICKET);
        SSL_CTX_set_session_cache_mode(ctx.native_handle(), SSL_SESS_CACHE_OFF);
    }
    boost::system::error_code ec;
    // An error left in the queue from before would be reported by tlsError as the cause of a
    // failed load.
    ERR_clear_error();
    ctx.use_certificate_chain_file(certFile, ec);
    if (ec) {
        throw EStartFailure(2, QStringLiteral("não foi possível ler o certificado %1: %2")
                                   .arg(QString::fromStdString(certFile), tlsError(ec)));
    }
    // Loaded after the certificate, so OpenSSL can compare the two. A mismatch then shows up as an
    // error of this call, and the reason code tells it from a file that cannot be read.
    ctx.use_private_key_file(keyFile, ssl::context::pem, ec);
    // Asio takes the error off OpenSSL's queue into ec.
    const unsigned long keyError =
        ec.category() == asio::error::get_ssl_category() ? static_cast<unsigned long>(ec.value()) : 0;
    if (ec && ERR_GET_LIB(keyError) == ERR_LIB_X509 &&
        ERR_GET_REASON(keyError) == X509_R_KEY_VALUES_MISMATCH) {
        ERR_clear_error();
        throw EStartFailure(2, QStringLiteral("a chave privada %1 não corresponde ao certificado %2")
                                   .arg(QString::fromStdString(keyFile), QString::fromStdString(certFile)));
    }
    if (ec) {
        throw EStartFailure(2, QStringLiteral("não foi possível ler a chave privada %1: %2")
                                   .arg(QString::fromStdString(keyFile), tlsError(ec)));
    }
    if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) {
        ERR_clear_error();
        throw EStartFailure(2, QStringLiteral("a chave privada %1 não corresponde ao certificado %2")
                                   .arg(QString::fromStdString(keyFile), QString::fromStdString(certFile)));
    }
    return ctx;
}

} // namespace

void HttpServer::Listen()
{
    Impl& s = *m_impl;
    boost::system::error_code ec;
    // One path alone shows that TLS is wanted, so it fails the start instead of falling back to
    // plain HTTP.
    if (!s.config.TlsCertFile.empty() || !s.config.TlsKeyFile.empty()) {
        if (s.config.TlsCertFile.empty() || s.config.TlsKeyFile.empty()) {
            throw EStartFailure(2, QStringLiteral("TLS pede o certificado e a chave privada: informe "
                                                  "tls_cert_file e tls_key_file"));
        }
        s.tls.emplace(serverTls(s.config.TlsCertFile, s.config.TlsKeyFile, s.config.TlsTicketRotationS));
    }
    // Takes a numeric address; a host name is not looked up and fails here.
    const asio::ip::address address = asio::ip::make_address(s.config.Listen, ec);
    if (ec) {
        throw EStartFailure(
            1,
            QStringLiteral("endereço de escuta inválido: %1").arg(QString::fromStdString(s.config.Listen)));
    }
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(s.config.Port));
    s.acceptor.open(endpoint.protocol(), ec);
    if (!ec) {
        // Must precede the bind: it lets a restarted server take the port while old connections on
        // it are still in TIME_WAIT.
        s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        s.acceptor.bind(endpoint, ec);
    }
    if (!ec) {
        s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        throw EStartFailure(1, QStringLiteral("não foi possível escutar em %1:%2: %3")
                                   .arg(QString::fromStdString(s.config.Listen))
                                   .arg(s.config.Port)
                                   .arg(listenError(ec)));
    }
    // Before "listening" is said: a SIGTERM sent on that line must stop the
    // server cleanly, not end it with the signal's default.
    s.signalSet.add(SIGINT);
    s.signalSet.add(SIGTERM);
    // Asked of the socket, not the configuration: with port 0 the system picks the port, and this
    // is where it becomes known.
    const tcp::endpoint bound = s.acceptor.local_endpoint();
    // An IPv6 address goes in brackets, or its colons would run into the one before the port.
    const std::string host =
        bound.address().is_v6() ? "[" + bound.address().to_string() + "]" : bound.address().to_string();
    s.address = host + ":" + std::to_string(bound.port());
}

std::string HttpServer::Address() const
{
    return m_impl->address;
}

void HttpServer::Run()
{
    Impl& s = *m_impl;
    // A signal that came between Listen and this wait is kept by the signal_set and delivered now.
    s.signalSet.async_wait([&s](boost::system::error_code ec, int) {
        if (!ec) {
            s.BeginStop();
        }
    });
    // Set before the threads start: with an empty queue and no guard, run() would return at once.
    s.workGuard.emplace(s.work.get_executor());
    std::vector<std::thread> threads;
    for (int i = 0; i < std::max(1, s.config.Threads); ++i) {
        threads.emplace_back([&s] {
            // Created, used and destroyed on this thread; t_database is cleared before the object
            // goes.
            WorkerDatabase db(s.config.Database, &Deadlines::Server());
            t_database = &db;
            s.work.run();
            t_database = nullptr;
        });
    }
    s.healthGuard.emplace(s.healthIo.get_executor());
    std::thread health([&s] {
        s.healthIo.run();
        s.healthDb.reset();
    });
    s.Accept();
    std::vector<std::thread> io;
    // Counts from 1 because the calling thread serves io too: IoThreads = 3 starts two more, while
    // 0 or 1 starts none.
    for (int i = 1; i < std::max(1, s.config.IoThreads); ++i) {
        io.emplace_back([&s] { s.io.run(); });
    }
    s.io.run();
    for (std::thread& t : io) {
        t.join();
    }
    // Releases the worker and health threads however io.run() came to return; without it the joins
    // below could wait forever.
    s.Finish();
    for (std::thread& t : threads) {
        t.join();
    }
    health.join();
}

void HttpServer::Stop()
{
    // Posted so that the stop begins on an I/O thread, whichever thread asks for it. The server
    // must still exist when the handler runs.
    asio::post(m_impl->io, [this] { m_impl->BeginStop(); });
}

} // namespace kvl::appserver
