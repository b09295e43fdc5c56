/*
 * Keeps the list of tables the database must match, and creates, checks, empties and analyses them
 * on SQLite, PostgreSQL and Firebird. Schema() is the one list the other functions walk, so a
 * change there reaches creation and checking alike. InitSchema adds what is missing and returns
 * what it could not make. CheckSchema reads each table through its engine's describe function into
 * a common FoundTable and reports the differences. ClearData and Analyze need the tables to exist
 * already.
 */
#include "db/schema.h"

#include "db/versions.h"
#include "platform/db/session.h"
#include "tables/discounttable.h"

#include <algorithm>
#include <set>

namespace kvl::dbtools {

namespace {

ColumnSpec varchar(const char* name, int size, bool notNull = false)
{
    return {QString::fromLatin1(name), ColumnType::Varchar, size, notNull};
}

ColumnSpec fixedChar(const char* name, int size, bool notNull = false)
{
    return {QString::fromLatin1(name), ColumnType::Char, size, notNull};
}

// The stored columns of the discount row, from its one definition. Every
// one is required: a row without a product or presentation stores "*" or "".
std::vector<ColumnSpec> discountColumns()
{
    std::vector<ColumnSpec> out;
    // In the order the table has always had.
    for (const char* name : {"CDCLIENTE", "CDPADESCKVLV", "CDGRUPPROD", "CDSUBGRPROD", "CDPRODUTO",
                             "IDPADESCAPRE", "VRPEPADESKVL"}) {
        // The names listed must be columns of that definition, since the result of Find is used
        // directly. Size 0 marks a number here and becomes DOUBLE PRECISION; the other columns
        // become CHAR or VARCHAR by their Fixed flag.
        const kvl::tables::discount::Column& c = *kvl::tables::discount::Find(name);
        if (c.Size == 0) {
            out.push_back({QString::fromLatin1(c.Name), ColumnType::Double, 0, true});
        } else {
            out.push_back(c.Fixed ? fixedChar(c.Name, c.Size, true) : varchar(c.Name, c.Size, true));
        }
    }
    return out;
}

QString typeText(const ColumnSpec& c)
{
    switch (c.Type) {
    case ColumnType::Varchar:
        return QStringLiteral("VARCHAR(%1)").arg(c.Size);
    case ColumnType::Char:
        return QStringLiteral("CHAR(%1)").arg(c.Size);
    case ColumnType::Integer:
        return QStringLiteral("INTEGER");
    case ColumnType::Double:
        return QStringLiteral("DOUBLE PRECISION");
    }
    return {};
}

bool sqliteEngine(kvl::db::Engine engine)
{
    return engine == kvl::db::Engine::Sqlite3;
}

// Short enough for PostgreSQL's 63-character names and Firebird's 31.
QString indexName(const QString& prefix, const QString& table, std::size_t number)
{
    // The first index of a table carries no number: position 0 of CLIENTE gives IX_CLIENTE,
    // position 1 would give IX_CLIENTE_2. The name depends on the position and not on the columns,
    // so a new index belongs at the end of its list. Put in front, it would take a name already in
    // use, and InitSchema would pass over it.
    return number == 0 ? QStringLiteral("%1_%2").arg(prefix, table)
                       : QStringLiteral("%1_%2_%3").arg(prefix, table).arg(number + 1);
}

} // namespace

// Each entry gives, in order, the table's name, columns, primary key, unique keys and plain
// indexes. The list is built on the first call and lives until the program ends, so references
// into it stay valid. PARAMORCA has no key at all, which InitSchema and CheckSchema both allow
// for. No foreign keys are declared, so these definitions do not make the engine check that a
// discount row's client or product exists.
const std::vector<TableSpec>& Schema()
{
    // The key columns of the discount rows are NOT NULL: a null would slip
    // past the unique key, which is the last guard against duplicates.
    static const std::vector<TableSpec> tables = {
        {QStringLiteral("CLIENTE"),
         {varchar("CDCLIENTE", 21, true), varchar("NRINSJURCLIE", 20), varchar("NMFANTCLIE", 50),
          varchar("NMRAZSOCCLIE", 50), fixedChar("IDTPIJURCLIE", 1)},
         {QStringLiteral("CDCLIENTE")},
         {},
         {{QStringLiteral("NRINSJURCLIE")}}},
        {QStringLiteral("GRUPPROD"),
         {varchar("CDGRUPPROD", 10, true), varchar("NMGRUPPROD", 40)},
         {QStringLiteral("CDGRUPPROD")},
         {},
         {}},
        // The indexes of the catalogue and of the discount rows cover the read
        // of a client's rows: the joins and the scan read the indexes alone,
        // never the tables behind them.
        {QStringLiteral("SUBGRUPPROD"),
         {varchar("CDGRUPPROD", 10, true), varchar("CDSUBGRPROD", 10, true), varchar("NMSUBGRPROD", 40)},
         {QStringLiteral("CDGRUPPROD"), QStringLiteral("CDSUBGRPROD")},
         {},
         {{QStringLiteral("CDGRUPPROD"), QStringLiteral("CDSUBGRPROD"), QStringLiteral("NMSUBGRPROD")}}},
        {QStringLiteral("PRODUTO"),
         {varchar("CDPRODUTO", 10, true), varchar("CDARVPROD", 20, true), varchar("NMPRODUTO", 50),
          varchar("CDGRUPPROD", 10), varchar("CDSUBGRPROD", 10)},
         {QStringLiteral("CDPRODUTO")},
         {{QStringLiteral("CDARVPROD")}},
         {{QStringLiteral("CDPRODUTO"), QStringLiteral("CDARVPROD"), QStringLiteral("NMPRODUTO")}}},
        {QStringLiteral("PICTURE"),
         {{QStringLiteral("IDPICTURE"), ColumnType::Integer, 0, true}, varchar("DSPICTURE", 40)},
         {QStringLiteral("IDPICTURE")},
         {},
         {}},
        {QStringLiteral("PARAMORCA"), {varchar("CDGRPRODRELORCA", 10)}, {}, {}, {}},
        {QString::fromLatin1(kvl::tables::discount::kTable),
         discountColumns(),
         {QStringLiteral("CDCLIENTE"), QStringLiteral("CDPADESCKVLV")},
         {{QStringLiteral("CDCLIENTE"), QStringLiteral("CDGRUPPROD"), QStringLiteral("CDSUBGRPROD"),
           QStringLiteral("CDPRODUTO"), QStringLiteral("IDPADESCAPRE")}},
         {{QStringLiteral("CDCLIENTE"), QStringLiteral("CDGRUPPROD"), QStringLiteral("CDSUBGRPROD"),
           QStringLiteral("CDPRODUTO"), QStringLiteral("IDPADESCAPRE"), QStringLiteral("CDPADESCKVLV"),
           QStringLiteral("VRPEPADESKVL")}}},
        // One row per stored change of a discount row; never updated. Each
        // side of a change is null where the row did not exist.
        {QStringLiteral("HISTDESCKVL"),
         {{QStringLiteral("IDHISTDESC"), ColumnType::Integer, 0, true, true},
          varchar("DTHRHIST", 24, true),
          varchar("CDUSUARIO", 32, true),
          varchar("NMINSTANCIA", 80, true),
          fixedChar("IDOPERHIST", 1, true),
          varchar("CDCLIENTE", 21, true),
          varchar("CDPADESCKVLV", 4, true),
          varchar("CDGRUPPRODANT", 10),
          varchar("CDGRUPPRODNOV", 10),
          varchar("CDSUBGRPRODANT", 10),
          varchar("CDSUBGRPRODNOV", 10),
          varchar("CDPRODUTOANT", 10),
          varchar("CDPRODUTONOV", 10),
          varchar("IDPADESCAPREANT", 1),
          varchar("IDPADESCAPRENOV", 1),
          {QStringLiteral("VRPEPADESKVLANT"), ColumnType::Double, 0, false},
          {QStringLiteral("VRPEPADESKVLNOV"), ColumnType::Double, 0, false}},
         {QStringLiteral("IDHISTDESC")},
         {},
         {{QStringLiteral("CDCLIENTE"), QStringLiteral("DTHRHIST"), QStringLiteral("IDHISTDESC")}}},
    };
    return tables;
}

namespace {

// Firebird 3 has no CREATE ... IF NOT EXISTS: the catalogue says what exists.
bool firebirdHas(kvl::db::Session& session, const char* table, const char* column, const QString& name)
{
    kvl::db::TParams params;
    // Firebird stores unquoted names in upper case, so the name is raised before comparing. It is
    // bound as a parameter, but table and column are identifiers, which cannot be bound; they go
    // into the statement's text and must be constants of this code.
    params.Add(QStringLiteral("N")).SetAsString(name.toUpper());
    return !session
                .Query(QStringLiteral("SELECT 1 AS X FROM %1 WHERE %2 = :N")
                           .arg(QLatin1String(table), QLatin1String(column)),
                       params)
                .Rows.empty();
}

} // namespace

// Firebird: the lists of codes the server's statements read (it has no
// JSON), one set of rows per connection.
constexpr char kFirebirdListTable[] = "CREATE GLOBAL TEMPORARY TABLE KVLLISTA (NRLISTA BIGINT NOT NULL, "
                                      "CDITEM VARCHAR(80) CHARACTER SET WIN1252)"
                                      " ON COMMIT PRESERVE ROWS";

namespace {
// The columns an existing table has, upper case (defined below).
std::set<QString> existingColumns(kvl::db::Session& session, const QString& table);
} // namespace

// True for every table except the discount rows and their history, so a table newly added to
// Schema() counts as catalogue until it is named here. The answer loosens two rules: InitSchema
// puts no unique key on such a table if it already existed, and CheckSchema accepts extra columns
// in it.
bool IsCatalogue(const QString& table)
{
    return table != QLatin1String(kvl::tables::discount::kTable) && table != QLatin1String("HISTDESCKVL");
}

// Each engine is asked in its own folding of unquoted names: SQLite keeps the case as written, so
// both sides are raised; PostgreSQL stores lower case and Firebird upper case. On PostgreSQL only
// the current schema counts, so a table of the same name in another one is not found.
bool TableExists(kvl::db::Session& session, const QString& table)
{
    switch (session.Engine()) {
    case kvl::db::Engine::Sqlite3: {
        kvl::db::TParams params;
        params.Add(QStringLiteral("N")).SetAsString(table.toUpper());
        return !session
                    .Query(QStringLiteral("SELECT 1 AS X FROM sqlite_master WHERE type = 'table' AND "
                                          "UPPER(name) = :N"),
                           params)
                    .Rows.empty();
    }
    case kvl::db::Engine::Postgresql: {
        kvl::db::TParams params;
        params.Add(QStringLiteral("N")).SetAsString(table.toLower());
        return !session
                    .Query(QStringLiteral("SELECT 1 AS X FROM pg_tables WHERE schemaname = current_schema() "
                                          "AND tablename = :N"),
                           params)
                    .Rows.empty();
    }
    case kvl::db::Engine::Firebird:
        return firebirdHas(session, "RDB$RELATIONS", "RDB$RELATION_NAME", table);
    }
    return false;
}

// Can be run again on a database that has the schema: existing tables are not altered, and an
// index is made only where its name is free. Each table gets its indexes before the next one is
// handled, and the versions come last because their triggers read these tables. The result names
// the columns a catalogue table lacks; CheckSchema is what compares every table in full.
QStringList InitSchema(kvl::db::Session& session)
{
    QStringList left; // what could not be made on the office's own tables
    // PostgreSQL compares and orders text by byte, as SQLite does: both
    // engines list rows in one order, and codes compare exactly. Firebird's
    // WIN1252 orders by byte as well, and every text column says it is
    // WIN1252 whatever the database's own default.
    const kvl::db::Engine engine = session.Engine();
    const bool pg = engine == kvl::db::Engine::Postgresql;
    const bool fb = engine == kvl::db::Engine::Firebird;
    for (const TableSpec& t : Schema()) {
        QStringList parts;
        for (const ColumnSpec& c : t.Columns) {
            const bool text = c.Type == ColumnType::Varchar || c.Type == ColumnType::Char;
            // SQLite numbers an INTEGER primary key by itself (the rowid).
            const QString identity = c.Identity && !sqliteEngine(engine)
                                         ? QStringLiteral(" GENERATED BY DEFAULT AS IDENTITY")
                                         : QString();
            // Firebird takes the identity clause before NOT NULL, so it has a line of its own.
            // CDCLIENTE becomes VARCHAR(21) CHARACTER SET WIN1252 NOT NULL here, VARCHAR(21)
            // COLLATE "C" NOT NULL on PostgreSQL and VARCHAR(21) NOT NULL on SQLite.
            if (fb) {
                parts << QStringLiteral("%1 %2%3%4%5")
                             .arg(c.Name, typeText(c),
                                  text ? QStringLiteral(" CHARACTER SET WIN1252") : QString(), identity,
                                  c.NotNull ? QStringLiteral(" NOT NULL") : QString());
                continue;
            }
            parts << QStringLiteral("%1 %2%3%4%5")
                         .arg(c.Name, typeText(c), pg && text ? QStringLiteral(" COLLATE \"C\"") : QString(),
                              c.NotNull ? QStringLiteral(" NOT NULL") : QString(), identity);
        }
        // Written as a table constraint, so keys of one and of two columns take the same form. On
        // SQLite a lone INTEGER column named here still becomes the rowid, which is what numbers
        // IDHISTDESC.
        if (!t.PrimaryKey.isEmpty())
            parts << QStringLiteral("CONSTRAINT PK_%1 PRIMARY KEY (%2)")
                         .arg(t.Name, t.PrimaryKey.join(QStringLiteral(", ")));
        const QString body = parts.join(QStringLiteral(",\n  "));
        // A catalogue table the office already has is its own: its columns,
        // keys and rows stay as they are; only a plain index for the reads
        // is added (and the versions' triggers, below).
        const bool existed = TableExists(session, t.Name);
        if (!existed)
            session.Execute(QStringLiteral("CREATE TABLE %1 (\n  %2\n)").arg(t.Name, body));
        // Unique keys go on new tables and on the discount and history tables. An existing
        // catalogue table is spared, because its rows may repeat values and the index could then
        // not be created.
        const bool keys = !existed || !IsCatalogue(t.Name);
        // Filled only for a catalogue table that was there before. For the others it stays empty,
        // and an empty set switches off the column tests below.
        const std::set<QString> has =
            existed && IsCatalogue(t.Name) ? existingColumns(session, t.Name) : std::set<QString>();
        for (const ColumnSpec& c : t.Columns)
            if (!has.empty() && !has.count(c.Name))
                left << QStringLiteral("Tabela %1: falta a coluna %2.").arg(t.Name, c.Name);
        auto index = [&](const QString& kind, const QString& name, const QStringList& columns) {
            // A second run would fail on Firebird without this lookup. On the other engines the
            // statement itself passes over a name in use, whatever columns that index has.
            if (fb && firebirdHas(session, "RDB$INDICES", "RDB$INDEX_NAME", name))
                return;
            for (const QString& c : columns)
                if (!has.empty() && !has.count(c))
                    return; // the missing column is reported above
            session.Execute(QStringLiteral("CREATE %1INDEX %2%3 ON %4 (%5)")
                                .arg(kind, fb ? QString() : QStringLiteral("IF NOT EXISTS "), name, t.Name,
                                     columns.join(QStringLiteral(", "))));
        };
        for (std::size_t k = 0; keys && k < t.UniqueKeys.size(); ++k)
            index(QStringLiteral("UNIQUE "), indexName(QStringLiteral("UK"), t.Name, k), t.UniqueKeys[k]);
        for (std::size_t k = 0; k < t.Indexes.size(); ++k)
            index(QString(), indexName(QStringLiteral("IX"), t.Name, k), t.Indexes[k]);
    }
    // This table is not part of Schema(), so it is created here, checked separately at the end of
    // CheckSchema, and left alone by ClearData and Analyze.
    if (fb && !TableExists(session, QStringLiteral("KVLLISTA")))
        session.Execute(QString::fromLatin1(kFirebirdListTable));
    // The versions' triggers read the watched columns: without one of them
    // none is made, and without their table the server reads afresh at
    // every call instead of keeping answers no trigger would renew.
    if (left.isEmpty()) {
        InstallVersions(session);
    } else if (!TableExists(session, QStringLiteral("KVLVERSAO"))) {
        left << QStringLiteral(
            "Sem as colunas acima, as versões do cache de respostas (KVLVERSAO e gatilhos) "
            "não foram criadas.");
    } else {
        InstallVersions(session); // its table exists: the triggers it can make must stay right
    }
    return left;
}

namespace {

// A column as the database reports it, in a form that can be compared with ColumnSpec: the name in
// upper case, and a size of 0 where there is none. When Known is false, Type is only a default and
// must not be relied on; Declared then holds the engine's own wording for the message. On
// Firebird, Collation carries the character set, and on SQLite it stays empty.
struct FoundColumn {
    QString Name;
    ColumnType Type = ColumnType::Varchar;
    int Size = 0;
    bool NotNull = false;
    QString Declared;
    bool Known = true;
    QString Collation; // PostgreSQL
};

// Columns stand in index order and in upper case, because CheckSchema compares the list as a
// whole. The primary key is held here too, with Unique set as well.
struct FoundIndex {
    bool Primary = false;
    bool Unique = false;
    QStringList Columns;
};

struct FoundTable {
    bool Exists = false;
    std::vector<FoundColumn> Columns;
    std::vector<FoundIndex> Indexes;
};

// "VARCHAR(21)" has its brackets at positions 7 and 10, so the two characters from 8 are read and
// give 21. A type without brackets, or with anything but one whole number in them, gives 0.
int sizeIn(const QString& declared)
{
    const qsizetype open = declared.indexOf(QLatin1Char('('));
    const qsizetype close = declared.indexOf(QLatin1Char(')'), open);
    if (open < 0 || close < 0)
        return 0;
    return declared.mid(open + 1, close - open - 1).trimmed().toInt();
}

// SQLite keeps the type as the text written in CREATE TABLE, so it is matched by its wording. The
// VARCHAR branch has to come first: "CHARACTER VARYING(20)" also begins with CHAR and would
// otherwise be taken for a fixed column. Number types must match in full, so BIGINT or NUMERIC
// comes out as not Known.
FoundColumn parseSqliteType(const QString& name, const QString& declared, bool notNull)
{
    FoundColumn c{name.toUpper(), ColumnType::Varchar, 0, notNull, declared, true, {}};
    const QString t = declared.trimmed().toUpper();
    if (t.startsWith(QLatin1String("VARCHAR")) || t.startsWith(QLatin1String("CHARACTER VARYING"))) {
        c.Type = ColumnType::Varchar;
        c.Size = sizeIn(t);
    } else if (t.startsWith(QLatin1String("CHAR"))) {
        c.Type = ColumnType::Char;
        c.Size = sizeIn(t);
    } else if (t == QLatin1String("INTEGER") || t == QLatin1String("INT")) {
        c.Type = ColumnType::Integer;
    } else if (t == QLatin1String("DOUBLE PRECISION") || t == QLatin1String("DOUBLE") ||
               t == QLatin1String("REAL")) {
        c.Type = ColumnType::Double;
    } else {
        c.Known = false;
    }
    return c;
}

// Values read by name, whatever type the engine reported for the column.
QString textAt(const kvl::Packet& p, const kvl::Record& r, const char* field)
{
    const int i = p.IndexOf(QString::fromLatin1(field));
    if (i < 0 || r.IsNull(i))
        return {};
    // Fifteen significant digits are as many as a double is sure to carry, and 'g' drops the
    // decimal point of a whole number: 21.0 gives "21", which can then be compared as text.
    if (p.Fields[std::size_t(i)].Type == kvl::TFieldType::ftFloat)
        return QString::number(r.Number(i), 'g', 15);
    return QString::fromLatin1(r.Text(i).data(), qsizetype(r.Text(i).size()));
}

// Falls back on the text when the field was not reported as a float, so 1 and "1" both read as 1.
// An absent field, a null and text that is no number give 0, which the callers read as a flag not
// set or a size not given.
double numberAt(const kvl::Packet& p, const kvl::Record& r, const char* field)
{
    const int i = p.IndexOf(QString::fromLatin1(field));
    if (i < 0 || r.IsNull(i))
        return 0;
    if (p.Fields[std::size_t(i)].Type == kvl::TFieldType::ftFloat)
        return r.Number(i);
    return textAt(p, r, field).toDouble();
}

FoundTable describeSqlite(kvl::db::Session& session, const QString& table)
{
    FoundTable found;
    // Table and index names are ours (from Schema()), never outside input.
    const kvl::Packet columns = session.Query(QStringLiteral("PRAGMA table_info(%1)").arg(table));
    found.Exists = !columns.Rows.empty();
    if (!found.Exists)
        return found;
    // The PK field is 0 for a column outside the key and otherwise its place in the key, counted
    // from 1. Sorting the pairs restores the key order even when the columns stand differently in
    // the table.
    std::vector<std::pair<int, QString>> pk;
    for (const kvl::Record& r : columns.Rows) {
        const QString name = textAt(columns, r, "NAME");
        found.Columns.push_back(
            parseSqliteType(name, textAt(columns, r, "TYPE"), numberAt(columns, r, "NOTNULL") != 0));
        if (numberAt(columns, r, "PK") > 0)
            pk.emplace_back(int(numberAt(columns, r, "PK")), name.toUpper());
    }
    std::sort(pk.begin(), pk.end());
    if (!pk.empty()) {
        // The primary key is built from table_info because index_list does not show every one: a
        // lone INTEGER key, as in PICTURE, is the rowid and has no index of its own.
        FoundIndex primary;
        primary.Primary = primary.Unique = true;
        for (const auto& [order, name] : pk)
            primary.Columns << name;
        found.Indexes.push_back(primary);
    }
    const kvl::Packet indexes = session.Query(QStringLiteral("PRAGMA index_list(%1)").arg(table));
    for (const kvl::Record& r : indexes.Rows) {
        // This key was added above. Taken again here it would lack the Primary mark, and
        // CheckSchema would report it as a unique key too many.
        if (textAt(indexes, r, "ORIGIN") == QLatin1String("pk"))
            continue;
        FoundIndex index;
        index.Unique = numberAt(indexes, r, "UNIQUE") != 0;
        const QString name = textAt(indexes, r, "NAME");
        const kvl::Packet info = session.Query(QStringLiteral("PRAGMA index_info(\"%1\")").arg(name));
        std::vector<std::pair<int, QString>> cols;
        for (const kvl::Record& c : info.Rows)
            cols.emplace_back(int(numberAt(info, c, "SEQNO")), textAt(info, c, "NAME").toUpper());
        std::sort(cols.begin(), cols.end());
        for (const auto& [order, col] : cols)
            index.Columns << col;
        found.Indexes.push_back(index);
    }
    return found;
}

FoundTable describePostgresql(kvl::db::Session& session, const QString& table)
{
    FoundTable found;
    kvl::db::TParams params;
    // PostgreSQL folds unquoted names to lower case and its catalogues hold them so. Both queries
    // below use this one parameter, and the names they return are raised again to match Schema().
    params.Add(QStringLiteral("TABLE")).SetAsString(table.toLower());
    const kvl::Packet columns = session.Query(
        QStringLiteral(
            "SELECT CAST(column_name AS TEXT) AS column_name, CAST(data_type AS TEXT) AS data_type,\n"
            "       CAST(COALESCE(character_maximum_length, 0) AS INTEGER) AS character_maximum_length,\n"
            "       CAST(is_nullable AS TEXT) AS is_nullable,\n"
            "       CAST(COALESCE(collation_name, '') AS TEXT) AS collation_name\n"
            "FROM information_schema.columns\n"
            "WHERE table_schema = current_schema() AND table_name = :TABLE\n"
            "ORDER BY ordinal_position"),
        params);
    // Also false when the connection's role has no privilege on the table, as information_schema
    // then leaves its columns out. CheckSchema tells the two cases apart.
    found.Exists = !columns.Rows.empty();
    for (const kvl::Record& r : columns.Rows) {
        FoundColumn c;
        c.Name = textAt(columns, r, "COLUMN_NAME").toUpper();
        const QString type = textAt(columns, r, "DATA_TYPE");
        c.Declared = type;
        c.Size = int(numberAt(columns, r, "CHARACTER_MAXIMUM_LENGTH"));
        c.NotNull = textAt(columns, r, "IS_NULLABLE") == QLatin1String("NO");
        if (type == QLatin1String("character varying"))
            c.Type = ColumnType::Varchar;
        else if (type == QLatin1String("character"))
            c.Type = ColumnType::Char;
        else if (type == QLatin1String("integer"))
            c.Type = ColumnType::Integer;
        else if (type == QLatin1String("double precision"))
            c.Type = ColumnType::Double;
        else
            c.Known = false;
        if (c.Size > 0)
            c.Declared += QStringLiteral("(%1)").arg(c.Size);
        c.Collation = textAt(columns, r, "COLLATION_NAME");
        found.Columns.push_back(c);
    }
    // Gives one row per index. indkey holds column numbers in index order; WITH ORDINALITY keeps
    // that order through the join and string_agg writes it out, so the primary key of the discount
    // rows arrives as "CDCLIENTE,CDPADESCKVLV". An expression in an index has number 0, matches no
    // column and drops out of the list.
    const kvl::Packet indexes = session.Query(
        QStringLiteral("SELECT CASE WHEN i.indisprimary THEN 1 ELSE 0 END AS isprimary,\n"
                       "       CASE WHEN i.indisunique THEN 1 ELSE 0 END AS isunique,\n"
                       "       CAST(string_agg(upper(a.attname), ',' ORDER BY k.ord) AS TEXT) AS columns\n"
                       "FROM pg_index i\n"
                       "JOIN pg_class t ON t.oid = i.indrelid\n"
                       "JOIN pg_namespace n ON n.oid = t.relnamespace\n"
                       "CROSS JOIN LATERAL unnest(i.indkey::int2[]) WITH ORDINALITY AS k(attnum, ord)\n"
                       "JOIN pg_attribute a ON a.attrelid = t.oid AND a.attnum = k.attnum\n"
                       "WHERE n.nspname = current_schema() AND t.relname = :TABLE\n"
                       "GROUP BY i.indexrelid, i.indisprimary, i.indisunique"),
        params);
    for (const kvl::Record& r : indexes.Rows) {
        FoundIndex index;
        index.Primary = numberAt(indexes, r, "ISPRIMARY") != 0;
        index.Unique = numberAt(indexes, r, "ISUNIQUE") != 0;
        index.Columns = textAt(indexes, r, "COLUMNS").split(QLatin1Char(','), Qt::SkipEmptyParts);
        found.Indexes.push_back(index);
    }
    return found;
}

FoundTable describeFirebird(kvl::db::Session& session, const QString& table)
{
    FoundTable found;
    kvl::db::TParams params;
    // Firebird's catalogue holds unquoted names in upper case and pads them with blanks, hence the
    // TRIM calls in the queries: a padded name would not equal the one in Schema().
    params.Add(QStringLiteral("TABLE")).SetAsString(table.toUpper());
    // Field types of the catalogue: 7 smallint, 8 integer, 10 float, 14 char,
    // 16 bigint, 27 double precision, 37 varchar.
    const kvl::Packet columns = session.Query(
        QStringLiteral("SELECT TRIM(RF.RDB$FIELD_NAME) AS COLUMN_NAME, F.RDB$FIELD_TYPE AS FIELD_TYPE,\n"
                       "       COALESCE(F.RDB$CHARACTER_LENGTH, 0) AS CHARLEN,\n"
                       "       COALESCE(RF.RDB$NULL_FLAG, F.RDB$NULL_FLAG, 0) AS NOT_NULL,\n"
                       "       TRIM(COALESCE(CS.RDB$CHARACTER_SET_NAME, '')) AS CSNAME\n"
                       "FROM RDB$RELATION_FIELDS RF\n"
                       "JOIN RDB$FIELDS F ON F.RDB$FIELD_NAME = RF.RDB$FIELD_SOURCE\n"
                       "LEFT JOIN RDB$CHARACTER_SETS CS ON CS.RDB$CHARACTER_SET_ID = F.RDB$CHARACTER_SET_ID\n"
                       "WHERE RF.RDB$RELATION_NAME = :TABLE\n"
                       "ORDER BY RF.RDB$FIELD_POSITION"),
        params);
    found.Exists = !columns.Rows.empty();
    for (const kvl::Record& r : columns.Rows) {
        FoundColumn c;
        c.Name = textAt(columns, r, "COLUMN_NAME").toUpper();
        const int type = int(numberAt(columns, r, "FIELD_TYPE"));
        c.Size = int(numberAt(columns, r, "CHARLEN"));
        c.NotNull = numberAt(columns, r, "NOT_NULL") != 0;
        switch (type) {
        case 37:
            c.Type = ColumnType::Varchar;
            c.Declared = QStringLiteral("varchar(%1)").arg(c.Size);
            break;
        case 14:
            c.Type = ColumnType::Char;
            c.Declared = QStringLiteral("char(%1)").arg(c.Size);
            break;
        case 8:
            c.Type = ColumnType::Integer;
            c.Declared = QStringLiteral("integer");
            break;
        case 27:
            c.Type = ColumnType::Double;
            c.Declared = QStringLiteral("double precision");
            break;
        default:
            c.Known = false;
            c.Declared = type == 16   ? QStringLiteral("bigint")
                         : type == 7  ? QStringLiteral("smallint")
                         : type == 10 ? QStringLiteral("float")
                                      : QStringLiteral("tipo %1").arg(type);
        }
        c.Collation = textAt(columns, r, "CSNAME");
        found.Columns.push_back(c);
    }
    // Gives one row per column of an index. The join to the constraints marks the primary key's
    // index, and indexes that serve foreign keys are left out of the comparison. An index on an
    // expression has no segments and so does not appear.
    const kvl::Packet indexes = session.Query(
        QStringLiteral(
            "SELECT TRIM(I.RDB$INDEX_NAME) AS INDEX_NAME,\n"
            "       CASE WHEN RC.RDB$CONSTRAINT_TYPE = 'PRIMARY KEY' THEN 1 ELSE 0 END AS ISPRIMARY,\n"
            "       COALESCE(I.RDB$UNIQUE_FLAG, 0) AS ISUNIQUE, TRIM(S.RDB$FIELD_NAME) AS COLUMN_NAME\n"
            "FROM RDB$INDICES I\n"
            "JOIN RDB$INDEX_SEGMENTS S ON S.RDB$INDEX_NAME = I.RDB$INDEX_NAME\n"
            "LEFT JOIN RDB$RELATION_CONSTRAINTS RC ON RC.RDB$INDEX_NAME = I.RDB$INDEX_NAME\n"
            "WHERE I.RDB$RELATION_NAME = :TABLE AND COALESCE(RC.RDB$CONSTRAINT_TYPE, '') <> "
            "'FOREIGN KEY'\n"
            "ORDER BY I.RDB$INDEX_NAME, S.RDB$FIELD_POSITION"),
        params);
    QString current;
    for (const kvl::Record& r : indexes.Rows) {
        const QString name = textAt(indexes, r, "INDEX_NAME");
        // The rows come sorted by index name and position, so a new name starts a new index and
        // the rows after it extend the last one. The empty() test makes sure the first row opens
        // an index before back() is used.
        if (name != current || found.Indexes.empty()) {
            current = name;
            FoundIndex index;
            index.Primary = numberAt(indexes, r, "ISPRIMARY") != 0;
            index.Unique = index.Primary || numberAt(indexes, r, "ISUNIQUE") != 0;
            found.Indexes.push_back(index);
        }
        found.Indexes.back().Columns << textAt(indexes, r, "COLUMN_NAME").toUpper();
    }
    return found;
}

std::set<QString> existingColumns(kvl::db::Session& session, const QString& table)
{
    const FoundTable found = session.Engine() == kvl::db::Engine::Sqlite3 ? describeSqlite(session, table)
                             : session.Engine() == kvl::db::Engine::Firebird
                                 ? describeFirebird(session, table)
                                 : describePostgresql(session, table);
    std::set<QString> out;
    for (const FoundColumn& c : found.Columns)
        out.insert(c.Name);
    return out;
}

QString typeName(ColumnType type, int size)
{
    switch (type) {
    case ColumnType::Varchar:
        return QStringLiteral("varchar(%1)").arg(size);
    case ColumnType::Char:
        return QStringLiteral("char(%1)").arg(size);
    case ColumnType::Integer:
        return QStringLiteral("integer");
    case ColumnType::Double:
        return QStringLiteral("double precision");
    }
    return {};
}

} // namespace

// Collects every difference instead of stopping at the first; an empty list means none was found.
// The order of columns is not compared, and extra plain indexes are accepted. Catalogue tables are
// held to their unique keys here as well, so a key that InitSchema did not put on an existing
// table is reported.
QStringList CheckSchema(kvl::db::Session& session)
{
    QStringList faults;
    const bool sqlite = session.Engine() == kvl::db::Engine::Sqlite3;
    const bool fb = session.Engine() == kvl::db::Engine::Firebird;
    for (const TableSpec& t : Schema()) {
        const FoundTable found = sqlite ? describeSqlite(session, t.Name)
                                 : fb   ? describeFirebird(session, t.Name)
                                        : describePostgresql(session, t.Name);
        if (!found.Exists) {
            // PostgreSQL's information_schema shows a role only the tables it
            // may use.
            kvl::db::TParams p;
            p.Add(QStringLiteral("T")).SetAsString(t.Name.toLower());
            // TO_REGCLASS finds a table without regard to privileges on it and gives null for an
            // unknown name. A name it resolves although information_schema showed no columns is
            // therefore reported as a missing privilege, not a missing table.
            const bool hidden =
                session.Engine() == kvl::db::Engine::Postgresql &&
                !session.Query(QStringLiteral("SELECT 1 AS X WHERE TO_REGCLASS(:T) IS NOT NULL"), p)
                     .Rows.empty();
            faults << (hidden ? QStringLiteral("Tabela %1: o papel desta conexão não tem privilégio nela; "
                                               "\"kvl-db grants\" mostra o que conceder.")
                                    .arg(t.Name)
                              : QStringLiteral("Tabela %1 não existe.").arg(t.Name));
            continue;
        }
        for (const ColumnSpec& want : t.Columns) {
            auto it = std::find_if(found.Columns.begin(), found.Columns.end(),
                                   [&](const FoundColumn& c) { return c.Name == want.Name; });
            if (it == found.Columns.end()) {
                faults << QStringLiteral("Tabela %1: falta a coluna %2.").arg(t.Name, want.Name);
                continue;
            }
            // Sizes mean something for text only, so a number column is compared by type alone. A
            // CDCLIENTE found as char(21) is reported with both forms: "é char(21), deveria ser
            // varchar(21)".
            const bool sized = want.Type == ColumnType::Varchar || want.Type == ColumnType::Char;
            if (!it->Known || it->Type != want.Type || (sized && it->Size != want.Size))
                faults << QStringLiteral("Tabela %1: a coluna %2 é %3, deveria ser %4.")
                              .arg(t.Name, want.Name, it->Known ? typeName(it->Type, it->Size) : it->Declared,
                                   typeName(want.Type, want.Size));
            if (fb && sized && it->Collation != QLatin1String("WIN1252"))
                faults << QStringLiteral("Tabela %1: a coluna %2 é do conjunto de caracteres %3, deveria ser "
                                         "WIN1252.")
                              .arg(t.Name, want.Name,
                                   it->Collation.isEmpty() ? QStringLiteral("NONE") : it->Collation);
            // information_schema gives no collation name for a column that uses the database's
            // default, so such a column is reported even where that default is itself C.
            if (!sqlite && !fb && sized && it->Collation != QLatin1String("C"))
                faults << QStringLiteral("Tabela %1: a coluna %2 deveria ordenar por byte (COLLATE \"C\").")
                              .arg(t.Name, want.Name);
            // On PostgreSQL and Firebird a primary key makes its columns NOT NULL by itself, so a
            // nullable key column there means the key is absent, and that is reported below
            // instead.
            const bool inKey = t.PrimaryKey.contains(want.Name);
            // SQLite lets a primary key column hold null unless it says NOT NULL.
            if (want.NotNull && !it->NotNull && !(inKey && !sqlite))
                faults
                    << QStringLiteral("Tabela %1: a coluna %2 deveria ser NOT NULL.").arg(t.Name, want.Name);
        }
        // A catalogue table may hold columns of the office's own.
        for (const FoundColumn& c : found.Columns) {
            if (IsCatalogue(t.Name))
                break;
            const bool expected = std::any_of(t.Columns.begin(), t.Columns.end(),
                                              [&](const ColumnSpec& s) { return s.Name == c.Name; });
            if (!expected)
                faults << QStringLiteral("Tabela %1: coluna %2 a mais.").arg(t.Name, c.Name);
        }
        // The column lists must be equal, order included: an index on CDPRODUTO alone does not
        // stand for one on CDPRODUTO, CDARVPROD and NMPRODUTO. The two flags only add demands, so
        // a unique index also satisfies the request for a plain one.
        auto hasIndex = [&](const QStringList& columns, bool primary, bool unique) {
            return std::any_of(found.Indexes.begin(), found.Indexes.end(), [&](const FoundIndex& i) {
                return i.Columns == columns && (!primary || i.Primary) && (!unique || i.Unique);
            });
        };
        if (!t.PrimaryKey.isEmpty() && !hasIndex(t.PrimaryKey, true, true))
            faults << QStringLiteral("Tabela %1: falta a chave primária (%2).")
                          .arg(t.Name, t.PrimaryKey.join(QStringLiteral(", ")));
        if (t.PrimaryKey.isEmpty() && std::any_of(found.Indexes.begin(), found.Indexes.end(),
                                                  [](const FoundIndex& i) { return i.Primary; }))
            faults << QStringLiteral("Tabela %1: tem chave primária, não deveria ter.").arg(t.Name);
        for (const QStringList& u : t.UniqueKeys)
            if (!hasIndex(u, false, true))
                faults << QStringLiteral("Tabela %1: falta a chave única (%2).")
                              .arg(t.Name, u.join(QStringLiteral(", ")));
        for (const QStringList& i : t.Indexes)
            if (!hasIndex(i, false, false))
                faults << QStringLiteral("Tabela %1: falta o índice (%2).")
                              .arg(t.Name, i.join(QStringLiteral(", ")));
        // An unexpected unique index would refuse rows that the schema allows, so it counts as a
        // fault, while an extra plain index changes no result and is passed over. The primary key
        // was dealt with above.
        for (const FoundIndex& i : found.Indexes) {
            if (!i.Unique || i.Primary)
                continue;
            const bool wanted =
                std::find(t.UniqueKeys.begin(), t.UniqueKeys.end(), i.Columns) != t.UniqueKeys.end();
            if (!wanted)
                faults << QStringLiteral("Tabela %1: chave única (%2) a mais.")
                              .arg(t.Name, i.Columns.join(QStringLiteral(", ")));
        }
    }
    if (fb && !TableExists(session, QStringLiteral("KVLLISTA")))
        faults << QStringLiteral("Tabela KVLLISTA não existe (listas de códigos do servidor).");
    faults << CheckVersions(session);
    return faults;
}

QString EncodingWarning(kvl::db::Session& session)
{
    if (session.Engine() != kvl::db::Engine::Postgresql)
        return {};
    const kvl::Packet p =
        session.Query(QStringLiteral("SELECT CAST(current_setting('server_encoding') AS TEXT) AS E"));
    // An answer without rows leaves the encoding empty, which counts as not UTF8 and gives the
    // warning. Empty text as the result means there is nothing to warn about.
    const QString encoding = p.Rows.empty() ? QString() : textAt(p, p.Rows.front(), "E");
    if (encoding.compare(QLatin1String("UTF8"), Qt::CaseInsensitive) == 0)
        return {};
    return QStringLiteral(
               "Aviso: o banco de dados usa a codificação %1; com ela os tamanhos dos textos contam bytes, "
               "não caracteres, e nomes acentuados podem não caber. Crie-o com ENCODING 'UTF8'.")
        .arg(encoding);
}

void Analyze(kvl::db::Session& session)
{
    if (session.Engine() == kvl::db::Engine::Firebird) {
        // Firebird keeps selectivity per index, refreshed by hand.
        for (const TableSpec& t : Schema()) {
            kvl::db::TParams params;
            // The name is compared as Schema() spells it, without the folding done in firebirdHas,
            // so the names there have to stay in upper case.
            params.Add(QStringLiteral("T")).SetAsString(t.Name);
            const kvl::Packet indexes = session.Query(
                QStringLiteral(
                    "SELECT TRIM(RDB$INDEX_NAME) AS N FROM RDB$INDICES WHERE RDB$RELATION_NAME = :T"),
                params);
            for (const kvl::Record& r : indexes.Rows) {
                // These names come from the database and may belong to indexes not made here, so
                // each is put in quotes with inner quotes doubled: A"B becomes "A""B". Quoting
                // also keeps the exact case the catalogue holds.
                QString name = QString::fromLatin1(r.Text(0).data(), qsizetype(r.Text(0).size()));
                name.replace(QLatin1Char('"'), QLatin1String("\"\""));
                session.Execute(QStringLiteral("SET STATISTICS INDEX \"%1\"").arg(name));
            }
        }
        return;
    }
    // Ours only: a bare ANALYZE on PostgreSQL would visit every schema.
    for (const TableSpec& t : Schema())
        session.Execute(QStringLiteral("ANALYZE %1").arg(t.Name));
}

// Goes backwards through Schema(), so history and discount rows go before the clients and products
// they name. Only rows are deleted: tables, keys and indexes stay, and on PostgreSQL and Firebird
// the numbering of the history goes on from where it was. No transaction is opened here;
// WriteSample calls this inside its own.
void ClearData(kvl::db::Session& session)
{
    for (auto it = Schema().rbegin(); it != Schema().rend(); ++it)
        session.Execute(QStringLiteral("DELETE FROM %1").arg(it->Name));
}

} // namespace kvl::dbtools
