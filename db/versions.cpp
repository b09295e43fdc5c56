/*
 * Gives each client, and each fixed key in the table list below, a row in KVLVERSAO whose number
 * rises when data behind a cached answer changes. The work is done by database triggers, so a
 * write counts whichever program makes it, and a rollback undoes the bump along with the change.
 * One list of watched tables drives the three installers, one per engine, and the check that later
 * looks for the same triggers by name. Client keys are spelled both in SQL and in C++, and the two
 * spellings must agree.
 */
#include "db/versions.h"

#include "platform/db/session.h"

#include <set>
#include <vector>

namespace kvl::dbtools {

namespace {

// What moves which version: the tables a cached answer reads, the columns of
// them it shows, and whose key a changed row bumps.
struct Watched {
    const char* Table;
    const char* Columns; // an update of these bumps; every insert and delete does
    bool ClientKey;      // 'C' || CDCLIENTE of the old and the new row, else Key
    // Read only when ClientKey is false, and must then be set; the client rows leave it null.
    const char* Key;
};

// Null columns mean that an update of any column counts. Where a client table does list columns,
// CDCLIENTE must stay among them: PostgreSQL and Firebird have one row trigger per table, and with
// CDCLIENTE left out, a row moved to another client would bump neither key. The names go into SQL
// as written and are also split on comma and space, so keep exactly that separator.
constexpr Watched kWatched[] = {
    {"PADESCKVL", nullptr, true, nullptr},
    {"CLIENTE", "CDCLIENTE, NRINSJURCLIE, NMFANTCLIE, IDTPIJURCLIE", true, nullptr},
    {"SUBGRUPPROD", "CDGRUPPROD, CDSUBGRPROD, NMSUBGRPROD", false, kCatalogueKey},
    {"PRODUTO", "CDPRODUTO, CDARVPROD, NMPRODUTO", false, kCatalogueKey},
    {"PARAMORCA", nullptr, false, kBudgetKey},
};

// Takes a SQL expression, not a bare key, and puts it in all four places. If the key exists, the
// UPDATE adds one and the INSERT selects nothing; if not, the UPDATE touches no row and the INSERT
// starts it at the microseconds since 1970. One day after that epoch the sum is 1 * 86400000000.
// Starting from the clock rather than from 1 keeps a key that was deleted and made again from
// going back over old numbers, as long as it moved less than once per microsecond.
QString sqliteBump(const QString& key)
{
    return QStringLiteral("UPDATE KVLVERSAO SET NRVERSAO = NRVERSAO + 1 WHERE CHAVE = %1;"
                          " INSERT INTO KVLVERSAO (CHAVE, NRVERSAO)"
                          " SELECT %1, CAST((julianday('now') - 2440587.5) * 86400000000.0 AS INTEGER)"
                          " WHERE NOT EXISTS (SELECT 1 FROM KVLVERSAO WHERE CHAVE = %1);")
        .arg(key);
}

// Yields SQL text for a SQLite trigger: with row "NEW", a client table gives 'C' || NEW.CDCLIENTE,
// worked out for each row as the trigger fires. For a fixed key the row name is ignored and the
// result is a quoted literal.
QString keyOf(const Watched& w, const char* row)
{
    return w.ClientKey ? QStringLiteral("'C' || %1.CDCLIENTE").arg(QString::fromLatin1(row))
                       : QStringLiteral("'%1'").arg(QString::fromLatin1(w.Key));
}

// Trigger names as each engine reports them.
std::vector<QString> expectedTriggers(kvl::db::Engine engine, const Watched& w)
{
    // These names must follow the installers' exactly, since CheckVersions compares them as text.
    // For the five watched tables they come to 17 on SQLite (four for each client table, three for
    // each other), 10 on PostgreSQL and 5 on Firebird.
    std::vector<QString> out;
    {
        const QString base = QStringLiteral("TR_KVLV_%1").arg(QString::fromLatin1(w.Table));
        if (engine == kvl::db::Engine::Firebird) {
            out.push_back(base); // one trigger for every change; no TRUNCATE there
        } else if (engine == kvl::db::Engine::Sqlite3) {
            out.push_back(base + QStringLiteral("_I"));
            out.push_back(base + QStringLiteral("_D"));
            out.push_back(base + QStringLiteral("_U"));
            if (w.ClientKey) {
                out.push_back(base + QStringLiteral("_N"));
            }
        } else {
            out.push_back(base);
            out.push_back(base + QStringLiteral("_T"));
        }
    }
    return out;
}

void installSqlite(kvl::db::Session& session)
{
    session.Execute(
        QStringLiteral("CREATE TABLE IF NOT EXISTS KVLVERSAO (CHAVE VARCHAR(30) NOT NULL,"
                       " NRVERSAO INTEGER NOT NULL, CONSTRAINT PK_KVLVERSAO PRIMARY KEY (CHAVE))"));
    // Plain statements in the bodies: an OR REPLACE of the outer statement
    // would carry over to an INSERT OR IGNORE and start a version afresh.
    for (const Watched& w : kWatched) {
        // IF NOT EXISTS keeps a trigger that is already there, old body included. The other two
        // engines replace theirs on every install, so there an edit to the columns or the body
        // arrives by itself.
        const QString table = QString::fromLatin1(w.Table);
        const QString base = QStringLiteral("TR_KVLV_") + table;
        session.Execute(QStringLiteral("CREATE TRIGGER IF NOT EXISTS %1_I AFTER INSERT ON %2 BEGIN %3 END")
                            .arg(base, table, sqliteBump(keyOf(w, "NEW"))));
        session.Execute(QStringLiteral("CREATE TRIGGER IF NOT EXISTS %1_D AFTER DELETE ON %2 BEGIN %3 END")
                            .arg(base, table, sqliteBump(keyOf(w, "OLD"))));
        // With no column list this is empty and the trigger reads plain AFTER UPDATE. With one,
        // SQLite fires when a listed column is named in the SET clause, even if its value stays
        // the same; that costs a needless bump but misses no change.
        const QString columns =
            w.Columns ? QStringLiteral(" OF ") + QString::fromLatin1(w.Columns) : QString();
        session.Execute(QStringLiteral("CREATE TRIGGER IF NOT EXISTS %1_U AFTER UPDATE%2 ON %3 BEGIN %4 END")
                            .arg(base, columns, table, sqliteBump(keyOf(w, "OLD"))));
        // _U has already bumped the old client. For a row going from client 7 to 9, _U moves C7
        // and _N moves C9; if the client stays 7, the WHEN test stops _N and C7 moves once.
        if (w.ClientKey) {
            // A row that changes its client changes the new client's answer too.
            session.Execute(QStringLiteral("CREATE TRIGGER IF NOT EXISTS %1_N AFTER UPDATE OF CDCLIENTE ON %2"
                                           " WHEN NEW.CDCLIENTE IS NOT OLD.CDCLIENTE BEGIN %3 END")
                                .arg(base, table, sqliteBump(keyOf(w, "NEW"))));
        }
    }
}

void installPostgresql(kvl::db::Session& session)
{
    // The key column holds the letter C plus the client code, which leaves 29 characters for the
    // code.
    session.Execute(
        QStringLiteral("CREATE TABLE IF NOT EXISTS KVLVERSAO (CHAVE VARCHAR(30) COLLATE \"C\" NOT NULL,"
                       " NRVERSAO BIGINT NOT NULL, CONSTRAINT PK_KVLVERSAO PRIMARY KEY (CHAVE))"));
    // Comes after the table, because PostgreSQL checks the body of a SQL function against existing
    // tables when it is created. The upsert is a single statement, so two sessions starting the
    // same key at once end with one row, moved by both.
    session.Execute(
        QStringLiteral("CREATE OR REPLACE FUNCTION KVLV_BUMP(VARCHAR) RETURNS VOID LANGUAGE SQL AS '"
                       "INSERT INTO KVLVERSAO (CHAVE, NRVERSAO)"
                       " VALUES ($1, CAST(EXTRACT(EPOCH FROM CLOCK_TIMESTAMP()) * 1000000 AS BIGINT))"
                       " ON CONFLICT (CHAVE) DO UPDATE SET NRVERSAO = KVLVERSAO.NRVERSAO + 1'"));
    // A delete bumps the old client, an insert the new one, and an update the old one plus the new
    // one if it differs. The body sits inside a quoted string, hence the doubled quotes. RETURN
    // NULL is fine here because the result of an AFTER row trigger is ignored.
    session.Execute(
        QStringLiteral("CREATE OR REPLACE FUNCTION KVLV_CLIENT_ROW() RETURNS TRIGGER LANGUAGE PLPGSQL AS '"
                       "BEGIN"
                       " IF TG_OP <> ''INSERT'' THEN PERFORM KVLV_BUMP(''C'' || OLD.CDCLIENTE); END IF;"
                       " IF TG_OP = ''INSERT'' OR (TG_OP = ''UPDATE'' AND NEW.CDCLIENTE IS DISTINCT FROM"
                       " OLD.CDCLIENTE) THEN PERFORM KVLV_BUMP(''C'' || NEW.CDCLIENTE); END IF;"
                       " RETURN NULL;"
                       " END'"));
    // Shared by the tables with a fixed key: the key comes in as the argument written in each
    // CREATE TRIGGER.
    session.Execute(
        QStringLiteral("CREATE OR REPLACE FUNCTION KVLV_KEY() RETURNS TRIGGER LANGUAGE PLPGSQL AS '"
                       "BEGIN PERFORM KVLV_BUMP(TG_ARGV[0]); RETURN NULL; END'"));
    // TRUNCATE fires no row trigger: it moves the versions every answer
    // depends on, so every cached answer goes.
    session.Execute(
        QStringLiteral("CREATE OR REPLACE FUNCTION KVLV_TRUNCATE() RETURNS TRIGGER LANGUAGE PLPGSQL AS '"
                       "BEGIN PERFORM KVLV_BUMP(''K''); PERFORM KVLV_BUMP(''O''); RETURN NULL; END'"));
    for (const Watched& w : kWatched) {
        const QString table = QString::fromLatin1(w.Table);
        const QString base = QStringLiteral("TR_KVLV_") + table;
        // The column list limits only the UPDATE event, which is why UPDATE comes last in the
        // statement below; inserts and deletes fire regardless.
        const QString columns =
            w.Columns ? QStringLiteral(" OF ") + QString::fromLatin1(w.Columns) : QString();
        const QString call = w.ClientKey ? QStringLiteral("KVLV_CLIENT_ROW()")
                                         : QStringLiteral("KVLV_KEY('%1')").arg(QString::fromLatin1(w.Key));
        session.Execute(QStringLiteral("CREATE OR REPLACE TRIGGER %1 AFTER INSERT OR DELETE OR UPDATE%2 ON %3"
                                       " FOR EACH ROW EXECUTE FUNCTION %4")
                            .arg(base, columns, table, call));
        session.Execute(QStringLiteral("CREATE OR REPLACE TRIGGER %1_T AFTER TRUNCATE ON %2"
                                       " FOR EACH STATEMENT EXECUTE FUNCTION KVLV_TRUNCATE()")
                            .arg(base, table));
    }
}

// Firebird: the statements that move one version, in a trigger's body. Only
// the row's context (NEW., OLD.) in them: a ":" would read as a parameter.
// Two writers making the same key: the second one's insert waits for the
// first and then moves the row the first made.
QString firebirdBump(const QString& key)
{
    // ROW_COUNT must be read straight after the UPDATE, as it reports the latest statement. The
    // start value is milliseconds times 1000, which keeps it on the same microsecond scale as the
    // other engines: 1500 ms gives 1500000.
    return QStringLiteral("  UPDATE KVLVERSAO SET NRVERSAO = NRVERSAO + 1 WHERE CHAVE = %1;\n"
                          "  IF (ROW_COUNT = 0) THEN\n"
                          "  BEGIN\n"
                          "    INSERT INTO KVLVERSAO (CHAVE, NRVERSAO) VALUES (%1,\n"
                          "      DATEDIFF(MILLISECOND FROM TIMESTAMP '1970-01-01 00:00:00' TO "
                          "CURRENT_TIMESTAMP) * 1000);\n"
                          "    WHEN GDSCODE unique_key_violation DO\n"
                          "      UPDATE KVLVERSAO SET NRVERSAO = NRVERSAO + 1 WHERE CHAVE = %1;\n"
                          "  END\n")
        .arg(key);
}

void installFirebird(kvl::db::Session& session)
{
    // The catalogue is asked first, since a plain CREATE TABLE would fail on the second run. The
    // name is in capitals because Firebird stores unquoted names that way.
    kvl::db::TParams params;
    params.Add(QStringLiteral("N")).SetAsString(QStringLiteral("KVLVERSAO"));
    if (session.Query(QStringLiteral("SELECT 1 AS X FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = :N"), params)
            .Rows.empty())
        session.Execute(
            QStringLiteral("CREATE TABLE KVLVERSAO (CHAVE VARCHAR(30) CHARACTER SET WIN1252 NOT NULL,"
                           " NRVERSAO BIGINT NOT NULL, CONSTRAINT PK_KVLVERSAO PRIMARY KEY (CHAVE))"));
    for (const Watched& w : kWatched) {
        const QString table = QString::fromLatin1(w.Table);
        QString body;
        if (w.ClientKey) {
            QString changed; // Firebird has no UPDATE OF: an update counts when one of the columns changed
            if (w.Columns) {
                QStringList tests;
                // IS DISTINCT FROM also works with nulls: null to a value counts as a change, null
                // to null does not. A plain <> would give null in both cases.
                for (const QString& c : QString::fromLatin1(w.Columns).split(QStringLiteral(", ")))
                    tests << QStringLiteral("NEW.%1 IS DISTINCT FROM OLD.%1").arg(c);
                // Must stand before the bumps, since EXIT leaves the whole trigger. An update that
                // changes none of the listed columns stops here, while inserts and deletes pass
                // because UPDATING is false for them.
                changed = QStringLiteral("  IF (UPDATING AND NOT (%1)) THEN EXIT;\n")
                              .arg(tests.join(QStringLiteral(" OR ")));
            }
            body =
                changed +
                QStringLiteral(
                    "  IF (NOT INSERTING) THEN\n  BEGIN\n%1  END\n"
                    "  IF (INSERTING OR (UPDATING AND NEW.CDCLIENTE IS DISTINCT FROM OLD.CDCLIENTE)) THEN\n"
                    "  BEGIN\n%2  END\n")
                    .arg(firebirdBump(QStringLiteral("'C' || OLD.CDCLIENTE")),
                         firebirdBump(QStringLiteral("'C' || NEW.CDCLIENTE")));
        } else {
            if (w.Columns) {
                QStringList tests;
                for (const QString& c : QString::fromLatin1(w.Columns).split(QStringLiteral(", ")))
                    tests << QStringLiteral("NEW.%1 IS DISTINCT FROM OLD.%1").arg(c);
                body = QStringLiteral("  IF (UPDATING AND NOT (%1)) THEN EXIT;\n")
                           .arg(tests.join(QStringLiteral(" OR ")));
            }
            // Appended, not assigned, so that the column test built above stays in front; without
            // a column list the body is the bump alone.
            body += firebirdBump(QStringLiteral("'%1'").arg(QString::fromLatin1(w.Key)));
        }
        session.Execute(
            QStringLiteral("CREATE OR ALTER TRIGGER TR_KVLV_%1 FOR %1 ACTIVE AFTER INSERT OR UPDATE OR "
                           "DELETE POSITION 0 AS\nBEGIN\n%2END")
                .arg(table, body));
    }
}

} // namespace

QString ClientVersionKey(const QString& client)
{
    // Must give the same text as 'C' || CDCLIENTE in the triggers: client 12 becomes C12. Nothing
    // is trimmed or padded, so pass the code just as the column holds it, or the lookup finds
    // another key or none.
    return QLatin1Char('C') + client;
}

void InstallVersions(kvl::db::Session& session)
{
    // The watched tables must exist by now, as a trigger cannot be created on a missing one. It
    // can be run again on a database that already has the triggers. An engine that is neither
    // SQLite nor Firebird gets the PostgreSQL statements.
    if (session.Engine() == kvl::db::Engine::Sqlite3) {
        installSqlite(session);
    } else if (session.Engine() == kvl::db::Engine::Firebird) {
        installFirebird(session);
    } else {
        installPostgresql(session);
    }
}

QStringList CheckVersions(kvl::db::Session& session)
{
    const bool sqlite = session.Engine() == kvl::db::Engine::Sqlite3;
    const bool fb = session.Engine() == kvl::db::Engine::Firebird;
    // PostgreSQL folds unquoted names to lower case, so its catalogue is searched for kvlversao
    // although the CREATE TABLE says KVLVERSAO.
    const kvl::Packet tables = session.Query(
        sqlite ? QStringLiteral("SELECT name AS N FROM sqlite_master WHERE type = 'table'"
                                " AND UPPER(name) = 'KVLVERSAO'")
        : fb   ? QStringLiteral(
                     "SELECT RDB$RELATION_NAME AS N FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = 'KVLVERSAO'")
             : QStringLiteral("SELECT CAST(tablename AS TEXT) AS N FROM pg_tables"
                              " WHERE schemaname = current_schema() AND tablename = 'kvlversao'"));
    QStringList faults;
    if (tables.Rows.empty()) {
        faults << QStringLiteral("Tabela KVLVERSAO não existe (versões do cache de respostas).");
    }
    // Names are brought to the capitals expectedTriggers uses. Firebird pads its catalogue names
    // with blanks, which TRIM removes so that the exact comparison below can match. An inactive
    // Firebird trigger is filtered out and so gets reported as missing.
    const kvl::Packet found = session.Query(
        sqlite ? QStringLiteral("SELECT UPPER(name) AS N FROM sqlite_master WHERE type = 'trigger'")
        : fb   ? QStringLiteral("SELECT TRIM(RDB$TRIGGER_NAME) AS N FROM RDB$TRIGGERS WHERE "
                                  "COALESCE(RDB$SYSTEM_FLAG, 0) = 0"
                                  " AND COALESCE(RDB$TRIGGER_INACTIVE, 0) = 0")
               : QStringLiteral(
                     "SELECT UPPER(CAST(t.tgname AS TEXT)) AS N FROM pg_trigger t"
                       " JOIN pg_class c ON c.oid = t.tgrelid"
                       " WHERE NOT t.tgisinternal AND c.relnamespace = CAST(current_schema() AS regnamespace)"));
    std::set<QString> present;
    for (const kvl::Record& r : found.Rows) {
        present.insert(QString::fromLatin1(r.Text(0).data(), qsizetype(r.Text(0).size())));
    }
    // Runs even when the table itself is missing, so one call lists every fault. Only names are
    // compared, not what the triggers do.
    for (const Watched& w : kWatched) {
        const QString table = QString::fromLatin1(w.Table);
        for (const QString& name : expectedTriggers(session.Engine(), w)) {
            if (!present.count(name)) {
                faults << QStringLiteral("Tabela %1: falta o gatilho %2 (versões do cache de respostas).")
                              .arg(table, name);
            }
        }
    }
    return faults;
}

} // namespace kvl::dbtools
