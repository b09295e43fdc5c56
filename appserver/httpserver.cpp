/*
 * Serves HTTP/1.1 on asynchronous sockets and hands database work to a separate pool of threads.
 * Accept gives each connection its own strand; the Connection then cycles through waiting,
 * reading, dispatching and writing, and its pending handlers hold the shared pointers that keep it
 * alive. Health checks and calls are posted to the work context, run there with the thread's own
 * database, and post their reply back to the strand. Listen must come before Run, which blocks
 * until a stop. A stop closes the acceptor and idle connections, and ends both contexts when the
 * last connection is gone or the grace time is over.
 */
#include "appserver/httpserver.h"

#include "appserver/dispatcher.h"
#include "appserver/users.h"
#include "appserver/workerdb.h"

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace kvl::appserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Called from I/O and worker threads alike; the lock keeps one line's write and flush together.
void LogLine(const std::string& line)
{
    static std::mutex m;
    const std::lock_guard<std::mutex> lock(m);
    std::fprintf(stderr, "kvl-appserver: %s\n", line.c_str());
    std::fflush(stderr);
}

namespace {

// Set by each worker thread in Run for as long as it serves, and null on the I/O threads, so only
// jobs posted to the work context may use it.
thread_local WorkerDatabase* t_database = nullptr;

// Token comparison whose time does not depend on where the texts differ.
bool sameSecret(std::string_view given, std::string_view expected)
{
    // The loop covers the longer text and reads the shorter one as if padded with zeros. The
    // length test seeds diff, so a text that differs only by trailing zero bytes still fails.
    const std::size_t n = std::max(given.size(), expected.size());
    unsigned char diff = given.size() == expected.size() ? 0 : 1;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        const unsigned char b = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0;
        diff |= static_cast<unsigned char>(a ^ b);
    }
    return diff == 0;
}

bool authorized(std::string_view header, const std::string& token)
{
    // The scheme is matched in any letter case and includes one space: "BEARER abc" yields "abc",
    // while a second space would count as part of the token. A missing header arrives as an empty
    // text and fails the length test.
    constexpr std::string_view scheme = "bearer ";
    if (header.size() < scheme.size()) {
        return false;
    }
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(header[i])) != scheme[i]) {
            return false;
        }
    }
    return sameSecret(header.substr(scheme.size()), token);
}

// The request target, made safe for a log line.
std::string printable(std::string_view s)
{
    std::string out;
    // Spaces, control bytes and non-ASCII bytes become '?', so a target can neither break the log
    // line nor add a column to it. Anything past 200 characters is cut.
    for (char c : s.substr(0, 200)) {
        out += (c >= 0x21 && c < 0x7F) ? c : '?';
    }
    return out;
}

constexpr char kUnauthorized[] = "Acesso negado: informe o token do servidor (Authorization: Bearer).";

} // namespace

// The state shared by all connections. The io context runs sockets, timers and signals; the work
// context runs only jobs that may block on the database, so a slow call does not hold up reading
// and writing.
struct HttpServer::Impl {
    class Connection;

    Impl(ServerConfig c, const Dispatcher& d) : config(std::move(c)), dispatcher(d) {}
    // Destroying the contexts releases queued handlers and with them connections; the flag stops
    // ConnectionGone from posting to an io context that is itself going away.
    ~Impl() { destroying = true; }

    ServerConfig config;
    const Dispatcher& dispatcher;
    // Declared before the contexts: handlers still queued when those go
    // release their connections, which count themselves out here.
    std::atomic<int> connections{0};
    std::atomic<bool> stopping{false};
    std::atomic<bool> destroying{false};
    std::mutex liveMutex;
    // Weak pointers, so that being listed here does not keep a finished connection open or
    // counted.
    std::list<std::weak_ptr<Connection>> live;
    std::string address;
    asio::io_context io;
    asio::io_context work;
    // Keeps the workers' run() from returning while no job is queued.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> workGuard;
    tcp::acceptor acceptor{io};
    asio::signal_set signalSet{io};
    asio::steady_timer graceTimer{io};

    void Accept();
    void RefuseBusy(tcp::socket socket);
    void BeginStop();
    void ConnectionGone();
    void Finish();
};

class HttpServer::Impl::Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Impl& server, tcp::socket socket)
        : m_server(server), m_socket(std::move(socket)), m_timer(m_socket.get_executor())
    {
        boost::system::error_code ec;
        const tcp::endpoint peer = m_socket.remote_endpoint(ec);
        if (!ec) {
            m_peer = peer.address().to_string() + ":" + std::to_string(peer.port());
        }
    }

    ~Connection() { m_server.ConnectionGone(); }

    void Start()
    {
        m_socket.set_option(tcp::no_delay(true));
        WaitRequest();
    }

    // Server stopping: an idle connection closes now; a busy one after its answer.
    void StopWhenIdle()
    {
        // Posted to the connection's strand because its handlers change m_phase there. A
        // connection that is busy now is not lost: Answer and WaitRequest both look at the
        // stopping flag later.
        asio::post(m_socket.get_executor(), [self = shared_from_this()] {
            if (self->m_phase == Phase::Idle) {
                self->Close();
            }
        });
    }

private:
    // The usual round is Idle, Reading, Working, Writing and back to Idle. A connection that will
    // not be reused goes from Writing through Draining to Closed, and nothing leaves Closed.
    enum class Phase { Idle, Reading, Working, Writing, Draining, Closed };

    // Puts a deadline on the current phase. Set m_phase first: the handler remembers the phase it
    // was armed in and does nothing if the connection has moved on, which covers a timer that had
    // already fired when it was cancelled. On expiry it cancels the socket's pending operation,
    // whose own handler then ends the connection or, having seen m_timedOut, answers 408.
    void Arm(int ms)
    {
        m_timedOut = false;
        m_timer.expires_after(std::chrono::milliseconds(ms));
        m_timer.async_wait([self = shared_from_this(), phase = m_phase](boost::system::error_code ec) {
            if (ec || self->m_phase != phase || self->m_phase == Phase::Closed) {
                return;
            }
            self->m_timedOut = true;
            boost::system::error_code ignored;
            self->m_socket.cancel(ignored);
        });
    }

    void Disarm() { m_timer.cancel(); }

    void WaitRequest()
    {
        m_phase = Phase::Idle;
        if (m_server.stopping) {
            Close();
            return;
        }
        // Bytes of a following request may have come in with the previous one. They are already
        // out of the socket, so waiting for it to become readable could stall until the idle
        // limit.
        if (m_buffer.size() > 0) {
            ReadHeader();
            return;
        }
        Arm(m_server.config.Limits.IdleTimeoutMs);
        // Waits for readability without reading, so that the read deadline and the request's clock
        // start when data arrives and not while the connection idles.
        m_socket.async_wait(tcp::socket::wait_read,
                            [self = shared_from_this()](boost::system::error_code ec) {
                                if (ec || self->m_phase == Phase::Closed) {
                                    self->Close();
                                    return;
                                }
                                self->ReadHeader();
                            });
    }

    void ReadHeader()
    {
        m_phase = Phase::Reading;
        m_started = Clock::now();
        m_note.clear();
        // A parser serves one message only, so each request gets a fresh one, while m_buffer
        // carries over whatever was read beyond the last request.
        m_parser.emplace();
        m_parser->header_limit(std::uint32_t(m_server.config.Limits.MaxHeaderBytes));
        m_parser->body_limit(m_server.config.Limits.MaxBodyBytes);
        // Armed once for head, interim answer and body together; a client that sends slowly does
        // not gain time with each piece.
        Arm(m_server.config.Limits.ReadTimeoutMs);
        http::async_read_header(
            m_socket, m_buffer, *m_parser,
            [self = shared_from_this()](boost::system::error_code ec, std::size_t) { self->OnHeader(ec); });
    }

    // A request that could not be read whole: answered where the client can
    // still read an answer, else the connection just closes.
    void RefuseRead(boost::system::error_code ec)
    {
        const auto& httpErrors = make_error_code(http::error::bad_method).category();
        // Tested first because a cancelled read reports a plain abort, which would otherwise end
        // in the last branch and close without an answer. The two limit errors belong to the same
        // category as malformed input, so they too must come before the general 400. A peer that
        // ended the stream gets no answer.
        if (m_timedOut) {
            Refuse(408, "O pedido não chegou inteiro a tempo.");
        } else if (ec == http::error::header_limit) {
            Refuse(431, "Cabeçalhos do pedido grandes demais.");
        } else if (ec == http::error::body_limit) {
            Refuse(413, "Corpo do pedido grande demais.");
        } else if (ec.category() == httpErrors && ec != http::error::end_of_stream &&
                   ec != http::error::partial_message) {
            Refuse(400, "Pedido HTTP malformado.");
        } else {
            Close();
        }
    }

    // Decides everything that the head alone can decide, before the body is read: first the
    // caller, then the route. Every path needs the credentials, /health included. The users file
    // takes precedence over the shared token, and with neither the request goes on with a default
    // Caller.
    void OnHeader(boost::system::error_code ec)
    {
        if (ec) {
            RefuseRead(ec);
            return;
        }
        const auto& req = m_parser->get();
        // Copied because Dispatch moves the message out of the parser, while the log line is
        // written only after the answer.
        m_method = std::string(req.method_string());
        m_target = std::string(req.target());
        const std::string& token = m_server.config.Token;
        // The connection is reused between requests, so the identity of the previous one must not
        // carry over.
        m_caller = Caller{};
        if (const auto& users = m_server.config.Users) {
            const auto it = req.find(http::field::authorization);
            std::optional<Caller> caller =
                users->Authorize(it == req.end() ? std::string_view() : std::string_view(it->value()));
            if (!caller) {
                Refuse(401, kUnauthorized);
                return;
            }
            m_caller = std::move(*caller);
        } else if (!token.empty()) {
            const auto it = req.find(http::field::authorization);
            const std::string_view given =
                it == req.end() ? std::string_view() : std::string_view(it->value());
            if (!authorized(given, token)) {
                Refuse(401, kUnauthorized);
                return;
            }
        }
        std::string_view path(m_target);
        // The query is cut before matching: "/rpc/Orders?x=1" gives the object "Orders", while
        // "/rpc/" alone has no object and ends as 404.
        path = path.substr(0, path.find('?'));
        m_route = Route::None;
        if (path == "/health") {
            m_route = req.method() == http::verb::get ? Route::Health : Route::NotAllowedHealth;
        } else if (path.substr(0, 5) == "/rpc/" && path.size() > 5) {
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
            // With the request read to its end, the connection can carry another one after the
            // refusal. With a body still to come, the next bytes would be taken for a new request,
            // so the connection has to close.
            if (m_parser->is_done()) {
                Answer(RouteRefusal());
            } else {
                Refuse(RouteRefusal());
            }
            return;
        }
        if (m_parser->is_done()) {
            Dispatch();
            return;
        }
        const auto expect = req.find(http::field::expect);
        // Such a client holds its body back until told to go on. The interim answer goes out only
        // after caller and route were accepted, so a refused request gets its final status
        // instead.
        if (expect != req.end() && beast::iequals(expect->value(), "100-continue")) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            asio::async_write(m_socket, asio::buffer(kContinue.data(), kContinue.size()),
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
        // Continues with the same parser and buffer, which may already hold the start of the body.
        http::async_read(m_socket, m_buffer, *m_parser,
                         [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                             if (ec) {
                                 self->RefuseRead(ec);
                                 return;
                             }
                             self->Dispatch();
                         });
    }

    enum class Route { None, Health, Handshake, Call, NotAllowedHealth, NotAllowedRpc };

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

    // Handshakes need no database and are answered right here on the I/O thread; the rest is
    // posted to the workers. The read deadline ends here, and none runs while a job waits or
    // executes.
    void Dispatch()
    {
        Disarm();
        m_phase = Phase::Working;
        m_keepAlive = m_parser->get().keep_alive();
        if (m_route == Route::Handshake) {
            Answer(m_server.dispatcher.Handshake(m_object));
            return;
        }
        auto body = std::make_shared<std::string>(m_parser->release().body());
        // Nothing is read from the socket until Answer, so the worker can use m_route, m_object
        // and m_caller without a lock. The reply goes back through the strand, since socket and
        // timer belong to it.
        asio::post(m_server.work, [self = shared_from_this(), body] {
            Reply reply;
            try {
                if (self->m_route == Route::Health) {
                    reply = self->m_server.dispatcher.Health(*t_database);
                } else {
                    reply = self->m_server.dispatcher.Call(self->m_object, *body, *t_database, &self->m_caller);
                }
            } catch (const std::exception& e) {
                // The exception's text stays in the log; the client gets a general message.
                LogLine(std::string("internal error: ") + e.what());
                reply = {500, Dispatcher::MessageBody("Erro interno do servidor."), {}};
            }
            asio::post(self->m_socket.get_executor(),
                       [self, reply = std::move(reply)]() mutable { self->Answer(std::move(reply)); });
        });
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
        // A request that failed before its head was parsed has no method, and the dash keeps the
        // log's columns in place.
        if (m_method.empty()) {
            m_method = "-";
        }
        Answer(std::move(reply), true);
    }

    // Every reply passes through here except the busy refusal and the interim 100. It starts the
    // write under its own deadline, and OnWritten decides what follows.
    void Answer(Reply reply, bool refused = false)
    {
        Disarm();
        if (m_phase == Phase::Closed) {
            return;
        }
        m_phase = Phase::Writing;
        if (!refused && m_parser) {
            m_keepAlive = m_parser->get().keep_alive();
        }
        // During a stop even a willing client is told to close, so that the connection count can
        // reach zero.
        if (m_server.stopping) {
            m_keepAlive = false;
        }
        m_note = std::move(reply.Note);
        m_status = reply.Status;
        m_response.emplace();
        m_response->version(m_parser && m_parser->get().version() == 10 ? 10 : 11);
        m_response->result(static_cast<http::status>(reply.Status));
        m_response->set(http::field::server, "kvl-appserver");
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
            m_response->set(http::field::content_type, "application/json; charset=utf-8");
            m_response->body() = std::move(reply.Body);
        }
        m_response->keep_alive(m_keepAlive);
        // Computes Content-Length from the body, so the body must be in place. The Connection
        // header set just above depends on the version in the same way: HTTP/1.1 needs it to
        // close, HTTP/1.0 to stay open.
        m_response->prepare_payload();
        Arm(m_server.config.Limits.WriteTimeoutMs);
        // The write refers to m_response without copying it, which is why it is a member and is
        // reset only in OnWritten.
        http::async_write(
            m_socket, *m_response,
            [self = shared_from_this()](boost::system::error_code ec, std::size_t) { self->OnWritten(ec); });
    }

    void OnWritten(boost::system::error_code ec)
    {
        Disarm();
        if (m_server.config.Verbose) {
            // Counted from the start of reading the head to the end of the write, so it includes
            // the wait for a free worker.
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - m_started).count();
            char elapsed[32];
            std::snprintf(elapsed, sizeof elapsed, "%.2f ms", ms);
            LogLine(m_peer + " " + m_method + " " + printable(m_target) +
                    (m_note.empty() ? "" : " " + m_note) + " " + std::to_string(m_status) + " " + elapsed);
        }
        m_response.reset();
        m_method.clear();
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
        m_socket.shutdown(tcp::socket::shutdown_send, ignored);
        // One second for the whole drain, since DrainSome does not arm again.
        Arm(1000);
        DrainSome();
    }

    void DrainSome()
    {
        m_drain.resize(16 * 1024);
        m_socket.async_read_some(asio::buffer(m_drain),
                                 [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                                     self->m_drained += n;
                                     // Bounds the amount as well as the time: with full reads of
                                     // 16 KiB, 64 of them make exactly 1 MiB and the 65th closes.
                                     if (ec || self->m_drained > (1u << 20)) {
                                         self->Close();
                                         return;
                                     }
                                     self->DrainSome();
                                 });
    }

    // May be called repeatedly. Closing the socket completes its pending operations with an error,
    // and as their handlers let go of the connection it is destroyed and leaves the count.
    void Close()
    {
        if (m_phase == Phase::Closed) {
            return;
        }
        m_phase = Phase::Closed;
        // The timer's handler holds a reference too; left running, it would keep the closed
        // connection counted until it expired.
        m_timer.cancel();
        boost::system::error_code ignored;
        m_socket.shutdown(tcp::socket::shutdown_both, ignored);
        m_socket.close(ignored);
    }

    Impl& m_server;
    tcp::socket m_socket;
    asio::steady_timer m_timer;
    beast::flat_buffer m_buffer;
    std::optional<http::request_parser<http::string_body>> m_parser;
    std::optional<http::response<http::string_body>> m_response;
    std::vector<char> m_drain;
    std::size_t m_drained = 0;
    Phase m_phase = Phase::Idle;
    Route m_route = Route::None;
    bool m_timedOut = false;
    bool m_keepAlive = true;
    int m_status = 0;
    Clock::time_point m_started;
    std::string m_peer, m_method, m_target, m_object, m_note;
    Caller m_caller;
};

void HttpServer::Impl::Accept()
{
    // Only one accept is pending at a time and the count is raised nowhere else, so testing the
    // limit and then incrementing cannot overshoot it.
    acceptor.async_accept(asio::make_strand(io), [this](boost::system::error_code ec, tcp::socket socket) {
        if (ec) {
            // The stopping test covers a retry after the pause below: if the acceptor was closed
            // meanwhile, the accept fails with some other error than an abort.
            if (ec == asio::error::operation_aborted || stopping) {
                return;
            }
            // Out of descriptors and the like: wait a little rather than spin.
            LogLine("accept: " + ec.message());
            auto pause = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(50));
            pause->async_wait([this, pause](boost::system::error_code) { Accept(); });
            return;
        }
        if (connections.load() >= config.Limits.MaxConnections) {
            RefuseBusy(std::move(socket));
        } else {
            // Counted before the object exists, because its destructor counts it out again.
            ++connections;
            auto c = std::make_shared<Connection>(*this, std::move(socket));
            {
                const std::lock_guard<std::mutex> lock(liveMutex);
                // Expired entries are swept on each accept, so the list does not grow with the
                // number of connections ever served.
                live.remove_if([](const std::weak_ptr<Connection>& w) { return w.expired(); });
                live.push_back(c);
            }
            c->Start();
        }
        Accept();
    });
}

void HttpServer::Impl::RefuseBusy(tcp::socket socket)
{
    static const std::string kBusy = [] {
        const std::string body = Dispatcher::MessageBody("Servidor ocupado: conexões demais. Tente de novo.");
        return "HTTP/1.1 503 Service Unavailable\r\nServer: kvl-appserver\r\nRetry-After: 1\r\n"
               "Content-Type: application/json; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    }();
    // The handler's copy of the pointer keeps the socket open until the write ends. Such a
    // connection is not counted and its request is not read.
    auto s = std::make_shared<tcp::socket>(std::move(socket));
    asio::async_write(*s, asio::buffer(kBusy), [s](boost::system::error_code, std::size_t) {
        boost::system::error_code ignored;
        s->shutdown(tcp::socket::shutdown_both, ignored);
        s->close(ignored);
    });
}

void HttpServer::Impl::BeginStop()
{
    // A second signal or Stop() finds the flag set and changes nothing. The flag goes up before
    // the list is walked, so a connection that becomes idle in between sees it for itself.
    if (stopping.exchange(true)) {
        return;
    }
    boost::system::error_code ignored;
    acceptor.close(ignored);
    signalSet.cancel(ignored);
    {
        const std::lock_guard<std::mutex> lock(liveMutex);
        for (const std::weak_ptr<Connection>& w : live) {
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
    // With no connection left, no destructor will come to trigger the finish.
    if (connections.load() == 0) {
        Finish();
    }
}

void HttpServer::Impl::ConnectionGone()
{
    // The decrement and the test are one atomic step, so a single thread sees zero. Finish is
    // posted because the last reference may be dropped on a worker thread.
    if (--connections == 0 && stopping && !destroying) {
        asio::post(io, [this] { Finish(); });
    }
}

// May run more than once. Stopping work drops the jobs still queued but does not interrupt one
// being run, so Run can outlast the grace time while it waits for that worker.
void HttpServer::Impl::Finish()
{
    graceTimer.cancel();
    workGuard.reset();
    work.stop();
    io.stop();
}

HttpServer::HttpServer(ServerConfig config, const Dispatcher& dispatcher)
    : m_impl(std::make_unique<Impl>(std::move(config), dispatcher))
{
}

HttpServer::~HttpServer() = default;

void HttpServer::Listen()
{
    Impl& s = *m_impl;
    boost::system::error_code ec;
    // Accepts numeric addresses only; a host name is refused.
    const asio::ip::address address = asio::ip::make_address(s.config.Listen, ec);
    if (ec) {
        throw std::runtime_error("endereço de escuta inválido: " + s.config.Listen);
    }
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(s.config.Port));
    s.acceptor.open(endpoint.protocol(), ec);
    if (!ec) {
        s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        s.acceptor.bind(endpoint, ec);
    }
    if (!ec) {
        s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        throw std::runtime_error("não foi possível escutar em " + s.config.Listen + ":" +
                                 std::to_string(s.config.Port) + ": " + ec.message());
    }
    // Before "listening" is said: a SIGTERM sent on that line must stop the
    // server cleanly, not end it with the signal's default.
    s.signalSet.add(SIGINT);
    s.signalSet.add(SIGTERM);
    // Read back from the socket because port 0 lets the system choose. IPv6 addresses get
    // brackets, as in "[::1]:7310", to keep the port apart.
    const tcp::endpoint bound = s.acceptor.local_endpoint();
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
    // A signal that arrived since Listen is queued by the set and delivered to this wait.
    s.signalSet.async_wait([&s](boost::system::error_code ec, int) {
        if (!ec) {
            s.BeginStop();
        }
    });
    // Must precede the threads: with no job queued and no guard, run() would return at once and
    // leave no worker.
    s.workGuard.emplace(s.work.get_executor());
    std::vector<std::thread> threads;
    for (int i = 0; i < std::max(1, s.config.Threads); ++i) {
        threads.emplace_back([&s] {
            // Lives on the thread's stack, so a job has the database to itself while it runs.
            WorkerDatabase db(s.config.Database);
            t_database = &db;
            s.work.run();
            t_database = nullptr;
        });
    }
    s.Accept();
    std::vector<std::thread> io;
    // Starts at 1 because the calling thread is itself an I/O thread: a setting of 4 adds three,
    // and 1 or less adds none.
    for (int i = 1; i < std::max(1, s.config.IoThreads); ++i) {
        io.emplace_back([&s] { s.io.run(); });
    }
    s.io.run();
    for (std::thread& t : io) {
        t.join();
    }
    // The joins below would block if the workers still had their guard, so it is released here
    // too, whatever ended the io context.
    s.Finish();
    for (std::thread& t : threads) {
        t.join();
    }
}

void HttpServer::Stop()
{
    // Returns before the server has stopped; posting makes BeginStop run on a thread that serves
    // io, inside Run.
    asio::post(m_impl->io, [this] { m_impl->BeginStop(); });
}

} // namespace kvl::appserver
