// Faults of the link that no real server shows on cue: a server that takes a
// call and drops the connection, one that never answers, one that answers
// with bytes that are not a JSON-RPC answer. A small HTTP double on loopback
// plays that server; it counts what it received, so a resent call shows.
#include "platform/data/exceptions.h"
#include "platform/net/socketconnection.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QtTest>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <list>
#include <mutex>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using kvl::TSocketConnection;

namespace {

// Both sides rely on this one name: point() gives it to the connection, and the double answers a
// handshake with 200 when the GET target is /rpc/ followed by it.
const QString kObject = QStringLiteral("KVL07310.rdmParamDesc");

// What the double does with a call (a POST); the handshake is always answered.
enum class OnCall {
    Echo,          // answers {"ok":true,"data":<the params>} with the call's id
    EchoThenClose, // the same, then closes the kept-alive connection
    Drop,          // reads the call and closes without answering
    Silent,        // reads the call and never answers
    Raw,           // writes rawAnswer as it is, then closes
    DelayedEcho,   // Echo after delayMs
};

// One thread runs m_ioc, so the handlers of all sessions run one after another and need no lock
// among themselves. The test thread shares onCall and the counters with them, which is why those
// are atomic. rawAnswer and delayMs are plain members: set them before the store to onCall that
// selects a mode using them, since a handler reads them only after it has loaded that mode.
class HttpDouble {
public:
    // Port 0 lets the system pick a free port, so test runs side by side do not collide. The
    // acceptor is already bound and listening when this constructor ends, so port() can be used at
    // once.
    HttpDouble() : m_acceptor(m_ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))
    {
        // The first accept must be queued before the thread starts: run() returns as soon as it
        // finds no pending work, and the double would then answer nobody.
        accept();
        m_thread = std::thread([this] { m_ioc.run(); });
    }
    ~HttpDouble()
    {
        // stop() makes run() return without waiting for pending reads, timers or held calls, so a
        // Silent session cannot block the end of a test. The join must follow before any member is
        // destroyed, because handlers use the acceptor, the counters and m_held.
        m_ioc.stop();
        m_thread.join();
    }

    int port() const { return m_acceptor.local_endpoint().port(); }

    // Loaded afresh for each POST, so a test may open the connection first and choose the fault
    // afterwards.
    std::atomic<OnCall> onCall{OnCall::Echo};
    std::string rawAnswer;
    int delayMs = 0;
    std::atomic<int> connections{0};
    std::atomic<int> handshakes{0};
    // Raised before the double decides how to answer, so a call that is dropped or left silent
    // counts too. A call sent twice would show here as 2.
    std::atomic<int> calls{0};
    // Raised after the socket is closed, so a test that sees the new value knows the close has
    // already been handed to the system.
    std::atomic<int> closedByUs{0};

private:
    // No list owns a running session. Each pending operation holds a shared_ptr to it in its
    // handler, and the session ends when a handler returns without starting another operation.
    struct Session : std::enable_shared_from_this<Session> {
        // The timer takes its executor from the socket member, not from the parameter, which has
        // been moved from by then. This works because socket is declared before timer and so is
        // initialised first.
        Session(HttpDouble& d, tcp::socket s) : owner(d), socket(std::move(s)), timer(socket.get_executor())
        {
        }
        HttpDouble& owner;
        tcp::socket socket;
        asio::steady_timer timer;
        // Kept from one request to the next, because a read may take in bytes that already belong
        // to the following request.
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        // asio::buffer points at the bytes without copying them, so the string has to live in the
        // session until the raw write has finished.
        std::shared_ptr<std::string> out;

        void read()
        {
            // The read fills in a message that is expected to be empty. Starting afresh keeps
            // headers and body of the previous call on a kept-alive connection out of this one.
            request = {};
            http::async_read(socket, buffer, request,
                             [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                 // An error includes the client closing its end. Nothing new is
                                 // started then, so the last reference goes with this handler and
                                 // the session is destroyed.
                                 if (!ec)
                                     self->handle();
                             });
        }
        void handle()
        {
            if (request.method() == http::verb::get) {
                ++owner.handshakes;
                // A handshake for another object gets a 404 with an empty body. The known one gets
                // a small JSON object with the server's name and an empty list of methods.
                const bool known = request.target() == "/rpc/" + kObject.toStdString();
                write(known ? 200 : 404,
                      known ? R"({"server":")" + kObject.toStdString() + R"(","methods":[]})" : "", false);
                return;
            }
            ++owner.calls;
            switch (owner.onCall.load()) {
            case OnCall::Echo:
                write(200, echo(), false);
                return;
            case OnCall::EchoThenClose:
                write(200, echo(), true);
                return;
            case OnCall::Drop:
                closeNow();
                return;
            case OnCall::Silent:
                // Without this reference the session would be destroyed when the handler returns,
                // and its socket would close with it. The client would then see a dropped
                // connection instead of silence.
                owner.m_held.push_back(shared_from_this());
                return;
            case OnCall::Raw:
                // The bytes go out without any header being added, so rawAnswer must bring its own
                // status line and headers. The close follows in the write's handler, once the
                // bytes have been passed on.
                out = std::make_shared<std::string>(owner.rawAnswer);
                asio::async_write(
                    socket, asio::buffer(*out),
                    [self = shared_from_this()](beast::error_code, std::size_t) { self->closeNow(); });
                return;
            case OnCall::DelayedEcho:
                timer.expires_after(std::chrono::milliseconds(owner.delayMs));
                timer.async_wait([self = shared_from_this()](beast::error_code) {
                    self->write(200, self->echo(), false);
                });
                return;
            }
        }
        std::string echo() const
        {
            // The params go back as they came, so the client decodes what it sent.
            const std::string& b = request.body();
            // Plain text search is enough as long as a comma follows the id and params is the last
            // member. For {"id":7,"params":["x"]}, 23 characters long, id is 1 and idEnd is 7, so
            // the id is the 1 character at 6. params is 8, so 23 - 8 - 10 = 5 characters from 17
            // give ["x"], without the closing brace of the request.
            const auto id = b.find(R"("id":)");
            const auto idEnd = b.find(',', id);
            const auto params = b.find(R"("params":)");
            return R"({"jsonrpc":"2.0","id":)" + b.substr(id + 5, idEnd - id - 5) +
                   R"(,"result":{"ok":true,"data":)" + b.substr(params + 9, b.size() - params - 10) + "}}";
        }
        void write(int status, std::string body, bool closeAfter)
        {
            // The write runs on after this method returns and refers to the message, so the
            // handler below holds the shared_ptr until the write is over. The 11 stands for
            // HTTP/1.1.
            auto response =
                std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
            response->set(http::field::content_type, "application/json");
            // Said even when closeAfter is set: the client is told that the link stays open and
            // gets no hint of the close that follows.
            response->keep_alive(true);
            response->body() = std::move(body);
            // Sets Content-Length from the body, so it must come after the body is in place.
            response->prepare_payload();
            http::async_write(
                socket, *response,
                [self = shared_from_this(), response, closeAfter](beast::error_code ec, std::size_t) {
                    // The next request is read only after this answer is written, so a session
                    // handles one call at a time.
                    if (ec || closeAfter)
                        self->closeNow();
                    else
                        self->read();
                });
        }
        void closeNow()
        {
            // The client may have gone first, in which case shutdown reports an error. That makes
            // no difference here, as the socket is closed either way.
            beast::error_code ignored;
            socket.shutdown(tcp::socket::shutdown_both, ignored);
            socket.close(ignored);
            ++owner.closedByUs;
        }
    };

    void accept()
    {
        // One accept is pending at a time, and each success queues the next, so a client can
        // reconnect as often as it likes. An error ends the chain.
        m_acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
            if (ec)
                return;
            ++connections;
            // The temporary shared_ptr ends with this statement. read() has by then put its own
            // reference into the pending handler, which keeps the session alive.
            std::make_shared<Session>(*this, std::move(socket))->read();
            accept();
        });
    }

    // Declared first and so destroyed last: the acceptor and the sockets of held sessions need
    // their io_context while they are being destroyed.
    asio::io_context m_ioc;
    tcp::acceptor m_acceptor;
    std::list<std::shared_ptr<Session>> m_held; // touched on the double's thread only
    std::thread m_thread;
};

// A free loopback port with nothing listening on it.
int closedPort()
{
    asio::io_context ioc;
    // The system picks a free port, and the acceptor gives it up again when it goes out of scope.
    // A later connect to that port is refused at once instead of timing out.
    tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

// A wait strategy that keeps the event loop turning, as the UI installs one.
struct PumpingWait {
    int waits = 0;
    TSocketConnection::WaitStrategy previous;
    PumpingWait()
    {
        // SetWaitStrategy hands back the strategy it replaces, which the destructor puts back even
        // when a failed check leaves the test early. The lambda holds this, so the object must
        // stay where it was built; the tests build it in place with emplace().
        previous = TSocketConnection::SetWaitStrategy([this](const std::function<bool()>& done) {
            ++waits;
            // processEvents sleeps here until some event arrives, so done() turning true is not
            // enough by itself: an event must also wake the loop.
            while (!done())
                QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents |
                                                QEventLoop::WaitForMoreEvents);
        });
    }
    ~PumpingWait() { TSocketConnection::SetWaitStrategy(std::move(previous)); }
};

} // namespace

class TestNetFaults : public QObject {
    Q_OBJECT

    int m_beforeConnect = 0;

    void point(TSocketConnection& conn, int port)
    {
        conn.ServerName = kObject;
        // The handler keeps references to the connection and to this test object, so it must not
        // outlive either. The address is set here and not before, so a connect that skipped the
        // handler would have nowhere to go.
        conn.BeforeConnect = [this, port, &conn](QObject* sender) {
            QCOMPARE(sender, &conn);
            ++m_beforeConnect;
            conn.Host = QStringLiteral("127.0.0.1");
            conn.Port = port;
        };
        m_beforeConnect = 0;
    }

private slots:
    // A call the server took and never answered in full may have been carried
    // out: it is reported, never sent again, and the next call reconnects.
    void lostCallIsReportedAndNotResent_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<bool>("pumping");
        QTest::newRow("dropped after the request") << int(OnCall::Drop) << QByteArray() << false;
        QTest::newRow("dropped, waiting in the event loop") << int(OnCall::Drop) << QByteArray() << true;
        // The header promises 80 bytes, but 28 follow before the close. The client has seen a good
        // status line and part of the body, and must still treat the call as lost.
        QTest::newRow("answer cut short")
            << int(OnCall::Raw)
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 80\r\n\r\n"
                          "{\"jsonrpc\":\"2.0\",\"id\":1,\"res")
            << false;
    }
    void lostCallIsReportedAndNotResent()
    {
        QFETCH(int, mode);
        QFETCH(QByteArray, raw);
        QFETCH(bool, pumping);
        // Declared before the server and the connection, so it is destroyed after both and the
        // strategy stays installed for the connection's whole life.
        std::optional<PumpingWait> wait;
        if (pumping)
            wait.emplace();
        HttpDouble server;
        server.rawAnswer = raw.toStdString();
        TSocketConnection conn;
        point(conn, server.port());
        conn.Open();
        // The handshake is already done, so the fault strikes the call and not the connect.
        server.onCall = static_cast<OnCall>(mode);
        try {
            conn.AppServer().Call("SetParamDesc", {QStringLiteral("x")});
            QFAIL("the call returned although the server never answered it");
        } catch (const kvl::EConnectionError& e) {
            QCOMPARE(e.Message(),
                     QStringLiteral("A conexão com o servidor de aplicação foi perdida durante a chamada "
                                    "'SetParamDesc'. A alteração pode ou não ter sido gravada; "
                                    "recarregue a lista."));
        }
        // The double counted the call before it failed it. A count of 1 proves both that the call
        // arrived and that it was not sent again.
        QCOMPARE(server.calls.load(), 1);
        QVERIFY(!conn.Connected());

        server.onCall = OnCall::Echo;
        // There is no Open() here: the call finds the connection closed and opens it itself. That
        // accounts for the second connection and the second run of BeforeConnect checked below.
        const kvl::Variant r = conn.AppServer().Call("GetParamDesc");
        QCOMPARE(r["ok"].AsBool(), true);
        QCOMPARE(server.calls.load(), 2);
        QCOMPARE(server.connections.load(), 2);
        QCOMPARE(m_beforeConnect, 2);
    }

    void callTimesOut_data()
    {
        QTest::addColumn<bool>("pumping");
        QTest::newRow("plain wait") << false;
        QTest::newRow("waiting in the event loop") << true;
    }
    void callTimesOut()
    {
        QFETCH(bool, pumping);
        std::optional<PumpingWait> wait;
        if (pumping)
            wait.emplace();
        HttpDouble server;
        TSocketConnection conn;
        point(conn, server.port());
        // Short enough to keep the test quick. The same number has to appear in the message below.
        conn.ReadTimeoutMs = 300;
        conn.Open();
        // The link stays open in this mode, so neither a close nor an error can end the call, only
        // the client's own time-out.
        server.onCall = OnCall::Silent;
        try {
            conn.AppServer().Call("GetGeral", {"1", "2", "3", "P", ""});
            QFAIL("a call without an answer returned");
        } catch (const kvl::EConnectionError& e) {
            QCOMPARE(e.Message(),
                     QStringLiteral("O servidor de aplicação não respondeu à chamada 'GetGeral' em 300 ms. "
                                    "A alteração pode ou não ter sido gravada; recarregue a lista."));
        }
        QCOMPARE(server.calls.load(), 1);
        QVERIFY(!conn.Connected());
    }

    // The server closed the kept-alive link after its answer (as a restart or
    // an idle time-out does): the next call finds it closed before sending,
    // reconnects with BeforeConnect, and reaches the server exactly once.
    void closedLinkIsReopenedBeforeSending()
    {
        HttpDouble server;
        TSocketConnection conn;
        point(conn, server.port());
        // The mode stays for both calls, so the second answer is followed by a close as well.
        server.onCall = OnCall::EchoThenClose;
        QCOMPARE(conn.AppServer().Call("GetParamDesc")["ok"].AsBool(), true);
        // Polls until the double has closed its end. Calling again earlier could find the link
        // still open and would then test a lost call instead.
        QTRY_COMPARE(server.closedByUs.load(), 1);
        QTest::qWait(20); // the FIN crosses loopback
        QCOMPARE(conn.AppServer().Call("GetParamDescCli", {"0000000001"})["data"][0].AsString(),
                 QStringLiteral("0000000001"));
        // One for each call made. A request sent on the dead link and then repeated could not
        // reach the double twice without raising this to 3.
        QCOMPARE(server.calls.load(), 2);
        QCOMPARE(server.connections.load(), 2);
        QCOMPARE(server.handshakes.load(), 2);
        QCOMPARE(m_beforeConnect, 2);
    }

    // Answers that are not a JSON-RPC answer to this call: refused, and the
    // link is dropped so that nothing later is read out of step.
    void unreadableAnswers_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("not JSON") << QByteArray("<html>oops</html>");
        // The other well-formed rows carry id 1, taking the call to be the first on its
        // connection, so each of them has a single thing wrong with it.
        QTest::newRow("another call's id") << QByteArray(R"({"jsonrpc":"2.0","id":99,"result":null})");
        QTest::newRow("neither result nor error") << QByteArray(R"({"jsonrpc":"2.0","id":1})");
        // The envelope and the id are right; the fault lies deeper, in a text where the column is
        // declared float. Decoding the packet has to count as part of reading the answer.
        QTest::newRow("packet with a bad row")
            << QByteArray(R"({"jsonrpc":"2.0","id":1,"result":{"ok":true,"data":)"
                          R"({"fields":[{"name":"A","type":"float"}],)"
                          R"("rows":[["text"]]}}})");
    }
    void unreadableAnswers()
    {
        QFETCH(QByteArray, body);
        HttpDouble server;
        // The length is computed from the body, so the answer arrives complete and is refused for
        // its content, not for being cut short.
        server.rawAnswer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body.toStdString();
        TSocketConnection conn;
        point(conn, server.port());
        conn.Open();
        server.onCall = OnCall::Raw;
        try {
            conn.AppServer().Call("GetParamDesc");
            QFAIL("an unreadable answer was accepted");
        } catch (const kvl::EConnectionError& e) {
            // Only the start is compared, so the rows can share one check whatever detail follows
            // it.
            QVERIFY2(e.Message().startsWith(QStringLiteral("A resposta do servidor de aplicação à chamada "
                                                           "'GetParamDesc' não pôde ser lida.")),
                     qPrintable(e.Message()));
        }
        QVERIFY(!conn.Connected());
        QCOMPARE(server.calls.load(), 1);
    }

    void connectFailures_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("object");
        QTest::addColumn<QString>("message");
        // Taken once, because the row's address and its expected message must name the same port.
        const int port = closedPort();
        QTest::newRow("nothing listens")
            << "127.0.0.1" << port << kObject
            << QStringLiteral(
                   "Não foi possível conectar ao servidor de aplicação em 127.0.0.1:%1. A conexão foi "
                   "recusada: o servidor não está em execução nesse endereço.")
                   .arg(port);
        QTest::newRow("no host") << "" << 7310 << kObject
                                 << QStringLiteral(
                                        "Não foi possível conectar ao servidor de aplicação em :7310. O "
                                        "endereço do servidor não foi informado.");
        QTest::newRow("no port") << "127.0.0.1" << 0 << kObject
                                 << QStringLiteral("Não foi possível conectar ao servidor de aplicação em "
                                                   "127.0.0.1:0. A porta informada não é válida.");
        // This row uses the closed port too, yet expects no word about a refused connection: the
        // name is rejected before its "../" could lead out of the /rpc/ path.
        QTest::newRow("object name with a path")
            << "127.0.0.1" << port << "../health"
            << QStringLiteral("O nome do objeto do servidor de aplicação não é "
                              "válido: '../health'.");
        // The .invalid top-level domain is reserved and does not resolve, so the lookup fails on
        // any network.
        QTest::newRow("unknown host name")
            << "nao-existe.invalid" << 7310 << kObject
            << QStringLiteral("Não foi possível conectar ao servidor de aplicação em "
                              "nao-existe.invalid:7310. O endereço do servidor não foi "
                              "encontrado.");
    }
    void connectFailures()
    {
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(QString, object);
        QFETCH(QString, message);
        TSocketConnection conn;
        conn.ServerName = object;
        int before = 0;
        conn.BeforeConnect = [&](QObject*) {
            ++before;
            conn.Host = host;
            conn.Port = port;
        };
        // The second round shows that a failed Open() leaves nothing behind: it asks BeforeConnect
        // again, so before is 1 and then 2, and it ends with the same message.
        for (int attempt = 1; attempt <= 2; ++attempt) {
            try {
                conn.Open();
                QFAIL("connected to nowhere");
            } catch (const kvl::EConnectionError& e) {
                QCOMPARE(e.Message(), message);
            }
            QVERIFY(!conn.Connected());
            QCOMPARE(before, attempt);
        }
        // A call on a connection that cannot open fails the same way.
        try {
            conn.AppServer().Call("GetParamDesc");
            QFAIL("called through a closed connection");
        } catch (const kvl::EConnectionError& e) {
            QCOMPARE(e.Message(), message);
        }
    }

    // A listener whose queue is full drops further connection attempts, as a
    // host that does not answer does: the connect time-out ends the wait.
    void connectTimesOut_data()
    {
        QTest::addColumn<bool>("pumping");
        QTest::newRow("plain wait") << false;
        QTest::newRow("waiting in the event loop") << true;
    }
    void connectTimesOut()
    {
        QFETCH(bool, pumping);
        std::optional<PumpingWait> wait;
        if (pumping)
            wait.emplace();
        asio::io_context ioc;
        tcp::acceptor full(ioc);
        // Opened step by step because the one-step constructor used in closedPort() would listen
        // with the default queue length, and many connects would then succeed.
        full.open(tcp::v4());
        full.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        full.listen(0);
        tcp::socket filler(ioc);
        // The filler has to stay alive during Open() below, and nothing ever accepts it, so its
        // place in the queue is not freed.
        filler.connect(full.local_endpoint()); // takes the one place in the queue
        const int port = full.local_endpoint().port();
        TSocketConnection conn;
        point(conn, port);
        conn.ConnectTimeoutMs = 300;
        try {
            conn.Open();
            QFAIL("connected to a listener that accepts nothing");
        } catch (const kvl::EConnectionError& e) {
            QCOMPARE(e.Message(),
                     QStringLiteral("Não foi possível conectar ao servidor de aplicação em 127.0.0.1:%1. "
                                    "O servidor não respondeu em 300 ms.")
                         .arg(port));
        }
        QVERIFY(!conn.Connected());
    }

    // With a wait strategy the I/O leaves the calling thread: its timers keep
    // running during the call, and the worker wakes the loop when done, with
    // or without other events to wake it.
    void waitingKeepsTheEventLoopTurning_data()
    {
        QTest::addColumn<bool>("pumping");
        QTest::addColumn<bool>("ticking");
        // The timer is started here as well, and the test expects no tick at all: the thread is
        // blocked for the whole call.
        QTest::newRow("plain wait blocks the thread") << false << true;
        QTest::newRow("pumping wait runs the timer") << true << true;
        // With no timer running, the loop sleeps inside processEvents. If the worker did not wake
        // it, this row would hang instead of failing a comparison.
        QTest::newRow("pumping wait, nothing else to wake it") << true << false;
    }
    void waitingKeepsTheEventLoopTurning()
    {
        QFETCH(bool, pumping);
        QFETCH(bool, ticking);
        std::optional<PumpingWait> wait;
        if (pumping)
            wait.emplace();
        HttpDouble server;
        // Twenty times the timer's 10 ms interval, so a turning loop has ample time for a tick
        // even on a slow machine.
        server.delayMs = 200;
        TSocketConnection conn;
        point(conn, server.port());
        conn.Open();
        server.onCall = OnCall::DelayedEcho;
        int ticks = 0;
        QTimer timer;
        timer.setInterval(10);
        connect(&timer, &QTimer::timeout, this, [&] { ++ticks; });
        if (ticking)
            timer.start();
        // A text, a fraction and a null go out and come back through the echo, so the checks below
        // cover encoding and decoding in both directions.
        const kvl::Variant r = conn.AppServer().Call("GetGeral", {"0000000001", 12.5, kvl::Variant()});
        timer.stop();
        QCOMPARE(r["data"][0].AsString(), QStringLiteral("0000000001"));
        QCOMPARE(r["data"][1].AsNumber(), 12.5);
        QVERIFY(r["data"][2].IsNull());
        if (pumping) {
            QCOMPARE(wait->waits, 2); // the connect and the call
            if (ticking)
                QVERIFY2(ticks > 0, "no timer ran while the call waited");
        } else {
            QCOMPARE(ticks, 0);
        }
    }

    // Screen logic that slips through a wait must not start a second call on
    // the link, and a close asked for meanwhile happens once the call is over.
    void nestedUseDuringAWait()
    {
        HttpDouble server;
        server.delayMs = 50;
        TSocketConnection conn;
        point(conn, server.port());
        conn.Open();
        server.onCall = OnCall::DelayedEcho;
        QString nested;
        // Installed after Open(), so it runs during the call and not during the connect. It plays
        // a screen event that fires in the middle of a wait.
        auto previous = TSocketConnection::SetWaitStrategy([&](const std::function<bool()>& done) {
            try {
                conn.AppServer().Call("GetParamDesc");
            } catch (const kvl::EConnectionError& e) {
                nested = e.Message();
            }
            // The outer call is still waiting at this point. Closing the link at once would lose
            // its answer, and the comparison of r below would fail.
            conn.Close();
            while (!done())
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        });
        const kvl::Variant r = conn.AppServer().Call("GetParamDescCli", {"0000000002"});
        // Restored before the checks, because a failed check returns from the test and would leave
        // a strategy behind that refers to dead locals.
        TSocketConnection::SetWaitStrategy(std::move(previous));
        QCOMPARE(r["data"][0].AsString(), QStringLiteral("0000000002"));
        QCOMPARE(nested,
                 QStringLiteral("A chamada 'GetParamDesc' foi feita enquanto outra chamada ao servidor de "
                                "aplicação ainda aguardava resposta."));
        QVERIFY(!conn.Connected());
        // The nested call was refused on the client's side, so the server saw the outer one alone.
        QCOMPARE(server.calls.load(), 1);
    }

    void tokenWithLineBreakIsRefused()
    {
        TSocketConnection conn;
        try {
            conn.SetToken(QStringLiteral("abc\r\nX-Injected: 1"));
            QFAIL("a token that would split the header was accepted");
        } catch (const kvl::EConnectionError& e) {
            // Both halves around the line break are checked, so the message may not quote any part
            // of the token that was refused.
            QVERIFY(!e.Message().contains(QStringLiteral("abc")));
            QVERIFY(!e.Message().contains(QStringLiteral("Injected")));
        }
    }
};

// An application object without a GUI is enough: the waits and the timers need an event loop but
// no display.
QTEST_GUILESS_MAIN(TestNetFaults)
#include "tst_netfaults.moc"
