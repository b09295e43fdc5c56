#pragma once

#include "platform/data/exceptions.h"
#include "platform/data/packet.h"
#include "platform/net/platform_net_export.h"

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <vector>

namespace kvl {

struct AppServerSettings;
class TSocketConnection;

// The server refused the token (HTTP 401 or 403), on the handshake or on a
// call: a new attempt with the same token cannot do better.
class KVL_PLATFORM_NET_EXPORT EAccessRefused : public EConnectionError {
public:
    using EConnectionError::EConnectionError;
};

// The server object of a connection. Its operations are called late-bound, by
// name, with positional values; each returns the value the server gave as the
// call's "result", unchanged (a server result {"ok":..,"data":..}).
//
//     Variant r = conn.AppServer().Call("GetGeral", {cliente, subgrupo, produto, apres, codigo});
//
// Throws EConnectionError when the call cannot be made or its answer cannot be
// read, EServerError with the server's code and message when the server
// answers with an error. A call that may have reached the server is never sent
// again.
class KVL_PLATFORM_NET_EXPORT TAppServer {
public:
    Variant Call(const QString& method, const Variant::ArrayType& params = {}) const;

private:
    friend class TSocketConnection;
    explicit TAppServer(TSocketConnection* connection) : m_connection(connection) {}
    TSocketConnection* m_connection;
};

// One kept-alive HTTP/1.1 connection to the application server, for one server
// object (ServerName). Opening it runs BeforeConnect, connects and makes the
// handshake; a call on a closed connection opens it first. When the server
// has closed the kept-alive connection since the last call (it restarted, or
// dropped an idle link), the next call notices before it sends anything and
// opens a new one, BeforeConnect included.
//
// A connection is used from the thread that created it, one call at a time.
// It must not be destroyed while one of its calls waits.
//
// Waiting. Calls are synchronous for their caller. By default the I/O runs on
// the calling thread and blocks it, which suits tools and tests. A UI installs
// a wait strategy (SetWaitStrategy): the I/O then runs on the connection's own
// worker thread, and the calling thread runs the strategy until done() is
// true. When the I/O finishes, the worker wakes the calling thread's event
// dispatcher, so a strategy can sleep in the event loop:
//
//     TSocketConnection::SetWaitStrategy([](const std::function<bool()>& done) {
//         while (!done())
//             QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents |
//                                             QEventLoop::WaitForMoreEvents);
//     });
//
// ExcludeUserInputEvents leaves keys and clicks queued in the window system
// until the call is over. Timers and posted events are still delivered by
// such a loop, and a timer can reach screen logic. platform_ui's
// kvl::ui::WaitPumpingPaint is the UI's strategy: for the first 100 ms it
// only watches done(); then it runs the loop above behind an
// application-wide event filter that lets the busy indicator's timer through,
// eats every other timer event (the timer fires again on its next tick after
// the wait) and refuses widgets' close events. It keeps nothing back to post
// again: every other event is delivered as the loop meets it. The strategy must return only when
// done() is true; should it return early, the call still waits for its I/O,
// plainly.
class KVL_PLATFORM_NET_EXPORT TSocketConnection : public QObject {
    Q_OBJECT

public:
    using WaitStrategy = std::function<void(const std::function<bool()>& done)>;

    explicit TSocketConnection(QObject* parent = nullptr);
    ~TSocketConnection() override;

    // The name under which the server knows its object: letters, digits,
    // '.', '_' and '-'.
    QString ServerName;
    // Where to connect; BeforeConnect usually sets both. Host may list
    // several servers ("a, b:7311, [2001:db8::1]:7310"; Port for those
    // without one): a connect tries them in turn from the one used last,
    // passing over one whose /health refuses while others remain. A call
    // that may have been sent is never sent again, to this server or another.
    QString Host;
    int Port = 0;
    int ConnectTimeoutMs = 5000;
    int ReadTimeoutMs = 30000;
    // TLS: the server's certificate must chain to the system's authorities,
    // or to those of TlsCaFile, and name Host; with TlsPinSha256 (64 hex
    // digits, colons allowed) it must be that certificate instead of one an
    // authority signed. A refused certificate fails the connect, with what
    // failed; there is no falling back to plain HTTP.
    bool Tls = false;
    QString TlsCaFile;
    QString TlsPinSha256;

    // Runs before each connect, on the calling thread. A failure it raises
    // passes on and the connection stays closed.
    std::function<void(QObject* Sender)> BeforeConnect;

    // The bearer token sent with every request; empty sends none. It is kept
    // only here: never logged, never put into a message.
    void SetToken(const QString& token);
    // Host, port, both timeouts, TLS and the token from the settings.
    void ApplySettings(const AppServerSettings& settings);
    // TLS, its authorities and its pin from the settings.
    void ApplyTlsSettings(const AppServerSettings& settings);

    bool Connected() const;
    // The last Open's TLS handshake resumed a session (one round trip, not two).
    bool TlsResumed() const;
    void SetConnected(bool value);
    void Open() { SetConnected(true); }
    void Close() { SetConnected(false); }

    TAppServer AppServer() { return TAppServer(this); }

    // Installs how calling threads wait (see above); an empty strategy restores
    // the plain blocking wait. Returns the strategy it replaces. Set it from
    // the UI thread, while no call waits.
    static WaitStrategy SetWaitStrategy(WaitStrategy strategy);

private:
    friend class TAppServer;
    struct Impl;

    Variant call(const QString& method, const Variant::ArrayType& params);
    void connectNow();
    void connectOne(const QString& host, int port, bool askHealth);

    std::unique_ptr<Impl> d;
};

} // namespace kvl
