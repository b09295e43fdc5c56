// platform/db against real databases: SQLite always, PostgreSQL when
// KVL_TEST_PG is set, Firebird when KVL_TEST_FB is. Data: the fixture of db/fixture.h.
#include "db/fixture.h"
#include "platform/data/cp1252.h"
#include "platform/data/exceptions.h"
#include "platform/db/query.h"
#include "platform/db/session.h"
#include "platform/db/sqltext.h"
#include "scratchdb.h"

#include <QTest>
#include <atomic>
#include <thread>

using kvl::db::Session;
using kvl::db::TQuery;
using kvltest::ScratchDatabase;

namespace {

// The screen's client query, shared by three tests. When P_TCDCLIENTE is 'T' the second half of
// the WHERE is true and the number no longer matters. parameterNames_data spells out the rendered
// text of these lines, including the double blanks, so a change here has to be repeated in its
// expected strings.
const QStringList kClientQuery = {
    QStringLiteral("SELECT CDCLIENTE, NMFANTCLIE, NRINSJURCLIE, NMRAZSOCCLIE,  IDTPIJURCLIE"),
    QStringLiteral("FROM CLIENTE"),
    QStringLiteral("WHERE (NRINSJURCLIE = :P_CDCLIENTE) OR ( :P_TCDCLIENTE =  'T')"),
    QStringLiteral("ORDER BY CDCLIENTE"),
};

// Record text is raw Windows-1252 bytes; decoding it first lets the tests compare with ordinary
// Unicode literals such as "Laticínios".
QString text(const kvl::Record& r, int i)
{
    return kvl::cp1252::ToUnicode(r.Text(i));
}

// Column values of a packet, as text.
QStringList column(const kvl::Packet& p, const QString& name)
{
    const int i = p.IndexOf(name);
    QStringList out;
    // Null gets a marker of its own, so that a null column and an empty one stay distinct:
    // resultColumns expects both "<null>" and "".
    for (const kvl::Record& r : p.Rows)
        out << (r.IsNull(i) ? QStringLiteral("<null>") : text(r, i));
    return out;
}

// Walks the query from its first record and leaves the cursor at the end, so a caller that wants
// to read a record afterwards has to call First() again, as queryFields does.
QStringList fieldValues(TQuery& q, const QString& name)
{
    QStringList out;
    for (q.First(); !q.Eof(); q.Next())
        out << q.FieldByName(name).AsString();
    return out;
}

// A scratch database filled with the fixture, together with the session that wrote it. Tests build
// one per data row, so inserts and updates made for one row are not seen by the next.
struct FixtureDb {
    explicit FixtureDb(const QString& engine) : db(engine), session(db.Open())
    {
        kvl::dbtools::WriteFixture(*session);
    }
    // The order of these two members matters: db is constructed first because session is opened
    // from it, and session is destroyed first, which closes the connection before the scratch
    // database goes away.
    ScratchDatabase db;
    std::unique_ptr<Session> session;
};

// Rows of a table crossed with the engines.
template <typename F> void forEachEngine(F&& addRows)
{
    // Rows are added for the three engines even where one is not available. Skipping is left to
    // KVL_SKIP_UNAVAILABLE_ENGINE, which the tests call before they open a database.
    for (const char* engine : {"sqlite3", "postgresql", "firebird"})
        addRows(QString::fromLatin1(engine));
}

} // namespace

// Checks the SQL layer from parameter parsing up to sessions, queries and transactions that run on
// real engines. QtTest calls a slot once for each row its _data partner adds, and the slot fetches
// the columns by name, builds a fresh FixtureDb or ScratchDatabase and compares what comes back
// with the row. The expected values lean on the fixture's contents (five clients, two product
// groups, eight products, four discount rows for client 0000000001), so changing the fixture means
// changing them as well. The last two tests run a second thread with a session of its own to make
// two writers meet.
class TestPlatformDb : public QObject {
    Q_OBJECT

private slots:
    // QtTest pairs a test with its data by the _data suffix, so both names have to be changed
    // together; otherwise the QFETCH calls find no data.
    void parameterNames_data();
    void parameterNames();
    void screenClientQuery_data();
    void screenClientQuery();
    void screenLookups_data();
    void screenLookups();
    void parameterBinding_data();
    void parameterBinding();
    void resultColumns_data();
    void resultColumns();
    void queryFields_data();
    void queryFields();
    void queryReadOnly_data();
    void queryReadOnly();
    void transactions_data();
    void transactions();
    void failures_data();
    void failures();
    void sqliteWritersWait();
    void writersOnOneRow_data();
    void writersOnOneRow();
};

// A row gives a statement, the distinct parameter names in order of first appearance, and the text
// expected for two dialects.
void TestPlatformDb::parameterNames_data()
{
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QString>("sqlite");
    QTest::addColumn<QString>("postgresql");
    QTest::newRow("screen client query")
        << kClientQuery.join(QLatin1Char('\n')) << QStringList{"P_CDCLIENTE", "P_TCDCLIENTE"}
        << "SELECT CDCLIENTE, NMFANTCLIE, NRINSJURCLIE, NMRAZSOCCLIE,  IDTPIJURCLIE\nFROM CLIENTE\n"
           "WHERE (NRINSJURCLIE = ?1) OR ( ?2 =  'T')\nORDER BY CDCLIENTE"
        << "SELECT CDCLIENTE, NMFANTCLIE, NRINSJURCLIE, NMRAZSOCCLIE,  IDTPIJURCLIE\nFROM CLIENTE\n"
           "WHERE (NRINSJURCLIE = CAST(:p1 AS TEXT)) OR ( CAST(:p2 AS TEXT) =  'T')\nORDER BY CDCLIENTE";
    // Names match without regard to case and are listed once: A, B. SQLite numbers by name, so the
    // four places become ?1 ?1 ?2 ?1. PostgreSQL numbers by place, giving :p1 to :p4, so a value
    // used twice has to be supplied twice there.
    QTest::newRow("same name twice, any case")
        << "SELECT 1 WHERE :A = 'x' OR :a = 'y' OR :B = :A" << QStringList{"A", "B"}
        << "SELECT 1 WHERE ?1 = 'x' OR ?1 = 'y' OR ?2 = ?1"
        << "SELECT 1 WHERE CAST(:p1 AS TEXT) = 'x' OR CAST(:p2 AS TEXT) = 'y' OR CAST(:p3 AS TEXT) = "
           "CAST(:p4 AS TEXT)";
    // Seven colons that start no parameter: in a string, in a quoted identifier, after a doubled
    // apostrophe that does not end its string, the two of a :: cast, in a line comment and in a
    // block comment. The line break ends the first comment, and :YES after the second is the one
    // name found.
    QTest::newRow("literals, identifiers, comments, casts")
        << "SELECT ':NO', \"A:NO\", 'it''s :NO', x::text -- :NO\n/* :NO */ FROM T WHERE c = :YES"
        << QStringList{"YES"}
        << "SELECT ':NO', \"A:NO\", 'it''s :NO', x::text -- :NO\n/* :NO */ FROM T WHERE c = ?1"
        << "SELECT ':NO', \"A:NO\", 'it''s :NO', x::text -- :NO\n/* :NO */ FROM T WHERE c = CAST(:p1 AS "
           "TEXT)";
    // A name that starts with a letter keeps its digits. A parser that stopped at the first digit
    // would read both as R and merge two values into one.
    QTest::newRow("digits end the name only after a letter")
        << "UPDATE T SET A = :R0C1 WHERE B = :R10C1" << QStringList{"R0C1", "R10C1"}
        << "UPDATE T SET A = ?1 WHERE B = ?2"
        << "UPDATE T SET A = CAST(:p1 AS TEXT) WHERE B = CAST(:p2 AS TEXT)";
    // With no parameter the text has to come out unchanged, colon in the literal included.
    QTest::newRow("no parameters") << "SELECT 'a:b' FROM T" << QStringList{} << "SELECT 'a:b' FROM T"
                                   << "SELECT 'a:b' FROM T";
}

void TestPlatformDb::parameterNames()
{
    QFETCH(QString, sql);
    QFETCH(QStringList, names);
    QFETCH(QString, sqlite);
    QFETCH(QString, postgresql);
    QCOMPARE(kvl::db::ParseParamNames(sql.toStdString()), names);
    const auto parsed = kvl::db::detail::ParseSql(sql.toStdString());
    // With ptString for every name, the expected PostgreSQL text casts its placeholders to TEXT.
    const std::vector<kvl::db::TParamType> types(parsed.names.size(), kvl::db::TParamType::ptString);
    QCOMPARE(
        QString::fromStdString(kvl::db::detail::RenderSql(parsed, kvl::db::detail::Dialect::Sqlite3, types)),
        sqlite);
    QCOMPARE(QString::fromStdString(
                 kvl::db::detail::RenderSql(parsed, kvl::db::detail::Dialect::Postgresql, types)),
             postgresql);
}

void TestPlatformDb::screenClientQuery_data()
{
    kvltest::addEngineColumn();
    QTest::addColumn<QVariant>("number"); // invalid QVariant: cleared to null
    QTest::addColumn<QVariant>("all");
    QTest::addColumn<QStringList>("clients");
    forEachEngine([](const QString& e) {
        // Two clients of the fixture carry this same number, so searching for it gives two rows,
        // 0000000003 and 0000000004.
        const QString shared = QStringLiteral("47125863000159");
        QTest::addRow("%s/all with T", qPrintable(e))
            << e << QVariant() << QVariant(QStringLiteral("T"))
            << QStringList{"0000000001", "0000000002", "0000000003", "0000000004", "0000000005"};
        QTest::addRow("%s/number, all null", qPrintable(e))
            << e << QVariant(shared) << QVariant() << QStringList{"0000000003", "0000000004"};
        QTest::addRow("%s/number, all F", qPrintable(e))
            << e << QVariant(QStringLiteral("12345678909")) << QVariant(QStringLiteral("F"))
            << QStringList{"0000000002"};
        // A comparison with null is unknown, and unknown OR unknown keeps no row; null must not
        // act as "no filter".
        QTest::addRow("%s/both null", qPrintable(e)) << e << QVariant() << QVariant() << QStringList{};
        // QVariant(QString()) is a valid variant, so this row sends an empty text instead of a
        // null. Neither equals 'T', and the number belongs to no client.
        QTest::addRow("%s/unknown number, all empty", qPrintable(e))
            << e << QVariant(QStringLiteral("99999999999")) << QVariant(QString()) << QStringList{};
    });
}

void TestPlatformDb::screenClientQuery()
{
    QFETCH(QString, engine);
    QFETCH(QVariant, number);
    QFETCH(QVariant, all);
    QFETCH(QStringList, clients);
    KVL_SKIP_UNAVAILABLE_ENGINE(engine);
    FixtureDb f(engine);

    TQuery q(*f.session);
    q.SQL = kClientQuery;
    // The parameters exist as soon as SQL is assigned, before the query is opened; the code below
    // relies on that to set them.
    QCOMPARE(q.Params().Names(), (QStringList{"P_CDCLIENTE", "P_TCDCLIENTE"}));
    auto set = [&](const QString& name, const QVariant& v) {
        // isValid() is the right question here. isNull() may also be true for a variant that holds
        // a null QString, which would turn the empty text of the last data row into a null.
        if (v.isValid())
            q.ParamByName(name).SetAsString(v.toString());
        else
            q.ParamByName(name).Clear();
    };
    set(QStringLiteral("P_CDCLIENTE"), number);
    set(QStringLiteral("P_TCDCLIENTE"), all);
    q.Open();
    QCOMPARE(fieldValues(q, QStringLiteral("CDCLIENTE")), clients);

    // Fields from the columns, in their order, with the declared sizes.
    QCOMPARE(q.FieldCount(), 5);
    // The sizes come from the column declarations, not from the data: CDCLIENTE reports 21
    // although its values have 10 characters.
    const std::vector<kvl::FieldDef> expected = {{"CDCLIENTE", kvl::TFieldType::ftString, 21},
                                                 {"NMFANTCLIE", kvl::TFieldType::ftString, 50},
                                                 {"NRINSJURCLIE", kvl::TFieldType::ftString, 20},
                                                 {"NMRAZSOCCLIE", kvl::TFieldType::ftString, 50},
                                                 {"IDTPIJURCLIE", kvl::TFieldType::ftString, 1}};
    QCOMPARE(q.FieldDefs(), expected);

    // The same query again with the parameters swapped over: statements are kept per session.
    q.Close();
    set(QStringLiteral("P_CDCLIENTE"), QVariant());
    set(QStringLiteral("P_TCDCLIENTE"), QVariant(QStringLiteral("T")));
    // A value left over from the first run would show in the count. In the row that searches the
    // shared number, the first open gives 2 records and this one has to give all the clients.
    q.Open();
    QCOMPARE(q.RecordCount(), kvl::dbtools::fixture::kClients);
}

void TestPlatformDb::screenLookups_data()
{
    kvltest::addEngineColumn();
    QTest::addColumn<QStringList>("sql");
    QTest::addColumn<QStringList>("params"); // NAME=value
    QTest::addColumn<QString>("field");
    QTest::addColumn<QStringList>("values");
    // The screen's other lookups, blanks and line breaks as the screen has them.
    const QStringList subgroup = {"SELECT CDGRUPPROD, CDSUBGRPROD, NMSUBGRPROD", "FROM SUBGRUPPROD",
                                  "WHERE CDGRUPPROD  = :P_CDGRUPPROD", "  AND CDSUBGRPROD = :P_CDSUBGRPROD"};
    const QStringList product = {"SELECT",   "   CDARVPROD,", "   CDPRODUTO,", "   NMPRODUTO",
                                 "FROM",     "   PRODUTO",    "WHERE",         "   (CDARVPROD = :CDARVPROD)",
                                 "ORDER BY", "   CDARVPROD"};
    forEachEngine([&](const QString& e) {
        QTest::addRow("%s/budget subgroup", qPrintable(e))
            << e << subgroup << QStringList{"P_CDGRUPPROD=0000000001", "P_CDSUBGRPROD=0000000003"}
            << "NMSUBGRPROD" << QStringList{"Laticínios"};
        // Subgroup codes repeat between groups: 0000000001 is "Carnes Bovinas" in group 0000000001
        // and "Refrigerantes" in group 0000000002. The row fails if the group half of the key is
        // ignored.
        QTest::addRow("%s/same subgroup code, other group", qPrintable(e))
            << e << subgroup << QStringList{"P_CDGRUPPROD=0000000002", "P_CDSUBGRPROD=0000000001"}
            << "NMSUBGRPROD" << QStringList{"Refrigerantes"};
        // Group 0000000001 has the subgroups 0000000001 to 0000000004, so code 0000000005 finds
        // nothing there.
        QTest::addRow("%s/subgroup of another group", qPrintable(e))
            << e << subgroup << QStringList{"P_CDGRUPPROD=0000000001", "P_CDSUBGRPROD=0000000005"}
            << "NMSUBGRPROD" << QStringList{};
        QTest::addRow("%s/product by code", qPrintable(e))
            << e << product << QStringList{"CDARVPROD=1.01.001.0001"} << "CDPRODUTO"
            << QStringList{"0000000003"};
        // This is the code from the row above without its last digit; a match by prefix would find
        // a product and fail the row.
        QTest::addRow("%s/product code is exact", qPrintable(e))
            << e << product << QStringList{"CDARVPROD=1.01.001.000"} << "CDPRODUTO" << QStringList{};
    });
}

void TestPlatformDb::screenLookups()
{
    QFETCH(QString, engine);
    QFETCH(QStringList, sql);
    QFETCH(QStringList, params);
    QFETCH(QString, field);
    QFETCH(QStringList, values);
    KVL_SKIP_UNAVAILABLE_ENGINE(engine);
    FixtureDb f(engine);
    TQuery q(*f.session);
    q.SQL = sql;
    // The name is the part before the first '=', the value everything after it, so a value may
    // itself contain '='.
    for (const QString& p : params)
        q.ParamByName(p.section(QLatin1Char('='), 0, 0)).SetAsString(p.section(QLatin1Char('='), 1));
    q.Open();
    QCOMPARE(fieldValues(q, field), values);
}

void TestPlatformDb::parameterBinding_data()
{
    kvltest::addEngineColumn();
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QString>("kind"); // how :V is set
    QTest::addColumn<QString>("value");
    QTest::addColumn<QStringList>("codes");
    forEachEngine([](const QString& e) {
        const QString byPercent = QStringLiteral(
            "SELECT CDPADESCKVLV FROM PADESCKVL WHERE VRPEPADESKVL >= :V ORDER BY CDPADESCKVLV");
        // Code 0001 stands at 10 and code 0002 at exactly 12.5, so this bound also checks that >=
        // keeps the equal row. A value compared as text instead of as a number could order
        // differently.
        QTest::addRow("%s/float compared with a double column", qPrintable(e))
            << e << byPercent << "float"
            << "12.5" << QStringList{"0002", "0004"};
        // An integer against a double column: 10 falls below 11 and is left out, 12.5 is kept.
        QTest::addRow("%s/integer", qPrintable(e)) << e << byPercent << "integer"
                                                   << "11" << QStringList{"0002", "0004"};
        // A null that still has the type float. VRPEPADESKVL >= null is unknown for every row, so
        // nothing comes back.
        QTest::addRow("%s/null float compares as unknown", qPrintable(e)) << e << byPercent << "nullfloat"
                                                                          << "" << QStringList{};
        // One name used in two places, so both must receive the value. With "*" the first half
        // finds 0001 by its product; with null the first half is unknown and the IS NULL half
        // picks 0001.
        const QString byProduct =
            QStringLiteral("SELECT CDPADESCKVLV FROM PADESCKVL WHERE CDPRODUTO = :V OR (:V IS NULL AND "
                           "CDPADESCKVLV = '0001') ORDER BY CDPADESCKVLV");
        QTest::addRow("%s/text used twice", qPrintable(e)) << e << byProduct << "text"
                                                           << "*" << QStringList{"0001"};
        QTest::addRow("%s/null text used twice", qPrintable(e)) << e << byProduct << "null"
                                                                << "" << QStringList{"0001"};
        // Pasted into the statement, this value would make the condition true for every row. Bound
        // as a value it is just a product code that no row has, hence the empty result.
        QTest::addRow("%s/quotes stay a value", qPrintable(e)) << e << byProduct << "text"
                                                               << "x' OR '1'='1" << QStringList{};
        // The value has to survive the change of encoding on its way to the engine, and its
        // apostrophe must not end anything. The alias gives the column the name the test reads.
        QTest::addRow("%s/accented value", qPrintable(e))
            << e << QStringLiteral("SELECT CDCLIENTE AS CDPADESCKVLV FROM CLIENTE WHERE NMFANTCLIE = :V")
            << "text"
            << "Açougue D'Ávila" << QStringList{"0000000003"};
    });
}

void TestPlatformDb::parameterBinding()
{
    QFETCH(QString, engine);
    QFETCH(QString, sql);
    QFETCH(QString, kind);
    QFETCH(QString, value);
    QFETCH(QStringList, codes);
    KVL_SKIP_UNAVAILABLE_ENGINE(engine);
    FixtureDb f(engine);

    kvl::db::TParams params;
    // v is a reference into params. For the kind "null" no branch below applies, so the parameter
    // goes in as Add() made it and has to bind as null.
    kvl::db::TParam& v = params.Add(QStringLiteral("V"));
    if (kind == QLatin1String("float"))
        v.SetAsFloat(value.toDouble());
    else if (kind == QLatin1String("integer"))
        v.SetAsInteger(value.toLongLong());
    else if (kind == QLatin1String("nullfloat"))
        v.SetDataType(kvl::db::TParamType::ptFloat);
    else if (kind == QLatin1String("text"))
        v.SetAsString(value);
    // The same values go through two paths: here Session::Query with a parameter list, below a
    // Statement that is kept and run again.
    QCOMPARE(column(f.session->Query(sql, params), QStringLiteral("CDPADESCKVLV")), codes);

    // A reused statement takes new values without leaking the old ones.
    kvl::db::Statement st(*f.session, sql);
    // Looked up as "v" although the statement says :V. Assigning the whole parameter carries its
    // type and null state along, so the null kinds need no code of their own.
    st.ParamByName(QStringLiteral("v")) = v;
    QCOMPARE(column(st.Query(), QStringLiteral("CDPADESCKVLV")), codes);
    // The second value must match nothing: no product or client has this text and no percentage
    // reaches 1000. For the integer kind the parameter also changes its type to float between two
    // runs. The null kinds have no second value and stop here.
    if (kind == QLatin1String("text"))
        st.ParamByName(QStringLiteral("V")).SetAsString(QStringLiteral("nada disso"));
    else if (kind == QLatin1String("float") || kind == QLatin1String("integer"))
        st.ParamByName(QStringLiteral("V")).SetAsFloat(1000);
    else
        return;
    QCOMPARE(st.Query().Rows.size(), std::size_t(0));
}

void TestPlatformDb::resultColumns_data()
{
    kvltest::addEngineColumn();
    forEachEngine([](const QString& e) { QTest::newRow(qPrintable(e)) << e; });
}

void TestPlatformDb::resultColumns()
{
    QFETCH(QString, engine);
    KVL_SKIP_UNAVAILABLE_ENGINE(engine);
    FixtureDb f(engine);
    // An empty presentation: PostgreSQL pads char(1), the value must still read "".
    f.session->Execute(
        QStringLiteral("INSERT INTO PADESCKVL (CDCLIENTE, CDPADESCKVLV, CDGRUPPROD, CDSUBGRPROD, "
                       "CDPRODUTO, IDPADESCAPRE, VRPEPADESKVL) VALUES ('0000000002', '0001', "
                       "'0000000001', '0000000001', '*', '', 7.25)"));

    // Four discount rows of client 0000000001 come first, then the one just inserted for client
    // 0000000002, at index 4. The LEFT JOIN keeps rows whose product code is "*", which matches no
    // product, with a null NMPRODUTO.
    const kvl::Packet p = f.session->Query(
        QStringLiteral("SELECT D.CDCLIENTE, C.NMFANTCLIE, D.IDPADESCAPRE, D.VRPEPADESKVL, P.NMPRODUTO,\n"
                       "       D.CDPADESCKVLV || '-' || D.CDPRODUTO AS ETIQUETA\n"
                       "FROM PADESCKVL D\n"
                       "JOIN CLIENTE C ON C.CDCLIENTE = D.CDCLIENTE\n"
                       "LEFT JOIN PRODUTO P ON P.CDPRODUTO = D.CDPRODUTO\n"
                       "ORDER BY D.CDCLIENTE, D.CDPADESCKVLV"));
    QCOMPARE(p.Fields.size(), std::size_t(6));
    QCOMPARE(p.Fields[0], (kvl::FieldDef{"CDCLIENTE", kvl::TFieldType::ftString, 21}));
    QCOMPARE(p.Fields[1], (kvl::FieldDef{"NMFANTCLIE", kvl::TFieldType::ftString, 50}));
    QCOMPARE(p.Fields[2], (kvl::FieldDef{"IDPADESCAPRE", kvl::TFieldType::ftString, 1}));
    QCOMPARE(p.Fields[3].Type, kvl::TFieldType::ftFloat);
    QCOMPARE(p.Fields[4], (kvl::FieldDef{"NMPRODUTO", kvl::TFieldType::ftString, 50}));
    // A computed column gets the size of its longest value.
    QCOMPARE(p.Fields[5].Name, QStringLiteral("ETIQUETA"));
    // A 4-character code, the dash and a 10-character product code make 15; the rows with "*" have
    // just 6, as in "0001-*".
    QCOMPARE(p.Fields[5].Size, 15);

    QCOMPARE(p.Rows.size(), std::size_t(5));
    // The order is that of the ORDER BY. The last value is the empty one inserted above, which
    // must come back neither null nor padded to a blank.
    QCOMPARE(column(p, QStringLiteral("IDPADESCAPRE")), (QStringList{"P", "C", "D", "P", ""}));
    QCOMPARE(column(p, QStringLiteral("NMPRODUTO")),
             (QStringList{"<null>", "Acém Resfriado kg", "Filé de Frango kg", "Queijo Minas Frescal kg",
                          "<null>"}));
    // Read by index: column 3 is VRPEPADESKVL in the SELECT list. The second value is the 7.25
    // inserted above.
    QCOMPARE(p.Rows[1].Number(3), 12.5);
    QCOMPARE(p.Rows[4].Number(3), 7.25);
    // Text arrives as Windows-1252 bytes: one byte per character.
    QCOMPARE(p.Rows[4].Text(1), std::string_view("Mercearia da Concei\xE7\xE3o"));
}

void TestPlatformDb::queryFields_data()
{
    kvltest::addEngineColumn();
    forEachEngine([](const QString& e) { QTest::newRow(qPrintable(e)) << e; });
}

void TestPlatformDb::queryFields()
{
    QFETCH(QString, engine);
    KVL_SKIP_UNAVAILABLE_ENGINE(engine);
    FixtureDb f(engine);

    TQuery q(*f.session);
    // Persistent fields in another order than the columns, names in another case.
    q.AddStringField(QStringLiteral("CDSUBGRPROD"), 10);
    // Declared in lower case, while the statement and the FieldByName calls below use upper case;
    // fields and columns have to meet by name, not by case or position.
    q.AddStringField(QStringLiteral("nmsubgrprod"), 40);
    q.AddStringField(QStringLiteral("CDGRUPPROD"), 10);
    q.SQL << "SELECT CDGRUPPROD, CDSUBGRPROD, NMSUBGRPROD"
          << "FROM SUBGRUPPROD"
          << "WHERE CDGRUPPROD = :P_CDGRUPPROD"
          << "ORDER BY CDSUBGRPROD";
    QCOMPARE(q.FieldByName(QStringLiteral("NMSUBGRPROD")).AsString(), QString()); // never opened
    // BeforeOpen may still set the parameters.
    q.BeforeOpen = [](kvl::TDataSet& ds) {
        // The cast holds because this handler is attached to a TQuery. Nothing else sets
        // P_CDGRUPPROD, so the four rows found below show that parameters are read after
        // BeforeOpen has run.
        static_cast<TQuery&>(ds)
            .ParamByName(QStringLiteral("P_CDGRUPPROD"))
            .SetAsString(QStringLiteral("0000000001"));
    };
    q.Open();
    QCOMPARE(fieldValues(q, QStringLiteral("CDSUBGRPROD")),
             (QStringList{"0000000001", "0000000002", "0000000003", "0000000004"}));
    // fieldValues left the cursor past the last record.
    q.First();
    QCOMPARE(q.FieldByName(QStringLiteral("NMSUBGRPROD")).AsString(), QStringLiteral("Carnes Bovinas"));
    QCOMPARE(q.FieldByName(QStringLiteral("CDGRUPPROD")).AsString(), QStringLiteral("0000000001"));
    q.Close();
    QCOMPARE(q.RecordCount(), 0);
    QCOMPARE(q.FieldCount(), 3); // persistent fields stay

    // A persistent field the statement does not deliver.
    q.SQL = QStringList{"SELECT CDGRUPPROD, CDSUBGRPROD FROM SUBGRUPPROD WHERE CDGRUPPROD = :P_CDGRUPPROD"};
    // NMSUBGRPROD has a persistent field but no column here. BeforeOpen still supplies the
    // parameter, so the missing column is what makes the open fail, and a failed open must leave
    // the query inactive.
    QVERIFY_THROWS_EXCEPTION(kvl::EDatabaseError, q.Open());
    QVERIFY(!q.Active());

    // Without persistent fields the columns make them, at each open.
    TQuery free(*f.session);
    free.SQL = QStringList{"SELECT CDARVPROD, NMPRODUTO FROM PRODUTO WHERE CDARVPROD = :CDARVPROD"};
    free.ParamByName(QStringLiteral("CDARVPROD")).SetAsString(QStringLiteral("1.02.001.0001"));
    free.Open();
    QCOMPARE(free.FieldCount(), 2);
    QCOMPARE(free.FieldByName(QStringLiteral("NMPRODUTO")).AsString(), QStringLiteral("Filé de Frango kg"));
    free.Close();
    // Fields made from the columns go away at Close. Otherwise the next statement, which delivers
    // just TOTAL, would be checked against CDARVPROD and NMPRODUTO.
    QCOMPARE(free.FieldCount(), 0);
    free.SQL = QStringList{"SELECT COUNT(*) AS TOTAL FROM PRODUTO"};
    // Assigning SQL also rebuilds the parameter list: CDARVPROD of the previous statement is gone.
    QCOMPARE(free.Params().Count(), 0);
    free.Open();
    QCOMPARE(free.FieldCount(), 1);
    // Engines may give COUNT(*) different integer types; AsFloat reads the result the same way for
    // each of them.
    QCOMPARE(free.FieldByName(QStringLiteral("TOTAL")).AsFloat(), 8.0);
}

void TestPlatformDb::queryReadOnly_data()
{
    QTest::addColumn<QString>("action");
    for (const char* a : {"Edit", "Insert", "Append", "Delete", "base Edit", "base Append", "base Delete"})
        QTest::newRow(a) << QString::fromLatin1(a);
}

void TestPlatformDb::queryReadOnly()
{
    QFETCH(QString, action);
    FixtureDb f(QStringLiteral("sqlite3"));
    TQuery q(*f.session);
    q.SQL = kClientQuery;
    // 'T' alone is enough: the OR is true for every client even though P_CDCLIENTE has no value.
    q.ParamByName(QStringLiteral("P_TCDCLIENTE")).SetAsString(QStringLiteral("T"));
    q.Open();
    // The second record, not the first, so that a refused action which moved the cursor would show
    // in the RecNo check at the end.
    q.SetRecNo(2);
    // Calls through this reference see the TDataSet interface. A refusal that merely hid the base
    // methods in TQuery would pass for q.Edit() and fail here.
    kvl::TDataSet& base = q;
    try {
        if (action == QLatin1String("Edit"))
            q.Edit();
        else if (action == QLatin1String("Insert"))
            q.Insert();
        else if (action == QLatin1String("Append"))
            q.Append();
        else if (action == QLatin1String("Delete"))
            q.Delete();
        else if (action == QLatin1String("base Edit"))
            base.Edit();
        else if (action == QLatin1String("base Append"))
            base.Append();
        else
            base.Delete();
        QFAIL("a read-only query accepted a change");
    } catch (const kvl::EDatabaseError& e) {
        QCOMPARE(e.Message(), QStringLiteral("Consulta somente leitura."));
    }
    // The refusal has to come before any change of state: still browsing, same number of records,
    // same position.
    QCOMPARE(q.State(), kvl::TDataSetState::dsBrowse);
    QCOMPARE(q.RecordCount(), kvl::dbtools::fixture::kClients);
    QCOMPARE(q.RecNo(), 2);
}

void TestPlatformDb::transactions_data()
{
    kvltest::addEngineColumn();
    forEachEngine([](const QString& e) { QTest::newRow(qPrintable(e)) << e; });
}

void TestPlatformDb::transactions()
{
    QFETCH(QString, engine);
    KVL_SKIP_UNAVAILABLE_ENGINE(engine);
    FixtureDb f(engine);
    Session& s = *f.session;
    const QString insert = QStringLiteral("INSERT INTO GRUPPROD (CDGRUPPROD, NMGRUPPROD) VALUES (:CD, :NM)");
    const QString count = QStringLiteral("SELECT COUNT(*) AS N FROM GRUPPROD");
    // Counts on the session that holds the transaction, so it sees rows not yet committed: 3
    // inside the first block, back to 2 after it.
    auto groups = [&] { return s.Query(count).Rows.at(0).Number(0); };
    kvl::db::TParams p;
    // A key the fixture does not use. The blocks below insert this same row again, which works
    // because each earlier insert has been rolled back.
    p.Add(QStringLiteral("CD")).SetAsString(QStringLiteral("0000000009"));
    p.Add(QStringLiteral("NM")).SetAsString(QStringLiteral("Hortaliças"));

    {
        kvl::db::Transaction t(s);
        QVERIFY(s.InTransaction());
        QCOMPARE(s.Execute(insert, p), 1LL);
        // The braces are needed: with parentheses, Transaction(s) as a statement would declare a
        // new variable s. The count on the next line shows that the refused inner transaction left
        // the outer one and its insert alone.
        QVERIFY_THROWS_EXCEPTION(kvl::EDatabaseError, kvl::db::Transaction{s}); // not nested
        QCOMPARE(groups(), 3.0);
    } // no Commit: rolled back
    QVERIFY(!s.InTransaction());
    QCOMPARE(groups(), 2.0);

    {
        kvl::db::Transaction t(s);
        s.Execute(insert, p);
        // The unique key refuses a second row, as its own exception.
        try {
            // The handler names EUniqueViolation, so a plain EDatabaseError would escape and fail
            // the test. Callers can tell a taken key from other failures by this type.
            s.Execute(insert, p);
            QFAIL("a duplicate key was stored");
        } catch (const kvl::db::EUniqueViolation& e) {
            QVERIFY2(e.Message().startsWith(QStringLiteral("Falha no banco de dados")),
                     qPrintable(e.Message()));
        }
    }
    // The first insert of the block succeeded, yet it is undone with the rest. The count waits
    // until the block has ended because PostgreSQL refuses further statements in a transaction
    // after an error.
    QCOMPARE(groups(), 2.0);

    {
        kvl::db::Transaction t(s);
        s.Execute(insert, p);
        t.Commit();
        // Once committed, the object is no longer active and its destructor has nothing to roll
        // back, so the count stays at 3.
        QVERIFY(!t.Active());
    }
    QCOMPARE(groups(), 3.0);
    // DML reports the rows it touched.
    QCOMPARE(s.Execute(QStringLiteral("UPDATE PADESCKVL SET VRPEPADESKVL = 1 WHERE CDCLIENTE = :C"),
                       [] {
                           kvl::db::TParams q;
                           q.Add(QStringLiteral("C")).SetAsString(QStringLiteral("0000000001"));
                           return q;
                       }()),
             4LL);
}

// A row names an engine, the failure to provoke and a piece of the message. The text in "what"
// selects the branch in failures(), so the two have to stay in step.
void TestPlatformDb::failures_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("what");
    QTest::addColumn<QString>("message"); // part of the message
    forEachEngine([](const QString& e) {
        QTest::addRow("%s/bad statement", qPrintable(e)) << e << "bad statement"
                                                         << "Falha no banco de dados";
        QTest::addRow("%s/two statements", qPrintable(e)) << e << "two statements"
                                                          << "Só um comando";
        QTest::addRow("%s/a statement after a trigger", qPrintable(e)) << e << "after a trigger"
                                                                       << "Só um comando";
        QTest::addRow("%s/missing parameter value", qPrintable(e)) << e << "missing parameter"
                                                                   << "P_X";
        QTest::addRow("%s/unknown parameter", qPrintable(e)) << e << "unknown parameter"
                                                             << "Parâmetro NADA";
    });
    QTest::newRow("sqlite3/missing file") << "sqlite3"
                                          << "missing file"
                                          << "não existe";
    QTest::newRow("postgresql/unreachable, password kept out") << "postgresql"
                                                               << "unreachable"
                                                               << "Falha no banco de dados PostgreSQL";
    // Shares the "missing file" branch with SQLite, but here the message has to tell the user
    // which command creates the database.
    QTest::newRow("firebird/missing database") << "firebird"
                                               << "missing file"
                                               << "kvl-db init";
    QTest::newRow("firebird/unreachable, password kept out") << "firebird"
                                                             << "unreachable"
                                                             << "Falha no banco de dados Firebird";
    // The engine sqlite3 serves just the availability check and the scratch database; the branch
    // itself sets a driver name that does not exist.
    QTest::newRow("unknown driver") << "sqlite3"
                                    << "driver"
                                    << "Driver de banco de dados desconhecido";
}

void TestPlatformDb::failures()
{
    QFETCH(QString, engine);
    QFETCH(QString, what);
    QFETCH(QString, message);
    KVL_SKIP_UNAVAILABLE_ENGINE(engine);
    // No fixture is written. The "missing file" branch depends on this object not having been
    // opened, since Open() would create what must be missing.
    ScratchDatabase db(engine);
    const QString secret = QStringLiteral("Segredo-8d1f2c");
    QString text;
    try {
        if (what == QLatin1String("missing file")) {
            Session s(db.Settings(), Session::OpenMode::Existing);
        } else if (what == QLatin1String("unreachable")) {
            // Declared inside the branch, so the directory outlives the connection attempt and is
            // removed when the exception leaves the block.
            QTemporaryDir dir;
            QFile file(dir.filePath(QStringLiteral("senha")));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(secret.toUtf8());
            // Closing writes out the buffered password before the session reads the file.
            file.close();
            kvl::DatabaseSettings s;
            s.Driver = QStringLiteral("postgresql");
            // Port 1 normally has no listener, so the connection is refused; connect_timeout
            // limits the wait to two seconds if it is not.
            s.Connection = QStringLiteral("host=127.0.0.1 port=1 dbname=kvl connect_timeout=2");
            if (engine == QLatin1String("firebird")) {
                // Replaces the whole settings object, driver included. PasswordFile is therefore
                // set after this block, or it would be lost for Firebird.
                s = db.Settings();
                s.Port = 1;
            }
            s.PasswordFile = file.fileName();
            Session session(s);
        } else if (what == QLatin1String("driver")) {
            kvl::DatabaseSettings s;
            s.Driver = QStringLiteral("oracle");
            Session session(s);
        } else {
            auto s = db.Open();
            // The second statement has to be refused before the first one runs. The trigger case
            // is the harder one: semicolons inside BEGIN ... END belong to the trigger, and the
            // one after END separates the commands. The unknown parameter fails at the lookup,
            // without a query being run.
            if (what == QLatin1String("bad statement"))
                s->Query(QStringLiteral("SELECT NADA FROM TABELA_QUE_NAO_EXISTE"));
            else if (what == QLatin1String("two statements"))
                s->Execute(QStringLiteral("SELECT 1; DROP TABLE CLIENTE"));
            else if (what == QLatin1String("after a trigger"))
                s->Execute(QStringLiteral("CREATE TRIGGER T AFTER INSERT ON CLIENTE BEGIN SELECT 1; END;"
                                          " DROP TABLE CLIENTE"));
            else if (what == QLatin1String("missing parameter"))
                s->Query(QStringLiteral("SELECT 1 AS X WHERE 'a' = :P_X"));
            else
                kvl::db::Statement(*s, QStringLiteral("SELECT :A AS X")).ParamByName(QStringLiteral("NADA"));
        }
        QFAIL("no failure");
    } catch (const kvl::EDatabaseError& e) {
        text = e.Message();
    }
    QVERIFY2(text.contains(message), qPrintable(text));
    // Checked for all rows, though it bites in the "unreachable" ones, where the password was read
    // from the file and could have ended up in the driver's error text.
    QVERIFY2(!text.contains(secret), qPrintable(text));
}

void TestPlatformDb::sqliteWritersWait()
{
    // Two writers on one file: the second waits for the first (busy timeout)
    // instead of failing at once.
    FixtureDb f(QStringLiteral("sqlite3"));
    // In WAL mode readers and a writer do not block each other, so what is left to test is writer
    // against writer.
    QCOMPARE(column(f.session->Query(QStringLiteral("PRAGMA journal_mode")), QStringLiteral("JOURNAL_MODE")),
             QStringList{"wal"});
    auto first = f.db.Open(Session::OpenMode::Existing);
    auto second = f.db.Open(Session::OpenMode::Existing);
    // Set by the holder after its UPDATE, so when the main thread gets past its loop the write
    // lock is already taken. Without it the second writer might come first and never wait.
    std::atomic<bool> holding{false};
    // From here on, first belongs to this thread and second to the main one; no session is used by
    // two threads at once.
    std::thread holder([&] {
        kvl::db::Transaction t(*first);
        first->Execute(QStringLiteral("UPDATE PARAMORCA SET CDGRPRODRELORCA = '0000000002'"));
        holding = true;
        // Keeps the lock long enough for the other writer to run into it.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        t.Commit();
    });
    while (!holding)
        std::this_thread::yield();
    QString error;
    try {
        kvl::db::Transaction t(*second);
        second->Execute(QStringLiteral("UPDATE PARAMORCA SET CDGRPRODRELORCA = '0000000003'"));
        t.Commit();
    } catch (const kvl::Exception& e) {
        // The message is kept instead of tested here: a failing check returns from the function,
        // and destroying a thread that has not been joined ends the whole program.
        error = e.Message();
    }
    holder.join();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // The writer that waited commits last, so its value is the one that stays. The third session
    // reads it, which shows that it was committed.
    QCOMPARE(column(f.session->Query(QStringLiteral("SELECT CDGRPRODRELORCA FROM PARAMORCA")),
                    QStringLiteral("CDGRPRODRELORCA")),
             QStringList{"0000000003"});
}

void TestPlatformDb::writersOnOneRow_data()
{
    kvltest::addEngineColumn();
    forEachEngine([](const QString& e) { QTest::newRow(qPrintable(e)) << e; });
}

void TestPlatformDb::writersOnOneRow()
{
    // The second writer of a row another transaction holds waits for its
    // commit and then changes the committed row: on Firebird a conflict
    // after the wait is not the writer's failure.
    QFETCH(QString, engine);
    KVL_SKIP_UNAVAILABLE_ENGINE(engine);
    FixtureDb f(engine);
    auto first = f.db.Open(Session::OpenMode::Existing);
    auto second = f.db.Open(Session::OpenMode::Existing);
    // The new value is computed from the old one, so a writer that worked from the row as it was
    // before the wait would lose the other's change.
    const QString bump =
        QStringLiteral("UPDATE PADESCKVL SET VRPEPADESKVL = VRPEPADESKVL + 1 WHERE CDCLIENTE = '0000000001' "
                       "AND CDPADESCKVLV = '0001'");
    std::atomic<bool> holding{false};
    std::thread holder([&] {
        kvl::db::Transaction t(*first);
        first->Execute(bump);
        holding = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        t.Commit();
    });
    while (!holding)
        std::this_thread::yield();
    QString error;
    long long changed = 0;
    try {
        kvl::db::Transaction t(*second);
        // The count matters as well as the absence of an error: an UPDATE that gave up the row
        // after the wait could report 0.
        changed = second->Execute(bump);
        t.Commit();
    } catch (const kvl::Exception& e) {
        error = e.Message();
    }
    holder.join();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(changed, 1LL);
    const kvl::Packet p = f.session->Query(QStringLiteral(
        "SELECT VRPEPADESKVL FROM PADESCKVL WHERE CDCLIENTE = '0000000001' AND CDPADESCKVLV = '0001'"));
    // 10 + 1 + 1 = 12; a lost update would leave 11.
    QCOMPARE(p.Rows.at(0).Number(0), 12.0); // 10, once from each
}

// Runs the tests under a QCoreApplication, without a display. The .moc include below is needed
// because a class with Q_OBJECT is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestPlatformDb)
#include "tst_platform_db.moc"
