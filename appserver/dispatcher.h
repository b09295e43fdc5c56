#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kvl::appserver {

class Registry;
class WorkerDatabase;
struct Caller;

// An answer to one HTTP request, before the transport frames it.
struct Reply {
    int Status = 200;
    std::string Body; // JSON; empty with 204
    std::string Note; // what was called, for the request log (never parameters)
};

// JSON-RPC 2.0 over the registry's server objects, independent of the
// transport, so tests and fuzzers drive it in-process. Thread-safe: it holds
// no state of its own; each caller brings its worker's database.
class Dispatcher {
public:
    using Logger = std::function<void(const std::string& line)>;

    explicit Dispatcher(const Registry& registry, Logger logInternalError = {});

    // GET /rpc/<object>: the server object's name and methods, or 404.
    Reply Handshake(std::string_view object) const;

    // POST /rpc/<object>: a call, a notification or a batch, made by `caller`
    // (null: "-", who may change). A write by a caller without the right to
    // change is refused before it runs.
    Reply Call(std::string_view object, std::string_view body, WorkerDatabase& db,
               const Caller* caller = nullptr) const;

    // GET /health: 200 when the database answers, else 503.
    Reply Health(WorkerDatabase& db) const;

    // JSON error body for HTTP-level refusals: {"message":"..."}.
    static std::string MessageBody(std::string_view message);

private:
    const Registry& m_registry;
    Logger m_log;
};

// JSON-RPC error codes.
enum RpcError {
    kParseError = -32700,
    kInvalidRequest = -32600,
    kMethodNotFound = -32601,
    kInvalidParams = -32602,
    kInternalError = -32603,
    kOperationError = -32000,
};

} // namespace kvl::appserver
