#pragma once

#include "appserver/http/bodycoding.h"
#include "platform/data/settings.h"

#include <cstddef>
#include <memory>
#include <string>

namespace kvl::appserver {

class Authenticator;
class Dispatcher;

// Limits that keep one client from starving the others. Over a limit the
// request is refused with its HTTP status and the server goes on serving.
struct ServerLimits {
    std::size_t MaxBodyBytes = 8 * 1024 * 1024; // 413
    std::size_t MaxHeaderBytes = 16 * 1024;     // 431
    int ReadTimeoutMs = 30000;                  // from a request's first byte to its last: 408
    // A new connection's first request head, and any later head from its
    // first byte, must arrive within this: else 408, or closed when nothing came.
    int HeadTimeoutMs = 5000;
    int IdleTimeoutMs = 600000; // between requests of a connection already served: closed
    int WriteTimeoutMs = 30000; // a client that does not read its answer: closed
    // 500 desks keeping two connections each, with room; see docs/operations.md.
    int MaxConnections = 2048; // more: 503 and closed
    // Connections from one address: a load balancer or a TLS proxy in front
    // is one address for every desk behind it. More: 503 and closed.
    int MaxConnectionsPerPeer = 1024;
};

struct ServerConfig {
    std::string Listen = "127.0.0.1";
    int Port = 7310; // 0: any free port
    int Threads = 4; // database workers, each with its own connection
    int IoThreads = 1;
    // Who may call: the shared token or the users file. Null: no token asked.
    std::shared_ptr<const Authenticator> Auth;
    ServerLimits Limits;
    kvl::DatabaseSettings Database;
    // Both set: HTTPS only, TLS 1.2 at least. The chain in PEM, the server's
    // certificate first; the key in PEM, unencrypted.
    std::string TlsCertFile;
    std::string TlsKeyFile;
    // Session tickets' keys are replaced this often (seconds); 0: no tickets.
    int TlsTicketRotationS = 3600;
    // Answers of at least CompressMinBytes go compressed to a client that
    // accepts it (Accept-Encoding: zstd or gzip), as Compress says.
    Compression Compress = Compression::Auto;
    std::size_t CompressMinBytes = 1024;
};

// HTTP/1.1 front of the dispatcher, over TLS when configured: keep-alive,
// TCP_NODELAY, the limits, the token, and a clean stop on SIGTERM and SIGINT.
class HttpServer {
public:
    HttpServer(ServerConfig config, const Dispatcher& dispatcher);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Loads the certificate and key, binds and listens. Throws EStartFailure
    // with a message for the operator.
    void Listen();
    std::string Address() const; // "HOST:PORT" as bound

    // Serves until Stop() or a signal; lets the requests in progress finish.
    void Run();
    void Stop(); // from any thread

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace kvl::appserver
