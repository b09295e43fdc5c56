#pragma once

#include "appserver/rpc/failures.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kvl::appserver {

class Registry;
class WorkerDatabase;
struct Caller;

// An answer to one HTTP request, before the transport frames it.
struct Reply {
    int Status = 200;
    std::string Body;                  // JSON; empty with 204
    std::string Note;                  // what was called, for the request log (never parameters)
    const char* ContentType = nullptr; // null: JSON
};

// What one request may cost. The largest real answer, a client with 9,999
// rows, is about 1.7 MB.
struct CallLimits {
    std::size_t MaxAnswerBytes = 16 * 1024 * 1024; // one answer, or a batch's answers together
};

// One POST body, parsed, whose members run one at a time: the transport may
// run each step on whichever worker is free, so that a batch never holds a
// worker for longer than one of its calls.
class CallJob {
public:
    virtual ~CallJob() = default;
    virtual bool Done() const = 0;
    virtual void Step(WorkerDatabase& db) = 0; // runs the next member
    virtual Reply Finish() = 0;                // once Done()
};

// JSON-RPC 2.0 over the registry's server objects, independent of the
// transport, so tests and fuzzers drive it in-process. Thread-safe: it holds
// no state of its own; each caller brings its worker's database.
class Dispatcher {
public:
    using Logger = std::function<void(const std::string& line)>;

    explicit Dispatcher(const Registry& registry, Logger log = {}, CallLimits limits = {});

    // GET /rpc/<object>: the server object's name and methods, or 404.
    Reply Handshake(std::string_view object) const;

    // POST /rpc/<object>: a call, a notification or a batch, run whole, made by
    // `caller` (null: "-", who may change). A write by a caller without the
    // right to change is refused before it runs.
    Reply Call(std::string_view object, std::string_view body, WorkerDatabase& db,
               const Caller* caller = nullptr) const;

    // The same, to be run step by step. Parsing needs no database.
    std::unique_ptr<CallJob> Begin(std::string_view object, std::string_view body,
                                   const Caller* caller = nullptr) const;

    // GET /health: 200 when the database answers and takes writes, else 503
    // with a short text ("unavailable", or "degraded" with the reason: workers
    // stuck past the deadline, a read-only database, a write not confirmed).
    // ready (GET /ready): also proves a write commits, within the deadline.
    // Why the database does not answer goes to the log only.
    Reply Health(WorkerDatabase& db, bool ready = false) const;

    // JSON error body for HTTP-level refusals: {"message":"..."}.
    static std::string MessageBody(std::string_view message);

    const CallLimits& Limits() const noexcept { return m_limits; }
    void Log(const std::string& line) const;

private:
    const Registry& m_registry;
    Logger m_log;
    CallLimits m_limits;
};

// What a caller reads of a database failure: no host, port, user or database name.
inline constexpr char kDatabaseDownMessage[] = "O banco de dados não responde. Tente de novo em instantes.";
// A save whose commit was sent but never confirmed: it may be stored. The
// desk reloads before the user repeats it, never sends it again itself.
inline constexpr char kOutcomeUnknownMessage[] =
    "Não foi possível confirmar a gravação. Recarregue a lista antes de repetir.";
inline constexpr char kDatabaseFailedMessage[] =
    "Falha no banco de dados ao atender o pedido; o detalhe está no registro do servidor.";
// A write that waited out the busy timeout behind another one.
inline constexpr char kDatabaseBusyMessage[] =
    "O banco de dados está ocupado com outra gravação e não atendeu a tempo; nada foi gravado. Tente de novo "
    "em instantes.";

} // namespace kvl::appserver
