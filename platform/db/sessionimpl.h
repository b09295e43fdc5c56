#pragma once

// What a session holds, shared by the session and its statements; not part
// of the library's interface.

#include "platform/data/secrets.h"
#include "platform/db/session.h"

#include <deque>
#include <soci/soci.h>
#include <string>
#include <unordered_map>

namespace kvl::db {

struct Session::Impl {
    kvl::db::Engine engine = Engine::Sqlite3;
    kvl::DatabaseSettings settings; // to open a connection anew
    soci::session sql;
    QString describe;
    std::string password; // only to keep it out of messages
    bool inTransaction = false;
    std::unordered_map<std::string, std::unique_ptr<Statement>> cache;
    std::deque<std::string> cacheOrder;
    // A second descriptor of PostgreSQL's socket, for Interrupt: shutting it
    // down reaches the socket even after libpq closed its own descriptor, and
    // it is never a descriptor another connection reuses.
    int interruptFd = -1;

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl();

    QString scrub(QString text) const
    {
        return kvl::secrets::Redact(std::move(text), {QString::fromStdString(password)}).trimmed();
    }

    // Maps the failure in flight to our exceptions. Call from a catch block.
    [[noreturn]] void rethrow(const QString& doing) const;
};

} // namespace kvl::db
