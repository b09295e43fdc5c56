// The library's database side against a real company database: the data
// module, the query component with the screen's own statements, the code
// pictures and the code check. Each test runs on SQLite and, when
// KVL_TEST_PG is set, on PostgreSQL.
#include "host/crv/Adoibquery.h"
#include "host/crv/Corvane.h"
#include "host/crv/Dbgeral.h"
#include "host/crv/Tabvalid.h"
#include "platform/data/clientdataset.h"
#include "platform/data/datasource.h"
#include "platform/data/exceptions.h"
#include "platform/db/session.h"
#include "platform/ui/interaction.h"
#include "tests/support/testdatabase.h"

#include <QtTest>
#include <memory>

using kvl::test::TestDatabase;

namespace {

// The selected-client query as the screen declares it.
void declareClientQuery(crv::TADOIBQuery& query)
{
    // With 'T' in P_TCDCLIENTE the second condition holds for every row and the query lists all
    // clients. With null there it holds for none, and only the registration number in P_CDCLIENTE
    // decides.
    query.SQL = {
        QStringLiteral("SELECT CDCLIENTE, NMFANTCLIE, NRINSJURCLIE, NMRAZSOCCLIE,  IDTPIJURCLIE"),
        QStringLiteral("FROM CLIENTE"),
        QStringLiteral("WHERE (NRINSJURCLIE = :P_CDCLIENTE) OR ( :P_TCDCLIENTE =  'T')"),
        QStringLiteral("ORDER BY CDCLIENTE"),
    };
    // The fields are declared in another order than the SELECT names its columns, so they must be
    // matched by name and not by position.
    query.AddStringField(QStringLiteral("CDCLIENTE"), 21).DisplayLabel = QStringLiteral("Código");
    query.AddStringField(QStringLiteral("NRINSJURCLIE"), 20).DisplayLabel =
        QStringLiteral("Inscrição Jurídica");
    query.AddStringField(QStringLiteral("NMFANTCLIE"), 50).DisplayLabel = QStringLiteral("Nome Fantasia");
    query.AddStringField(QStringLiteral("NMRAZSOCCLIE"), 50).DisplayLabel = QStringLiteral("Razão Social");
    query.AddStringField(QStringLiteral("IDTPIJURCLIE"), 1);
}

// Runs the query again with a new value of one parameter, as the screen does.
void reopen(crv::TADOIBQuery& query, const QString& param, const QString& value)
{
    // Only the named parameter changes. The others keep the value of the last run, so a caller has
    // to clear what it no longer wants.
    query.Close();
    query.ParamByName(param).SetAsString(value);
    query.Open();
}

} // namespace

// A TdtmDBGeral is local to each test that needs one, because only one may exist at a time and the
// next test must start without any.
class TestCrvDb : public QObject {
    Q_OBJECT
private slots:
    void dataModule_data() { kvl::test::AddEngineRows(); }
    void dataModule();
    void clientQuery_data() { kvl::test::AddEngineRows(); }
    void clientQuery();
    void productQuery_data() { kvl::test::AddEngineRows(); }
    void productQuery();
    void activeSql_data();
    void activeSql();
    void pictures_data() { kvl::test::AddEngineRows(); }
    void pictures();
    void validEx_data();
    void validEx();
    void serverAddress();
};

void TestCrvDb::dataModule()
{
    QFETCH(QString, engine);
    KVL_REQUIRE_ENGINE(engine);
    TestDatabase db(engine);
    QVERIFY2(db.Ok(), qPrintable(db.Error()));

    // No module exists yet: the pointer is null, while CompanySession() throws, as it has no
    // session to return.
    QVERIFY(!crv::dtmDBGeral());
    QVERIFY_THROWS_EXCEPTION(kvl::EDatabaseError, crv::CompanySession());
    // Created before there is a module and used again further down. The query looks for the
    // company database when it opens, not when it is built.
    crv::TADOIBQuery query;
    query.SQL = {QStringLiteral("SELECT CDCLIENTE FROM CLIENTE")};
    // Before the desk opened the company database, a query says so instead of crashing.
    try {
        query.Open();
        QFAIL("a query opened without the company database");
    } catch (const kvl::EDatabaseError& e) {
        QCOMPARE(e.Message(), QStringLiteral("O banco de dados da empresa não está aberto."));
    }

    {
        // From here the module is the one that dtmDBGeral() and CompanySession() give, until the
        // end of this block.
        crv::TdtmDBGeral module(db.Settings());
        QCOMPARE(crv::dtmDBGeral(), &module);
        QCOMPARE(&crv::CompanySession(), &module.Session());
        // Any engine name other than the two tested counts as PostgreSQL, so a new engine needs a
        // branch of its own here.
        QCOMPARE(module.Engine(), engine == "sqlite3"    ? kvl::db::Engine::Sqlite3
                                  : engine == "firebird" ? kvl::db::Engine::Firebird
                                                         : kvl::db::Engine::Postgresql);
        // A second module is refused while the first one lives.
        QVERIFY_THROWS_EXCEPTION(kvl::EDatabaseError, crv::TdtmDBGeral(db.Settings()));
        QCOMPARE(crv::dtmDBGeral(), &module); // the refused second one took nothing over
        // The same query that failed above now opens, without having been set up again.
        query.Open();
        QCOMPARE(query.RecordCount(), 5);
    }
    // The module's destruction also clears the global pointer. Left in place it would point to a
    // dead object.
    QVERIFY(!crv::dtmDBGeral());

    // A database that cannot be opened leaves no module behind.
    kvl::DatabaseSettings broken = db.Settings();
    // Each engine needs its own kind of broken address. SQLite would create a missing file, so the
    // folder has to be missing as well. For PostgreSQL a second dbname is appended, and the last
    // one given counts.
    if (engine == "sqlite3")
        broken.Name = db.Folder() + QStringLiteral("/no/such/folder/company.db");
    else if (engine == "firebird")
        broken.Name += QStringLiteral(".none");
    else
        broken.Connection += QStringLiteral(" dbname=kvl_no_such_database");
    // The braces matter: TdtmDBGeral(broken) as a statement would declare a new variable named
    // broken instead of opening the database.
    QVERIFY_THROWS_EXCEPTION(kvl::Exception, crv::TdtmDBGeral{broken});
    QVERIFY(!crv::dtmDBGeral());
}

void TestCrvDb::clientQuery()
{
    QFETCH(QString, engine);
    KVL_REQUIRE_ENGINE(engine);
    TestDatabase db(engine);
    QVERIFY2(db.Ok(), qPrintable(db.Error()));
    crv::TdtmDBGeral module(db.Settings());

    crv::TADOIBQuery query;
    declareClientQuery(query);
    // The reference is taken once and used through every Close and Open below. The declared field
    // belongs to the query and always reads its current row.
    kvl::TField& code = query.FieldByName(QStringLiteral("CDCLIENTE"));
    kvl::TDataSource source;
    // The data source takes the dataset inside the component, not the component itself.
    source.SetDataSet(&query.Query());
    QCOMPARE(source.DataSet(), &query.Query());

    // Never opened: no selected client; its fields read as the empty text.
    QVERIFY(!query.Active());
    QCOMPARE(code.AsString(), QString());
    QVERIFY(code.IsNull());

    // The search: every client, in code order.
    query.Close();
    // An empty text, not null. It matches nothing by itself; the 'T' below brings in all five
    // clients.
    query.ParamByName(QStringLiteral("P_CDCLIENTE")).SetValue(kvl::Variant(QString()));
    query.ParamByName(QStringLiteral("P_TCDCLIENTE")).SetValue(kvl::Variant(QStringLiteral("T")));
    query.Open();
    QCOMPARE(query.RecordCount(), 5);
    QCOMPARE(query.Query().RecNo(), 1);
    QCOMPARE(code.AsString(), QStringLiteral("0000000001"));
    QCOMPARE(query.FieldByName(QStringLiteral("NMFANTCLIE")).AsString(),
             QStringLiteral("Padaria Pão Dourado"));
    // Moving the dataset is enough: the field reference then reads the last row.
    query.Query().Last();
    QCOMPARE(code.AsString(), QStringLiteral("0000000005"));

    // The check: by registration number, the other parameter cleared (null).
    // Two clients share the number: the first in code order is current.
    std::unique_ptr<kvl::db::Session> own = db.Open();
    // Read from the database instead of written out here, so the test follows the fixture. Clients
    // 0000000003 and 0000000004 have this number in common.
    const kvl::Packet butcher =
        own->Query(QStringLiteral("SELECT NRINSJURCLIE FROM CLIENTE WHERE CDCLIENTE = '0000000004'"));
    const QString butcherNumber = QString::fromLatin1(butcher.Rows.at(0).Text(0));
    query.Close();
    query.ParamByName(QStringLiteral("P_CDCLIENTE")).SetAsString(butcherNumber);
    // Left at 'T' from the search, the parameter would bring back all five clients. Null compared
    // with 'T' is not true, so only the number counts.
    query.ParamByName(QStringLiteral("P_TCDCLIENTE")).Clear();
    QVERIFY(query.ParamByName(QStringLiteral("P_TCDCLIENTE")).IsNull());
    query.Open();
    QCOMPARE(query.RecordCount(), 2);
    QCOMPARE(code.AsString(), QStringLiteral("0000000003"));
    QCOMPARE(query.FieldByName(QStringLiteral("IDTPIJURCLIE")).AsString(), QStringLiteral("J"));

    // No client with the number: open and empty, fields read empty.
    reopen(query, QStringLiteral("P_CDCLIENTE"), QStringLiteral("99999999999"));
    // Finding nothing is not a failure: the query stays open, and IsEmpty() tells the two states
    // apart.
    QVERIFY(query.Active());
    QVERIFY(query.IsEmpty());
    QCOMPARE(code.AsString(), QString());

    // Typed text reaches the database only as a bound value.
    reopen(query, QStringLiteral("P_CDCLIENTE"), QStringLiteral("' OR '1'='1"));
    // Pasted into the statement, this text would make the condition true for every client and
    // return five rows. As a bound value it is only a number nobody has.
    QVERIFY(query.IsEmpty());

    // Values stay across Close and Open; each Open reads afresh.
    reopen(query, QStringLiteral("P_CDCLIENTE"), butcherNumber);
    QCOMPARE(query.RecordCount(), 2);
    // Deleted through the test's own connection, behind the back of the open query. Of the two
    // clients with this number, 0000000004 remains after the next Open.
    own->Execute(QStringLiteral("DELETE FROM CLIENTE WHERE CDCLIENTE = '0000000003'"));
    query.Close();
    query.Open();
    QCOMPARE(query.RecordCount(), 1);
    QCOMPARE(code.AsString(), QStringLiteral("0000000004"));
}

void TestCrvDb::productQuery()
{
    QFETCH(QString, engine);
    KVL_REQUIRE_ENGINE(engine);
    TestDatabase db(engine);
    QVERIFY2(db.Ok(), qPrintable(db.Error()));
    crv::TdtmDBGeral module(db.Settings());

    // The product check's query: the same text in all three statements,
    // one required hidden field.
    crv::TADOIBQuery query;
    query.SQL = {"SELECT",   "   CDARVPROD,", "   CDPRODUTO,", "   NMPRODUTO",
                 "FROM",     "   PRODUTO",    "WHERE",         "   (CDARVPROD = :CDARVPROD)",
                 "ORDER BY", "   CDARVPROD"};
    // All three texts are filled, but SQL is not empty and so is the one that runs; activeSql()
    // checks that order.
    query.SQL_MSSQL = query.SQL;
    query.SQL_IB = query.SQL;
    query.AddStringField(QStringLiteral("CDARVPROD"), 20).DisplayLabel = QStringLiteral("Código");
    query.AddStringField(QStringLiteral("NMPRODUTO"), 50).DisplayLabel = QStringLiteral("Nome");
    // The reference is kept because this field carries the result: the user types CDARVPROD, and
    // the screen needs the CDPRODUTO belonging to it.
    crv::TADOIBStringField& id = query.AddStringField(QStringLiteral("CDPRODUTO"), 10);
    id.Required = true;
    // Hidden concerns display only. The value is still read with AsString() below.
    id.Visible = false;

    reopen(query, QStringLiteral("CDARVPROD"), QStringLiteral("1.01.001.0001"));
    QVERIFY(!query.IsEmpty());
    QCOMPARE(id.AsString(), QStringLiteral("0000000003"));
    QCOMPARE(query.FieldByName(QStringLiteral("NMPRODUTO")).AsString(), QStringLiteral("Acém Resfriado kg"));

    // Codes compare exactly: the code without its dots is no product.
    reopen(query, QStringLiteral("CDARVPROD"), QStringLiteral("1010010001"));
    QVERIFY(query.IsEmpty());
    // Being required does not get in the way of an empty result: the field simply reads as empty
    // text.
    QCOMPARE(id.AsString(), QString());
}

void TestCrvDb::activeSql_data()
{
    QTest::addColumn<QStringList>("sql");
    QTest::addColumn<QStringList>("mssql");
    QTest::addColumn<QStringList>("ib");
    // The text expected to run. An empty list means there is nothing to run and Open() must throw.
    QTest::addColumn<QStringList>("runs");
    // Each statement selects another number, so the value read back tells which of them ran.
    const QStringList a{"SELECT 1 AS A"}, b{"SELECT 2 AS A"}, c{"SELECT 3 AS A"};
    QTest::newRow("SQL alone") << a << QStringList() << QStringList() << a;
    QTest::newRow("SQL before the others") << a << b << c << a;
    QTest::newRow("SQL_IB when SQL is empty") << QStringList() << b << c << c;
    QTest::newRow("SQL_MSSQL never") << QStringList() << b << QStringList() << QStringList();
}

void TestCrvDb::activeSql()
{
    QFETCH(QStringList, sql);
    QFETCH(QStringList, mssql);
    QFETCH(QStringList, ib);
    QFETCH(QStringList, runs);
    crv::TADOIBQuery query;
    query.SQL = sql;
    query.SQL_MSSQL = mssql;
    query.SQL_IB = ib;
    QCOMPARE(query.ActiveSQL(), runs);

    // The statements read no table, so the bare schema on SQLite will do.
    TestDatabase db(QStringLiteral("sqlite3"), TestDatabase::Contents::SchemaOnly);
    QVERIFY2(db.Ok(), qPrintable(db.Error()));
    crv::TdtmDBGeral module(db.Settings());
    // A text in SQL_MSSQL alone counts as no statement at all, and opening the query is an error.
    if (runs.isEmpty()) {
        QVERIFY_THROWS_EXCEPTION(kvl::EDatabaseError, query.Open());
        return;
    }
    query.Open();
    // Takes the digit out of the statement: in "SELECT 1 AS A" the character at position 7,
    // counted from 0, is the 1.
    QCOMPARE(query.FieldByName(QStringLiteral("A")).AsString(), runs.first().mid(7, 1));
}

void TestCrvDb::pictures()
{
    QFETCH(QString, engine);
    KVL_REQUIRE_ENGINE(engine);
    TestDatabase db(engine);
    QVERIFY2(db.Ok(), qPrintable(db.Error()));
    crv::TdtmDBGeral module(db.Settings());

    // The mask comes from the stored picture 9.99.999.9999: each 9 becomes a 0, the dots stay, and
    // ";1;_" is added.
    QCOMPARE(crv::DBPict(crv::kPictureProduto), QStringLiteral("0.00.000.0000;1;_"));
    const crv::TDBPicture product = crv::DBPictObj(crv::kPictureProduto);
    QCOMPARE(product.Picture(), QStringLiteral("9.99.999.9999"));
    // A level is a group between dots: 9, 99, 999 and 9999 make four.
    QCOMPARE(product.GetTtNiveis(), 4);
    QCOMPARE(product.Kind(), 0);

    // A changed picture is read at the next call: nothing is kept.
    std::unique_ptr<kvl::db::Session> own = db.Open();
    // Written through another connection, so a picture kept in memory by the library would show as
    // the old four levels. '99.999' has two.
    own->Execute(QStringLiteral("UPDATE PICTURE SET DSPICTURE = '99.999' WHERE IDPICTURE = 0"));
    QCOMPARE(crv::DBPictObj(0).GetTtNiveis(), 2);
    QCOMPARE(crv::DBPict(0), QStringLiteral("00.000;1;_"));

    // Two dots in a row leave a level without digits. The picture is refused when it is read, and
    // the message quotes it.
    own->Execute(QStringLiteral("INSERT INTO PICTURE (IDPICTURE, DSPICTURE) VALUES (3, '9..9')"));
    try {
        crv::DBPictObj(3);
        QFAIL("a picture with an empty level was taken");
    } catch (const kvl::EDatabaseError& e) {
        QCOMPARE(e.Message(), QStringLiteral("A máscara de código do tipo 3 está mal formada: \"9..9\"."));
    }
    try {
        // Kind 7 has no row in PICTURE. This has a message of its own, apart from the one for a
        // malformed picture.
        crv::DBPict(7);
        QFAIL("a missing picture kind gave a mask");
    } catch (const kvl::EDatabaseError& e) {
        QCOMPARE(e.Message(), QStringLiteral("A máscara de código do tipo 7 não está cadastrada."));
    }
}

void TestCrvDb::validEx_data()
{
    QTest::addColumn<QString>("code");
    // The options travel as plain numbers and are turned back into a TValidOptions set in the
    // test.
    QTest::addColumn<QList<int>>("options");
    QTest::addColumn<QString>("fieldName");
    QTest::addColumn<QString>("message"); // empty: the code passes
    const QList<int> picture{int(crv::TValidOption::voPicture)};
    QTest::newRow("fits") << "1.01.001.0001" << picture << ""
                          << "";
    // Blanks at both ends are ignored, so the code is compared with the picture without them.
    QTest::newRow("blanks around fit") << " 1.01.001.0001 " << picture << ""
                                       << "";
    QTest::newRow("too few levels") << "1.1" << picture << ""
                                    << "Código '1.1' não está no formato 9.99.999.9999.";
    // The third level has two digits where the picture asks for three. The number of levels alone
    // is not enough.
    QTest::newRow("short level") << "1.01.01.0001" << picture << ""
                                 << "Código '1.01.01.0001' não está no formato 9.99.999.9999.";
    QTest::newRow("letter") << "1.0A.001.0001" << picture << ""
                            << "Código '1.0A.001.0001' não está no formato 9.99.999.9999.";
    // With a field name given, the message opens with that field's DisplayLabel instead of the
    // general "Código".
    QTest::newRow("labelled by the field") << "1" << picture << "CDARVPROD"
                                           << "Código do produto '1' não está no formato 9.99.999.9999.";
    // Only blanks count as empty, and an empty code skips the picture check unless voRequired is
    // set.
    QTest::newRow("empty passes without voRequired") << "  " << picture << ""
                                                     << "";
    QTest::newRow("empty refused with voRequired")
        << "" << QList<int>{int(crv::TValidOption::voRequired), int(crv::TValidOption::voPicture)} << ""
        << "Código deve ser informado.";
    QTest::newRow("no options: anything passes") << "x" << QList<int>{} << ""
                                                 << "";
    QTest::newRow("exists in the list")
        << "1.01.001.0002" << QList<int>{int(crv::TValidOption::voPicture), int(crv::TValidOption::voExists)}
        << "CDARVPROD"
        << "";
    // The form is right, so the refusal comes from the list, which holds only 0001 and 0002 of
    // this group. The message differs from the one for a wrong form.
    QTest::newRow("fits but not in the list")
        << "1.01.001.0009" << QList<int>{int(crv::TValidOption::voPicture), int(crv::TValidOption::voExists)}
        << "CDARVPROD"
        << "Código do produto '1.01.001.0009' não cadastrado.";
}

void TestCrvDb::validEx()
{
    QFETCH(QString, code);
    QFETCH(QList<int>, options);
    QFETCH(QString, fieldName);
    QFETCH(QString, message);
    // The picture named in the expected messages is read from this database, so the full fixture
    // is needed and not only the schema.
    TestDatabase db(QStringLiteral("sqlite3"));
    QVERIFY2(db.Ok(), qPrintable(db.Error()));
    crv::TdtmDBGeral module(db.Settings());

    // The product list the screen passes, as the server fills it.
    kvl::TClientDataSet products;
    products.AddStringField(QStringLiteral("CDPRODUTO"), 10).Visible = false;
    products.AddStringField(QStringLiteral("CDARVPROD"), 20).DisplayLabel =
        QStringLiteral("Código do produto");
    products.AddStringField(QStringLiteral("NMPRODUTO"), 50);
    // Has to come after the fields are declared, as the set takes its columns from them, and
    // before the first Append().
    products.CreateDataSet();
    for (const char* arv : {"1.01.001.0001", "1.01.001.0002"}) {
        products.Append();
        // Only the code is filled in. The lookup goes by the field name passed to ValidEx, so the
        // other columns may stay empty.
        products.FieldByName(QStringLiteral("CDARVPROD")).SetAsString(QString::fromLatin1(arv));
        products.Post();
    }
    kvl::TDataSource source;
    source.SetDataSet(&products);

    crv::TValidOptions set;
    for (int option : options)
        set.Include(crv::TValidOption(option));

    // Collects the messages that would otherwise be shown on screen, and has to exist before
    // ValidEx is called.
    kvl::ui::ScriptedInteraction answers;
    // The screen's way: report and abort by itself.
    bool aborted = false;
    // Starts as false, because a refusal leaves ValidEx by the exception and nothing is assigned.
    bool passed = false;
    try {
        // The final true asks for the abort: a refused code is reported as an error and then
        // EAbort is thrown. The caller needs no check of its own.
        passed = crv::ValidEx(&source, 0, code, set, fieldName, true);
    } catch (const kvl::EAbort&) {
        aborted = true;
    }
    if (message.isEmpty()) {
        QVERIFY(passed);
        QVERIFY(!aborted);
        QCOMPARE(answers.Count(kvl::ui::ScriptedInteraction::Kind::Error), 0);
    } else {
        QVERIFY(aborted);
        // Compared as a whole list, so a second message for the same code would fail the test too.
        QCOMPARE(answers.Texts(kvl::ui::ScriptedInteraction::Kind::Error), QStringList{message});
    }

    // Without the abort: nothing shown, the answer returned.
    answers.Clear();
    // The same code must get the same verdict in this mode: false exactly where the row expects a
    // message.
    QCOMPARE(crv::ValidEx(&source, 0, code, set, fieldName, false), message.isEmpty());
    QCOMPARE(answers.Messages().size(), std::size_t(0));
}

void TestCrvDb::serverAddress()
{
    // Needs neither a database nor a module: the address comes from the settings alone.
    kvl::Settings settings;
    settings.AppServer.Host = QStringLiteral("10.1.2.3");
    settings.AppServer.Port = 7444;
    crv::SetSettings(settings);
    QCOMPARE(crv::WebURL(), QStringLiteral("10.1.2.3"));
    QCOMPARE(crv::WebPort(), 7444);
    // Asked anew at each call: a change of the settings shows at once.
    settings.AppServer.Port = 7555;
    crv::SetSettings(settings);
    // 7555 instead of 7444 shows that the port was not kept from the first call.
    QCOMPARE(crv::WebPort(), 7555);
}

// Unlike the guiless form, this also starts the GUI application object when the Qt GUI modules are
// linked.
QTEST_MAIN(TestCrvDb)
#include "tst_crv_db.moc"
