#include "platform/net/socketconnection.h"

#include "platform/data/codec.h"
#include "platform/data/exceptions.h"
#include "platform/data/packetreader.h"
#include "platform/data/settings.h"
#include "platform/tls/tlsprofile.h"

#include <QAbstractEventDispatcher>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <utility>

namespace kvl {

namespace {

Q_LOGGING_CATEGORY(lcNet, "kvl.net", QtWarningMsg)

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

bool isTransportError(const error_code& ec)
{
    return ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
           ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
           ec == asio::error::connection_aborted || ec == asio::error::not_connected ||
           ec == asio::error::bad_descriptor || ec == asio::error::shut_down ||
           ec == asio::ssl::error::stream_truncated;
}

// How a link speaks TLS, from the settings.
struct TlsOptions {
    bool enabled = false;
    std::string caFile; // empty: the system's authorities
    std::string pin;    // SHA-256 of the server's certificate, lower-case hex; empty: none
    bool operator==(const TlsOptions&) const = default;
};

// A certificate no trusted authority vouches for: the one refusal that a pin
// stands in for, since the pin names the certificate itself.
bool authorityError(long error)
{
    switch (error) {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
        return true;
    default:
        return false;
    }
}

// Why the server's certificate was refused, as the user reads it.
QString verifyReason(long result, const QString& host)
{
    if (authorityError(result)) {
        return QStringLiteral("O certificado do servidor não foi emitido por uma autoridade confiável "
                              "(confira tls_ca_file nas configurações).");
    }
    switch (result) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return QStringLiteral("O certificado do servidor expirou.");
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return QStringLiteral(
            "O certificado do servidor ainda não é válido (confira o relógio desta máquina).");
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return QStringLiteral("O certificado do servidor não vale para o nome %1.").arg(host);
    case X509_V_ERR_CERT_REVOKED:
        return QStringLiteral("O certificado do servidor foi revogado.");
    default:
        return QStringLiteral("O certificado do servidor foi recusado: %1.")
            .arg(QString::fromLatin1(X509_verify_cert_error_string(result)));
    }
}

std::string sha256Hex(X509* cert)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (X509_digest(cert, EVP_sha256(), digest, &size) != 1)
        return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return hex;
}

// What every request of a connection carries besides its body, built in one
// place so that the handshake and the calls always agree.
struct RequestHead {
    QString where;             // "host:port", "[v6]:port": the Host header, and for messages
    std::string target;        // "/rpc/<server object>"
    std::string host;          // the Host header
    std::string authorization; // "Bearer <token>", or empty for no token
};

RequestHead requestHead(const QString& host, int port, const QString& serverName, const std::string& token)
{
    RequestHead head;
    head.where = host.contains(u':') ? QStringLiteral("[%1]:%2").arg(host).arg(port)
                                     : QStringLiteral("%1:%2").arg(host).arg(port);
    head.target = "/rpc/" + serverName.toStdString();
    head.host = head.where.toStdString();
    if (!token.empty())
        head.authorization = "Bearer " + token;
    return head;
}

// One TCP link, driven synchronously with a deadline: the socket is
// non-blocking, and every wait for it is a poll() bounded by the time left.
// That costs two system calls per read, as a plain blocking loop does, and
// works the same on whichever thread runs it.
class Link {
public:
    bool isOpen() const { return m_socket.is_open(); }

    // Why the last connect's TLS failed, for the user; empty when it did not.
    const QString& tlsFailure() const { return m_tlsFailure; }

    void setTls(const TlsOptions& options)
    {
        if (options == m_tlsOptions && (m_tlsContext || !options.enabled))
            return;
        m_tlsOptions = options;
        m_tlsContext.reset();
    }

    void close()
    {
        m_tls.reset();
        if (m_socket.is_open()) {
            error_code ignored;
            m_socket.shutdown(tcp::socket::shutdown_both, ignored);
            m_socket.close(ignored);
        }
        m_buffer.clear();
    }

    error_code connect(const std::string& host, std::uint16_t port, milliseconds timeout)
    {
        close();
        m_deadline = Clock::now() + timeout;
        std::vector<tcp::endpoint> endpoints;
        error_code ec;
        const auto address = asio::ip::make_address(host, ec);
        if (!ec) {
            endpoints.emplace_back(address, port);
        } else {
            tcp::resolver resolver(m_ioc);
            const auto results =
                resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
            if (ec)
                return ec;
            for (const auto& entry : results)
                endpoints.push_back(entry.endpoint());
        }
        for (const tcp::endpoint& endpoint : endpoints) { // as a name resolves: IPv6 and IPv4
            ec = connectTo(endpoint);
            if (!ec || ec == beast::error::timeout)
                break;
        }
        if (ec) {
            close();
            return ec;
        }
        m_socket.set_option(tcp::no_delay(true), ec);
        if (m_tlsOptions.enabled) {
            if ((ec = startTls(host))) {
                close();
                return ec;
            }
        }
        return {};
    }

    // True when the kept-alive link can no longer carry a request: the peer
    // closed it (EOF is readable), reset it, or sent bytes nobody asked for
    // (a server's idle time-out answer). Looked at without waiting.
    bool peerGone()
    {
        if (!isOpen() || m_buffer.size() > 0 || (m_tls && SSL_pending(m_tls->native_handle()) > 0))
            return true;
        pollfd p{};
        p.fd = m_socket.native_handle();
        p.events = POLLIN | POLLRDHUP;
        int r;
        do {
            r = ::poll(&p, 1, 0);
        } while (r < 0 && errno == EINTR);
        return r != 0;
    }

    Exchange exchange(http::verb verb, const RequestHead& head, std::string body, milliseconds timeout)
    {
        Exchange x;
        if (peerGone()) {
            close();
            x.outcome = Outcome::NotSent;
            x.error = asio::error::eof;
            return x;
        }

        http::request<http::string_body> request{verb, head.target, 11};
        request.set(http::field::host, head.host);
        request.set(http::field::user_agent, "kvl-desk");
        if (!head.authorization.empty())
            request.set(http::field::authorization, head.authorization);
        if (verb == http::verb::post) {
            request.set(http::field::content_type, "application/json");
            request.body() = std::move(body);
        }
        request.keep_alive(true);
        request.prepare_payload();

        m_deadline = Clock::now() + timeout;
        if (m_tls)
            return run(*m_tls, request, x);
        Stream stream{*this};
        return run(stream, request, x);
    }

private:
    template <class S> Exchange& run(S& stream, http::request<http::string_body>& request, Exchange& x)
    {
        m_sent = 0;
        error_code written;
        http::write(stream, request, written);
        if (written) {
            close();
            x.error = written;
            // Bytes never handed to the kernel cannot have reached the server.
            x.outcome = m_sent == 0                        ? Outcome::NotSent
                        : written == beast::error::timeout ? Outcome::TimedOut
                                                           : Outcome::Lost;
            return x;
        }

        http::response_parser<http::string_body> parser;
        parser.body_limit(kMaxAnswerBytes);
        error_code read;
        // Beast reads no more than the buffer's free room at a time: without
        // room a large answer arrives in thousands of small reads.
        m_buffer.reserve(kReadChunk);
        http::read(stream, m_buffer, parser, read);
        if (read) {
            close();
            x.error = read;
            x.outcome = read == beast::error::timeout ? Outcome::TimedOut
                        : isTransportError(read)      ? Outcome::Lost
                                                      : Outcome::BadAnswer;
            return x;
        }
        auto& response = parser.get();
        x.status = static_cast<int>(response.result_int());
        x.body = std::move(response.body());
        if (!response.keep_alive())
            close();
        return x;
    }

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
    error_code wait(short events)
    {
        for (;;) {
            const auto left = m_deadline - Clock::now();
            if (left <= Clock::duration::zero())
                return beast::error::timeout;
            // Rounded up, so that the last poll does not wake just before the deadline.
            const auto leftMs = std::chrono::ceil<milliseconds>(left).count();
            pollfd p{};
            p.fd = m_socket.native_handle();
            p.events = events;
            const int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(leftMs, 1 << 30)));
            if (r > 0)
                return {}; // ready, or an error or hang-up that the next call reports
            if (r < 0 && errno != EINTR)
                return error_code(errno, boost::system::system_category());
        }
    }

    error_code connectTo(const tcp::endpoint& endpoint)
    {
        close();
        error_code ec;
        m_socket.open(endpoint.protocol(), ec);
        if (!ec)
            m_socket.non_blocking(true, ec);
        if (ec)
            return ec;
        // The socket's own connect would wait without a bound on a
        // non-blocking socket; connect(2) and a bounded wait instead.
        if (::connect(m_socket.native_handle(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) ==
            0)
            return {};
        if (errno != EINPROGRESS && errno != EINTR)
            return error_code(errno, boost::system::system_category());
        if ((ec = wait(POLLOUT)))
            return ec;
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(m_socket.native_handle(), SOL_SOCKET, SO_ERROR, &error, &size) != 0)
            return error_code(errno, boost::system::system_category());
        return error_code(error, boost::system::system_category());
    }

    // The context is made once for the options: reading the authorities
    // costs more than a handshake.
    error_code makeContext()
    {
        namespace ssl = asio::ssl;
        auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
        ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
        if (!kvl::tls::ApplyProfile(ctx->native_handle())) {
            m_tlsFailure = QStringLiteral("A biblioteca TLS recusou o perfil de cifras.");
            return asio::error::make_error_code(asio::error::operation_not_supported);
        }
        error_code ec;
        if (m_tlsOptions.caFile.empty())
            ctx->set_default_verify_paths(ec);
        else
            ctx->load_verify_file(m_tlsOptions.caFile, ec);
        if (ec) {
            m_tlsFailure = QStringLiteral("Não foi possível ler as autoridades certificadoras %1.")
                               .arg(QString::fromStdString(m_tlsOptions.caFile));
            return ec;
        }
        m_tlsContext = std::move(ctx);
        return {};
    }

    // The handshake, within the connect's deadline. The certificate must
    // chain to a trusted authority and name the host, or, with a pin, be the
    // pinned certificate (its dates and name still checked).
    error_code startTls(const std::string& host)
    {
        m_tlsFailure.clear();
        error_code ec;
        if (!m_tlsContext && (ec = makeContext()))
            return ec;
        m_tls.emplace(Stream{*this}, *m_tlsContext);
        SSL* ssl = m_tls->native_handle();
        const QString shownHost = QString::fromStdString(host);
        error_code parse;
        asio::ip::make_address(host, parse);
        if (parse) {
            SSL_set_tlsext_host_name(ssl, host.c_str()); // SNI: names only
            SSL_set1_host(ssl, host.c_str());
        } else {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
        }
        const bool pinned = !m_tlsOptions.pin.empty();
        m_tls->set_verify_mode(asio::ssl::verify_peer, ec);
        m_tls->set_verify_callback(
            [pinned](bool preverified, asio::ssl::verify_context& ctx) {
                if (preverified)
                    return true;
                const int error = X509_STORE_CTX_get_error(ctx.native_handle());
                if (pinned && authorityError(error)) {
                    X509_STORE_CTX_set_error(ctx.native_handle(), X509_V_OK);
                    return true;
                }
                return false;
            },
            ec);
        m_tls->handshake(asio::ssl::stream_base::client, ec);
        if (ec) {
            const long result = SSL_get_verify_result(ssl);
            if (ec == beast::error::timeout)
                m_tlsFailure.clear();
            else if (result != X509_V_OK)
                m_tlsFailure = verifyReason(result, shownHost);
            else if (ec.category() == asio::error::get_ssl_category() ||
                     ec.category() == asio::ssl::error::get_stream_category())
                m_tlsFailure = QStringLiteral("A negociação TLS com o servidor falhou (ele fala TLS nesta "
                                              "porta?): %1.")
                                   .arg(QString::fromStdString(ec.message()));
            return ec;
        }
        if (pinned) {
            X509* cert = SSL_get0_peer_certificate(ssl);
            if (!cert || sha256Hex(cert) != m_tlsOptions.pin) {
                m_tlsFailure =
                    QStringLiteral("O certificado do servidor não é o esperado: sua impressão digital "
                                   "SHA-256 não confere com tls_pin_sha256.");
                return asio::ssl::error::make_error_code(asio::ssl::error::unspecified_system_error);
            }
        }
        return {};
    }

    asio::io_context m_ioc{1}; // owns the socket and resolves names; never run
    tcp::socket m_socket{m_ioc};
    beast::flat_buffer m_buffer;
    Clock::time_point m_deadline;
    std::size_t m_sent = 0; // bytes the kernel took during this exchange
    TlsOptions m_tlsOptions;
    std::unique_ptr<asio::ssl::context> m_tlsContext;
    std::optional<asio::ssl::stream<Stream>> m_tls;
    QString m_tlsFailure;
};

// Runs the I/O of a connection while its caller waits in a wait strategy.
class Worker {
public:
    ~Worker()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }

    void start(std::function<void()> job)
    {
        if (!m_thread.joinable())
            m_thread = std::thread([this] { loop(); });
        {
            std::lock_guard lock(m_mutex);
            m_job = std::move(job);
            m_busy = true;
        }
        m_wake.notify_all();
    }

    void waitIdle()
    {
        std::unique_lock lock(m_mutex);
        m_idle.wait(lock, [this] { return !m_busy; });
    }

private:
    void loop()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_stop || m_job; });
            if (!m_job)
                return;
            auto job = std::move(m_job);
            m_job = nullptr;
            lock.unlock();
            job();
            lock.lock();
            m_busy = false;
            m_idle.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::function<void()> m_job;
    bool m_busy = false;
    bool m_stop = false;
    std::thread m_thread;
};

TSocketConnection::WaitStrategy& waitStrategy()
{
    static TSocketConnection::WaitStrategy strategy;
    return strategy;
}

bool validServerName(const QString& name)
{
    if (name.isEmpty() || name.size() > 200)
        return false;
    for (QChar c : name) {
        const bool ok = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
                        c == u'.' || c == u'_' || c == u'-';
        if (!ok)
            return false;
    }
    return true;
}

bool validMethodName(const QString& name)
{
    if (name.isEmpty() || name.size() > 200)
        return false;
    for (qsizetype i = 0; i < name.size(); ++i) {
        const QChar c = name[i];
        const bool letter = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_';
        if (!letter && !(i > 0 && c >= u'0' && c <= u'9'))
            return false;
    }
    return true;
}

bool validToken(const QString& token)
{
    for (QChar c : token)
        if (c.unicode() <= 0x20 || c.unicode() >= 0x7f)
            return false;
    return true;
}

// "5 s", "1,5 s", "250 ms".
QString duration(int ms)
{
    if (ms < 1000)
        return QStringLiteral("%1 ms").arg(ms);
    return QStringLiteral("%1 s").arg(
        QString::number(ms / 1000.0, 'f', ms % 1000 == 0 ? 0 : 1).replace(u'.', u','));
}

// The reason a connect failed, as the user reads it.
QString connectReason(const error_code& ec, int timeoutMs)
{
    if (ec == beast::error::timeout)
        return QStringLiteral("O servidor não respondeu em %1.").arg(duration(timeoutMs));
    if (ec == asio::error::connection_refused)
        return QStringLiteral("A conexão foi recusada: o servidor não está em execução nesse endereço.");
    if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again)
        return QStringLiteral("O endereço do servidor não foi encontrado.");
    if (ec == asio::error::network_unreachable || ec == asio::error::host_unreachable)
        return QStringLiteral("A rede até o servidor está inacessível.");
    if (isTransportError(ec))
        return QStringLiteral("O servidor fechou a conexão.");
    return QStringLiteral("Erro de rede: %1.").arg(QString::fromStdString(ec.message()));
}

} // namespace

struct TSocketConnection::Impl {
    // Held while a connect or a call waits; a close asked for meanwhile is
    // carried out when it ends.
    struct Busy {
        Impl& d;
        explicit Busy(Impl& impl) : d(impl) { d.busy = true; }
        Busy(const Busy&) = delete;
        Busy& operator=(const Busy&) = delete;
        ~Busy()
        {
            d.busy = false;
            if (d.closeWhenIdle) {
                d.closeWhenIdle = false;
                d.link.close();
                d.connected = false;
            }
        }
    };

    Link link;
    Worker worker;
    bool connected = false;
    bool busy = false; // a connect or a call is waiting
    bool closeWhenIdle = false;
    std::string token;
    qint64 nextId = 1;

    // Runs job to its end: inline, or on the worker while the wait strategy
    // keeps the calling thread's window alive.
    template <class Job> auto blocking(Job job) -> decltype(job())
    {
        const WaitStrategy& strategy = waitStrategy();
        if (!strategy)
            return job();
        using Result = decltype(job());
        std::optional<Result> result;
        std::exception_ptr failure;
        std::atomic<bool> done{false};
        QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
        worker.start([&, dispatcher] {
            try {
                result.emplace(job());
            } catch (...) {
                failure = std::current_exception();
            }
            done.store(true, std::memory_order_release);
            if (dispatcher)
                dispatcher->wakeUp();
        });
        const auto isDone = [&done] { return done.load(std::memory_order_acquire); };
        try {
            strategy(isDone);
        } catch (...) {
            worker.waitIdle();
            throw;
        }
        // Until the worker is idle it may still touch this frame.
        worker.waitIdle();
        if (failure)
            std::rethrow_exception(failure);
        return std::move(*result);
    }
};

TSocketConnection::TSocketConnection(QObject* parent) : QObject(parent), d(std::make_unique<Impl>()) {}

// The worker is joined before the link goes (members end in reverse order).
TSocketConnection::~TSocketConnection() = default;

void TSocketConnection::SetToken(const QString& token)
{
    if (!validToken(token))
        throw EConnectionError(QStringLiteral("O token de acesso ao servidor de aplicação contém caracteres "
                                              "inválidos (espaços, quebras de linha ou acentos)."));
    d->token = token.toStdString();
}

void TSocketConnection::ApplySettings(const AppServerSettings& settings)
{
    Host = settings.Host;
    Port = settings.Port;
    ConnectTimeoutMs = settings.ConnectTimeoutMs;
    ReadTimeoutMs = settings.ReadTimeoutMs;
    ApplyTlsSettings(settings);
    SetToken(settings.Token());
}

void TSocketConnection::ApplyTlsSettings(const AppServerSettings& settings)
{
    Tls = settings.Tls;
    TlsCaFile = settings.TlsCaFile;
    TlsPinSha256 = settings.TlsPinSha256;
}

bool TSocketConnection::Connected() const
{
    return d->connected;
}

void TSocketConnection::SetConnected(bool value)
{
    if (value) {
        if (d->connected)
            return;
        if (d->busy)
            throw EConnectionError(QStringLiteral("A conexão com o servidor de aplicação foi aberta enquanto "
                                                  "outra chamada ainda aguardava resposta."));
        Impl::Busy busy(*d);
        connectNow();
        return;
    }
    if (d->busy) {
        // Closed from within a wait: the call in progress owns the link.
        d->closeWhenIdle = true;
        return;
    }
    d->link.close();
    d->connected = false;
}

TSocketConnection::WaitStrategy TSocketConnection::SetWaitStrategy(WaitStrategy strategy)
{
    return std::exchange(waitStrategy(), std::move(strategy));
}

void TSocketConnection::connectNow()
{
    d->link.close();
    d->connected = false;
    if (BeforeConnect)
        BeforeConnect(this);

    const RequestHead head = requestHead(Host, Port, ServerName, d->token);
    const QString cannot =
        QStringLiteral("Não foi possível conectar ao servidor de aplicação em %1.").arg(head.where);
    if (Host.trimmed().isEmpty())
        throw EConnectionError(cannot + QStringLiteral(" O endereço do servidor não foi informado."));
    if (Port <= 0 || Port > 65535)
        throw EConnectionError(cannot + QStringLiteral(" A porta informada não é válida."));
    if (!validServerName(ServerName))
        throw EConnectionError(
            QStringLiteral("O nome do objeto do servidor de aplicação não é válido: '%1'.").arg(ServerName));

    const std::string host = Host.trimmed().toStdString();
    const auto port = static_cast<std::uint16_t>(Port);
    TlsOptions tls;
    tls.enabled = Tls;
    if (Tls) {
        tls.caFile = TlsCaFile.toStdString();
        QString pin = TlsPinSha256;
        pin.remove(u':');
        pin = pin.trimmed().toLower();
        if (!pin.isEmpty() &&
            (pin.size() != 64 || pin.contains(QRegularExpression(QStringLiteral("[^0-9a-f]")))))
            throw EConnectionError(cannot + QStringLiteral(" A impressão digital tls_pin_sha256 deve ter 64 "
                                                           "dígitos hexadecimais."));
        tls.pin = pin.toStdString();
    }
    d->link.setTls(tls);
    const milliseconds connectTimeout(std::max(1, ConnectTimeoutMs));
    const milliseconds readTimeout(std::max(1, ReadTimeoutMs));

    qCDebug(lcNet) << "connect" << head.where << ServerName;
    struct Opened {
        error_code connectError;
        Exchange handshake;
    };
    Link& link = d->link;
    const Opened opened = d->blocking([&] {
        Opened o;
        o.connectError = link.connect(host, port, connectTimeout);
        if (!o.connectError)
            o.handshake = link.exchange(http::verb::get, head, {}, readTimeout);
        return o;
    });

    if (opened.connectError) {
        if (!link.tlsFailure().isEmpty())
            throw EConnectionError(cannot + u' ' + link.tlsFailure());
        throw EConnectionError(cannot + u' ' + connectReason(opened.connectError, ConnectTimeoutMs));
    }
    const Exchange& h = opened.handshake;
    if (h.outcome != Outcome::Answered) {
        link.close();
        if (h.outcome == Outcome::TimedOut)
            throw EConnectionError(cannot +
                                   QStringLiteral(" O servidor não respondeu à abertura da conexão em %1.")
                                       .arg(duration(ReadTimeoutMs)));
        throw EConnectionError(cannot + u' ' + connectReason(h.error, ConnectTimeoutMs));
    }
    if (h.status == 404) {
        link.close();
        throw EConnectionError(
            QStringLiteral("O servidor de aplicação não tem o objeto '%1'.").arg(ServerName));
    }
    if (h.status == 401 || h.status == 403) {
        link.close();
        throw EConnectionError(cannot + QStringLiteral(" O servidor recusou o acesso: o token de acesso "
                                                       "configurado está ausente ou não confere."));
    }
    if (h.status == 503) {
        link.close();
        throw EConnectionError(cannot +
                               QStringLiteral(" O servidor está ocupado com conexões demais; tente de novo "
                                              "em instantes."));
    }
    if (h.status != 200) {
        link.close();
        throw EConnectionError(cannot +
                               QStringLiteral(" O servidor respondeu com o código HTTP %1.").arg(h.status));
    }
    // The handshake answer names the object; a different one means another program on that port.
    bool sameObject = false;
    try {
        const Variant answer = codec::DecodeVariant(h.body);
        sameObject = answer.GetType() == Variant::Type::Object &&
                     answer[QStringLiteral("server")].GetType() == Variant::Type::String &&
                     answer[QStringLiteral("server")].AsString() == ServerName;
    } catch (const EDecodeError&) {
    }
    if (!sameObject) {
        link.close();
        throw EConnectionError(cannot + QStringLiteral(" O programa nesse endereço não respondeu como um "
                                                       "servidor de aplicação."));
    }
    d->connected = link.isOpen();
}

Variant TAppServer::Call(const QString& method, const Variant::ArrayType& params) const
{
    return m_connection->call(method, params);
}

Variant TSocketConnection::call(const QString& method, const Variant::ArrayType& params)
{
    if (d->busy)
        throw EConnectionError(
            QStringLiteral("A chamada '%1' foi feita enquanto outra chamada ao servidor de "
                           "aplicação ainda aguardava resposta.")
                .arg(method));
    if (!validMethodName(method))
        throw EConnectionError(
            QStringLiteral("O nome da operação do servidor de aplicação não é válido: '%1'.").arg(method));

    Impl::Busy busy(*d);

    // Encoded before anything is sent: a value that cannot go fails here.
    const qint64 id = d->nextId++;
    std::string body = R"({"jsonrpc":"2.0","id":)";
    body += std::to_string(id);
    body += R"(,"method":)";
    body += codec::EncodeVariant(Variant(method));
    body += R"(,"params":)";
    body += codec::EncodeVariant(Variant(params));
    body += '}';

    const QString lost =
        QStringLiteral("A conexão com o servidor de aplicação foi perdida durante a chamada '%1'. "
                       "A alteração pode ou não ter sido gravada; recarregue a lista.")
            .arg(method);
    Exchange x;
    const auto started = Clock::now();
    for (int attempt = 0;; ++attempt) {
        if (!d->connected || !d->link.isOpen())
            connectNow();
        const RequestHead head = requestHead(Host, Port, ServerName, d->token);
        const milliseconds readTimeout(std::max(1, ReadTimeoutMs));
        Link& link = d->link;
        x = d->blocking([&] { return link.exchange(http::verb::post, head, body, readTimeout); });
        if (x.outcome == Outcome::Answered)
            break;
        qCDebug(lcNet) << "call" << method << "outcome" << int(x.outcome) << x.error.message().c_str();
        d->connected = false;
        if (x.outcome == Outcome::NotSent && attempt == 0) {
            // The server had closed the kept-alive link; nothing of this call left us.
            qCDebug(lcNet) << "reconnect before" << method;
            continue;
        }
        switch (x.outcome) {
        case Outcome::NotSent:
            throw EConnectionError(QStringLiteral("Não foi possível enviar a chamada '%1' ao servidor de "
                                                  "aplicação: ele fechou a conexão. Nada foi gravado.")
                                       .arg(method));
        case Outcome::TimedOut:
            throw EConnectionError(
                QStringLiteral("O servidor de aplicação não respondeu à chamada '%1' em %2. "
                               "A alteração pode ou não ter sido gravada; recarregue a lista.")
                    .arg(method, duration(ReadTimeoutMs)));
        case Outcome::BadAnswer:
            throw EConnectionError(
                QStringLiteral("A resposta do servidor de aplicação à chamada '%1' não pôde ser "
                               "lida. A alteração pode ou não ter sido gravada; recarregue a "
                               "lista.")
                    .arg(method));
        default:
            throw EConnectionError(lost);
        }
    }
    d->connected = d->link.isOpen();
    qCDebug(lcNet) << "call" << method << "HTTP" << x.status << "in"
                   << std::chrono::duration<double, std::milli>(Clock::now() - started).count() << "ms";

    const auto unreadable = [&] {
        d->link.close();
        d->connected = false;
        return EConnectionError(
            QStringLiteral("A resposta do servidor de aplicação à chamada '%1' não pôde ser "
                           "lida. A alteração pode ou não ter sido gravada; recarregue a lista.")
                .arg(method));
    };
    if (x.status == 401 || x.status == 403)
        throw EConnectionError(
            QStringLiteral("O servidor de aplicação recusou a chamada '%1': o token de acesso "
                           "configurado está ausente ou não confere.")
                .arg(method));
    std::optional<Variant> answer;
    try {
        if (!x.body.empty())
            answer = packetreader::DecodeVariant(x.body);
    } catch (const EDecodeError&) {
        if (x.status == 200)
            throw unreadable();
    }
    if (!answer || answer->GetType() != Variant::Type::Object || (*answer)["jsonrpc"].IsNull()) {
        switch (x.status) {
        case 404:
            throw EConnectionError(
                QStringLiteral("O servidor de aplicação não tem o objeto '%1'.").arg(ServerName));
        case 408:
            throw EConnectionError(
                QStringLiteral("O servidor de aplicação desistiu de esperar pela chamada '%1'.").arg(method));
        case 413:
            throw EConnectionError(
                QStringLiteral("A chamada '%1' é maior do que o servidor de aplicação aceita.").arg(method));
        case 503:
            throw EConnectionError(
                QStringLiteral("O servidor de aplicação está ocupado e recusou a chamada '%1'. "
                               "Tente de novo em instantes.")
                    .arg(method));
        case 200:
            throw unreadable();
        default:
            throw EConnectionError(
                QStringLiteral("O servidor de aplicação recusou a chamada '%1' (código HTTP %2).")
                    .arg(method)
                    .arg(x.status));
        }
    }

    const Variant& error = (*answer)["error"];
    if (!error.IsNull()) {
        int code = -32603;
        QString message;
        if (error.GetType() == Variant::Type::Object) {
            if (error["code"].GetType() == Variant::Type::Number)
                code = static_cast<int>(error["code"].AsNumber());
            if (error["message"].GetType() == Variant::Type::String)
                message = error["message"].AsString();
        }
        if (message.trimmed().isEmpty())
            message = QStringLiteral("O servidor de aplicação recusou a chamada '%1' (código %2).")
                          .arg(method)
                          .arg(code);
        throw EServerError(code, message);
    }
    const Variant& answerId = (*answer)["id"];
    if (answerId.GetType() != Variant::Type::Number || answerId.AsNumber() != static_cast<double>(id))
        throw unreadable();
    const auto& members = answer->AsObject();
    const auto result = members.find(QStringLiteral("result"));
    if (result == members.end())
        throw unreadable();
    return result->second;
}

} // namespace kvl
