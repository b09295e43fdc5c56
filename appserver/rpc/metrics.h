#pragma once

#include <QString>
#include <chrono>
#include <cstddef>
#include <string>

// What an office's monitoring scrapes from GET /metrics, in the Prometheus
// text format (version 0.0.4). The counters live for the process; every
// function is thread-safe and cheap enough for each call. docs/operations.md
// lists the metrics and the alerts to set on them.
namespace kvl::appserver::metrics {

// Why the server refused a connection or a request before or instead of
// running it.
enum class Refusal {
    ConnectionCap,  // --max-connections reached: 503
    PeerCap,        // --max-connections-per-peer reached: 503
    HeadTimeout,    // the request's head did not arrive in time: 408 or closed
    ReadTimeout,    // the request's body did not arrive in time: 408
    HeaderTooLarge, // 431
    BodyTooLarge,   // 413
    Unauthorized,   // no token, or not one the server knows: 401
    AnswerBudget,   // the answer would pass --max-answer: JSON-RPC -32001
};

// One member of a POST body, from its parsing to its answer. Counted when it
// goes: requests by object, method and outcome, its time in the method's
// latency histogram, its answer's bytes. Method stays "-" until the server
// object is known to have it, so no client-chosen name becomes a series.
class CallScope {
public:
    explicit CallScope(QString object);
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

    QString Method = QStringLiteral("-");
    // ok | failure (the method said no: ok false) | refused (JSON-RPC error
    // before it ran) | error (it failed) | internal
    const char* Outcome = "ok";
    std::size_t AnswerBytes = 0;

private:
    QString m_object;
    std::chrono::steady_clock::time_point m_start;
};

void Refused(Refusal why);
void DatabaseError(); // a statement or a connection that failed
void Reconnect();     // a worker opened its connection again after losing it

// What only the transport knows, read at each scrape.
struct Transport {
    int Workers = 0;     // database workers
    int Busy = 0;        // running a call
    int Waiting = 0;     // call steps queued for a worker
    int Connections = 0; // open client connections
};

// The whole exposition: the counters above, the answer cache's, the users
// file's reloads and the transport's gauges.
std::string Exposition(const Transport& transport);

inline constexpr char kContentType[] = "text/plain; version=0.0.4; charset=utf-8";

} // namespace kvl::appserver::metrics
