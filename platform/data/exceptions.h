#pragma once

#include "platform/data/platform_data_export.h"

#include <QString>
#include <exception>
#include <string>

namespace kvl {

// Base of every failure our layers raise. The message is what the user reads.
class KVL_PLATFORM_DATA_EXPORT Exception : public std::exception {
public:
    explicit Exception(QString message);
    const QString& Message() const noexcept { return m_message; }
    const char* what() const noexcept override { return m_utf8.c_str(); }

private:
    QString m_message;
    std::string m_utf8;
};

// The silent abort: an error box was already shown (or nothing is to be shown);
// it unwinds the operation in progress and is swallowed at the Qt boundary.
class KVL_PLATFORM_DATA_EXPORT EAbort : public Exception {
public:
    EAbort();
};

// A data set or field was used wrongly, or a packet did not fit a data set.
class KVL_PLATFORM_DATA_EXPORT EDatabaseError : public Exception {
public:
    using Exception::Exception;
};

// The company database refused or failed a statement.
class KVL_PLATFORM_DATA_EXPORT ESqlError : public EDatabaseError {
public:
    using EDatabaseError::EDatabaseError;
};

// The application server could not be reached, or the link broke.
class KVL_PLATFORM_DATA_EXPORT EConnectionError : public Exception {
public:
    using Exception::Exception;
};

// The application server answered with an error (JSON-RPC error object).
class KVL_PLATFORM_DATA_EXPORT EServerError : public Exception {
public:
    EServerError(int code, QString message);
    int Code() const noexcept { return m_code; }

private:
    int m_code;
};

// Malformed JSON, packet or delta.
class KVL_PLATFORM_DATA_EXPORT EDecodeError : public Exception {
public:
    using Exception::Exception;
};

[[noreturn]] KVL_PLATFORM_DATA_EXPORT void Abort();

} // namespace kvl
