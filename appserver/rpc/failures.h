#pragma once

#include "platform/data/exceptions.h"

namespace kvl::appserver {

// JSON-RPC error codes.
enum RpcError {
    kParseError = -32700,
    kInvalidRequest = -32600,
    kMethodNotFound = -32601,
    kInvalidParams = -32602,
    kInternalError = -32603,
    kOperationError = -32000,
    kAnswerTooLarge = -32001, // the answer would pass the server's answer budget
};

// Every failure the server raises derives from kvl::Exception (itself a
// std::exception); what a caller sees depends on the branch it belongs to.

// A refusal the desk's user must read (a row check, a conflict, the database
// down): the call itself was sound, so it travels as {"ok":false,"message":...}.
class EOperationFailure : public kvl::Exception {
public:
    using Exception::Exception;
};

// A request refused before its method ran: a JSON-RPC error with its code.
class ERpcRefusal : public kvl::Exception {
public:
    ERpcRefusal(int code, QString message) : Exception(std::move(message)), m_code(code) {}
    int Code() const noexcept { return m_code; }

private:
    int m_code;
};

// The call does not fit the method (count, types, sizes of its parameters):
// JSON-RPC -32602.
class EInvalidParams : public ERpcRefusal {
public:
    explicit EInvalidParams(QString message) : ERpcRefusal(kInvalidParams, std::move(message)) {}
};

// The server cannot start as configured (an option, a setting, the address):
// the program ends with ExitStatus (2: options or settings, 1: could not start).
class EStartFailure : public kvl::Exception {
public:
    EStartFailure(int exitStatus, QString message) : Exception(std::move(message)), m_exit(exitStatus) {}
    int ExitStatus() const noexcept { return m_exit; }

private:
    int m_exit;
};

} // namespace kvl::appserver
