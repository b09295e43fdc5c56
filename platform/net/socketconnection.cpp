/*
 * Remote calls travel as JSON-RPC 2.0 over one kept-alive HTTP link. SetConnected and call both
 * reach connectNow, which walks the server list and lets connectOne open the link and check the
 * handshake answer; call then posts its request and turns the answer into a Variant or an
 * exception. Impl::blocking runs each network step, inline or on the Worker when a wait strategy
 * is set, so the calling thread can do other work meanwhile. The busy flag turns down calls made
 * from within such a wait and puts off a close until it ends.
 */
#include "platform/net/socketconnection.h"

#include "platform/data/codec.h"
#include "platform/data/exceptions.h"
#include "platform/data/packetreader.h"
#include "platform/data/settings.h"
#include "platform/net/link.h"
#include "platform/net/serverlist.h"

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

// Warnings and above show by default; the qCDebug lines below need a logging rule to appear.
Q_LOGGING_CATEGORY(lcNet, "kvl.net", QtWarningMsg)

using namespace kvl::net;

// Runs the I/O of a connection while its caller waits in a wait strategy.
class Worker {
public:
    // A job already handed over still runs before the thread ends, because loop looks at m_job
    // before it leaves on m_stop. The join is needed: destroying a joinable std::thread ends the
    // process.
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

    // There is one slot for a job, so the one before must have ended, which blocking sees to with
    // waitIdle. The thread is made at the first job and kept for the later ones.
    void start(std::function<void()> job)
    {
        if (!m_thread.joinable())
            m_thread = std::thread([this] { loop(); });
        {
            std::lock_guard lock(m_mutex);
            m_job = std::move(job);
            // Set under the same lock as the job, so a waitIdle right after start cannot take the
            // worker for idle.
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
            // The condition is tested before sleeping, so a job set before a new thread gets here
            // is not missed.
            m_wake.wait(lock, [this] { return m_stop || m_job; });
            if (!m_job)
                return;
            auto job = std::move(m_job);
            // A moved-from std::function may still hold something, and the wait above tests m_job,
            // so it is emptied by hand.
            m_job = nullptr;
            // The job runs without the lock, so that others can take the mutex meanwhile. It must
            // not throw, since an exception leaving the thread ends the process; blocking catches
            // inside its job.
            lock.unlock();
            job();
            lock.lock();
            // The lock stays held from here to the next wait, so the local job, with its
            // references into the caller's frame, is destroyed before waitIdle can return.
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

// One strategy for the whole process, empty until SetWaitStrategy puts one in.
TSocketConnection::WaitStrategy& waitStrategy()
{
    static TSocketConnection::WaitStrategy strategy;
    return strategy;
}

// The name becomes part of the request path, so only characters that need no escaping there pass:
// "Stock.v2" does, "a/b" does not.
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

// An identifier in ASCII: "load_2" passes, "2load" does not, because a digit may not come first.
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

// Only 0x21 to 0x7e pass, since the token goes into a header line, which a line break would cut in
// two. An empty token passes and stands for none.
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
    // Whole seconds go without a decimal, others with one: 1500 gives "1,5 s", 1980 is rounded to
    // "2,0 s".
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
    // Tested after the codes above, so those keep their own messages whatever else counts as a
    // transport error.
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
        // Runs when an exception leaves the connect or the call too, so the connection does not
        // stay busy after a failure.
        ~Busy()
        {
            d.busy = false;
            // This comes after connectOne or call has set connected, so a close asked for during
            // the wait wins over their result.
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
    // The server of Host's list this connection opened last; the next
    // connect starts there.
    QString currentHost;
    int currentPort = 0;
    std::size_t currentIndex = 0;

    // Runs job to its end: inline, or on the worker while the wait strategy
    // keeps the calling thread's window alive.
    template <class Job> auto blocking(Job job) -> decltype(job())
    {
        const WaitStrategy& strategy = waitStrategy();
        // With no strategy the calling thread itself is held until the job ends.
        if (!strategy)
            return job();
        using Result = decltype(job());
        // The worker writes to these locals by reference, so no way out of this function may come
        // before it is idle.
        std::optional<Result> result;
        std::exception_ptr failure;
        std::atomic<bool> done{false};
        // Asked for here because instance() answers for the current thread; inside the job it
        // would be the worker's.
        QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
        worker.start([&, dispatcher] {
            try {
                result.emplace(job());
            } catch (...) {
                failure = std::current_exception();
            }
            // Pairs with the acquire in isDone: a thread that sees done also sees result and
            // failure. It must come before the wake-up, or the woken loop could test isDone too
            // early and go back to sleep.
            done.store(true, std::memory_order_release);
            if (dispatcher)
                dispatcher->wakeUp();
        });
        const auto isDone = [&done] { return done.load(std::memory_order_acquire); };
        try {
            strategy(isDone);
        } catch (...) {
            // The strategy gave up while the job may still be running, so the exception has to
            // wait for the worker before this frame goes.
            worker.waitIdle();
            throw;
        }
        // Until the worker is idle it may still touch this frame.
        worker.waitIdle();
        // The job's exception is raised again on the calling thread, as if it had run inline.
        // Without one, result has been filled.
        if (failure)
            std::rethrow_exception(failure);
        return std::move(*result);
    }
};

TSocketConnection::TSocketConnection(QObject* parent) : QObject(parent), d(std::make_unique<Impl>()) {}

// The worker is joined before the link goes (members end in reverse order).
TSocketConnection::~TSocketConnection() = default;

// A token that is turned down leaves the previous one in place. A new one counts from the next
// request head built, without a reconnect.
void TSocketConnection::SetToken(const QString& token)
{
    if (!validToken(token))
        throw EConnectionError(QStringLiteral("O token de acesso ao servidor de aplicação contém caracteres "
                                              "inválidos (espaços, quebras de linha ou acentos)."));
    d->token = token.toStdString();
}

// Only stores the values: an open link stays as it is, and the host, port and TLS settings count
// from the next connect. The token comes last, so if SetToken throws, the other settings have
// already been taken.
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

// The last known state: a link the server has closed since then still counts as connected until a
// call finds out.
bool TSocketConnection::Connected() const
{
    return d->connected;
}

bool TSocketConnection::TlsResumed() const
{
    return d->link.tlsResumed();
}

void TSocketConnection::SetConnected(bool value)
{
    if (value) {
        if (d->connected)
            return;
        // Reached when the wait strategy lets other code run on this thread and that code opens
        // the connection again.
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

// Applies to all connections of the process. The previous strategy is returned, so the caller can
// put it back later.
TSocketConnection::WaitStrategy TSocketConnection::SetWaitStrategy(WaitStrategy strategy)
{
    return std::exchange(waitStrategy(), std::move(strategy));
}

// The caller must hold Impl::Busy, as SetConnected and call do, because the waits in here can let
// other code in.
void TSocketConnection::connectNow()
{
    d->link.close();
    d->connected = false;
    // Runs before Host and Port are read, so what it changes on the connection counts for this
    // connect.
    if (BeforeConnect)
        BeforeConnect(this);

    // Host may list several servers: from the one used last, each in turn
    // until one answers the handshake (and, while others remain, its
    // /health). Nothing of a call has been sent yet.
    const std::vector<ServerAddress> servers = ParseServers(Host, Port);
    // A single server is not asked for its health, as there is no other to turn to, and its own
    // error reaches the caller unchanged. An empty Host gives an empty list and is passed on for
    // connectOne to report.
    if (servers.size() <= 1) {
        connectOne(servers.empty() ? Host : servers[0].Host, servers.empty() ? Port : servers[0].Port, false);
        d->currentIndex = 0;
        return;
    }
    QStringList failures;
    // The modulo keeps the index in range when Host has become a shorter list since. With three
    // servers and currentIndex 2, the order is 2, 0, 1.
    const std::size_t first = d->currentIndex % servers.size();
    for (std::size_t n = 0; n < servers.size(); ++n) {
        const std::size_t i = (first + n) % servers.size();
        try {
            // The last server tried is taken on its handshake alone, so if all of them answer but
            // none is ready, that one is used.
            connectOne(servers[i].Host, servers[i].Port, n + 1 < servers.size());
            d->currentIndex = i;
            return;
        } catch (const EAccessRefused&) {
            throw; // the same token goes to every server of the list
        } catch (const EConnectionError& e) {
            qCDebug(lcNet).noquote() << "server" << ServerText(servers[i]) << "skipped:" << e.Message();
            failures << e.Message();
        }
    }
    // currentIndex is unchanged here, so the next connect starts from the same server again.
    throw EConnectionError(QStringLiteral("Nenhum dos %1 servidores de aplicação respondeu. %2")
                               .arg(servers.size())
                               .arg(failures.join(u' ')));
}

// Host and Port here are the one server tried, shadowing the list.
void TSocketConnection::connectOne(const QString& Host, int Port, bool askHealth)
{
    const RequestHead head = requestHead(Host, Port, ServerName, d->token);
    const QString cannot =
        QStringLiteral("Não foi possível conectar ao servidor de aplicação em %1.").arg(head.where);
    if (Host.trimmed().isEmpty())
        throw EConnectionError(cannot + QStringLiteral(" O endereço do servidor não foi informado."));
    // A port that ParseServers could not read arrives as -1 and is turned down here.
    if (Port <= 0 || Port > 65535)
        throw EConnectionError(cannot + QStringLiteral(" A porta informada não é válida."));
    if (!validServerName(ServerName))
        throw EConnectionError(
            QStringLiteral("O nome do objeto do servidor de aplicação não é válido: '%1'.").arg(ServerName));

    const std::string host = Host.trimmed().toStdString();
    const auto port = static_cast<std::uint16_t>(Port);
    TlsOptions tls;
    tls.enabled = Tls;
    // With TLS off, the file and the pin stay empty whatever the settings hold.
    if (Tls) {
        tls.caFile = TlsCaFile.toStdString();
        QString pin = TlsPinSha256;
        // A fingerprint written as "AB:CD:..." is accepted: without colons and in lower case it
        // has the form TlsOptions asks for, 64 digits for the 32 bytes of a SHA-256.
        pin.remove(u':');
        pin = pin.trimmed().toLower();
        if (!pin.isEmpty() &&
            (pin.size() != 64 || pin.contains(QRegularExpression(QStringLiteral("[^0-9a-f]")))))
            throw EConnectionError(cannot + QStringLiteral(" A impressão digital tls_pin_sha256 deve ter 64 "
                                                           "dígitos hexadecimais."));
        tls.pin = pin.toStdString();
    }
    d->link.setTls(tls);
    // A setting of zero or less becomes 1 ms.
    const milliseconds connectTimeout(std::max(1, ConnectTimeoutMs));
    const milliseconds readTimeout(std::max(1, ReadTimeoutMs));

    qCDebug(lcNet) << "connect" << head.where << ServerName;
    struct Opened {
        error_code connectError;
        Exchange handshake;
    };
    Link& link = d->link;
    // Connect and handshake are one job, so the strategy waits once for both. Failures come back
    // as values and are turned into exceptions on the calling thread.
    const Opened opened = d->blocking([&] {
        Opened o;
        o.connectError = link.connect(host, port, connectTimeout);
        if (!o.connectError)
            o.handshake = link.exchange(http::verb::get, head, {}, readTimeout);
        return o;
    });

    // Must be tested before the handshake: after a failed connect that is still at its defaults,
    // whose outcome is Answered.
    if (opened.connectError) {
        if (!link.tlsFailure().isEmpty())
            throw EConnectionError(cannot + u' ' + link.tlsFailure());
        throw EConnectionError(cannot + u' ' + connectReason(opened.connectError, ConnectTimeoutMs));
    }
    const Exchange& h = opened.handshake;
    if (link.tlsResumed())
        qCDebug(lcNet) << "TLS session resumed";
    // Each refusal from here on closes the link before it throws, so a server that did not pass is
    // not left connected.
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
    // EAccessRefused makes connectNow stop, while the EConnectionError of the other refusals lets
    // it go on to the next server.
    if (h.status == 401 || h.status == 403) {
        link.close();
        throw EAccessRefused(cannot + QStringLiteral(" O servidor recusou o acesso: o token de acesso "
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
    // A body that cannot be decoded, is no object or names another server leaves sameObject false;
    // the decode error is dropped because the message below covers all three.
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
    if (askHealth) {
        // A server that answers but cannot serve (its database down, stuck
        // or read-only) is passed over while another of the list remains.
        RequestHead health = head;
        // Only the target differs: the request goes over the same link with the same token.
        health.target = "/health";
        const Exchange hx =
            d->blocking([&] { return link.exchange(http::verb::get, health, {}, readTimeout); });
        if (hx.outcome != Outcome::Answered || hx.status != 200) {
            link.close();
            throw EConnectionError(cannot +
                                   QStringLiteral(" O servidor não está pronto (HTTP %1).").arg(hx.status));
        }
    }
    // Taken from the link itself: if it is no longer open after the exchange, the next call
    // connects again.
    d->connected = link.isOpen();
    // Kept apart from Host, which may be a whole list, so that call can build its request head for
    // the one server in use.
    d->currentHost = Host;
    d->currentPort = Port;
    // Told only after all checks have passed, and from the calling thread rather than the worker.
    TServerInUse::Instance().Set(ServerText({Host, Port}));
}

Variant TAppServer::Call(const QString& method, const Variant::ArrayType& params) const
{
    return m_connection->call(method, params);
}

// Sends one request and returns the "result" member of its answer. An error object from the server
// becomes EServerError, a refused token EAccessRefused, and other failures EConnectionError. The
// request goes out a second time only when nothing of the first attempt was sent.
Variant TSocketConnection::call(const QString& method, const Variant::ArrayType& params)
{
    // Reached when code run by the wait strategy makes a call of its own; the link carries one
    // exchange at a time.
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
    // The envelope is joined by hand, while the method and the parameters go through the codec,
    // which does their quoting. Id 7 and method Load start the text as
    // {"jsonrpc":"2.0","id":7,"method":"Load","params": and the encoded list follows.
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
    // Taken before the loop, so the time logged below includes a reconnect.
    const auto started = Clock::now();
    for (int attempt = 0;; ++attempt) {
        // After a first attempt that was not sent, connected is false, so the second pass comes
        // through here and may end up at another server of the list.
        if (!d->connected || !d->link.isOpen())
            connectNow();
        // Built anew in each pass, since connectNow may have changed the server and BeforeConnect
        // the token.
        const RequestHead head = requestHead(d->currentHost, d->currentPort, ServerName, d->token);
        const milliseconds readTimeout(std::max(1, ReadTimeoutMs));
        Link& link = d->link;
        // exchange takes the body by value, so a copy goes out and the text is still here for a
        // second attempt.
        x = d->blocking([&] { return link.exchange(http::verb::post, head, body, readTimeout); });
        if (x.outcome == Outcome::Answered)
            break;
        qCDebug(lcNet) << "call" << method << "outcome" << int(x.outcome) << x.error.message().c_str();
        d->connected = false;
        // Only NotSent may be repeated. After Lost or TimedOut the server may already have carried
        // out the call, and sending it again could make the same change twice.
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
        // Lost ends up here; Answered has already left the loop.
        default:
            throw EConnectionError(lost);
        }
    }
    d->connected = d->link.isOpen();
    qCDebug(lcNet) << "call" << method << "HTTP" << x.status << "in"
                   << std::chrono::duration<double, std::milli>(Clock::now() - started).count() << "ms";

    // Returns the exception for the caller to throw. The link is dropped first, because after an
    // answer that does not fit the call, what comes next on it could not be relied on to belong to
    // the next call.
    const auto unreadable = [&] {
        d->link.close();
        d->connected = false;
        return EConnectionError(
            QStringLiteral("A resposta do servidor de aplicação à chamada '%1' não pôde ser "
                           "lida. A alteração pode ou não ter sido gravada; recarregue a lista.")
                .arg(method));
    };
    // Judged by the status alone, before the body is decoded, so it does not matter what the body
    // holds.
    if (x.status == 401 || x.status == 403)
        throw EAccessRefused(
            QStringLiteral("O servidor de aplicação recusou a chamada '%1': o token de acesso "
                           "configurado está ausente ou não confere.")
                .arg(method));
    // Stays empty for an empty body, or for one that cannot be decoded under a status other than
    // 200.
    std::optional<Variant> answer;
    try {
        if (!x.body.empty())
            answer = packetreader::DecodeVariant(x.body);
    } catch (const EDecodeError&) {
        // With another status the body may be plain text or a web page, so the status is left to
        // explain the failure below.
        if (x.status == 200)
            throw unreadable();
    }
    // An object with a "jsonrpc" member goes on to the checks further down whatever its HTTP
    // status; without one, only the status can say what happened.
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
        // An empty body with status 200 comes here, and so does an object without "jsonrpc".
        case 200:
            throw unreadable();
        default:
            throw EConnectionError(
                QStringLiteral("O servidor de aplicação recusou a chamada '%1' (código HTTP %2).")
                    .arg(method)
                    .arg(x.status));
        }
    }

    // Looked at before the id, because JSON-RPC lets an error answer carry a null id, which the
    // check below would turn down as unreadable.
    const Variant& error = (*answer)["error"];
    if (!error.IsNull()) {
        // JSON-RPC's code for an internal error stands in when the error carries no numeric code.
        int code = -32603;
        QString message;
        if (error.GetType() == Variant::Type::Object) {
            if (error["code"].GetType() == Variant::Type::Number)
                code = static_cast<int>(error["code"].AsNumber());
            if (error["message"].GetType() == Variant::Type::String)
                message = error["message"].AsString();
        }
        // A missing or blank message is replaced, so the exception has a text to show.
        if (message.trimmed().isEmpty())
            message = QStringLiteral("O servidor de aplicação recusou a chamada '%1' (código %2).")
                          .arg(method)
                          .arg(code);
        // The exchange itself went well, so the link stays open for the next call.
        throw EServerError(code, message);
    }
    const Variant& answerId = (*answer)["id"];
    // The answer's id arrives as a double, so the one sent is converted to compare; whole numbers
    // stay exact up to 2^53.
    if (answerId.GetType() != Variant::Type::Number || answerId.AsNumber() != static_cast<double>(id))
        throw unreadable();
    const auto& members = answer->AsObject();
    // Searched with find to tell a missing "result", which is unreadable, from one that is null,
    // which is returned as a valid answer.
    const auto result = members.find(QStringLiteral("result"));
    if (result == members.end())
        throw unreadable();
    return result->second;
}

} // namespace kvl
