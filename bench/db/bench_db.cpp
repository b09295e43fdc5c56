// platform/db figures: the 9,999 joined discount rows of one client read into
// records, against the same read through the engine's C library directly; and
// the sample writer against plain prepared inserts of as many rows.
#include "bench/support/benchfigure.h"
#include "db/sample.h"
#include "platform/data/cp1252.h"
#include "platform/data/exceptions.h"
#include "platform/db/session.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <string>

namespace {

namespace bench = kvl::bench;

// Thirteen columns, as the discount screen reads them.
const char* const kSelect =
    "SELECT D.CDCLIENTE, C.NRINSJURCLIE, C.NMFANTCLIE, S.NMSUBGRPROD, P.CDARVPROD,\n"
    "       P.NMPRODUTO, C.IDTPIJURCLIE, D.CDGRUPPROD, D.CDSUBGRPROD, D.IDPADESCAPRE,\n"
    "       D.VRPEPADESKVL, D.CDPADESCKVLV, D.CDPRODUTO\n"
    "FROM PADESCKVL D\n"
    "JOIN CLIENTE C ON C.CDCLIENTE = D.CDCLIENTE\n"
    "LEFT JOIN SUBGRUPPROD S ON S.CDGRUPPROD = D.CDGRUPPROD AND S.CDSUBGRPROD = D.CDSUBGRPROD\n"
    "LEFT JOIN PRODUTO P ON P.CDPRODUTO = D.CDPRODUTO\n"
    "WHERE D.CDCLIENTE = :P_CDCLIENTE\n"
    "ORDER BY D.CDGRUPPROD, D.CDSUBGRPROD, D.CDPRODUTO, D.IDPADESCAPRE";

// Swaps the parameter's name for the mark each C library expects. Only the first match is
// replaced, which is enough as the query names it once. The text must contain from: otherwise find
// returns npos and replace throws.
std::string replaced(std::string sql, const char* from, const char* to)
{
    sql.replace(sql.find(from), std::strlen(from), to);
    return sql;
}

// The name goes without the colon it has in the query. The value is repeated in sqliteDirect and
// pgDirect, and all three must name the same client for the reads to be comparable.
kvl::db::TParams clientParam()
{
    kvl::db::TParams params;
    params.Add(QStringLiteral("P_CDCLIENTE")).SetAsString(QStringLiteral("0000000001"));
    return params;
}

// The same rows through the C library: every value touched, text copied out
// as the engine gives it (no records, no conversion).
std::size_t sqliteDirect(sqlite3* db, sqlite3_stmt* st)
{
    // The previous run left the statement finished; it has to be reset before a value can be bound
    // and the rows read again.
    sqlite3_reset(st);
    sqlite3_bind_text(st, 1, "0000000001", -1, SQLITE_STATIC);
    std::size_t bytes = 0;
    std::string value;
    while (sqlite3_step(st) == SQLITE_ROW) {
        for (int c = 0; c < 13; ++c) {
            // The type is asked before the text, since sqlite3_column_text may convert the value
            // and leave its type undefined. The comparison adds 1 or 0, just enough to make use of
            // the number.
            if (sqlite3_column_type(st, c) == SQLITE_FLOAT) {
                // A null gives a null pointer from sqlite3_column_text, so it fails both tests and
                // adds nothing.
                bytes += std::size_t(sqlite3_column_double(st, c) >= 0);
            } else if (const auto* t = sqlite3_column_text(st, c)) {
                // The length is asked after the text, so it is that of the text form. Assigning to
                // one string reuses its buffer from value to value.
                value.assign(reinterpret_cast<const char*>(t), std::size_t(sqlite3_column_bytes(st, c)));
                bytes += value.size();
            }
        }
    }
    (void)db;
    return bytes;
}

std::size_t pgDirect(PGconn* conn, const std::string& sql)
{
    const char* values[] = {"0000000001"};
    // No parameter types are given, so the server infers them, and the final 0 asks for results as
    // text. The whole result is in client memory when the call returns.
    PGresult* r = PQexecParams(conn, sql.c_str(), 1, nullptr, values, nullptr, nullptr, 0);
    std::size_t bytes = 0;
    std::string value;
    // A failed query has a result without rows, so the function then returns 0.
    const int rows = PQntuples(r);
    for (int i = 0; i < rows; ++i) {
        for (int c = 0; c < 13; ++c) {
            // PQgetvalue gives an empty string for a null, so nulls have to be asked for
            // separately.
            if (PQgetisnull(r, i, c))
                continue;
            // Column 10, counted from 0, is VRPEPADESKVL, the one number in kSelect; it arrives as
            // text and needs strtod. Moving columns in the query means changing this index.
            if (c == 10) {
                bytes += std::size_t(std::strtod(PQgetvalue(r, i, c), nullptr) >= 0);
            } else {
                value.assign(PQgetvalue(r, i, c), std::size_t(PQgetlength(r, i, c)));
                bytes += value.size();
            }
        }
    }
    PQclear(r);
    return bytes;
}

// As many rows as the sample writes, through one prepared single-row insert
// each, in one transaction: the plain way to fill a table.
double plainInsertsMs(const std::string& file, long long clients, long long discounts)
{
    // The file must be new, or the CREATE TABLE statements would fail. The caller names one in its
    // fresh temporary directory.
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    sqlite3_exec(
        db,
        "CREATE TABLE C (A VARCHAR(21) PRIMARY KEY, B VARCHAR(20), C VARCHAR(50), D VARCHAR(50), E CHAR(1))",
        nullptr, nullptr, nullptr);
    // The indexes exist before the rows do, so each insert also pays for keeping them up to date.
    sqlite3_exec(db, "CREATE INDEX C_B ON C (B)", nullptr, nullptr, nullptr);
    sqlite3_exec(db,
                 "CREATE TABLE D (A VARCHAR(21), B VARCHAR(4), C VARCHAR(10), D VARCHAR(10), E VARCHAR(10), "
                 "F CHAR(1), G DOUBLE PRECISION, PRIMARY KEY (A, B))",
                 nullptr, nullptr, nullptr);
    sqlite3_exec(db, "CREATE UNIQUE INDEX D_U ON D (A, C, D, E, F)", nullptr, nullptr, nullptr);
    // Starts once the tables and indexes stand, so the time covers preparing, inserting and
    // committing.
    const auto t0 = bench::Clock::now();
    // One transaction around all the inserts; without it SQLite would commit after each row.
    // IMMEDIATE takes the write lock now rather than at the first insert.
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_stmt* c = nullptr;
    sqlite3_stmt* d = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO C VALUES (?, ?, ?, ?, ?)", -1, &c, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO D VALUES (?, ?, ?, ?, ?, ?, ?)", -1, &d, nullptr);
    char a[32], b[32];
    for (long long i = 1; i <= clients; ++i) {
        std::snprintf(a, sizeof a, "%010lld", i);
        std::snprintf(b, sizeof b, "%014lld", i * 7919);
        // SQLITE_TRANSIENT makes SQLite copy the buffer, which the next row overwrites. The
        // literals stay put, so SQLITE_STATIC will do for them.
        sqlite3_bind_text(c, 1, a, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(c, 2, b, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(c, 3, "Padaria Pão Dourado", -1, SQLITE_STATIC);
        sqlite3_bind_text(c, 4, "Comercial Silva & Filhos Ltda", -1, SQLITE_STATIC);
        sqlite3_bind_text(c, 5, "J", -1, SQLITE_STATIC);
        sqlite3_step(c);
        // A statement has to be reset before its next step. Its bindings survive the reset and are
        // replaced in the next round.
        sqlite3_reset(c);
    }
    for (long long i = 0; i < discounts; ++i) {
        // Fills clients with 9999 rows each: i = 9998 gives client 0000000001 with code 9999, i =
        // 9999 gives client 0000000002 with code 0001. The pair is the table's primary key, so it
        // must not repeat.
        std::snprintf(a, sizeof a, "%010lld", i / 9999 + 1);
        std::snprintf(b, sizeof b, "%04lld", i % 9999 + 1);
        sqlite3_bind_text(d, 1, a, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(d, 2, b, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(d, 3, "0000000001", -1, SQLITE_STATIC);
        sqlite3_bind_text(d, 4, "0000000001", -1, SQLITE_STATIC);
        // b still backs the second parameter in this row. Writing over it is possible only because
        // that binding made a copy.
        std::snprintf(b, sizeof b, "%010lld", i % 9999);
        sqlite3_bind_text(d, 5, b, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(d, 6, "P", -1, SQLITE_STATIC);
        // Half steps from 0 to 100: i = 200 gives 100 and i = 201 starts again at 0.
        sqlite3_bind_double(d, 7, double(i % 201) / 2);
        sqlite3_step(d);
        sqlite3_reset(d);
    }
    sqlite3_finalize(c);
    sqlite3_finalize(d);
    // The commit belongs in the time, since it is what makes the rows permanent. The statements
    // are finalized first, as sqlite3_close refuses a connection that still has any.
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    const auto t1 = bench::Clock::now();
    sqlite3_close(db);
    return bench::Ms(t1 - t0);
}

} // namespace

int main(int argc, char** argv)
{
    bench::Args args(argc, argv, "bench_db");
    if (args.Help("Usage: bench_db [--repeat N] [--clients N]\n"
                  "Prints one JSON line per figure: the 9,999 discount rows of one client read into\n"
                  "records through platform/db against the engine's C library (SQLite; PostgreSQL as\n"
                  "well when KVL_TEST_PG holds a libpq connection string), and the sample writer\n"
                  "(N clients, default 100000, and a 9,999-row client) against plain inserts.")) {
        return 0;
    }
    const int repeat = args.Int("--repeat", 15);
    const int clients = args.Int("--clients", 100000);
    if (!args.AllKnown()) {
        return 2;
    }
    const bool pg = !qEnvironmentVariableIsEmpty("KVL_TEST_PG");

    try {
        // Declared before the session, so the session closes its file before the directory is
        // removed with both databases in it.
        QTemporaryDir dir;
        kvl::DatabaseSettings settings;
        settings.Name = dir.filePath(QStringLiteral("bench.db"));
        kvl::db::Session session(settings, kvl::db::Session::OpenMode::Create);
        kvl::dbtools::SampleOptions options;
        options.Clients = clients;
        options.RowsPerClient = 1;
        options.BigClientRows = 9999;
        // Opening the session stays outside the time; only WriteSample is measured.
        const auto w0 = bench::Clock::now();
        const kvl::dbtools::SampleSummary summary = kvl::dbtools::WriteSample(session, options);
        const auto w1 = bench::Clock::now();
        const double sampleMs = bench::Ms(w1 - w0);
        // The row counts come from what the sample writer reports, so the plain side inserts as
        // many clients and discounts as were really written.
        const double plainMs = plainInsertsMs(dir.filePath(QStringLiteral("plain.db")).toStdString(),
                                              summary.Clients, summary.Discounts);
        bench::PrintFigure("sample_write_" + std::to_string(clients) + "_clients", sampleMs, "ms",
                           "sqlite3_c_api_row_inserts", plainMs);

        std::size_t sink = 0;
        const QString sql = QString::fromUtf8(kSelect);
        const kvl::db::TParams params = clientParam();
        const double ours = bench::MedianMs(repeat, [&] { sink += session.Query(sql, params).Rows.size(); });

        sqlite3* db = nullptr;
        // A connection of its own to the same file, read-only, so both sides read the same stored
        // rows.
        sqlite3_open_v2(settings.Name.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt* st = nullptr;
        const std::string direct = replaced(kSelect, ":P_CDCLIENTE", "?1");
        // Prepared once, outside the timing; each run of sqliteDirect only resets and binds it.
        // The ?1 put in above is the index 1 bound there.
        sqlite3_prepare_v2(db, direct.c_str(), -1, &st, nullptr);
        const double theirs = bench::MedianMs(repeat, [&] { sink += sqliteDirect(db, st); });
        sqlite3_finalize(st);
        sqlite3_close(db);
        bench::PrintFigure("db_read_9999_sqlite", ours, "ms", "sqlite3_c_api", theirs);

        if (pg) {
            const QString conninfo = qEnvironmentVariable("KVL_TEST_PG");
            PGconn* admin = PQconnectdb(conninfo.toUtf8().constData());
            // Swallows server notices, such as those a cascading drop sends, which libpq would
            // otherwise print to stderr.
            PQsetNoticeProcessor(
                admin, [](void*, const char*) {}, nullptr);
            // The process id keeps runs at the same time in separate schemas: process 4242 uses
            // kvl_bench_4242.
            const std::string schema = "kvl_bench_" + std::to_string(QCoreApplication::applicationPid());
            PQclear(PQexec(admin, ("CREATE SCHEMA " + schema).c_str()));
            kvl::DatabaseSettings pgSettings;
            pgSettings.Driver = QStringLiteral("postgresql");
            // With the search path set in the connection, table names without a schema lead to the
            // new one, for the session and for the direct connection alike. The appended part
            // needs KVL_TEST_PG in the key=value form, not as a URI.
            pgSettings.Connection =
                conninfo + QStringLiteral(" options='-c search_path=%1'").arg(QString::fromStdString(schema));
            {
                // The inner block ends this session before the schema is dropped, so it holds no
                // locks on the tables by then.
                kvl::db::Session pgSession(pgSettings);
                // Fewer clients shorten the filling without changing the read, which takes just
                // the one client whose 9999 rows are still set in options.
                options.Clients = 100;
                kvl::dbtools::WriteSample(pgSession, options);
                const double pgOurs =
                    bench::MedianMs(repeat, [&] { sink += pgSession.Query(sql, params).Rows.size(); });
                PGconn* conn = PQconnectdb(pgSettings.Connection.toUtf8().constData());
                const std::string pgSql = replaced(kSelect, ":P_CDCLIENTE", "$1");
                // Each run sends the SQL text again, so parsing and planning on the server are
                // part of this time.
                const double pgTheirs = bench::MedianMs(repeat, [&] { sink += pgDirect(conn, pgSql); });
                PQfinish(conn);
                bench::PrintFigure("db_read_9999_postgresql", pgOurs, "ms", "libpq", pgTheirs);
            }
            // CASCADE is needed because the schema still holds the sample's tables; they go with
            // it.
            PQclear(PQexec(admin, ("DROP SCHEMA " + schema + " CASCADE").c_str()));
            PQfinish(admin);
        }
        return sink == 0 ? 1 : 0;
    } catch (const kvl::Exception& e) {
        std::fprintf(stderr, "bench_db: %s\n", e.what());
        return 1;
    }
}
