#include "platform/db/session.h"

#include "platform/data/cp1252.h"
#include "platform/data/exceptions.h"
#include "platform/data/secrets.h"
#include "platform/db/sqltext.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <charconv>
#include <cstring>
#include <deque>
#include <libpq-fe.h>
#include <mutex>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>
#include <unordered_map>

namespace kvl::db {

QString EngineName(kvl::db::Engine engine)
{
    return engine == Engine::Sqlite3 ? QStringLiteral("sqlite3") : QStringLiteral("postgresql");
}

namespace {

constexpr std::size_t kStatementCacheSize = 64;

QString engineLabel(kvl::db::Engine engine)
{
    return engine == Engine::Sqlite3 ? QStringLiteral("SQLite") : QStringLiteral("PostgreSQL");
}

// libpq quoting: single quotes, with backslash before quote and backslash.
std::string conninfoQuote(const std::string& value)
{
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
    const QString s = conninfo.trimmed();
    return s.startsWith(QLatin1String("postgresql://")) || s.startsWith(QLatin1String("postgres://"));
}

} // namespace

struct Session::Impl {
    kvl::db::Engine engine = Engine::Sqlite3;
    kvl::DatabaseSettings settings; // to open a connection anew
    soci::session sql;
    QString describe;
    std::string password; // only to keep it out of messages
    bool inTransaction = false;
    std::unordered_map<std::string, std::unique_ptr<Statement>> cache;
    std::deque<std::string> cacheOrder;

    QString scrub(QString text) const
    {
        return kvl::secrets::Redact(std::move(text), {QString::fromStdString(password)}).trimmed();
    }

    // Maps the failure in flight to our exceptions. Call from a catch block.
    [[noreturn]] void rethrow(const QString& doing) const;
};

void Session::Impl::rethrow(const QString& doing) const
{
    const QString prefix =
        doing.isEmpty()
            ? QStringLiteral("Falha no banco de dados %1: ").arg(engineLabel(engine))
            : QStringLiteral("Falha no banco de dados %1 ao %2: ").arg(engineLabel(engine), doing);
    try {
        throw;
    } catch (const kvl::Exception&) {
        throw;
    } catch (const soci::sqlite3_soci_error& e) {
        const QString text = prefix + scrub(QString::fromStdString(e.get_error_message()));
        bool unique = false;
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
        if (e.sqlstate() == "23505")
            throw EUniqueViolation(text);
        if (e.sqlstate() == "55P03")
            throw EDatabaseBusy(text);
        throw ESqlError(text);
    } catch (const soci::soci_error& e) {
        throw ESqlError(prefix + scrub(QString::fromStdString(e.get_error_message())));
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        throw ESqlError(prefix + scrub(QString::fromUtf8(e.what())));
    }
}

namespace {

std::string buildConnInfo(const kvl::DatabaseSettings& s, const std::string& password)
{
    if (!s.Connection.trimmed().isEmpty()) {
        std::string info = s.Connection.trimmed().toStdString();
        if (!password.empty()) {
            if (isUri(s.Connection))
                info += (info.find('?') == std::string::npos ? "?" : "&") + std::string("password=") +
                        percentEncode(password);
            else
                info += " password=" + conninfoQuote(password);
        }
        return info;
    }
    std::string info;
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

Session::Session(const kvl::DatabaseSettings& settings, OpenMode mode) : m_impl(std::make_unique<Impl>())
{
    Impl& d = *m_impl;
    d.settings = settings;
    const QString driver = settings.Driver.trimmed().toLower();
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
            if (mode == OpenMode::Existing && !info.exists())
                throw ESqlError(QStringLiteral("O banco de dados SQLite %1 não existe. Crie-o com "
                                               "\"kvl-db init\".")
                                    .arg(name));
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
        } catch (...) {
            d.rethrow(QStringLiteral("conectar a %1").arg(d.describe));
        }
    } else {
        throw ESqlError(
            QStringLiteral("Driver de banco de dados desconhecido: \"%1\" (use sqlite3 ou postgresql).")
                .arg(settings.Driver));
    }
}

Session::~Session()
{
    if (m_impl) {
        // Statements go before the connection they were prepared on.
        m_impl->cache.clear();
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

namespace {

void copyParams(TParams& target, const TParams& given)
{
    for (int i = 0; i < target.Count(); ++i) {
        TParam& param = target[i];
        const TParam* value = given.FindParam(param.Name());
        if (!value)
            throw EDatabaseError(QStringLiteral("O parâmetro %1 não recebeu valor.").arg(param.Name()));
        param = *value;
    }
}

} // namespace

// ---------------------------------------------------------------------------

namespace {

struct SqliteStatementDeleter {
    void operator()(sqlite_api::sqlite3_stmt* st) const { sqlite_api::sqlite3_finalize(st); }
};
using SqliteStatementPtr = std::unique_ptr<sqlite_api::sqlite3_stmt, SqliteStatementDeleter>;

sqlite_api::sqlite3* sqliteConnection(soci::session& sql)
{
    return static_cast<soci::sqlite3_session_backend*>(sql.get_backend())->conn_;
}

[[noreturn]] void throwSqlite(sqlite_api::sqlite3* conn, int code)
{
    throw soci::sqlite3_soci_error(sqlite_api::sqlite3_errmsg(conn), code);
}

// What a result column is, as far as the engine tells before the rows.
struct ColumnInfo {
    QString name;
    enum class Kind { Text, Number, Undecided } kind = Kind::Text;
    int size = 0;           // declared size of a text column, 0 when unknown
    bool trimRight = false; // PostgreSQL pads char(n)
};

// SQLite's column affinity rules, applied to the declared type.
ColumnInfo::Kind sqliteKind(const char* decl)
{
    if (!decl)
        return ColumnInfo::Kind::Undecided;
    const QByteArray t = QByteArray(decl).toUpper();
    if (t.contains("INT"))
        return ColumnInfo::Kind::Number;
    if (t.contains("CHAR") || t.contains("CLOB") || t.contains("TEXT") || t.contains("BLOB") || t.isEmpty())
        return ColumnInfo::Kind::Text;
    return ColumnInfo::Kind::Number; // REAL, FLOAT, DOUBLE, NUMERIC, DECIMAL...
}

int sizeIn(const char* decl)
{
    const char* open = decl ? std::strchr(decl, '(') : nullptr;
    if (!open)
        return 0;
    int size = 0;
    const char* end = decl + std::strlen(decl);
    const auto result = std::from_chars(open + 1, end, size);
    return result.ec == std::errc() && size > 0 ? size : 0;
}

bool isNumeric(soci::data_type type)
{
    return type == soci::dt_double || type == soci::dt_integer || type == soci::dt_long_long ||
           type == soci::dt_unsigned_long_long;
}

bool isAscii(std::string_view text)
{
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

void appendNumber(std::string& out, double value)
{
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.assign(buffer, result.ptr);
}

enum class CellKind { Null, Number, Text };

// Rows straight from an SQLite statement: values are read in place.
class SqliteCursor {
public:
    SqliteCursor(sqlite_api::sqlite3* conn, sqlite_api::sqlite3_stmt* st) : m_conn(conn), m_st(st) { Step(); }

    std::vector<ColumnInfo> Columns() const
    {
        std::vector<ColumnInfo> columns(std::size_t(sqlite_api::sqlite3_column_count(m_st)));
        for (std::size_t c = 0; c < columns.size(); ++c) {
            const char* decl = sqlite_api::sqlite3_column_decltype(m_st, int(c));
            columns[c].name = QString::fromUtf8(sqlite_api::sqlite3_column_name(m_st, int(c)));
            columns[c].kind = sqliteKind(decl);
            columns[c].size = columns[c].kind == ColumnInfo::Kind::Text ? sizeIn(decl) : 0;
        }
        return columns;
    }
    bool Valid() const noexcept { return m_row; }
    void Next() { Step(); }
    CellKind Kind(int c) const
    {
        switch (sqlite_api::sqlite3_column_type(m_st, c)) {
        case SQLITE_NULL:
            return CellKind::Null;
        case SQLITE_INTEGER:
        case SQLITE_FLOAT:
            return CellKind::Number;
        default:
            return CellKind::Text;
        }
    }
    double Number(int c) const { return sqlite_api::sqlite3_column_double(m_st, c); }
    // Kind(c) was Text.
    std::string_view Text(int c)
    {
        const auto* text = reinterpret_cast<const char*>(sqlite_api::sqlite3_column_text(m_st, c));
        return text ? std::string_view(text, std::size_t(sqlite_api::sqlite3_column_bytes(m_st, c)))
                    : std::string_view();
    }
    // Kind(c) was Number, wanted as text.
    std::string_view NumberText(int c)
    {
        if (sqlite_api::sqlite3_column_type(m_st, c) == SQLITE_INTEGER)
            return Text(c);
        appendNumber(m_buffer, sqlite_api::sqlite3_column_double(m_st, c)); // shortest form, as PostgreSQL's
        return m_buffer;
    }

private:
    void Step()
    {
        const int rc = sqlite_api::sqlite3_step(m_st);
        if (rc == SQLITE_ROW) {
            m_row = true;
        } else if (rc == SQLITE_DONE) {
            m_row = false;
        } else {
            m_row = false;
            throwSqlite(m_conn, rc);
        }
    }

    sqlite_api::sqlite3* m_conn;
    sqlite_api::sqlite3_stmt* m_st;
    bool m_row = false;
    std::string m_buffer;
};

// Rows of a SOCI statement fetched one at a time into a dynamic row.
class SociCursor {
public:
    SociCursor(soci::statement& st, soci::row& row) : m_st(st), m_row(row) { m_valid = m_st.execute(true); }

    std::vector<ColumnInfo> Columns() const
    {
        std::vector<ColumnInfo> columns(m_row.size());
        auto* backend = static_cast<soci::postgresql_statement_backend*>(m_st.get_backend());
        const PGresult* result = backend ? static_cast<const PGresult*>(backend->result_) : nullptr;
        constexpr Oid kBpchar = 1042, kVarchar = 1043;
        for (std::size_t c = 0; c < columns.size(); ++c) {
            const soci::column_properties& props = m_row.get_properties(c);
            columns[c].name = QString::fromStdString(props.get_name());
            columns[c].kind =
                isNumeric(props.get_data_type()) ? ColumnInfo::Kind::Number : ColumnInfo::Kind::Text;
            if (result && int(c) < PQnfields(result)) {
                const Oid type = PQftype(result, int(c));
                const int mod = PQfmod(result, int(c));
                if ((type == kBpchar || type == kVarchar) && mod > 4)
                    columns[c].size = mod - 4;
                columns[c].trimRight = type == kBpchar;
            }
        }
        return columns;
    }
    bool Valid() const noexcept { return m_valid; }
    void Next() { m_valid = m_st.fetch(); }
    CellKind Kind(int c) const
    {
        const std::size_t k = std::size_t(c);
        if (m_row.get_indicator(k) == soci::i_null)
            return CellKind::Null;
        return isNumeric(m_row.get_properties(k).get_data_type()) ? CellKind::Number : CellKind::Text;
    }
    double Number(int c) const
    {
        const std::size_t k = std::size_t(c);
        switch (m_row.get_properties(k).get_data_type()) {
        case soci::dt_double:
            return m_row.get<double>(k);
        case soci::dt_integer:
            return m_row.get<int>(k);
        case soci::dt_long_long:
            return double(m_row.get<long long>(k));
        case soci::dt_unsigned_long_long:
            return double(m_row.get<unsigned long long>(k));
        default:
            return 0;
        }
    }
    std::string_view Text(int c)
    {
        const std::size_t k = std::size_t(c);
        if (m_row.get_properties(k).get_data_type() == soci::dt_date) {
            const std::tm tm = m_row.get<std::tm>(k);
            char buffer[64];
            std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
            m_buffer = buffer;
        } else {
            m_buffer = m_row.get<std::string>(k);
        }
        return m_buffer;
    }
    std::string_view NumberText(int c)
    {
        appendNumber(m_buffer, Number(c));
        return m_buffer;
    }

private:
    soci::statement& m_st;
    soci::row& m_row;
    bool m_valid = false;
    std::string m_buffer;
};

struct ColumnPlan {
    int column = -1;
    bool targetNumeric = false;
    bool decided = true; // false: SQLite told no type; the first value decides
    bool trimRight = false;
    bool sizeUnknown = false;
    QString name;
};

// Reads every row of the cursor into a packet, shaped to the given fields or
// to the columns.
template <typename Cursor> kvl::Packet readRows(Cursor& cursor, const std::vector<kvl::FieldDef>* shape)
{
    const std::vector<ColumnInfo> columns = cursor.Columns();
    kvl::Packet packet;
    std::vector<ColumnPlan> plan;
    if (!shape) {
        plan.resize(columns.size());
        packet.Fields.resize(columns.size());
        for (std::size_t c = 0; c < columns.size(); ++c) {
            ColumnPlan& p = plan[c];
            p.column = int(c);
            p.name = columns[c].name.toUpper();
            p.decided = columns[c].kind != ColumnInfo::Kind::Undecided;
            p.targetNumeric = columns[c].kind == ColumnInfo::Kind::Number;
            p.trimRight = columns[c].trimRight;
            p.sizeUnknown = columns[c].size <= 0;
            packet.Fields[c].Name = p.name;
            packet.Fields[c].Size = columns[c].size;
        }
    } else {
        packet.Fields = *shape;
        plan.resize(shape->size());
        for (std::size_t f = 0; f < shape->size(); ++f) {
            ColumnPlan& p = plan[f];
            p.name = (*shape)[f].Name;
            for (std::size_t c = 0; c < columns.size(); ++c) {
                if (columns[c].name.compare(p.name, Qt::CaseInsensitive) == 0) {
                    p.column = int(c);
                    break;
                }
            }
            if (p.column < 0)
                throw EDatabaseError(
                    QStringLiteral("O campo %1 não está entre as colunas da consulta.").arg(p.name));
            p.targetNumeric = (*shape)[f].Type == TFieldType::ftFloat;
            p.trimRight = columns[std::size_t(p.column)].trimRight;
        }
    }

    std::vector<int> longest(plan.size(), 0);
    RecordBuilder builder(int(plan.size()));
    std::string converted;
    for (; cursor.Valid(); cursor.Next()) {
        for (std::size_t f = 0; f < plan.size(); ++f) {
            ColumnPlan& p = plan[f];
            const int c = p.column;
            const CellKind kind = cursor.Kind(c);
            if (kind == CellKind::Null) {
                builder.AddNull();
                continue;
            }
            if (!p.decided) {
                p.targetNumeric = kind == CellKind::Number;
                p.decided = true;
            }
            if (p.targetNumeric) {
                if (kind == CellKind::Number) {
                    builder.AddNumber(cursor.Number(c));
                    continue;
                }
                const std::string_view text = cursor.Text(c);
                double value = 0;
                const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
                if (result.ec != std::errc() || result.ptr != text.data() + text.size())
                    throw EDatabaseError(
                        QStringLiteral("O valor \"%1\" da coluna %2 não é um número.")
                            .arg(QString::fromUtf8(text.data(), qsizetype(text.size())), p.name));
                builder.AddNumber(value);
                continue;
            }
            std::string_view bytes = kind == CellKind::Number ? cursor.NumberText(c) : cursor.Text(c);
            if (p.trimRight) {
                const std::size_t end = bytes.find_last_not_of(' ');
                bytes = bytes.substr(0, end == std::string_view::npos ? 0 : end + 1);
            }
            if (!isAscii(bytes)) {
                try {
                    converted = cp1252::FromUtf8(bytes);
                } catch (const kvl::Exception& e) {
                    throw ESqlError(
                        QStringLiteral(
                            "A coluna %1 tem um valor fora do conjunto de caracteres Windows-1252: %2")
                            .arg(p.name, e.Message()));
                }
                bytes = converted;
            }
            if (p.sizeUnknown)
                longest[f] = std::max(longest[f], int(bytes.size()));
            builder.AddText(bytes);
        }
        packet.Rows.push_back(builder.Finish());
    }
    if (!shape) {
        for (std::size_t f = 0; f < plan.size(); ++f) {
            packet.Fields[f].Type = plan[f].targetNumeric ? TFieldType::ftFloat : TFieldType::ftString;
            if (plan[f].targetNumeric)
                packet.Fields[f].Size = 0;
            else if (plan[f].sizeUnknown)
                packet.Fields[f].Size = std::max(1, longest[f]);
        }
    }
    return packet;
}

} // namespace

struct Statement::Impl {
    Session::Impl* session = nullptr;
    detail::ParsedSql parsed;
    TParams params;
    bool oneTime = false; // run once: no server-side prepared statement

    // Prepared state. SQLite: the engine's own statement, read in place.
    // PostgreSQL: a SOCI statement with a dynamic row.
    SqliteStatementPtr lite;
    std::unique_ptr<soci::row> row;
    std::unique_ptr<soci::statement> st;
    bool preparedForQuery = false;
    std::vector<TParamType> preparedTypes;
    std::vector<std::string> texts;
    std::vector<double> numbers;
    std::vector<long long> integers;
    std::vector<soci::indicator> indicators;

    bool sqlite() const { return session->engine == Engine::Sqlite3; }
    void reset()
    {
        lite.reset();
        st.reset();
        row.reset();
    }
    void prepare(bool forQuery);
    void bindValues();
    kvl::Packet query(const std::vector<kvl::FieldDef>* shape);
    long long execute();
};

void Statement::Impl::prepare(bool forQuery)
{
    std::vector<TParamType> types;
    types.reserve(std::size_t(params.Count()));
    for (int i = 0; i < params.Count(); ++i)
        types.push_back(params[i].DataType());
    if (sqlite()) {
        // Types do not change an SQLite statement.
        if (lite) {
            sqlite_api::sqlite3_reset(lite.get());
            return;
        }
        const std::string text = detail::RenderSql(parsed, detail::Dialect::Sqlite3, types);
        sqlite_api::sqlite3* conn = sqliteConnection(session->sql);
        sqlite_api::sqlite3_stmt* handle = nullptr;
        const int rc = sqlite_api::sqlite3_prepare_v2(conn, text.c_str(), int(text.size()), &handle, nullptr);
        if (rc != SQLITE_OK) {
            sqlite_api::sqlite3_finalize(handle);
            throwSqlite(conn, rc);
        }
        lite.reset(handle);
        texts.assign(types.size(), std::string());
        return;
    }
    if (st && preparedForQuery == forQuery && types == preparedTypes)
        return;
    reset();
    const std::size_t n = types.size();
    texts.assign(n, std::string());
    numbers.assign(n, 0.0);
    integers.assign(n, 0);
    indicators.assign(n, soci::i_null);
    const std::string text = detail::RenderSql(parsed, detail::Dialect::Postgresql, types);
    auto statement = std::make_unique<soci::statement>(session->sql);
    if (forQuery) {
        row = std::make_unique<soci::row>();
        statement->exchange(soci::into(*row));
    }
    // By name, one use per occurrence: the back end can then say which
    // parameter a failure was about.
    int occurrence = 0;
    for (const int p : parsed.param) {
        if (p < 0)
            continue;
        const std::size_t i = std::size_t(p);
        const std::string name = "p" + std::to_string(++occurrence);
        switch (types[i]) {
        case TParamType::ptString:
            statement->exchange(soci::use(texts[i], indicators[i], name));
            break;
        case TParamType::ptFloat:
            statement->exchange(soci::use(numbers[i], indicators[i], name));
            break;
        case TParamType::ptInteger:
            statement->exchange(soci::use(integers[i], indicators[i], name));
            break;
        }
    }
    statement->alloc();
    statement->prepare(text, oneTime ? soci::details::st_one_time_query : soci::details::st_repeatable_query);
    statement->define_and_bind();
    st = std::move(statement);
    preparedForQuery = forQuery;
    preparedTypes = std::move(types);
}

void Statement::Impl::bindValues()
{
    if (sqlite()) {
        sqlite_api::sqlite3_stmt* handle = lite.get();
        sqlite_api::sqlite3_clear_bindings(handle);
        for (int i = 0; i < params.Count(); ++i) {
            const TParam& param = params[i];
            int rc = SQLITE_OK;
            if (param.IsNull()) {
                rc = sqlite_api::sqlite3_bind_null(handle, i + 1);
            } else if (param.DataType() == TParamType::ptString) {
                texts[std::size_t(i)] = param.Utf8(); // kept until the next bind
                const std::string& text = texts[std::size_t(i)];
                rc = sqlite_api::sqlite3_bind_text(handle, i + 1, text.data(), int(text.size()),
                                                   SQLITE_STATIC);
            } else if (param.DataType() == TParamType::ptInteger) {
                rc = sqlite_api::sqlite3_bind_int64(handle, i + 1, param.Integer());
            } else {
                rc = sqlite_api::sqlite3_bind_double(handle, i + 1, param.Number());
            }
            if (rc != SQLITE_OK)
                throwSqlite(sqliteConnection(session->sql), rc);
        }
        return;
    }
    for (int i = 0; i < params.Count(); ++i) {
        const TParam& param = params[i];
        const std::size_t k = std::size_t(i);
        indicators[k] = param.IsNull() ? soci::i_null : soci::i_ok;
        switch (param.DataType()) {
        case TParamType::ptString:
            texts[k] = param.Utf8();
            break;
        case TParamType::ptFloat:
            numbers[k] = param.Number();
            break;
        case TParamType::ptInteger:
            integers[k] = param.Integer();
            break;
        }
    }
}

kvl::Packet Statement::Impl::query(const std::vector<kvl::FieldDef>* shape)
{
    prepare(true);
    bindValues();
    if (sqlite()) {
        SqliteCursor cursor(sqliteConnection(session->sql), lite.get());
        kvl::Packet packet = readRows(cursor, shape);
        sqlite_api::sqlite3_reset(lite.get()); // ends the read: no lock held between calls
        return packet;
    }
    SociCursor cursor(*st, *row);
    return readRows(cursor, shape);
}

long long Statement::Impl::execute()
{
    prepare(false);
    bindValues();
    if (sqlite()) {
        sqlite_api::sqlite3* conn = sqliteConnection(session->sql);
        const long long before = sqlite_api::sqlite3_total_changes64(conn);
        int rc;
        while ((rc = sqlite_api::sqlite3_step(lite.get())) == SQLITE_ROW) {
        }
        if (rc != SQLITE_DONE)
            throwSqlite(conn, rc);
        // Rows the statement changed itself, not those its triggers changed;
        // a statement that changed nothing (DDL above all) leaves the count
        // of the one before it, hence the total as a guard.
        const long long changed =
            sqlite_api::sqlite3_total_changes64(conn) == before ? 0 : sqlite_api::sqlite3_changes64(conn);
        sqlite_api::sqlite3_reset(lite.get());
        return changed;
    }
    st->execute(true);
    return st->get_affected_rows();
}

Statement::Statement(Session& session, const QString& sql) : m_impl(std::make_unique<Impl>())
{
    Impl& d = *m_impl;
    d.session = session.m_impl.get();
    const std::string utf8 = sql.toStdString();
    d.parsed = detail::ParseSql(utf8);
    if (d.parsed.severalStatements)
        throw ESqlError(QStringLiteral("Só um comando SQL por vez pode ser executado."));
    d.params.Assign(QStringList(d.parsed.names.begin(), d.parsed.names.end()));
}

Statement::~Statement() = default;
Statement::Statement(Statement&&) noexcept = default;
Statement& Statement::operator=(Statement&&) noexcept = default;

TParams& Statement::Params() noexcept
{
    return m_impl->params;
}

TParam& Statement::ParamByName(const QString& name)
{
    return m_impl->params.ParamByName(name);
}

kvl::Packet Statement::Query()
{
    Impl& d = *m_impl;
    try {
        return d.query(nullptr);
    } catch (...) {
        d.reset();
        d.session->rethrow(QStringLiteral("consultar"));
    }
}

kvl::Packet Statement::Query(const std::vector<kvl::FieldDef>& fields)
{
    Impl& d = *m_impl;
    try {
        return d.query(&fields);
    } catch (...) {
        d.reset();
        d.session->rethrow(QStringLiteral("consultar"));
    }
}

long long Statement::Execute()
{
    Impl& d = *m_impl;
    try {
        return d.execute();
    } catch (...) {
        d.reset();
        d.session->rethrow(QStringLiteral("executar o comando"));
    }
}

// ---------------------------------------------------------------------------

namespace {

Statement& cachedStatement(Session& session, Session::Impl& d, const QString& sql)
{
    std::string key = sql.toStdString();
    auto it = d.cache.find(key);
    if (it != d.cache.end())
        return *it->second;
    auto statement = std::make_unique<Statement>(session, sql);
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
    if (d.engine != Engine::Postgresql || d.inTransaction)
        return false;
    auto* backend = static_cast<soci::postgresql_session_backend*>(d.sql.get_backend());
    if (backend && PQstatus(backend->conn_) == CONNECTION_OK)
        return false;
    try {
        Session fresh(d.settings);
        std::swap(m_impl, fresh.m_impl); // the dead one goes with fresh
    } catch (const kvl::Exception&) {
        return false; // still down: the first failure stands
    }
    return true;
}

kvl::Packet Session::Query(const QString& sql, const TParams& params)
{
    for (int attempt = 0;; ++attempt) {
        try {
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

long long Session::Execute(const QString& sql, const TParams& params)
{
    if (ParseParamNames(sql.toStdString()).isEmpty()) {
        // Statements without parameters (DDL above all) are run once, not kept.
        Statement st(*this, sql);
        st.m_impl->oneTime = true;
        return st.Execute();
    }
    Statement& st = cachedStatement(*this, *m_impl, sql);
    copyParams(st.Params(), params);
    return st.Execute();
}

void Session::Ping()
{
    Query(QStringLiteral("SELECT 1"));
}

// ---------------------------------------------------------------------------

Transaction::Transaction(Session& session) : m_session(session)
{
    if (session.m_impl->inTransaction)
        throw EDatabaseError(QStringLiteral("Já há uma transação aberta nesta conexão."));
    for (int attempt = 0;; ++attempt) {
        Session::Impl& d = *session.m_impl;
        try {
            if (d.engine == Engine::Sqlite3)
                d.sql << "BEGIN IMMEDIATE";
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
    d.inTransaction = true;
    m_active = true;
}

Transaction::~Transaction()
{
    if (!m_active)
        return;
    try {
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
        d.sql << "COMMIT";
    } catch (...) {
        // Still open on SQLite after a refused COMMIT: the destructor rolls back.
        d.rethrow(QStringLiteral("confirmar a transação"));
    }
    m_active = false;
    d.inTransaction = false;
}

void Transaction::Rollback()
{
    if (!m_active)
        return;
    Session::Impl& d = *m_session.m_impl;
    m_active = false;
    d.inTransaction = false;
    try {
        d.sql << "ROLLBACK";
    } catch (...) {
        d.rethrow(QStringLiteral("desfazer a transação"));
    }
}

} // namespace kvl::db
