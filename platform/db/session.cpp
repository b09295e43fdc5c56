#include "platform/db/session.h"

#include "platform/data/cp1252.h"
#include "platform/data/exceptions.h"
#include "platform/db/sqltext.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <charconv>
#include <cstring>
#include <deque>
#include <libpq-fe.h>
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

// A connection string as it may be shown: any password in it is masked.
QString RedactConnInfo(const QString& conninfo)
{
    QString out = conninfo;
    static const QRegularExpression keyword(QStringLiteral(R"((password\s*=\s*)('(?:[^'\\]|\\.)*'|[^\s&]*))"),
                                            QRegularExpression::CaseInsensitiveOption);
    out.replace(keyword, QStringLiteral("\\1***"));
    static const QRegularExpression userinfo(QStringLiteral(R"(^(\s*postgres(?:ql)?://[^:/@]*):[^@/]*@)"));
    out.replace(userinfo, QStringLiteral("\\1:***@"));
    return out;
}

struct Session::Impl {
    kvl::db::Engine engine = Engine::Sqlite3;
    soci::session sql;
    QString describe;
    std::string password; // only to keep it out of messages
    bool inTransaction = false;
    std::unordered_map<std::string, std::unique_ptr<Statement>> cache;
    std::deque<std::string> cacheOrder;

    QString scrub(QString text) const
    {
        if (password.size() >= 3)
            text.replace(QString::fromStdString(password), QStringLiteral("***"));
        return RedactConnInfo(text).trimmed();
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
        throw ESqlError(text);
    } catch (const soci::postgresql_soci_error& e) {
        const QString text = prefix + scrub(QString::fromStdString(e.get_error_message()));
        if (e.sqlstate() == "23505")
            throw EUniqueViolation(text);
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

struct Statement::Impl {
    Session::Impl* session = nullptr;
    QString sourceText;
    detail::ParsedSql parsed;
    TParams params;

    // Prepared state
    std::unique_ptr<soci::row> row;
    std::unique_ptr<soci::statement> st;
    bool preparedForQuery = false;
    std::vector<TParamType> preparedTypes;
    std::vector<std::string> texts;
    std::vector<double> numbers;
    std::vector<long long> integers;
    std::vector<soci::indicator> indicators;

    void reset()
    {
        st.reset();
        row.reset();
    }

    void prepare(bool forQuery);
    void bindValues();
    kvl::Packet read(const std::vector<kvl::FieldDef>* shape);
};

void Statement::Impl::prepare(bool forQuery)
{
    std::vector<TParamType> types;
    types.reserve(std::size_t(params.Count()));
    for (int i = 0; i < params.Count(); ++i)
        types.push_back(params[i].DataType());
    if (st && preparedForQuery == forQuery && types == preparedTypes)
        return;
    reset();
    const std::size_t n = types.size();
    texts.assign(n, std::string());
    numbers.assign(n, 0.0);
    integers.assign(n, 0);
    indicators.assign(n, soci::i_null);
    const std::string text = detail::RenderSql(
        parsed, session->engine == Engine::Sqlite3 ? detail::Dialect::Sqlite3 : detail::Dialect::Postgresql,
        types);
    auto statement = std::make_unique<soci::statement>(session->sql);
    if (forQuery) {
        row = std::make_unique<soci::row>();
        statement->exchange(soci::into(*row));
    }
    for (std::size_t i = 0; i < n; ++i) {
        switch (types[i]) {
        case TParamType::ptString:
            statement->exchange(soci::use(texts[i], indicators[i]));
            break;
        case TParamType::ptFloat:
            statement->exchange(soci::use(numbers[i], indicators[i]));
            break;
        case TParamType::ptInteger:
            statement->exchange(soci::use(integers[i], indicators[i]));
            break;
        }
    }
    statement->alloc();
    statement->prepare(text, soci::details::st_repeatable_query);
    statement->define_and_bind();
    st = std::move(statement);
    preparedForQuery = forQuery;
    preparedTypes = std::move(types);
}

void Statement::Impl::bindValues()
{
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

namespace {

bool isNumeric(soci::data_type type)
{
    return type == soci::dt_double || type == soci::dt_integer || type == soci::dt_long_long ||
           type == soci::dt_unsigned_long_long;
}

// The declared size of a text column, 0 when the engine does not tell it.
int declaredSize(Engine engine, soci::statement& st, int column)
{
    if (engine == Engine::Sqlite3) {
        auto* backend = static_cast<soci::sqlite3_statement_backend*>(st.get_backend());
        const char* decl =
            backend && backend->stmt_ ? sqlite_api::sqlite3_column_decltype(backend->stmt_, column) : nullptr;
        if (!decl)
            return 0;
        const char* open = std::strchr(decl, '(');
        if (!open)
            return 0;
        int size = 0;
        const char* end = decl + std::strlen(decl);
        const auto result = std::from_chars(open + 1, end, size);
        return result.ec == std::errc() && size > 0 ? size : 0;
    }
    auto* backend = static_cast<soci::postgresql_statement_backend*>(st.get_backend());
    const PGresult* result = backend ? static_cast<const PGresult*>(backend->result_) : nullptr;
    if (!result || column >= PQnfields(result))
        return 0;
    const Oid type = PQftype(result, column);
    const int mod = PQfmod(result, column);
    constexpr Oid kBpchar = 1042, kVarchar = 1043;
    if ((type == kBpchar || type == kVarchar) && mod > 4)
        return mod - 4;
    return 0;
}

bool isFixedChar(Engine engine, soci::statement& st, int column)
{
    if (engine != Engine::Postgresql)
        return false;
    auto* backend = static_cast<soci::postgresql_statement_backend*>(st.get_backend());
    const PGresult* result = backend ? static_cast<const PGresult*>(backend->result_) : nullptr;
    return result && column < PQnfields(result) && PQftype(result, column) == 1042;
}

bool isAscii(std::string_view text)
{
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

std::string formatNumber(double value)
{
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

struct ColumnPlan {
    int column = -1; // source column in the row
    bool sourceNumeric = false;
    bool targetNumeric = false;
    bool trimRight = false; // PostgreSQL pads char(n)
    bool sizeUnknown = false;
    soci::data_type sourceType = soci::dt_string;
    QString name;
};

} // namespace

kvl::Packet Statement::Impl::read(const std::vector<kvl::FieldDef>* shape)
{
    kvl::Packet packet;
    const Engine engine = session->engine;
    bool got = st->execute(true);
    soci::row& r = *row;
    const int columns = int(r.size());

    std::vector<ColumnPlan> plan;
    if (!shape) {
        plan.resize(std::size_t(columns));
        packet.Fields.resize(std::size_t(columns));
        for (int c = 0; c < columns; ++c) {
            const soci::column_properties& props = r.get_properties(std::size_t(c));
            ColumnPlan& p = plan[std::size_t(c)];
            FieldDef& def = packet.Fields[std::size_t(c)];
            p.column = c;
            p.sourceType = props.get_data_type();
            p.sourceNumeric = p.targetNumeric = isNumeric(p.sourceType);
            p.trimRight = isFixedChar(engine, *st, c);
            def.Name = QString::fromStdString(props.get_name()).toUpper();
            p.name = def.Name;
            if (p.targetNumeric) {
                def.Type = TFieldType::ftFloat;
            } else {
                def.Type = TFieldType::ftString;
                def.Size = declaredSize(engine, *st, c);
                p.sizeUnknown = def.Size <= 0;
            }
        }
    } else {
        packet.Fields = *shape;
        plan.resize(shape->size());
        for (std::size_t f = 0; f < shape->size(); ++f) {
            const FieldDef& def = (*shape)[f];
            ColumnPlan& p = plan[f];
            p.name = def.Name;
            for (int c = 0; c < columns; ++c) {
                if (QString::fromStdString(r.get_properties(std::size_t(c)).get_name())
                        .compare(def.Name, Qt::CaseInsensitive) == 0) {
                    p.column = c;
                    break;
                }
            }
            if (p.column < 0)
                throw EDatabaseError(
                    QStringLiteral("O campo %1 não está entre as colunas da consulta.").arg(def.Name));
            p.sourceType = r.get_properties(std::size_t(p.column)).get_data_type();
            p.sourceNumeric = isNumeric(p.sourceType);
            p.targetNumeric = def.Type == TFieldType::ftFloat;
            p.trimRight = isFixedChar(engine, *st, p.column);
        }
    }

    std::vector<int> longest(plan.size(), 0);
    RecordBuilder builder(int(plan.size()));
    std::string converted;
    while (got) {
        for (std::size_t f = 0; f < plan.size(); ++f) {
            const ColumnPlan& p = plan[f];
            const std::size_t c = std::size_t(p.column);
            if (r.get_indicator(c) == soci::i_null) {
                builder.AddNull();
                continue;
            }
            if (p.sourceNumeric) {
                double value = 0;
                switch (p.sourceType) {
                case soci::dt_double:
                    value = r.get<double>(c);
                    break;
                case soci::dt_integer:
                    value = r.get<int>(c);
                    break;
                case soci::dt_long_long:
                    value = double(r.get<long long>(c));
                    break;
                default:
                    value = double(r.get<unsigned long long>(c));
                    break;
                }
                if (p.targetNumeric) {
                    builder.AddNumber(value);
                } else {
                    const std::string text = formatNumber(value);
                    longest[f] = std::max(longest[f], int(text.size()));
                    builder.AddText(text);
                }
                continue;
            }
            std::string text;
            if (p.sourceType == soci::dt_date) {
                const std::tm tm = r.get<std::tm>(c);
                char buffer[64];
                std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                              tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
                text = buffer;
            } else {
                text = r.get<std::string>(c);
            }
            if (p.trimRight) {
                const std::size_t end = text.find_last_not_of(' ');
                text.resize(end == std::string::npos ? 0 : end + 1);
            }
            if (p.targetNumeric) {
                double value = 0;
                const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
                if (result.ec != std::errc() || result.ptr != text.data() + text.size())
                    throw EDatabaseError(QStringLiteral("O valor \"%1\" da coluna %2 não é um número.")
                                             .arg(QString::fromStdString(text), p.name));
                builder.AddNumber(value);
                continue;
            }
            std::string_view bytes = text;
            if (!isAscii(text)) {
                try {
                    converted = cp1252::FromUtf8(text);
                } catch (const kvl::Exception& e) {
                    throw ESqlError(QStringLiteral("A coluna %1 tem um valor fora do conjunto de caracteres "
                                                   "Windows-1252: %2")
                                        .arg(p.name, e.Message()));
                }
                bytes = converted;
            }
            if (p.sizeUnknown)
                longest[f] = std::max(longest[f], int(bytes.size()));
            builder.AddText(bytes);
        }
        packet.Rows.push_back(builder.Finish());
        got = st->fetch();
    }
    if (!shape) {
        for (std::size_t f = 0; f < plan.size(); ++f)
            if (plan[f].sizeUnknown)
                packet.Fields[f].Size = std::max(1, longest[f]);
    }
    return packet;
}

Statement::Statement(Session& session, const QString& sql) : m_impl(std::make_unique<Impl>())
{
    Impl& d = *m_impl;
    d.session = session.m_impl.get();
    d.sourceText = sql;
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
        d.prepare(true);
        d.bindValues();
        return d.read(nullptr);
    } catch (...) {
        d.reset();
        d.session->rethrow(QStringLiteral("consultar"));
    }
}

kvl::Packet Statement::Query(const std::vector<kvl::FieldDef>& fields)
{
    Impl& d = *m_impl;
    try {
        d.prepare(true);
        d.bindValues();
        return d.read(&fields);
    } catch (...) {
        d.reset();
        d.session->rethrow(QStringLiteral("consultar"));
    }
}

long long Statement::Execute()
{
    Impl& d = *m_impl;
    try {
        d.prepare(false);
        d.bindValues();
        d.st->execute(true);
        return d.st->get_affected_rows();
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

kvl::Packet Session::Query(const QString& sql, const TParams& params)
{
    Statement& st = cachedStatement(*this, *m_impl, sql);
    copyParams(st.Params(), params);
    return st.Query();
}

kvl::Packet Session::Query(const QString& sql, const TParams& params,
                           const std::vector<kvl::FieldDef>& fields)
{
    Statement& st = cachedStatement(*this, *m_impl, sql);
    copyParams(st.Params(), params);
    return st.Query(fields);
}

long long Session::Execute(const QString& sql, const TParams& params)
{
    if (ParseParamNames(sql.toStdString()).isEmpty()) {
        // Statements without parameters (DDL above all) are run once, not kept.
        Statement st(*this, sql);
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
    Session::Impl& d = *session.m_impl;
    if (d.inTransaction)
        throw EDatabaseError(QStringLiteral("Já há uma transação aberta nesta conexão."));
    try {
        if (d.engine == Engine::Sqlite3)
            d.sql << "BEGIN IMMEDIATE";
        else
            d.sql << "BEGIN";
    } catch (...) {
        d.rethrow(QStringLiteral("iniciar a transação"));
    }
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
