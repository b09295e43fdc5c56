/*
 * Opens a connection to SQLite, PostgreSQL or Firebird through SOCI, runs statements on it and
 * turns engine errors into the platform's exceptions. Session::Query takes a Statement from the
 * cache in Impl, copies the caller's parameters into it and runs it; if that fails on a dead
 * connection, Revive swaps in a fresh Impl and the query runs once more. Transaction sets
 * inTransaction on the Impl, which keeps Revive from replacing a connection with work pending.
 * Impl::rethrow translates the exception being handled, so it must be called from inside a catch
 * block.
 */
#include "platform/db/session.h"

#include "platform/data/cp1252.h"
#include "platform/data/exceptions.h"
#include "platform/data/secrets.h"
#include "platform/db/sessionimpl.h"
#include "platform/db/sqltext.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <fcntl.h>
#include <libpq-fe.h>
#include <mutex>
#include <soci/firebird/soci-firebird.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kvl::db {

namespace {

constexpr std::size_t kStatementCacheSize = 64;

QString engineLabel(kvl::db::Engine engine)
{
    switch (engine) {
    case Engine::Sqlite3:
        return QStringLiteral("SQLite");
    case Engine::Postgresql:
        return QStringLiteral("PostgreSQL");
    case Engine::Firebird:
        return QStringLiteral("Firebird");
    }
    return {};
}

// libpq quoting: single quotes, with backslash before quote and backslash.
std::string conninfoQuote(const std::string& value)
{
    // For example, a'b\c becomes 'a\'b\\c'. The outer quotes also keep a blank inside the value
    // from ending it.
    std::string out = "'";
    for (const char c : value) {
        if (c == '\'' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '\'';
    return out;
}

std::string percentEncode(const std::string& value)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The bytes are read as unsigned so that both halves index the table within 0 to 15. In UTF-8,
    // "é" becomes %C3%A9.
    for (const unsigned char c : value) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

bool isUri(const QString& conninfo)
{
    // libpq takes either a URI or key=value pairs, and a password appended to one needs different
    // escaping than in the other.
    const QString s = conninfo.trimmed();
    return s.startsWith(QLatin1String("postgresql://")) || s.startsWith(QLatin1String("postgres://"));
}

} // namespace

void Session::Impl::rethrow(const QString& doing) const
{
    const QString prefix =
        doing.isEmpty()
            ? QStringLiteral("Falha no banco de dados %1: ").arg(engineLabel(engine))
            : QStringLiteral("Falha no banco de dados %1 ao %2: ").arg(engineLabel(engine), doing);
    // The bare throw raises the current exception again so that the handlers can sort it by type.
    // The engine-specific handlers stand before soci_error, their base, which would otherwise
    // catch them first.
    try {
        throw;
    } catch (const kvl::Exception&) {
        // Errors already translated pass unchanged, so a message does not get the prefix twice.
        throw;
    } catch (const soci::sqlite3_soci_error& e) {
        const QString text = prefix + scrub(QString::fromStdString(e.get_error_message()));
        bool unique = false;
        // SQLite reports any broken constraint under this code. The extended code tells a
        // duplicate key from, say, a NOT NULL failure; it is read from the connection, not from
        // the exception, and the message text serves as a second sign.
        if (e.result() == SQLITE_CONSTRAINT) {
            auto* backend =
                static_cast<soci::sqlite3_session_backend*>(const_cast<soci::session&>(sql).get_backend());
            const int extended = backend ? sqlite_api::sqlite3_extended_errcode(backend->conn_) : 0;
            unique = extended == SQLITE_CONSTRAINT_UNIQUE || extended == SQLITE_CONSTRAINT_PRIMARYKEY ||
                     e.get_error_message().find("UNIQUE constraint failed") != std::string::npos;
        }
        if (unique)
            throw EUniqueViolation(text);
        if (e.result() == SQLITE_BUSY || e.result() == SQLITE_LOCKED)
            throw EDatabaseBusy(text);
        throw ESqlError(text);
    } catch (const soci::postgresql_soci_error& e) {
        const QString text = prefix + scrub(QString::fromStdString(e.get_error_message()));
        // PostgreSQL's SQLSTATE 23505 is a unique violation, and 55P03 a lock that could not be
        // obtained.
        if (e.sqlstate() == "23505")
            throw EUniqueViolation(text);
        if (e.sqlstate() == "55P03")
            throw EDatabaseBusy(text);
        throw ESqlError(text);
    } catch (const soci::firebird_soci_error& e) {
        // The engine's text comes in the connection's character set.
        const QString text = prefix + scrub(kvl::cp1252::ToUnicode(e.get_error_message()));
        if (IsFirebirdUniqueViolation(e))
            throw EUniqueViolation(text);
        throw ESqlError(text);
    } catch (const soci::soci_error& e) {
        throw ESqlError(prefix + scrub(QString::fromStdString(e.get_error_message())));
    } catch (const std::bad_alloc&) {
        // Running out of memory is passed on as it is, since building a message would need more
        // memory.
        throw;
    } catch (const std::exception& e) {
        throw ESqlError(prefix + scrub(QString::fromUtf8(e.what())));
    }
}

namespace {

std::string buildConnInfo(const kvl::DatabaseSettings& s, const std::string& password)
{
    // A complete connection string takes precedence: host, port, name and user are then not read,
    // and only the password is added.
    if (!s.Connection.trimmed().isEmpty()) {
        std::string info = s.Connection.trimmed().toStdString();
        if (!password.empty()) {
            // A URI without a query part gets "?password=" and one that already has a "?" gets
            // "&password=".
            if (isUri(s.Connection))
                info += (info.find('?') == std::string::npos ? "?" : "&") + std::string("password=") +
                        percentEncode(password);
            else
                info += " password=" + conninfoQuote(password);
        }
        return info;
    }
    std::string info;
    // Empty settings are left out altogether, so libpq applies its own defaults for them.
    auto add = [&](const char* key, const QString& value) {
        if (!value.isEmpty())
            info += std::string(info.empty() ? "" : " ") + key + "=" + conninfoQuote(value.toStdString());
    };
    add("host", s.Host);
    if (s.Port > 0)
        add("port", QString::number(s.Port));
    add("dbname", s.Name);
    add("user", s.User);
    add("connect_timeout", QStringLiteral("10"));
    add("application_name", QStringLiteral("kvl"));
    if (!password.empty())
        info += " password=" + conninfoQuote(password);
    return info;
}

} // namespace

Session::Impl::~Impl()
{
    // This descriptor is a duplicate owned here; libpq closes its own one separately.
    if (interruptFd >= 0)
        ::close(interruptFd);
}

Session::Session(const kvl::DatabaseSettings& settings, OpenMode mode)
    : m_impl(std::make_unique<Impl>()), m_gate(std::make_unique<std::mutex>())
{
    Impl& d = *m_impl;
    d.settings = settings;
    const QString driver = settings.Driver.trimmed().toLower();
    // An empty driver name means SQLite.
    if (driver == QLatin1String("sqlite3") || driver == QLatin1String("sqlite") || driver.isEmpty()) {
        d.engine = Engine::Sqlite3;
        const QString name = settings.Name.trimmed();
        if (name.isEmpty())
            throw ESqlError(QStringLiteral("O arquivo do banco de dados SQLite não foi informado."));
        // The back end reads "key=value" pairs from its connection string; a
        // bare file name is taken whole only while it holds neither.
        if (name.contains(QLatin1Char('=')) || name.contains(QLatin1Char('"')))
            throw ESqlError(QStringLiteral("O nome do arquivo do banco de dados SQLite não pode conter '=' "
                                           "nem aspas: %1")
                                .arg(name));
        const bool memory = name == QLatin1String(":memory:");
        if (!memory) {
            const QFileInfo info(name);
            // SQLite would create a missing file on opening, so a mistyped name would turn into a
            // new, empty database without this check.
            if (mode == OpenMode::Existing && !info.exists())
                throw ESqlError(QStringLiteral("O banco de dados SQLite %1 não existe. Crie-o com "
                                               "\"kvl-db init\".")
                                    .arg(name));
            // Only the folder is made here; SQLite creates the file itself when it opens it.
            if (mode == OpenMode::Create && !QDir().mkpath(info.absolutePath()))
                throw ESqlError(QStringLiteral("Não foi possível criar a pasta %1 do banco de dados.")
                                    .arg(info.absolutePath()));
        }
        d.describe = QStringLiteral("SQLite %1").arg(name);
        // A session belongs to one thread at a time (the server keeps one per
        // worker), so SQLite's per-call connection mutex buys nothing: about a
        // tenth of a large read. Only possible before SQLite starts.
        static std::once_flag multiThread;
        std::call_once(multiThread, [] { sqlite_api::sqlite3_config(SQLITE_CONFIG_MULTITHREAD); });
        try {
            d.sql.open(soci::sqlite3, QFile::encodeName(name).toStdString());
            // The timeout is set before the journal mode, because switching to WAL can need a lock
            // held by another connection and should wait for it.
            d.sql << "PRAGMA busy_timeout = " << kBusyTimeoutMs;
            std::string journal;
            d.sql << "PRAGMA journal_mode = WAL", soci::into(journal);
        } catch (...) {
            d.rethrow(QStringLiteral("abrir %1").arg(name));
        }
    } else if (driver == QLatin1String("postgresql") || driver == QLatin1String("postgres") ||
               driver == QLatin1String("pg")) {
        d.engine = Engine::Postgresql;
        d.password = settings.Password().toStdString();
        d.describe = settings.Describe();
        try {
            d.sql.open(soci::postgresql, buildConnInfo(settings, d.password));
            // Notices ("already exists, skipping") are not failures; libpq would print them on stderr.
            auto* backend = static_cast<soci::postgresql_session_backend*>(d.sql.get_backend());
            PQsetNoticeProcessor(
                backend->conn_, [](void*, const char*) {}, nullptr);
            d.sql << "SET client_encoding TO 'UTF8'";
            // Interrupt uses this descriptor from another thread. As a duplicate it keeps its
            // number even after libpq closes its own, so it cannot come to mean some other file
            // that reused the number. If the duplication fails, the value is negative and
            // Interrupt does nothing.
            if (const int fd = PQsocket(backend->conn_); fd >= 0)
                d.interruptFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        } catch (...) {
            d.rethrow(QStringLiteral("conectar a %1").arg(d.describe));
        }
    } else if (driver == QLatin1String("firebird")) {
        d.engine = Engine::Firebird;
        d.password = settings.Password().toStdString();
        d.describe = settings.Describe();
        d.openFirebird(mode);
    } else {
        throw ESqlError(QStringLiteral("Driver de banco de dados desconhecido: \"%1\" (use sqlite3, "
                                       "postgresql ou firebird).")
                            .arg(settings.Driver));
    }
}

Session::~Session()
{
    // A session that has been moved from has no Impl and nothing to release.
    if (m_impl) {
        // Statements go before the connection they were prepared on.
        m_impl->cache.clear();
        // SOCI's Firebird back end throws from its destructor when the
        // connection is gone, which would end the program: a dead
        // connection is left as it is, its few bytes never freed.
        if (m_impl->engine == Engine::Firebird && m_impl->fbTransaction && !m_impl->firebirdAlive()) {
            *m_impl->fbTransaction = 0;
            (void)m_impl.release();
        }
    }
}

Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;

kvl::db::Engine Session::Engine() const noexcept
{
    return m_impl->engine;
}

QString Session::Describe() const
{
    return m_impl->describe;
}

bool Session::InTransaction() const noexcept
{
    return m_impl->inTransaction;
}

// ---------------------------------------------------------------------------

namespace {

void copyParams(TParams& target, const TParams& given)
{
    // The statement's own parameters drive the loop, so extra values in the given list are ignored
    // and a missing one throws. A cached statement still holds the values of its last run, and
    // each of them has to be replaced here.
    for (int i = 0; i < target.Count(); ++i) {
        TParam& param = target[i];
        const TParam* value = given.FindParam(param.Name());
        if (!value)
            throw EDatabaseError(QStringLiteral("O parâmetro %1 não recebeu valor.").arg(param.Name()));
        param = *value;
    }
}

} // namespace

namespace {

Statement& cachedStatement(Session& session, Session::Impl& d, const QString& sql)
{
    // The exact text is the key, so the same statement with different spacing or letter case is
    // kept twice.
    std::string key = sql.toStdString();
    auto it = d.cache.find(key);
    if (it != d.cache.end())
        return *it->second;
    // The statement is built before anything is evicted, so a failure here leaves the cache as it
    // was.
    auto statement = std::make_unique<Statement>(session, sql);
    // The statement added first is evicted, however recently it was used: with 64 held, the next
    // new text removes the oldest entry. A reference returned from here is therefore good only
    // until a later call adds a statement or the connection is replaced.
    if (d.cache.size() >= kStatementCacheSize) {
        d.cache.erase(d.cacheOrder.front());
        d.cacheOrder.pop_front();
    }
    d.cacheOrder.push_back(key);
    return *d.cache.emplace(std::move(key), std::move(statement)).first->second;
}

} // namespace

bool Session::Revive()
{
    Impl& d = *m_impl;
    // A result of true means a new connection is in place and the caller may try again; false
    // means the first error stands.
    if (d.engine == Engine::Firebird && !d.inTransaction) {
        // A live connection means that the statement itself failed, and repeating it would not
        // help.
        if (d.firebirdAlive())
            return false;
        try {
            Session fresh(d.settings);
            // The dead Impl now belongs to fresh and is destroyed by the Session destructor, with
            // the special handling it has for Firebird.
            std::swap(m_impl, fresh.m_impl);
        } catch (const kvl::Exception&) {
            return false;
        }
        return true;
    }
    // SQLite has no server to reconnect to. Inside a transaction a new connection would lack the
    // work already done, so the error must reach the caller.
    if (d.engine != Engine::Postgresql || d.inTransaction)
        return false;
    auto* backend = static_cast<soci::postgresql_session_backend*>(d.sql.get_backend());
    if (backend && PQstatus(backend->conn_) == CONNECTION_OK)
        return false;
    try {
        Session fresh(d.settings);
        // The lock covers only the swap, so Interrupt is not held up while the new connection is
        // being made. It is released before fresh, declared earlier, destroys the old Impl.
        const std::lock_guard gate(*m_gate);
        std::swap(m_impl, fresh.m_impl); // the dead one goes with fresh
    } catch (const kvl::Exception&) {
        return false; // still down: the first failure stands
    }
    return true;
}

kvl::Packet Session::Query(const QString& sql, const TParams& params)
{
    // There are two attempts at most, the second only after Revive has succeeded.
    for (int attempt = 0;; ++attempt) {
        try {
            // The lookup belongs inside the loop: Revive replaces the Impl and its cache, so a
            // statement found on the first attempt no longer exists on the second.
            Statement& st = cachedStatement(*this, *m_impl, sql);
            copyParams(st.Params(), params);
            return st.Query();
        } catch (const ESqlError&) {
            if (attempt > 0 || !Revive())
                throw;
        }
    }
}

kvl::Packet Session::Query(const QString& sql, const TParams& params,
                           const std::vector<kvl::FieldDef>& fields)
{
    // The retry works as in the other overload; the given fields are passed on to the statement.
    for (int attempt = 0;; ++attempt) {
        try {
            Statement& st = cachedStatement(*this, *m_impl, sql);
            copyParams(st.Params(), params);
            return st.Query(fields);
        } catch (const ESqlError&) {
            if (attempt > 0 || !Revive())
                throw;
        }
    }
}

// Unlike Query, this makes no second attempt: a change cut off by a lost connection may already be
// stored, and repeating it could store it twice.
long long Session::Execute(const QString& sql, const TParams& params)
{
    if (ParseParamNames(sql.toStdString()).isEmpty()) {
        // Statements without parameters (DDL above all) are run once, not kept.
        Statement st(*this, sql);
        st.runOnce();
        return st.Execute();
    }
    Statement& st = cachedStatement(*this, *m_impl, sql);
    copyParams(st.Params(), params);
    return st.Execute();
}

void Session::Interrupt() noexcept
{
    // A session that has been moved from has given its mutex away as well.
    if (!m_gate)
        return;
    // Holding the lock keeps Revive from swapping out the Impl, and closing its descriptor,
    // between the test and the shutdown.
    const std::lock_guard gate(*m_gate);
    // The duplicate refers to the same socket as libpq's descriptor, so shutting it down ends a
    // wait in another thread, whose call then fails as a lost connection.
    if (m_impl && m_impl->interruptFd >= 0)
        ::shutdown(m_impl->interruptFd, SHUT_RDWR);
}

void Session::Ping()
{
    // Firebird requires a FROM clause, and RDB$DATABASE has exactly one row. As this goes through
    // Query, a dead PostgreSQL or Firebird connection is also reopened when no transaction is
    // open.
    Query(m_impl->engine == Engine::Firebird ? QStringLiteral("SELECT 1 FROM RDB$DATABASE")
                                             : QStringLiteral("SELECT 1"));
}

// ---------------------------------------------------------------------------

Transaction::Transaction(Session& session) : m_session(session)
{
    // The flag allows one transaction per connection; they do not nest.
    if (session.m_impl->inTransaction)
        throw EDatabaseError(QStringLiteral("Já há uma transação aberta nesta conexão."));
    for (int attempt = 0;; ++attempt) {
        // The reference is taken anew on each turn, because Revive may have replaced the Impl.
        Session::Impl& d = *session.m_impl;
        try {
            // IMMEDIATE takes SQLite's write lock at once, so a conflict with another writer shows
            // here and not halfway through the work.
            if (d.engine == Engine::Sqlite3)
                d.sql << "BEGIN IMMEDIATE";
            else if (d.engine == Engine::Firebird)
                d.firebirdBegin(true);
            else
                d.sql << "BEGIN";
            break;
        } catch (...) {
            // Nothing of the transaction has run: a connection found dead
            // here is opened anew and the transaction begun on it.
            if (attempt == 0 && session.Revive())
                continue;
            d.rethrow(QStringLiteral("iniciar a transação"));
        }
    }
    Session::Impl& d = *session.m_impl;
    // The flags are set only once the transaction has begun, so a failure above leaves the session
    // free for another try.
    d.inTransaction = true;
    m_active = true;
}

Transaction::~Transaction()
{
    if (!m_active)
        return;
    try {
        // An exception leaving a destructor would end the program, so a failed rollback is
        // swallowed.
        Rollback();
    } catch (...) {
        // Nothing left to do: the connection drops the transaction when it closes.
    }
}

void Transaction::Commit()
{
    if (!m_active)
        throw EDatabaseError(QStringLiteral("A transação já foi encerrada."));
    Session::Impl& d = *m_session.m_impl;
    try {
        if (d.engine == Engine::Firebird)
            d.firebirdEnd(true);
        else
            d.sql << "COMMIT";
    } catch (...) {
        // A connection lost during the COMMIT leaves its outcome unknown; a
        // COMMIT the database refused stored nothing.
        if (d.engine == Engine::Postgresql) {
            auto* backend = static_cast<soci::postgresql_session_backend*>(d.sql.get_backend());
            if (!backend || PQstatus(backend->conn_) != CONNECTION_OK) {
                try {
                    // This call throws the translated error, whose message is then carried over
                    // into ECommitUnknown.
                    d.rethrow(QStringLiteral("confirmar a transação"));
                } catch (const ESqlError& e) {
                    throw ECommitUnknown(e.Message());
                }
            }
        }
        // Still open on SQLite after a refused COMMIT: the destructor rolls back.
        d.rethrow(QStringLiteral("confirmar a transação"));
    }
    // The flags change only after success; after a failed COMMIT the object is still active, and
    // its destructor attempts the rollback.
    m_active = false;
    d.inTransaction = false;
}

void Transaction::Rollback()
{
    if (!m_active)
        return;
    Session::Impl& d = *m_session.m_impl;
    // The flags are cleared before the ROLLBACK runs, so if it fails the destructor does not
    // repeat it and a dead connection can be revived afterwards.
    m_active = false;
    d.inTransaction = false;
    try {
        if (d.engine == Engine::Firebird)
            d.firebirdEnd(false);
        else
            d.sql << "ROLLBACK";
    } catch (...) {
        d.rethrow(QStringLiteral("desfazer a transação"));
    }
}

} // namespace kvl::db
