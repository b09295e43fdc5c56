// The Firebird engine: connecting (to a server or an embedded file), making a
// new database, and the transactions every Firebird statement runs in.

#include "platform/data/exceptions.h"
#include "platform/db/sessionimpl.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <ibase.h>
#include <soci/firebird/soci-firebird.h>
#include <soci/soci.h>

namespace kvl::db {

namespace {

static_assert(sizeof(isc_tr_handle) == sizeof(unsigned int), "Firebird handles are 32-bit");

soci::firebird_session_backend* backend(soci::session& sql)
{
    return static_cast<soci::firebird_session_backend*>(sql.get_backend());
}

// A value of the back end's "key=value" connection string: as it is, or in
// double quotes when it holds a space. The back end has no way to write a
// value with both a space and a double quote.
std::string connectValue(const QString& what, const std::string& value)
{
    bool space = false, quote = false;
    for (const char c : value) {
        space = space || c == ' ' || c == '\t' || c == '\n' || c == '\r';
        quote = quote || c == '"';
    }
    if (value.empty() || (!space && value.front() != '"'))
        return value;
    if (quote)
        throw ESqlError(QStringLiteral("O(a) %1 do banco de dados Firebird não pode ter espaços e aspas "
                                       "ao mesmo tempo.")
                            .arg(what));
    return '"' + value + '"';
}

// The database as Firebird names it: "host/port:path" on a server, the path
// alone for an embedded file.
std::string databaseName(const kvl::DatabaseSettings& s)
{
    std::string name = QFile::encodeName(s.Name.trimmed()).toStdString();
    if (s.Host.trimmed().isEmpty())
        return name;
    std::string where = s.Host.trimmed().toStdString();
    if (s.Port > 0)
        where += '/' + std::to_string(s.Port);
    return where + ':' + name;
}

// SQL text quoting: the value inside single quotes, a quote doubled.
std::string sqlQuote(const std::string& value)
{
    std::string out = "'";
    for (const char c : value) {
        if (c == '\'')
            out += '\'';
        out += c;
    }
    return out + '\'';
}

bool hasCode(const std::vector<ISC_STATUS>& status, ISC_STATUS code)
{
    for (std::size_t i = 0; i + 1 < status.size(); ++i) {
        if (status[i] == isc_arg_end)
            break;
        if (status[i] == isc_arg_gds && status[i + 1] == code)
            return true;
    }
    return false;
}

// The engine's own text of a status vector.
std::string statusText(const ISC_STATUS* status)
{
    std::string out;
    char buffer[1024];
    const ISC_STATUS* p = status;
    while (fb_interpret(buffer, sizeof buffer, &p) > 0) {
        if (!out.empty())
            out += "; ";
        out += buffer;
    }
    return out;
}

// CREATE DATABASE with the password only in this text, never in a message.
void createDatabase(const std::string& name, const kvl::DatabaseSettings& s, const std::string& password)
{
    std::string sql = "CREATE DATABASE " + sqlQuote(name);
    if (!s.User.trimmed().isEmpty())
        sql += " USER " + sqlQuote(s.User.trimmed().toStdString());
    if (!password.empty())
        sql += " PASSWORD " + sqlQuote(password);
    sql += " PAGE_SIZE 16384 DEFAULT CHARACTER SET WIN1252";
    ISC_STATUS_ARRAY status{};
    isc_db_handle db = 0;
    isc_tr_handle tr = 0;
    if (isc_dsql_execute_immediate(status, &db, &tr, 0, sql.c_str(), SQL_DIALECT_V6, nullptr))
        throw soci::firebird_soci_error(statusText(status), status);
    ISC_STATUS_ARRAY ignored{};
    isc_detach_database(ignored, &db);
}

} // namespace

bool IsFirebirdUniqueViolation(const soci::firebird_soci_error& e)
{
    return hasCode(e.status_, isc_unique_key_violation) || hasCode(e.status_, isc_no_dup);
}

long long FirebirdChangedRows(soci::statement& st)
{
    auto* b = static_cast<soci::firebird_statement_backend*>(st.get_backend());
    char items[] = {isc_info_sql_records};
    char result[128];
    ISC_STATUS_ARRAY status{};
    if (isc_dsql_sql_info(status, &b->stmtp_, sizeof items, items, sizeof result, result))
        throw soci::firebird_soci_error(statusText(status), status);
    // DDL answers without the block: it changed no rows.
    if (result[0] != isc_info_sql_records)
        return 0;
    long long changed = 0;
    const char* p = result + 3;
    const char* end = result + sizeof result;
    while (p < end && *p != isc_info_end) {
        const char item = *p++;
        const short length = short(isc_vax_integer(p, 2));
        p += 2;
        if (p + length > end)
            break;
        const long long value = isc_vax_integer(p, length);
        if (item == isc_info_req_insert_count || item == isc_info_req_update_count ||
            item == isc_info_req_delete_count)
            changed += value;
        p += length;
    }
    return changed;
}

void FirebirdDropStatement(soci::statement& st)
{
    auto* b = static_cast<soci::firebird_statement_backend*>(st.get_backend());
    if (!b || !b->stmtp_)
        return;
    ISC_STATUS_ARRAY status{};
    isc_dsql_free_statement(status, &b->stmtp_, DSQL_drop);
    b->stmtp_ = 0; // on a dead connection too: nothing is left to free there
}

bool IsFirebirdUpdateConflict(const soci::firebird_soci_error& e)
{
    return hasCode(e.status_, isc_update_conflict);
}

void Session::Impl::openFirebird(Session::OpenMode mode)
{
    const QString name = settings.Name.trimmed();
    if (name.isEmpty())
        throw ESqlError(QStringLiteral("O banco de dados Firebird não foi informado (name)."));
    const bool embedded = settings.Host.trimmed().isEmpty();
    if (embedded && mode == Session::OpenMode::Create) {
        const QFileInfo info(name);
        if (!QDir().mkpath(info.absolutePath()))
            throw ESqlError(QStringLiteral("Não foi possível criar a pasta %1 do banco de dados.")
                                .arg(info.absolutePath()));
    }
    const std::string where = databaseName(settings);
    std::string connect = "service=" + connectValue(QStringLiteral("nome"), where);
    if (!settings.User.trimmed().isEmpty())
        connect += " user=" + connectValue(QStringLiteral("usuário"), settings.User.trimmed().toStdString());
    if (!password.empty())
        connect += " password=" + connectValue(QStringLiteral("senha"), password);
    // The repertoire the data sets hold: text arrives and leaves as its bytes.
    connect += " charset=WIN1252";
    try {
        try {
            sql.open(soci::firebird, connect);
        } catch (const soci::firebird_soci_error& e) {
            if (mode != Session::OpenMode::Create)
                throw;
            // Missing, or not ours to open: a failed CREATE leaves the first failure standing.
            try {
                createDatabase(where, settings, password);
            } catch (const soci::firebird_soci_error&) {
                throw e;
            }
            sql.open(soci::firebird, connect);
        }
        // The back end's transaction handle, to start transactions of our own
        // kind in it. Its library exports no accessor: the handle is the
        // member declared right after the connection's, which a transaction
        // begun and ended here proves before it is used.
        auto* b = backend(sql);
        unsigned int* handle = &b->dbhp_ + 1;
        bool found = *handle == 0;
        if (found) {
            sql.begin();
            found = *handle != 0;
            sql.commit();
            found = found && *handle == 0;
        }
        if (!found)
            throw ESqlError(
                QStringLiteral("Falha no banco de dados Firebird: esta versão da biblioteca SOCI não é "
                               "a esperada (transações)."));
        fbTransaction = handle;
    } catch (const soci::firebird_soci_error& e) {
        if (mode == Session::OpenMode::Existing && hasCode(e.status_, isc_io_error))
            throw ESqlError(QStringLiteral("Falha no banco de dados Firebird ao conectar a %1: %2 Crie-o com "
                                           "\"kvl-db init\".")
                                .arg(describe, scrub(QString::fromStdString(e.get_error_message()))));
        rethrow(QStringLiteral("conectar a %1").arg(describe));
    } catch (...) {
        rethrow(QStringLiteral("conectar a %1").arg(describe));
    }
}

bool Session::Impl::firebirdAlive()
{
    auto* b = backend(sql);
    return b && b->is_connected();
}

void Session::Impl::firebirdBegin(bool write)
{
    if (*fbTransaction) {
        if (!write || !fbReading)
            return;
        // The reads' transaction gives way to a writer's.
        fbReading = false;
        sql.commit();
    }
    // Read committed, record versions, waiting at most 10 s for a row another
    // transaction holds (as SQLite's busy timeout); reads alone read only.
    static const char writeTpb[] = {isc_tpb_version3,
                                    isc_tpb_write,
                                    isc_tpb_read_committed,
                                    isc_tpb_rec_version,
                                    isc_tpb_wait,
                                    isc_tpb_lock_timeout,
                                    4,
                                    10,
                                    0,
                                    0,
                                    0};
    static const char readTpb[] = {isc_tpb_version3, isc_tpb_read, isc_tpb_read_committed,
                                   isc_tpb_rec_version, isc_tpb_nowait};
    const char* tpb = write ? writeTpb : readTpb;
    const short length = write ? short(sizeof writeTpb) : short(sizeof readTpb);
    ISC_STATUS_ARRAY status{};
    if (isc_start_transaction(status, fbTransaction, 1, &backend(sql)->dbhp_, length, tpb))
        throw soci::firebird_soci_error(statusText(status), status);
    fbReading = !write;
}

void Session::Impl::firebirdEnd(bool commit)
{
    if (!*fbTransaction)
        return;
    fbReading = false;
    if (commit)
        sql.commit();
    else
        sql.rollback();
}

FirebirdStatementTransaction::FirebirdStatementTransaction(Session::Impl& session, bool write)
{
    if (session.engine != Engine::Firebird || session.inTransaction)
        return;
    session.firebirdBegin(write);
    // A read-only read-committed transaction sees every commit made before
    // each statement and holds back no garbage collection: the reads keep
    // one open instead of a start and a commit around each of them.
    if (!session.fbReading)
        m_session = &session;
}

FirebirdStatementTransaction::~FirebirdStatementTransaction()
{
    if (!m_session)
        return;
    try {
        m_session->firebirdEnd(false);
    } catch (...) {
        // The connection drops the transaction when it closes.
    }
}

void FirebirdStatementTransaction::Commit()
{
    if (!m_session)
        return;
    m_session->firebirdEnd(true); // a refused commit leaves it to the destructor
    m_session = nullptr;
}

} // namespace kvl::db
