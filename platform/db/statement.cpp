/*
 * Runs one SQL statement on SQLite, PostgreSQL or Firebird and turns its result into a packet or a
 * count of changed rows. The constructor parses the text and sets up the parameters. Query and
 * Execute then prepare the statement or reuse the prepared one, bind the current values, run it,
 * and drop the prepared state if anything fails. SQLite is driven through its C interface and the
 * other two through SOCI; a cursor class for each gives the shared row reader the same view of
 * columns and cells. Text in packets is Windows-1252, so UTF-8 values are converted on the way
 * out. On Firebird a run may be repeated after an update conflict, which is why each attempt opens
 * its own transaction.
 */
#include "platform/data/cp1252.h"
#include "platform/data/exceptions.h"
#include "platform/db/session.h"
#include "platform/db/sessionimpl.h"
#include "platform/db/sqltext.h"

#include <charconv>
#include <chrono>
#include <cstring>
#include <ibase.h>
#include <soci/firebird/soci-firebird.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

// Statements and the reading of their rows into packets.
namespace kvl::db {

namespace {

struct SqliteStatementDeleter {
    void operator()(sqlite_api::sqlite3_stmt* st) const { sqlite_api::sqlite3_finalize(st); }
};
using SqliteStatementPtr = std::unique_ptr<sqlite_api::sqlite3_stmt, SqliteStatementDeleter>;

// The cast is unchecked, so the session's engine must be SQLite; callers test sqlite() first.
sqlite_api::sqlite3* sqliteConnection(soci::session& sql)
{
    return static_cast<soci::sqlite3_session_backend*>(sql.get_backend())->conn_;
}

// The message is read from the connection's last error, so call this before another SQLite call on
// the same connection can replace it. The exception is SOCI's own type, which gives direct calls
// and calls through SOCI the same form of failure.
[[noreturn]] void throwSqlite(sqlite_api::sqlite3* conn, int code)
{
    throw soci::sqlite3_soci_error(sqlite_api::sqlite3_errmsg(conn), code);
}

// What a result column is, as far as the engine tells before the rows.
struct ColumnInfo {
    QString name;
    // Undecided arises on SQLite alone, for a column without a declared type; the other engines
    // yield Text or Number.
    enum class Kind { Text, Number, Undecided } kind = Kind::Text;
    int size = 0;           // declared size of a text column, 0 when unknown
    bool trimRight = false; // PostgreSQL pads char(n)
};

// SQLite's column affinity rules, applied to the declared type.
ColumnInfo::Kind sqliteKind(const char* decl)
{
    // SQLite gives no declared type for an expression such as COUNT(*), so the kind has to wait
    // for the first value.
    if (!decl)
        return ColumnInfo::Kind::Undecided;
    const QByteArray t = QByteArray(decl).toUpper();
    // The order of the tests matters: a type containing INT is a number whatever else it contains.
    // VARCHAR(20) fails this test and is caught as text by the next one, while DECIMAL(10,2)
    // matches neither and falls through to Number.
    if (t.contains("INT"))
        return ColumnInfo::Kind::Number;
    if (t.contains("CHAR") || t.contains("CLOB") || t.contains("TEXT") || t.contains("BLOB") || t.isEmpty())
        return ColumnInfo::Kind::Text;
    return ColumnInfo::Kind::Number; // REAL, FLOAT, DOUBLE, NUMERIC, DECIMAL...
}

// Reads the number right after the first parenthesis: VARCHAR(40) gives 40. Without a parenthesis,
// or when what follows is not a positive int that fits, the result is 0, meaning unknown.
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

// ASCII bytes are the same in UTF-8 and Windows-1252, so text that passes here needs no
// conversion.
bool isAscii(std::string_view text)
{
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

// Replaces the contents of out with the shortest text that reads back as the same double,
// independent of the locale: 0.1 becomes "0.1".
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
    // The constructor already takes the first step, so the parameters must be bound before it, and
    // Valid() tells at once whether there is a row.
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
    static constexpr bool Cp1252() noexcept { return false; }
    void Next() { Step(); }
    CellKind Kind(int c) const
    {
        // SQLite types each value rather than each column, so the answer can change from row to
        // row, and text can turn up in a column declared numeric. A blob falls under default and
        // is read as text. Ask for the kind before calling Text, since reading a number as text
        // may convert the value in place.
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
        // The text is asked for before its length, so that the byte count is that of the UTF-8
        // form. The view points into SQLite's memory and is good until the next step, reset or
        // conversion of that column.
        const auto* text = reinterpret_cast<const char*>(sqlite_api::sqlite3_column_text(m_st, c));
        return text ? std::string_view(text, std::size_t(sqlite_api::sqlite3_column_bytes(m_st, c)))
                    : std::string_view();
    }
    // Kind(c) was Number, wanted as text.
    std::string_view NumberText(int c)
    {
        // SQLite formats integers itself, which keeps all 64 bits: 9007199254740993 would come out
        // as 9007199254740992 if it went through a double.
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
            // The row flag is cleared before throwing, so a failed cursor never claims to stand on
            // a row.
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
    SociCursor(soci::statement& st, soci::row& row, Engine engine)
        : m_st(st), m_row(row), m_firebird(engine == Engine::Firebird)
    {
        // Executing with data exchange also fetches the first row, so as with SqliteCursor the
        // values must be bound beforehand and the cursor starts on row one.
        m_valid = m_st.execute(true);
    }

    // Firebird talks WIN1252: its text is already the data sets' bytes.
    bool Cp1252() const noexcept { return m_firebird; }

    std::vector<ColumnInfo> Columns() const
    {
        if (m_firebird)
            return firebirdColumns();
        std::vector<ColumnInfo> columns(m_row.size());
        auto* backend = static_cast<soci::postgresql_statement_backend*>(m_st.get_backend());
        // SOCI's column properties lack the declared length and the padding, so both are taken
        // from libpq's result behind the statement.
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
                // PostgreSQL stores the length of these types plus a 4-byte header in the
                // modifier: varchar(40) reports 44, giving 40. A varchar without a limit reports
                // -1 and keeps size 0, unknown.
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
        // A SOCI row hands a value out only as the exact type it was described with, so each
        // numeric type needs its own get before the conversion to double.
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
        // Dates travel as text. tm counts years from 1900 and months from 0, so tm_year 124,
        // tm_mon 2, tm_mday 5 at 14:07:09 gives "2024-03-05 14:07:09".
        if (m_row.get_properties(k).get_data_type() == soci::dt_date) {
            const std::tm tm = m_row.get<std::tm>(k);
            char buffer[64];
            std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
            m_buffer = buffer;
        } else {
            m_buffer = m_row.get<std::string>(k);
        }
        // The view refers to m_buffer, so the next Text or NumberText call on this cursor
        // overwrites it; use each value before reading another.
        return m_buffer;
    }
    std::string_view NumberText(int c)
    {
        appendNumber(m_buffer, Number(c));
        return m_buffer;
    }

private:
    std::vector<ColumnInfo> firebirdColumns() const
    {
        std::vector<ColumnInfo> columns(m_row.size());
        auto* backend = static_cast<soci::firebird_statement_backend*>(m_st.get_backend());
        const XSQLDA* da = backend ? backend->sqldap_ : nullptr;
        for (std::size_t c = 0; c < columns.size(); ++c) {
            const soci::column_properties& props = m_row.get_properties(c);
            columns[c].name = QString::fromStdString(props.get_name());
            columns[c].kind =
                isNumeric(props.get_data_type()) ? ColumnInfo::Kind::Number : ColumnInfo::Kind::Text;
            if (da && int(c) < da->sqld) {
                const XSQLVAR& var = da->sqlvar[c];
                // The lowest bit of sqltype only says that the column may be null. Clearing it
                // lets nullable and non-nullable columns compare equal to the same constant: 449
                // becomes 448, SQL_VARYING.
                const int type = var.sqltype & ~1;
                // One byte a character in WIN1252, the connection's set.
                if (type == SQL_TEXT || type == SQL_VARYING)
                    columns[c].size = var.sqllen;
                columns[c].trimRight = type == SQL_TEXT;
            }
        }
        return columns;
    }

    soci::statement& m_st;
    soci::row& m_row;
    bool m_firebird = false;
    bool m_valid = false;
    std::string m_buffer;
};

// How one output field is filled from the result: which column it reads, what it is turned into,
// and what is still to be learned from the rows.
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
            // Columns taken as they come get upper-case names, and whatever the engine left open
            // (type or size) is marked here to be settled while the rows are read.
            p.decided = columns[c].kind != ColumnInfo::Kind::Undecided;
            p.targetNumeric = columns[c].kind == ColumnInfo::Kind::Number;
            p.trimRight = columns[c].trimRight;
            p.sizeUnknown = columns[c].size <= 0;
            packet.Fields[c].Name = p.name;
            packet.Fields[c].Size = columns[c].size;
        }
    } else {
        // With a shape, the packet's fields are returned exactly as given. Type and size come from
        // the caller, so the plan stays decided and no sizes are measured.
        packet.Fields = *shape;
        plan.resize(shape->size());
        for (std::size_t f = 0; f < shape->size(); ++f) {
            ColumnPlan& p = plan[f];
            p.name = (*shape)[f].Name;
            for (std::size_t c = 0; c < columns.size(); ++c) {
                if (columns[c].name.compare(p.name, Qt::CaseInsensitive) == 0) {
                    p.column = int(c);
                    // When two result columns share a name, the first one is used.
                    break;
                }
            }
            // Checked before the first row is read, so a missing column is reported even when the
            // result is empty.
            if (p.column < 0)
                throw EDatabaseError(
                    QStringLiteral("O campo %1 não está entre as colunas da consulta.").arg(p.name));
            p.targetNumeric = (*shape)[f].Type == TFieldType::ftFloat;
            p.trimRight = columns[std::size_t(p.column)].trimRight;
        }
    }

    std::vector<int> longest(plan.size(), 0);
    RecordBuilder builder(int(plan.size()));
    // Declared outside the loop because bytes may point into it until the value has been handed to
    // the builder.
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
            // Nulls were skipped above, so the first value that is not null fixes the type for the
            // whole column. For COUNT(*) that is a number. If a later row then holds text, it has
            // to parse as a number.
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
                // The whole text must be a number: "12.5" is accepted, while "12,5", "12.5 " and
                // the empty text are errors.
                if (result.ec != std::errc() || result.ptr != text.data() + text.size())
                    throw EDatabaseError(
                        QStringLiteral("O valor \"%1\" da coluna %2 não é um número.")
                            .arg(QString::fromUtf8(text.data(), qsizetype(text.size())), p.name));
                builder.AddNumber(value);
                continue;
            }
            std::string_view bytes = kind == CellKind::Number ? cursor.NumberText(c) : cursor.Text(c);
            // Trimmed before conversion and measuring, so padding does not count toward the size:
            // "AB   " becomes "AB". A value made of blanks alone becomes empty text, not null.
            if (p.trimRight) {
                const std::size_t end = bytes.find_last_not_of(' ');
                bytes = bytes.substr(0, end == std::string_view::npos ? 0 : end + 1);
            }
            if (!cursor.Cp1252() && !isAscii(bytes)) {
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
    // Types and sizes can be written only now, since undecided columns needed the rows. A column
    // with nothing but nulls, or no rows at all, ends as text of size 1; numbers carry size 0.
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
    // A plain pointer that owns nothing: the session's Impl has to live as long as this statement
    // is used.
    Session::Impl* session = nullptr;
    detail::ParsedSql parsed;
    TParams params;
    bool oneTime = false; // run once: no server-side prepared statement

    // Prepared state. SQLite: the engine's own statement, read in place.
    // PostgreSQL: a SOCI statement with a dynamic row.
    SqliteStatementPtr lite;
    // The row is declared before the statement because the statement writes into it: members are
    // destroyed in reverse order, so the row goes last. reset() follows the same order.
    std::unique_ptr<soci::row> row;
    std::unique_ptr<soci::statement> st;
    bool preparedForQuery = false;
    std::vector<TParamType> preparedTypes;
    std::vector<int> preparedSizes; // Firebird: the VARCHAR size of each text parameter
    // One slot per parameter in each list, of which the parameter's type picks one. SOCI holds the
    // addresses of these slots, so the lists must not be resized while a SOCI statement is
    // prepared on them.
    std::vector<std::string> texts;
    std::vector<double> numbers;
    std::vector<long long> integers;
    std::vector<soci::indicator> indicators;

    bool sqlite() const { return session->engine == Engine::Sqlite3; }
    bool firebird() const { return session->engine == Engine::Firebird; }
    // Drops the prepared state and leaves the parameters and their values, so the next run simply
    // prepares again. preparedSizes survives too, so a Firebird text size never shrinks. The
    // Firebird handle must be freed before the SOCI statement is destroyed.
    void reset()
    {
        lite.reset();
        if (st && firebird())
            FirebirdDropStatement(*st);
        st.reset();
        row.reset();
    }
    ~Impl() { reset(); }
    void prepare(bool forQuery);
    void bindValues();
    kvl::Packet query(const std::vector<kvl::FieldDef>* shape);
    long long execute();
};

// Makes the statement ready for the parameters' current types, reusing the prepared one where it
// still fits. Call it before bindValues, which writes into the slots laid out here.
void Statement::Impl::prepare(bool forQuery)
{
    std::vector<TParamType> types;
    types.reserve(std::size_t(params.Count()));
    for (int i = 0; i < params.Count(); ++i)
        types.push_back(params[i].DataType());
    if (sqlite()) {
        // Types do not change an SQLite statement.
        if (lite) {
            // SQLite refuses new values on a statement that is in the middle of a run, so it is
            // rewound before bindValues.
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
    std::vector<int> sizes;
    if (firebird()) {
        // A text parameter is cast to a VARCHAR its value fits; the statement
        // is prepared again only when a value outgrows it.
        sizes.assign(types.size(), 0);
        for (std::size_t i = 0; i < types.size(); ++i) {
            if (types[i] != TParamType::ptString)
                continue;
            int length = 0;
            // Counts characters, not bytes, by skipping UTF-8 continuation bytes (10xxxxxx):
            // "ação" is 6 bytes but 4 characters.
            for (const char c : params[int(i)].Utf8())
                length += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
            int size = 32;
            // Sizes grow in steps of four (32, 128, 512, 2048, 8192, then the cap of 32765), so
            // values of varying length rarely cause a new prepare. A text of 200 characters gets
            // 512; a later one of 20 keeps 512 through the max below, and the statement is reused.
            while (size < length && size < 32765)
                size = std::min(size * 4, 32765);
            sizes[i] = std::max(size, i < preparedSizes.size() ? preparedSizes[i] : 0);
        }
    }
    // A query has a row attached and a command has none, so the purpose must match as well;
    // calling Query and Execute in turn on one statement prepares it each time.
    if (st && preparedForQuery == forQuery && types == preparedTypes && sizes == preparedSizes)
        return;
    // The old statement goes first, because it still holds the addresses of the lists reassigned
    // below.
    reset();
    const std::size_t n = types.size();
    texts.assign(n, std::string());
    numbers.assign(n, 0.0);
    integers.assign(n, 0);
    indicators.assign(n, soci::i_null);
    std::string text = detail::RenderSql(
        parsed, firebird() ? detail::Dialect::Firebird : detail::Dialect::Postgresql, types, sizes);
    if (firebird() && !isAscii(text))
        text = cp1252::FromUtf8(text); // the connection's character set
    auto statement = std::make_unique<soci::statement>(session->sql);
    if (forQuery) {
        row = std::make_unique<soci::row>();
        statement->exchange(soci::into(*row));
    }
    // By name, one use per occurrence: the back end can then say which
    // parameter a failure was about.
    int occurrence = 0;
    // Occurrences are numbered as in the rendered text, while repeated names share one slot: for
    // ":A, :B, :A" the uses p1 and p3 both read slot 0 and p2 reads slot 1.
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
    // All exchanges must be registered before this point, since define_and_bind ties them to the
    // prepared statement.
    statement->alloc();
    statement->prepare(text, oneTime ? soci::details::st_one_time_query : soci::details::st_repeatable_query);
    statement->define_and_bind();
    // Stored only once every step has succeeded. If one throws, st stays empty and the next call
    // starts over instead of reusing a half-made statement.
    st = std::move(statement);
    preparedForQuery = forQuery;
    preparedTypes = std::move(types);
    preparedSizes = std::move(sizes);
}

// Copies the parameters' current values to where the engine reads them. SQLite gets them by
// position, parameter i going to "?i+1"; for SOCI it is enough to fill the slots bound in prepare.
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
                // SQLITE_STATIC means SQLite keeps the pointer and makes no copy, so the string in
                // texts must stay unchanged until the run is over.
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
            // The Firebird connection speaks Windows-1252, so text beyond ASCII is converted;
            // PostgreSQL takes the UTF-8 as it is.
            if (firebird() && !isAscii(param.Utf8()))
                texts[k] = cp1252::FromUtf8(param.Utf8());
            else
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

// The cursor runs the statement, so preparing and binding come first. All rows are read before
// returning, and the packet does not depend on the cursor. On an exception the SQLite reset below
// is skipped, and the caller's catch block drops the statement instead.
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
    SociCursor cursor(*st, *row, session->engine);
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
        // Steps to the end even when the statement returns rows, which are discarded; stopping at
        // the first row would leave it unfinished.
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
    return firebird() ? FirebirdChangedRows(*st) : st->get_affected_rows();
}

namespace {

// A Firebird statement that waited for a row and found it changed by the
// other transaction's commit runs again, as PostgreSQL's read committed
// re-reads the row: the statement's own work was undone with it, and within
// the lock timeout the row is ours. Other engines run it once.
template <typename F> auto firebirdRetry(F&& run) -> decltype(run())
{
    // The deadline is looked at only after a conflict: the first attempt is always made, and one
    // already running is not cut short. Past it, the conflict goes to the caller as the original
    // exception.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(Session::kBusyTimeoutMs);
    for (;;) {
        try {
            return run();
        } catch (const soci::firebird_soci_error& e) {
            if (!IsFirebirdUpdateConflict(e) || std::chrono::steady_clock::now() > deadline)
                throw;
        }
    }
}

} // namespace

// Only parses; the database is not touched, so a mistake in the SQL shows at the first Query or
// Execute.
Statement::Statement(Session& session, const QString& sql) : m_impl(std::make_unique<Impl>())
{
    Impl& d = *m_impl;
    d.session = session.m_impl.get();
    const std::string utf8 = sql.toStdString();
    d.parsed = detail::ParseSql(utf8);
    if (d.parsed.severalStatements)
        throw ESqlError(QStringLiteral("Só um comando SQL por vez pode ser executado."));
    // A parameter's position here must equal its index in parsed.names, since prepare and
    // bindValues use that index for slots and placeholders.
    d.params.Assign(QStringList(d.parsed.names.begin(), d.parsed.names.end()));
}

Statement::~Statement() = default;
Statement::Statement(Statement&&) noexcept = default;
Statement& Statement::operator=(Statement&&) noexcept = default;

// Takes effect at the next prepare, so call it before the first run. SQLite ignores it.
void Statement::runOnce()
{
    m_impl->oneTime = true;
}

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
        // The transaction lives inside the retried function, so a failed attempt has left it
        // before the next one begins. Commit comes after the last row has been read into the
        // packet.
        return firebirdRetry([&] {
            FirebirdStatementTransaction transaction(*d.session, false);
            kvl::Packet packet = d.query(nullptr);
            transaction.Commit();
            return packet;
        });
    } catch (...) {
        // After any failure the prepared statement is discarded and the next call builds a new
        // one. rethrow needs the exception still in flight, so it must be called inside this
        // block.
        d.reset();
        d.session->rethrow(QStringLiteral("consultar"));
    }
}

kvl::Packet Statement::Query(const std::vector<kvl::FieldDef>& fields)
{
    Impl& d = *m_impl;
    try {
        return firebirdRetry([&] {
            FirebirdStatementTransaction transaction(*d.session, false);
            // The same path as the plain Query, but the rows are fitted to the given fields; a
            // field missing from the result also fails through the catch block below.
            kvl::Packet packet = d.query(&fields);
            transaction.Commit();
            return packet;
        });
    } catch (...) {
        d.reset();
        d.session->rethrow(QStringLiteral("consultar"));
    }
}

long long Statement::Execute()
{
    Impl& d = *m_impl;
    try {
        return firebirdRetry([&] {
            // Opened for writing, unlike the queries. Outside a Transaction on Firebird, an
            // exception before Commit undoes this attempt's work, so repeating it does not apply
            // the change twice.
            FirebirdStatementTransaction transaction(*d.session, true);
            const long long changed = d.execute();
            transaction.Commit();
            return changed;
        });
    } catch (...) {
        d.reset();
        d.session->rethrow(QStringLiteral("executar o comando"));
    }
}

} // namespace kvl::db
