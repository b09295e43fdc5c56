// The server and the desk's connection over TLS, against the real
// kvl-appserver with certificates made by openssl for the run.
#include "platform/data/exceptions.h"
#include "platform/data/settings.h"
#include "platform/net/socketconnection.h"
#include "tests/support/appserverprocess.h"
#include "tests/support/httpclient.h"
#include "tests/support/testdatabase.h"
#include "tests/tls/pki.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>
#include <arpa/inet.h>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using kvl::test::AppServerProcess;
using kvl::test::Pki;
using kvl::test::TestDatabase;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

const QString kObject = QStringLiteral("KVL07310.rdmParamDesc");
const std::string kToken = "tls-test-token-5f1c9a77e2b04d1e";
// Given to the shared server as its head time. Tests derive their bounds from it: a stalled client
// must be gone within 1000 + 3000 ms, and an idle link must survive 2000 ms.
constexpr int kHeadTimeoutMs = 1000;

// A TLS client that can misbehave: raw bytes, half requests, silence.
class TlsClient {
public:
    // Connects over TCP only. The TLS handshake is a separate call, so a test can decide how far a
    // client gets before it falls silent.
    TlsClient(int port, const std::string& caFile)
        : m_ctx(asio::ssl::context::tls_client), m_tls(m_ioc, m_ctx)
    {
        m_ctx.load_verify_file(caFile);
        m_tls.set_verify_mode(asio::ssl::verify_peer);
        m_tls.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
        timeval tv{5, 0};
        ::setsockopt(m_tls.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    void Handshake() { m_tls.handshake(asio::ssl::stream_base::client); }
    void Send(std::string_view bytes) { asio::write(m_tls, asio::buffer(bytes.data(), bytes.size())); }
    // The status of the next answer, 0 when the server closed instead.
    int Status()
    {
        http::response<http::string_body> r;
        beast::error_code ec;
        // m_buffer keeps bytes read past the end of this answer, so a second call finds an answer
        // that arrived together with the first.
        http::read(m_tls, m_buffer, r, ec);
        // Any read error gives 0, so an answer cut short counts the same as a close.
        return ec ? 0 : int(r.result_int());
    }
    tcp::socket& Socket() { return m_tls.next_layer(); }

private:
    // Order matters: m_tls is built on m_ioc and m_ctx and keeps using them, so both must be
    // declared before it and destroyed after it.
    asio::io_context m_ioc;
    asio::ssl::context m_ctx;
    asio::ssl::stream<tcp::socket> m_tls;
    beast::flat_buffer m_buffer;
};

// Milliseconds until the server closes a socket we keep silent, -1 after 10 s.
int msUntilClosed(int fd)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 10000) {
        pollfd p{fd, POLLIN, 0};
        // Polls in slices of 100 ms so that the loop can notice the 10 s limit while the socket
        // stays quiet.
        if (::poll(&p, 1, 100) > 0) {
            char b[4096];
            const ssize_t n = ::recv(fd, b, sizeof b, 0);
            // Data such as a TLS alert is read and dropped; only end of stream or an error counts
            // as closed.
            if (n <= 0)
                return int(t.elapsed());
        }
    }
    return -1;
}

// Opens a TCP link to the loopback address without any TLS. The caller owns the returned
// descriptor and must close it; -1 means no connection.
int plainConnect(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Between one client and the server: passes every byte on and keeps a copy,
// as someone on the network would see them.
class Relay {
public:
    explicit Relay(int serverPort) : m_serverPort(serverPort)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port stays 0, so the system picks a free one at bind, and getsockname reads it back
        // for Port().
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(m_listener, 4);
        socklen_t size = sizeof a;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &size);
        m_port = ntohs(a.sin_port);
        // Started last, because run() uses the listener and the server's port from its first
        // round.
        m_thread = std::thread([this] { run(); });
    }
    ~Relay()
    {
        // run() sees the flag after at most one 50 ms poll. The listener is closed only after the
        // join, so the thread never polls a closed descriptor.
        m_stop = true;
        m_thread.join();
        ::close(m_listener);
    }
    int Port() const { return m_port; }
    std::string Seen()
    {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }

private:
    // One thread serves all links. Each round polls a fresh list: entry 0 is the listener,
    // followed by two entries per pair, client first and then server.
    void run()
    {
        std::vector<std::pair<int, int>> pairs; // client, server
        while (!m_stop) {
            std::vector<pollfd> fds{{m_listener, POLLIN, 0}};
            for (auto [c, s] : pairs) {
                fds.push_back({c, POLLIN, 0});
                fds.push_back({s, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), 50) <= 0)
                continue;
            // A new pair is not in this round's fds, so its first bytes are read in the next
            // round. The loop below is bounded by fds, not by pairs, for that reason.
            if (fds[0].revents & POLLIN) {
                const int c = ::accept(m_listener, nullptr, nullptr);
                const int s = plainConnect(m_serverPort);
                if (c >= 0 && s >= 0)
                    pairs.emplace_back(c, s);
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                // Entries 1 and 2 belong to pair 0, entries 3 and 4 to pair 1: (3 - 1) / 2 = 1 and
                // (4 - 1) / 2 = 1.
                auto& [c, s] = pairs[(i - 1) / 2];
                const int from = fds[i].fd, to = from == c ? s : c;
                char b[16384];
                const ssize_t n = ::recv(from, b, sizeof b, 0);
                // One side's end is passed on as a half-close, so the other side learns of it
                // while bytes in the opposite direction can still get through.
                if (n <= 0) {
                    ::shutdown(to, SHUT_WR);
                    continue;
                }
                ::send(to, b, std::size_t(n), MSG_NOSIGNAL);
                std::lock_guard lock(m_mutex);
                // Both directions go into one string, so a search in it covers requests and
                // answers alike.
                m_seen.append(b, std::size_t(n));
            }
        }
        for (auto [c, s] : pairs) {
            ::close(c);
            ::close(s);
        }
    }

    int m_serverPort, m_listener = -1, m_port = 0;
    // Set by the destructor's thread and read by the relay's, hence atomic.
    std::atomic<bool> m_stop{false};
    // Guards m_seen, which the relay thread extends while a test may be copying it.
    std::mutex m_mutex;
    std::string m_seen;
    std::thread m_thread;
};

} // namespace

// The tests of calls on one link, plain HTTP, limits and idle links share m_server. Those that
// need another certificate, a restart or a log of their own start a separate process, so they can
// stop it without disturbing the rest.
class TstTls : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void callsOnOneLink();
    void reconnectsAfterServerRestart();
    void refusedCertificates_data();
    void refusedCertificates();
    void pinnedCertificates_data();
    void pinnedCertificates();
    void plainHttpToTlsPortRefused();
    void tlsClientNeverFallsBackToPlain();
    void tokenNeverOnTheWire_data();
    void tokenNeverOnTheWire();
    void limitsHoldOverTls_data();
    void limitsHoldOverTls();
    void servedLinkOutlivesHeadTimeout();
    void startRules_data();
    void startRules();
    void settings_data();
    void settings();
    void resumesSessions_data();
    void resumesSessions();

private:
    // cert is a base name: "server" gives server.crt and server.key. It reads m_db and m_pki, so
    // it works only once initTestCase has made both.
    QStringList tlsArgs(const QString& cert) const
    {
        return m_db->ServerArgs() +
               QStringList{"--tls-cert", m_pki->Path(cert + ".crt"), "--tls-key", m_pki->Path(cert + ".key")};
    }
    // The server takes the token from its environment; connection() gives the client the same one,
    // so authorization is not what fails in these tests.
    kvl::test::EnvChanges tokenEnv() const { return {{"KVL_APPSERVER_TOKEN", kToken}}; }
    // Fills in a client that should succeed against the "server" certificate. Nothing connects
    // yet, so a test can still change Tls, TlsCaFile or the pin before the first call or Open().
    std::unique_ptr<kvl::TSocketConnection> connection(int port, const QString& host = "127.0.0.1")
    {
        auto c = std::make_unique<kvl::TSocketConnection>();
        c->ServerName = kObject;
        c->Host = host;
        c->Port = port;
        c->Tls = true;
        c->TlsCaFile = m_pki->Path("ca.crt");
        c->ConnectTimeoutMs = 5000;
        c->ReadTimeoutMs = 10000;
        c->SetToken(QString::fromStdString(kToken));
        return c;
    }
    // False means the server answered without ok; a link that can't be made throws
    // EConnectionError instead.
    static bool callOk(kvl::TSocketConnection& c)
    {
        const kvl::Variant r = c.AppServer().Call(QStringLiteral("GetParamDesc"));
        return r[QStringLiteral("ok")].AsBool();
    }

    std::unique_ptr<Pki> m_pki;
    std::unique_ptr<TestDatabase> m_db;
    std::unique_ptr<AppServerProcess> m_server; // TLS, token, short head time, small bodies
};

// Certificates and database come first because tlsArgs needs both, and each is checked before use
// so that a failure shows its own message.
void TstTls::initTestCase()
{
    m_pki = std::make_unique<Pki>();
    QVERIFY2(m_pki->Ok(), qPrintable(m_pki->Error()));
    m_db = std::make_unique<TestDatabase>(QStringLiteral("sqlite3"));
    QVERIFY2(m_db->Ok(), qPrintable(m_db->Error()));
    m_server = std::make_unique<AppServerProcess>();
    // --verbose writes the access log that callsOnOneLink counts, and 8192 bytes of body is far
    // below the 100000 that the "body too large" client announces.
    QVERIFY2(m_server->Start(tlsArgs("server") + QStringList{"--verbose", "--head-timeout",
                                                             QString::number(kHeadTimeoutMs), "--max-body",
                                                             "8192"},
                             tokenEnv()),
             qPrintable(m_server->Error()));
}

void TstTls::cleanupTestCase()
{
    // Drops the server first, while its database and certificate folder still exist; those go with
    // the test object.
    m_server.reset();
}

// Kept-alive: one TLS handshake and one HTTP handshake for many calls, by
// address and by name, plain wait and the desk's wait.
void TstTls::callsOnOneLink()
{
    // The server certificate lists both names, so each must pass the name check. Each host gets a
    // new connection.
    for (const QString& host : {QStringLiteral("127.0.0.1"), QStringLiteral("localhost")}) {
        auto c = connection(m_server->Port(), host);
        int waits = 0;
        for (int i = 0; i < 6; ++i) {
            // Calls 0 to 2 use the built-in wait and calls 3 to 5 go through this strategy, on the
            // same link. One wait per call gives the 3 expected below.
            if (i == 3)
                kvl::TSocketConnection::SetWaitStrategy([&waits](const std::function<bool()>& done) {
                    ++waits;
                    while (!done())
                        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
                });
            QVERIFY(callOk(*c));
        }
        // The strategy is static and thus outlives this connection, and the lambda refers to the
        // local waits; left in place, it would be used by later tests.
        kvl::TSocketConnection::SetWaitStrategy({});
        QCOMPARE(waits, 3);
    }
    // The access log names each request's peer: all calls of a connection
    // came on one TCP connection.
    QTRY_VERIFY_WITH_TIMEOUT(m_server->Output().count(QLatin1String("GetParamDesc 200")) >= 12, 5000);
    // The second field of a log line is the peer, and the set drops repeats. One link per host
    // gives 2; a link per call would give more. The log reaches back to the server's start, so an
    // earlier test that logged such lines would add peers.
    QSet<QString> peers;
    for (const QString& line : m_server->Output().split(u'\n'))
        if (line.contains(QLatin1String("GetParamDesc 200")) || line.contains(QLatin1String("GET /rpc/")))
            peers << line.section(u' ', 1, 1);
    QCOMPARE(peers.size(), 2);
}

// A server that went away: the next call opens a new TLS link before it
// sends anything, and goes through once.
void TstTls::reconnectsAfterServerRestart()
{
    AppServerProcess p;
    QVERIFY2(p.Start(tlsArgs("server"), tokenEnv()), qPrintable(p.Error()));
    // The second server takes this same port, so the client's settings stay valid across the
    // restart.
    const int port = p.Port();
    auto c = connection(port);
    QVERIFY(callOk(*c));
    QCOMPARE(p.Stop(), 0);
    AppServerProcess again;
    QVERIFY2(again.Start(tlsArgs("server") + QStringList{"--port", QString::number(port), "--verbose"},
                         tokenEnv()),
             qPrintable(again.Error()));
    // The client still holds its link to the process that has gone, and no exception may reach the
    // caller.
    QVERIFY(callOk(*c));
    // Exactly 1: a call sent twice would show as 2 in the new server's log.
    QTRY_COMPARE_WITH_TIMEOUT(again.Output().count(QLatin1String("GetParamDesc 200")), 1, 5000);
}

void TstTls::refusedCertificates_data()
{
    QTest::addColumn<QString>("cert");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("ca");  // empty: the system's authorities
    QTest::addColumn<QString>("pin"); // certificate whose fingerprint is pinned
    QTest::addColumn<QString>("says");
    QTest::newRow("unknown authority") << "server"
                                       << "127.0.0.1"
                                       << "other-ca.crt"
                                       << ""
                                       << "autoridade confiável";
    // The run's own authority was made a moment ago and is in no system store, so the certificate
    // can't be traced to a known one.
    QTest::newRow("system authorities only") << "server"
                                             << "localhost"
                                             << ""
                                             << ""
                                             << "autoridade confiável";
    QTest::newRow("self-signed, no pin") << "self"
                                         << "localhost"
                                         << "ca.crt"
                                         << ""
                                         << "autoridade confiável";
    // Issuer and name are both right here, which leaves the dates as the reason.
    QTest::newRow("expired") << "expired"
                             << "localhost"
                             << "ca.crt"
                             << ""
                             << "expirou";
    // Signed by the accepted authority but made out to elsewhere.invalid. The next row shows that
    // a numeric address is checked in the same way as a name.
    QTest::newRow("wrong name") << "wrongname"
                                << "localhost"
                                << "ca.crt"
                                << ""
                                << "não vale para o nome localhost";
    QTest::newRow("wrong address") << "wrongname"
                                   << "127.0.0.1"
                                   << "ca.crt"
                                   << ""
                                   << "não vale para o nome 127.0.0.1";
    // Authority and name are good, yet the call must fail: a pin is an extra condition, not an
    // alternative to the authority.
    QTest::newRow("wrong pin") << "server"
                               << "localhost"
                               << "ca.crt"
                               << "self.crt"
                               << "impressão digital";
    // Neither the authority nor the pin fits; the message has to name the fingerprint.
    QTest::newRow("wrong pin, self-signed") << "self"
                                            << "localhost"
                                            << "ca.crt"
                                            << "server.crt"
                                            << "impressão digital";
}

// Refused before any request: the token never leaves, the server logs no call.
void TstTls::refusedCertificates()
{
    QFETCH(QString, cert);
    QFETCH(QString, host);
    QFETCH(QString, ca);
    QFETCH(QString, pin);
    QFETCH(QString, says);
    // A process of its own keeps the log free of other tests' requests.
    AppServerProcess p;
    QVERIFY2(p.Start(tlsArgs(cert) + QStringList{"--verbose"}, tokenEnv()), qPrintable(p.Error()));
    auto c = connection(p.Port(), host);
    // Replaces the ca.crt set by connection(); an empty name leaves the client with the system's
    // authorities.
    c->TlsCaFile = ca.isEmpty() ? QString() : m_pki->Path(ca);
    if (!pin.isEmpty())
        c->TlsPinSha256 = m_pki->Fingerprint(m_pki->Path(pin));
    try {
        c->AppServer().Call(QStringLiteral("GetParamDesc"));
        // Reached only when the call returned normally, as a refusal jumps to the handler.
        QFAIL("a refused certificate let the call through");
    } catch (const kvl::EConnectionError& e) {
        // The message must hold both the particular reason and the general text that the
        // connection failed.
        QVERIFY2(e.Message().contains(says), qPrintable(e.Message()));
        QVERIFY2(e.Message().contains(QStringLiteral("Não foi possível conectar")), qPrintable(e.Message()));
    }
    QVERIFY(!c->Connected());
    // Stopped before the log is read, so that the log is complete. Even the GET that precedes the
    // calls would show up as /rpc/.
    QCOMPARE(p.Stop(), 0);
    QVERIFY2(!p.Output().contains(QLatin1String("/rpc/")), qPrintable(p.Output()));
}

void TstTls::pinnedCertificates_data()
{
    QTest::addColumn<QString>("cert");
    QTest::addColumn<QString>("ca");
    QTest::addColumn<bool>("lowerNoColons");
    // With no authority file, only the pin can make a self-signed certificate acceptable.
    QTest::newRow("self-signed, pinned") << "self"
                                         << "" << false;
    QTest::newRow("self-signed, pinned, bare hex") << "self"
                                                   << "" << true;
    QTest::newRow("authority-signed and pinned") << "server"
                                                 << "ca.crt" << false;
}

void TstTls::pinnedCertificates()
{
    QFETCH(QString, cert);
    QFETCH(QString, ca);
    QFETCH(bool, lowerNoColons);
    AppServerProcess p;
    QVERIFY2(p.Start(tlsArgs(cert), tokenEnv()), qPrintable(p.Error()));
    auto c = connection(p.Port(), QStringLiteral("localhost"));
    c->TlsCaFile = ca.isEmpty() ? QString() : m_pki->Path(ca);
    QString pin = m_pki->Fingerprint(m_pki->Path(cert + ".crt"));
    // Makes sure the rows really differ: without colons in the original, the bare form would test
    // nothing new.
    QVERIFY(pin.contains(u':'));
    if (lowerNoColons)
        pin = pin.remove(u':').toLower();
    // Either "AB:CD:..." or "abcd...", and both forms must match.
    c->TlsPinSha256 = pin;
    QVERIFY(callOk(*c));
}

void TstTls::plainHttpToTlsPortRefused()
{
    kvl::test::HttpClient http("127.0.0.1", m_server->Port());
    // A well-formed request with the right token, so only the missing TLS can be the reason for
    // the refusal.
    const kvl::test::HttpResponse r =
        http.Get("/rpc/" + kObject.toStdString(), "Authorization: Bearer " + kToken + "\r\n");
    QCOMPARE(r.Status, 400);
    QCOMPARE(r.Header("content-type"), std::string("application/json; charset=utf-8"));
    QVERIFY2(r.Body.find("https://") != std::string::npos, r.Body.c_str());
    QVERIFY(r.Body.find("methods") == std::string::npos);
    QVERIFY(http.WaitClosed(3000));

    // The same mistake made by the desk's client: Open() itself must throw, before any call is
    // tried.
    auto c = connection(m_server->Port());
    c->Tls = false;
    QVERIFY_THROWS_EXCEPTION(kvl::EConnectionError, c->Open());
}

void TstTls::tlsClientNeverFallsBackToPlain()
{
    // Here the server is plain and the client wants TLS. The token would be accepted, so a
    // fallback would succeed and show in the log.
    AppServerProcess plain;
    QVERIFY2(plain.Start(m_db->ServerArgs() + QStringList{"--verbose"}, tokenEnv()),
             qPrintable(plain.Error()));
    auto c = connection(plain.Port());
    try {
        c->Open();
        QFAIL("a TLS connection opened to a plain server");
    } catch (const kvl::EConnectionError& e) {
        QVERIFY2(e.Message().contains(QLatin1String("TLS")), qPrintable(e.Message()));
    }
    QCOMPARE(plain.Stop(), 0);
    QVERIFY2(!plain.Output().contains(QLatin1String("/rpc/")), qPrintable(plain.Output()));
}

void TstTls::tokenNeverOnTheWire_data()
{
    QTest::addColumn<bool>("tls");
    QTest::newRow("TLS") << true;
    // Proves that the relay does see the token when nothing encrypts it; without this row, not
    // finding it under TLS would mean little.
    QTest::newRow("plain, the control") << false;
}

void TstTls::tokenNeverOnTheWire()
{
    QFETCH(bool, tls);
    AppServerProcess p;
    QVERIFY2(p.Start(tls ? tlsArgs("server") : m_db->ServerArgs(), tokenEnv()), qPrintable(p.Error()));
    std::string seen;
    {
        // The inner scope ends the client first and then the relay, both before the server.
        Relay relay(p.Port());
        // Only the port differs from a direct link. The certificate names the address without a
        // port, so its check passes through the relay too.
        auto c = connection(relay.Port());
        c->Tls = tls;
        const kvl::Variant r =
            c->AppServer().Call(QStringLiteral("GetParamDescCli"), {kvl::Variant("0000000001")});
        QVERIFY(r[QStringLiteral("ok")].AsBool());
        // The relay records a request before it can forward the answer to it, so once the call has
        // returned the request is in the copy.
        seen = relay.Seen();
    }
    // Guards against an empty capture, in which the TLS row would pass without proof.
    QVERIFY(seen.size() > 500);
    // Expected to be found exactly when TLS is off: false for the TLS row, true for the control.
    // The method name follows the same rule.
    QCOMPARE(seen.find(kToken) != std::string::npos, !tls);
    QCOMPARE(seen.find("GetParamDescCli") != std::string::npos, !tls);
}

void TstTls::limitsHoldOverTls_data()
{
    QTest::addColumn<QString>("client");
    QTest::addColumn<int>("status"); // 0: closed without an answer
    QTest::newRow("silent after connecting") << "silent" << 0;
    QTest::newRow("stalls in the handshake") << "half hello" << 0;
    QTest::newRow("silent after the handshake") << "handshake only" << 0;
    QTest::newRow("head trickles in") << "half head" << 408;
    QTest::newRow("body too large") << "large body" << 413;
}

void TstTls::limitsHoldOverTls()
{
    QFETCH(QString, client);
    QFETCH(int, status);
    QElapsedTimer t;
    t.start();
    // These two never finish a handshake, so they need a bare socket instead of TlsClient.
    if (client == QLatin1String("silent") || client == QLatin1String("half hello")) {
        const int fd = plainConnect(m_server->Port());
        QVERIFY(fd >= 0);
        // The length is given as 6 because the bytes contain a zero. The header announces 0x00c8 =
        // 200 bytes and one follows, so the server is left waiting for 199.
        if (client == QLatin1String("half hello")) // a ClientHello record header and one byte of it
            QCOMPARE(::send(fd, "\x16\x03\x01\x00\xc8\x01", 6, 0), ssize_t(6));
        const int closed = msUntilClosed(fd);
        ::close(fd);
        // Rules out -1, which means still open after 10 s, and sets the limit at 4000 ms.
        QVERIFY2(closed >= 0 && closed < kHeadTimeoutMs + 3000, qPrintable(QString::number(closed)));
        return;
    }
    // "handshake only" matches neither branch below and sends nothing more; the server's close
    // then reads as status 0.
    TlsClient c(m_server->Port(), m_pki->Path("ca.crt").toStdString());
    c.Handshake();
    if (client == QLatin1String("half head")) {
        // There is no blank line at the end, so the head never completes and the head time has to
        // run out.
        c.Send("POST /rpc/" + kObject.toStdString() + " HTTP/1.1\r\nHost: x\r\n");
    } else if (client == QLatin1String("large body")) {
        // Not one byte of the announced body is sent, so the 413 must come from Content-Length
        // alone: 100000 against the limit of 8192.
        c.Send("POST /rpc/" + kObject.toStdString() + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
               kToken + "\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n");
    }
    QCOMPARE(c.Status(), status);
    QVERIFY2(t.elapsed() < kHeadTimeoutMs + 3000, qPrintable(QString::number(t.elapsed())));
}

// Between requests a served link has the idle time, not the head time, and
// its next request is read whatever the TLS layer holds of it.
void TstTls::servedLinkOutlivesHeadTimeout()
{
    TlsClient c(m_server->Port(), m_pki->Path("ca.crt").toStdString());
    c.Handshake();
    const std::string health =
        "GET /health HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + kToken + "\r\n\r\n";
    c.Send(health);
    QCOMPARE(c.Status(), 200);
    // Silent for 2000 ms, twice the head time; a server still applying that limit here would have
    // closed the link.
    QTest::qWait(2 * kHeadTimeoutMs);
    // Both requests fit in one TLS record. After the first is read, the second may already lie
    // decrypted in the TLS layer, where waiting on the socket alone would not reveal it.
    c.Send(health + health); // two in one write
    QCOMPARE(c.Status(), 200);
    QCOMPARE(c.Status(), 200);
}

void TstTls::startRules_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("keyMode"); // server.key's mode for this row, octal
    QTest::addColumn<bool>("starts");
    QTest::addColumn<QString>("says");
    // A leading @ marks a file in the certificate folder; startRules puts the full path in its
    // place.
    const QStringList tls{"--tls-cert", "@server.crt", "--tls-key", "@server.key"};
    QTest::newRow("beyond loopback, token, no TLS")
        << QStringList{"--listen", "0.0.0.0"} << "600" << false << "sem TLS";
    QTest::newRow("beyond loopback, token, plain allowed")
        << QStringList{"--listen", "0.0.0.0", "--allow-plaintext"} << "600" << true << "trafegam em claro";
    QTest::newRow("beyond loopback, token, TLS")
        << QStringList{"--listen", "0.0.0.0"} + tls << "600" << true << "TLS";
    // Read access for the group is accepted, while the next row, with read access for everyone, is
    // refused.
    QTest::newRow("key readable by group") << tls << "640" << true << "TLS";
    QTest::newRow("key readable by all") << tls << "644" << false << "outros usuários";
    QTest::newRow("certificate without key")
        << QStringList{"--tls-cert", "@server.crt"} << "600" << false << "tls_key_file";
    QTest::newRow("key of another certificate")
        << QStringList{"--tls-cert", "@server.crt", "--tls-key", "@self.key"} << "600" << false
        << "não corresponde";
    // Pki makes no none.crt, so the path leads to a missing file.
    QTest::newRow("no such certificate") << QStringList{"--tls-cert", "@none.crt", "--tls-key", "@server.key"}
                                         << "600" << false << "certificado";
}

void TstTls::startRules()
{
    QFETCH(QStringList, args);
    QFETCH(QString, keyMode);
    QFETCH(bool, starts);
    QFETCH(QString, says);
    for (QString& a : args)
        if (a.startsWith(u'@'))
            a = m_pki->Path(a.mid(1));
    const QString key = m_pki->Path("server.key");
    QFileDevice::Permissions perms = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    // Only the second and third digits are read, and only a 4 adds a right: "640" adds the group,
    // "644" the group and others. The owner always keeps read and write.
    if (keyMode.at(1) == u'4')
        perms |= QFileDevice::ReadGroup;
    if (keyMode.at(2) == u'4')
        perms |= QFileDevice::ReadOther;
    QVERIFY(QFile::setPermissions(key, perms));
    AppServerProcess p;
    const bool started = p.Start(m_db->ServerArgs() + args, tokenEnv());
    // Put back right after the start and before any check that could end the test, since other
    // tests start servers with the same key.
    QFile::setPermissions(key, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    QCOMPARE(started, starts);
    // A refused start must end by itself with exit code 2; a server that came up is stopped and
    // must exit with 0.
    if (!starts)
        QCOMPARE(p.Wait(5000), 2);
    else
        QCOMPARE(p.Stop(), 0);
    // Read after the process has ended, so refusals and warnings are both complete in the output.
    QVERIFY2(p.Output().contains(says), qPrintable(p.Output()));
}

void TstTls::settings_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QString>("host"); // empty: refused
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QString>("pin");
    // The form expected after loading: 64 lower-case hex digits without colons, whatever form the
    // file used.
    const QString pin(64, u'a');
    QTest::newRow("https URL") << QByteArray("host = https://kvl.escritorio.lan:7443/\n")
                               << "kvl.escritorio.lan" << 7443 << true << "";
    // A URL that names no port leaves the choice to the separate port key; rows with neither
    // expect 7310.
    QTest::newRow("https without port")
        << QByteArray("host = https://kvl\nport = 9000\n") << "kvl" << 9000 << true << "";
    QTest::newRow("tls key") << QByteArray("host = kvl\ntls = yes\n") << "kvl" << 7310 << true << "";
    // 32 times "AA:" less the last colon is 95 characters, which must load as 64 times "a".
    QTest::newRow("pin with colons") << QByteArray("host = kvl\ntls = true\ntls_pin_sha256 = " +
                                                   QByteArray(32, 'x').replace("x", "AA:").chopped(1) + "\n")
                                     << "kvl" << 7310 << true << pin;
    QTest::newRow("plain") << QByteArray("host = http://kvl\n") << "kvl" << 7310 << false << "";
    // The scheme and the key contradict each other, and loading must fail rather than pick one.
    QTest::newRow("http and tls = true")
        << QByteArray("host = http://kvl\ntls = true\n") << "" << 0 << false << "";
    QTest::newRow("short pin") << QByteArray("tls_pin_sha256 = abcd\n") << "" << 0 << false << "";
    QTest::newRow("tls not a truth") << QByteArray("tls = talvez\n") << "" << 0 << false << "";
    QTest::newRow("URL with a path") << QByteArray("host = https://kvl/rpc\n") << "" << 0 << false << "";
    QTest::newRow("other scheme") << QByteArray("host = ftp://kvl\n") << "" << 0 << false << "";
    // Scheme, closing slash and spaces go, while each entry's own port stays in the host text.
    // Port keeps 7310, for entries without one such as b.lan, and the brackets keep the IPv6
    // colons apart from the port.
    QTest::newRow("list of https URLs")
        << QByteArray("host = https://a.lan:7443, https://[2001:db8::1]:7444/ ,https://b.lan\n")
        << "a.lan:7443, [2001:db8::1]:7444, b.lan" << 7310 << true << "";
    QTest::newRow("list of names") << QByteArray("host = a.lan, b.lan:7311\ntls = true\n")
                                   << "a.lan, b.lan:7311" << 7310 << true << "";
    QTest::newRow("list mixing schemes")
        << QByteArray("host = https://a.lan, http://b.lan\n") << "" << 0 << false << "";
}

void TstTls::settings()
{
    QFETCH(QByteArray, ini);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(bool, tls);
    QFETCH(QString, pin);
    QTemporaryDir dir;
    QFile f(dir.filePath("kvl.ini"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    // The rows hold keys only; the section they belong to is added here.
    f.write("[appserver]\n" + ini);
    // Closed first so that the text has left the buffer when Load opens the file.
    f.close();
    // In refused rows the port, tls and pin columns are only fillers and are not compared.
    if (host.isEmpty()) {
        QVERIFY_THROWS_EXCEPTION(kvl::Exception, kvl::Settings::Load(f.fileName()));
        return;
    }
    const kvl::Settings s = kvl::Settings::Load(f.fileName());
    QCOMPARE(s.AppServer.Host, host);
    QCOMPARE(s.AppServer.Port, port);
    QCOMPARE(s.AppServer.Tls, tls);
    QCOMPARE(s.AppServer.TlsPinSha256, pin);
}

// Runs without a GUI but with a QCoreApplication, whose events the wait in callsOnOneLink
// processes. The moc file is included because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TstTls)
#include "tst_tls.moc"

void TstTls::resumesSessions_data()
{
    // In seconds, as the server option takes it, whereas waitMs is in milliseconds: 2500 ms is
    // past the 2 s that a key lasts at a rotation of 1. The resumed column is about the first
    // reconnect only.
    QTest::addColumn<int>("rotationS");
    QTest::addColumn<int>("waitMs");
    QTest::addColumn<bool>("restart");
    QTest::addColumn<bool>("resumed");
    QTest::newRow("tickets") << 3600 << 0 << false << true;
    // A rotation of 0 means no tickets, so the second reconnect is a full handshake as well.
    QTest::newRow("tickets off") << 0 << 0 << false << false;
    // A key opens tickets for two rotations from its making, then none.
    QTest::newRow("key two rotations old") << 1 << 2500 << false << false;
    // Keys live in the server's memory only: a new process has others.
    QTest::newRow("server restarted") << 3600 << 0 << true << false;
}

// A desk that reconnects offers the server's last ticket and resumes where
// the server still holds its key; else it pays a full handshake and goes on.
void TstTls::resumesSessions()
{
    QFETCH(int, rotationS);
    QFETCH(int, waitMs);
    QFETCH(bool, restart);
    QFETCH(bool, resumed);
    const QStringList args =
        tlsArgs("server") + QStringList{"--tls-ticket-rotation", QString::number(rotationS)};
    auto p = std::make_unique<AppServerProcess>();
    QVERIFY2(p->Start(args, tokenEnv()), qPrintable(p->Error()));
    const int port = p->Port();
    auto c = connection(port);
    QVERIFY(callOk(*c));
    // A new client has no ticket to offer, so the first link is always a full handshake.
    QVERIFY(!c->TlsResumed());
    // Round 0 reconnects after the row's restart or wait; round 1 reconnects at once. With a
    // rotation of 1 the results are false, then true; with 0 they are false both times.
    for (int round = 0; round < 2; ++round) {
        c->SetConnected(false);
        if (restart && round == 0) {
            QCOMPARE(p->Stop(), 0);
            // The old process has exited by now, so its port is free for the new one, and the
            // client's saved ticket was made with keys that are gone.
            p = std::make_unique<AppServerProcess>();
            QVERIFY2(p->Start(args + QStringList{"--port", QString::number(port)}, tokenEnv()),
                     qPrintable(p->Error()));
        }
        if (round == 0 && waitMs > 0)
            QTest::qWait(waitMs);
        c->SetConnected(true);
        // After a full handshake the new ticket resumes the next one.
        QCOMPARE(c->TlsResumed(), round == 0 ? resumed : rotationS > 0);
        // Checks that the link works whichever way it was made. Under TLS 1.3 tickets come after
        // the handshake, so reading an answer also lets the client take in a new one before the
        // next disconnect.
        QVERIFY(callOk(*c));
    }
}
