#pragma once

#include "platform/data/exceptions.h"
#include "platform/data/packet.h"
#include "platform/data/settings.h"
#include "platform/db/params.h"
#include "platform/db/platform_db_export.h"

#include <QString>
#include <memory>
#include <mutex>

namespace kvl::db {

enum class Engine { Sqlite3, Postgresql, Firebird };

// A primary or unique key refused a row.
class KVL_PLATFORM_DB_EXPORT EUniqueViolation : public kvl::ESqlError {
public:
    using ESqlError::ESqlError;
};

// Another writer held the database past the busy timeout (SQLite), or a lock
// could not be had in time (PostgreSQL): nothing was written, and trying
// again later may succeed.
class KVL_PLATFORM_DB_EXPORT EDatabaseBusy : public kvl::ESqlError {
public:
    using ESqlError::ESqlError;
};

// A COMMIT whose answer never came: the connection died while the database
// had it (cut, dropped, the server gone), so the transaction may be stored
// or not. Never sent again on its own.
class KVL_PLATFORM_DB_EXPORT ECommitUnknown : public kvl::ESqlError {
public:
    using ESqlError::ESqlError;
};

// One connection to the company database. Not shared between threads: the
// server keeps one per worker thread.
//
// SQLite: the file named by the settings, in WAL mode, with a busy timeout so
// that writers wait for each other. PostgreSQL: the libpq connection string
// built from the settings (or given whole), the password from the settings'
// file or environment; it never appears in a message. Firebird: the
// database on a server (host, port, path or alias) or an embedded file,
// talked to in WIN1252; the password as for PostgreSQL.
//
// Every failure is an ESqlError in Portuguese with the engine's own text.
class KVL_PLATFORM_DB_EXPORT Session {
public:
    // Existing: a missing SQLite or Firebird database is an error (nobody
    // works on an empty database by mistake). Create: it is made (SQLite:
    // with its folder; Firebird: in WIN1252).
    enum class OpenMode { Existing, Create };

    explicit Session(const kvl::DatabaseSettings& settings, OpenMode mode = OpenMode::Existing);
    ~Session();
    Session(Session&&) noexcept;
    Session& operator=(Session&&) noexcept;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    kvl::db::Engine Engine() const noexcept;
    QString Describe() const; // engine and database, for logs; no password

    // Statements written with ":NAME" parameters, given values by name
    // (ignoring case). Statements with parameters, and every query, are
    // prepared once per session and kept for the next call.
    kvl::Packet Query(const QString& sql, const TParams& params = {});
    kvl::Packet Query(const QString& sql, const TParams& params, const std::vector<kvl::FieldDef>& fields);
    long long Execute(const QString& sql, const TParams& params = {});

    // A trivial round trip: throws ESqlError when the database is unreachable.
    void Ping();

    // From another thread, while this one runs a statement: PostgreSQL's
    // connection is shut down, so the statement fails at once and the session
    // is dead (a COMMIT then throws ECommitUnknown). The caller keeps the
    // session alive meanwhile. SQLite: nothing (its calls wait on the busy
    // timeout at most).
    void Interrupt() noexcept;

    // True while a Transaction is open on this session.
    bool InTransaction() const noexcept;

    // The busy timeout of SQLite in milliseconds (default 10 s).
    static constexpr int kBusyTimeoutMs = 10000;

    struct Impl; // opaque: defined in session.cpp

private:
    friend class Statement;
    friend class Transaction;
    // After a failed read outside a transaction: a PostgreSQL connection that
    // died (the server restarted, the network dropped it) is opened anew, so
    // that a desk goes on with the session it opened at start. True when it
    // was, and the read may run once more.
    bool Revive();
    std::unique_ptr<Impl> m_impl;
    std::unique_ptr<std::mutex> m_gate; // Interrupt against Revive's swap of m_impl
};

// A statement prepared once and run as often as wanted with new parameter
// values (it is prepared again only when a parameter changes its type). It
// must not outlive its session. One statement per call: text after a ";"
// is refused rather than silently dropped.
class KVL_PLATFORM_DB_EXPORT Statement {
public:
    Statement(Session& session, const QString& sql);
    ~Statement();
    Statement(Statement&&) noexcept;
    Statement& operator=(Statement&&) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    TParams& Params() noexcept;
    TParam& ParamByName(const QString& name);

    // Every row of the result. Text columns are ftString with their declared
    // size where the engine tells it; real numbers (and integers) are ftFloat.
    kvl::Packet Query();
    // The rows shaped to the given fields: each matched to the result column of
    // the same name, ignoring case. A field without a column is an EDatabaseError.
    kvl::Packet Query(const std::vector<kvl::FieldDef>& fields);

    // DML or DDL; the rows affected (0 for DDL).
    long long Execute();

private:
    friend class Session;
    void runOnce(); // no server-side prepared statement: run a single time
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// A write transaction, rolled back when it goes out of scope without Commit().
// SQLite begins it with BEGIN IMMEDIATE so that two writers queue on the busy
// timeout instead of failing at their first write; Firebird's is read
// committed and waits for a locked row. Not nested.
class KVL_PLATFORM_DB_EXPORT Transaction {
public:
    explicit Transaction(Session& session);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    void Commit();
    void Rollback();
    bool Active() const noexcept { return m_active; }

private:
    Session& m_session;
    bool m_active = false;
};

} // namespace kvl::db
