#pragma once

// What a session holds, shared by the session and its statements; not part
// of the library's interface.

#include "platform/data/secrets.h"
#include "platform/db/session.h"

#include <deque>
#include <soci/soci.h>
#include <string>
#include <unordered_map>

namespace soci {
class firebird_soci_error;
class statement;
} // namespace soci

namespace kvl::db {

bool IsFirebirdUniqueViolation(const soci::firebird_soci_error& e);
// Frees the statement's handle whatever the connection's state. SOCI's own
// clean-up throws from a destructor (and so ends the program) when the
// connection died under it.
void FirebirdDropStatement(soci::statement& st);
// Rows the statement inserted, changed or deleted; 0 for DDL.
long long FirebirdChangedRows(soci::statement& st);
// Another transaction changed the row this statement waited for and
// committed: in read committed the statement may simply run again.
bool IsFirebirdUpdateConflict(const soci::firebird_soci_error& e);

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
    // Firebird: the back end's transaction handle. Every statement runs in a
    // transaction there; we start it ourselves, read committed and waiting
    // on locks, and end it after the statement unless a Transaction is open.
    unsigned int* fbTransaction = nullptr;
    bool fbReading = false; // the open one is the reads' own, read only, kept between statements

    QString scrub(QString text) const
    {
        return kvl::secrets::Redact(std::move(text), {QString::fromStdString(password)}).trimmed();
    }

    // Maps the failure in flight to our exceptions. Call from a catch block.
    [[noreturn]] void rethrow(const QString& doing) const;

    // Firebird (firebird.cpp): connect, or make the database when asked.
    void openFirebird(Session::OpenMode mode);
    bool firebirdAlive();
    void firebirdBegin(bool write); // no-op while one is open
    void firebirdEnd(bool commit);
};

// Firebird outside a Transaction: a write's own transaction, committed by
// Commit() and rolled back when it goes out of scope without it; reads run
// in the session's read-only transaction, kept open. Does nothing on the
// other engines or inside a Transaction.
class FirebirdStatementTransaction {
public:
    FirebirdStatementTransaction(Session::Impl& session, bool write);
    ~FirebirdStatementTransaction();
    FirebirdStatementTransaction(const FirebirdStatementTransaction&) = delete;
    FirebirdStatementTransaction& operator=(const FirebirdStatementTransaction&) = delete;
    void Commit();

private:
    Session::Impl* m_session = nullptr; // null: nothing to end
};

} // namespace kvl::db
