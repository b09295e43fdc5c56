// kvl-db and its writers: schema, check, fixture and sample data, on SQLite,
// (with KVL_TEST_PG) PostgreSQL and (with KVL_TEST_FB) Firebird.
#include "db/documents.h"
#include "db/fixture.h"
#include "db/migrate.h"
#include "db/sample.h"
#include "db/schema.h"
#include "platform/data/cp1252.h"
#include "platform/data/exceptions.h"
#include "platform/db/session.h"
#include "scratchdb.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTest>
#include <set>

using kvl::db::Session;
using kvltest::ScratchDatabase;

namespace {

// Rows are added for the three engines whether or not a server is configured.
// KVL_SKIP_UNAVAILABLE_ENGINE in the test body then skips those that can't run, so a report shows
// them as skipped and doesn't silently leave them out.
template <typename F> void forEachEngine(F&& addRows)
{
    for (const char* engine : {"sqlite3", "postgresql", "firebird"})
        addRows(QString::fromLatin1(engine));
}

// Packets hold text as Windows-1252 bytes, so it has to be decoded before it is compared with a
// literal or measured. Without this, accented names would not match the QString literals in the
// tests.
QString text(const kvl::Packet& p, const kvl::Record& r, const char* field)
{
    return kvl::cp1252::ToUnicode(r.Text(p.IndexOf(QString::fromLatin1(field))));
}

// Takes the first column of the first row, so the query must return at least one row; COUNT and
// MAX without GROUP BY do so even on an empty table. The result is a double, which is why the
// expected counts are written as 4.0 or cast.
double scalar(Session& s, const QString& sql)
{
    return s.Query(sql).Rows.at(0).Number(0);
}

// The tool is looked for beside the test program, so both have to be built into the same folder.
QString kvlDb()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/kvl-db");
}

// A code of -1 marks a process that crashed. It can't be mistaken for an expected result, since
// the tests here look for 0, 1 or 2.
struct Run {
    int code = -1;
    QString out;
};

// Runs the tool to its end, waiting up to 60 seconds. Standard output comes first in the text and
// standard error after it, so a test can search for a message without knowing which stream carried
// it, but can't rely on the order between the two.
Run runKvlDb(const QStringList& args)
{
    QProcess p;
    p.setProgram(kvlDb());
    p.setArguments(args);
    p.start();
    p.waitForFinished(60000);
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
            QString::fromLocal8Bit(p.readAllStandardOutput() + p.readAllStandardError())};
}

// The engine must be the one the database was made with, as the meaning of Where() depends on it:
// a settings file for Firebird, a connection string for PostgreSQL and a file path for SQLite.
QStringList whereArgs(const QString& engine, const ScratchDatabase& db)
{
    if (engine == QLatin1String("firebird"))
        return {"--config", db.Where()};
    return engine == QLatin1String("postgresql") ? QStringList{"--pg", db.Where()}
                                                 : QStringList{"--database", db.Where()};
}

// Every client's registration number is valid and matches its person type.
void verifyClients(Session& s, int expectedClients, const QStringList& sharedPair)
{
    // The order matters twice below: the expected code is worked out from the row's position, and
    // codes sharing a number are collected in ascending order.
    const kvl::Packet p = s.Query(QStringLiteral("SELECT CDCLIENTE, NRINSJURCLIE, NMFANTCLIE, NMRAZSOCCLIE, "
                                                 "IDTPIJURCLIE FROM CLIENTE ORDER BY CDCLIENTE"));
    // A failed QCOMPARE or QVERIFY returns from this helper alone. The test is marked as failed,
    // but the caller goes on with its next check.
    QCOMPARE(int(p.Rows.size()), expectedClients);
    std::map<QString, QStringList> byNumber;
    for (std::size_t i = 0; i < p.Rows.size(); ++i) {
        const kvl::Record& r = p.Rows[i];
        const QString code = text(p, r, "CDCLIENTE");
        // Row 0 must be "0000000001", row 1 "0000000002" and so on: ten digits padded with zeros.
        // A gap or a duplicate shifts the sequence and fails here.
        QCOMPARE(code, QStringLiteral("%1").arg(i + 1, 10, 10, QLatin1Char('0')));
        const std::string nr = std::string(r.Text(p.IndexOf(QStringLiteral("NRINSJURCLIE"))));
        const QString type = text(p, r, "IDTPIJURCLIE");
        // F needs a valid CPF; any other row must be J with a valid CNPJ, so an unknown or empty
        // type fails as well.
        if (type == QLatin1String("F"))
            QVERIFY2(kvl::dbtools::IsValidCpf(nr), nr.c_str());
        else
            QVERIFY2(type == QLatin1String("J") && kvl::dbtools::IsValidCnpj(nr), nr.c_str());
        // The limit of 50 is measured on the decoded text, so an accented letter counts as one
        // character.
        QVERIFY(!text(p, r, "NMFANTCLIE").isEmpty() && text(p, r, "NMFANTCLIE").size() <= 50);
        QVERIFY(!text(p, r, "NMRAZSOCCLIE").isEmpty() && text(p, r, "NMRAZSOCCLIE").size() <= 50);
        byNumber[QString::fromStdString(nr)] << code;
    }
    int shared = 0;
    // One number, and no more than one, may belong to several clients. Its codes must equal
    // sharedPair in ascending order, so a third client with the same number fails too.
    for (const auto& [nr, codes] : byNumber) {
        if (codes.size() > 1) {
            ++shared;
            QCOMPARE(codes, sharedPair);
        }
    }
    QCOMPARE(shared, 1);
}

// Every discount row names a budget subgroup and a product of that subgroup (or "*").
void verifyDiscounts(Session& s)
{
    // Counts the offending rows, each OR branch being one way to break a rule, and expects none.
    // An empty table would pass, so the callers check the number of discount rows themselves.
    QCOMPARE(scalar(s, QStringLiteral(
                           "SELECT COUNT(*) FROM PADESCKVL D\n"
                           "WHERE D.CDGRUPPROD NOT IN (SELECT CDGRPRODRELORCA FROM PARAMORCA)\n"
                           "   OR NOT EXISTS (SELECT 1 FROM SUBGRUPPROD G WHERE G.CDGRUPPROD = D.CDGRUPPROD\n"
                           "                  AND G.CDSUBGRPROD = D.CDSUBGRPROD)\n"
                           "   OR (D.CDPRODUTO <> '*' AND NOT EXISTS (SELECT 1 FROM PRODUTO P\n"
                           "       WHERE P.CDPRODUTO = D.CDPRODUTO AND P.CDGRUPPROD = D.CDGRUPPROD\n"
                           "       AND P.CDSUBGRPROD = D.CDSUBGRPROD))\n"
                           "   OR D.IDPADESCAPRE NOT IN ('P', 'C', 'D')\n"
                           "   OR D.VRPEPADESKVL < 0 OR D.VRPEPADESKVL > 100\n"
                           "   OR D.CDCLIENTE NOT IN (SELECT CDCLIENTE FROM CLIENTE)")),
             0.0);
    // Codes run "0001".. without gaps per client.
    const QString length =
        s.Engine() == kvl::db::Engine::Firebird ? QStringLiteral("CHAR_LENGTH") : QStringLiteral("LENGTH");
    // With distinct codes counted from 1, the highest equals the number of rows: 25 rows end at
    // "0025", which casts to 25. MAX compares text, which agrees with numeric order while the
    // codes have equal width, hence the check for four characters. Firebird has no LENGTH, so the
    // function name is filled in by engine.
    QCOMPARE(scalar(s, QStringLiteral(
                           "SELECT COUNT(*) FROM (SELECT CDCLIENTE, COUNT(*) AS N, MAX(CDPADESCKVLV) AS M\n"
                           "  FROM PADESCKVL GROUP BY CDCLIENTE) X\n"
                           "WHERE CAST(X.M AS INTEGER) <> X.N OR %1(X.M) <> 4")
                           .arg(length)),
             0.0);
}

// Product codes follow the picture "9.99.999.9999": two to four levels,
// each level as long as the picture's.
void verifyProducts(Session& s)
{
    const kvl::Packet p =
        s.Query(QStringLiteral("SELECT CDPRODUTO, CDARVPROD, CDGRUPPROD, CDSUBGRPROD FROM PRODUTO"));
    // The groups are nested so that a level can't appear without the one before it: "1.02",
    // "1.02.003" and "1.02.003.0004" match, while "1" and "1.2" don't.
    static const QRegularExpression shape(QStringLiteral(R"(^\d\.\d\d(\.\d\d\d(\.\d\d\d\d)?)?$)"));
    for (const kvl::Record& r : p.Rows) {
        const QString arv = text(p, r, "CDARVPROD");
        QVERIFY2(shape.match(arv).hasMatch(), qPrintable(arv));
        QCOMPARE(text(p, r, "CDPRODUTO").size(), 10);
        // In "1.02.003" the two characters from position 2 are "02". Converting both sides to
        // numbers lets them equal a subgroup code such as "0000000002" despite the different
        // padding.
        QCOMPARE(arv.mid(2, 2).toInt(), text(p, r, "CDSUBGRPROD").toInt()); // coded under its subgroup
    }
}

} // namespace

// Qt Test pairs each test slot with the slot of the same name ending in _data, which supplies its
// rows, and runs the tests in the order declared. No state is kept in members: a test that needs a
// database makes its own ScratchDatabase, so tests can be run alone or reordered. They check the
// writers both by direct calls on a session and through the kvl-db program.
class TestKvlDb : public QObject {
    Q_OBJECT

private slots:
    void documents_data();
    void documents();
    void schema_data();
    void schema();
    void fixture_data();
    void fixture();
    void sample_data();
    void sample();
    void readmeNamesASampleClient();
    void commandLine_data();
    void commandLine();
    void existingCatalogue_data();
    void existingCatalogue();
    void migrateRoundTrip();
};

void TestKvlDb::documents_data()
{
    QTest::addColumn<QString>("digits");
    QTest::addColumn<bool>("valid");
    // Worked by hand: weights 10 to 2 on 123456789 sum to 210, which leaves 1 when divided by 11,
    // and a rest below 2 gives digit 0. Weights 11 to 2 on the ten digits then sum to 255, rest 2,
    // giving 11 - 2 = 9.
    QTest::newRow("cpf") << "12345678909" << true;
    QTest::newRow("cpf, second digit wrong") << "12345678908" << false;
    QTest::newRow("cpf, first digit wrong") << "12345678919" << false;
    QTest::newRow("cpf, rest 0 or 1 gives 0") << "11144477735" << true;
    // The check digits are arithmetically right here: the sums 54 and 65 both leave 10, giving 1
    // and 1. The number is refused by a separate rule against repeated digits, which this row
    // guards.
    QTest::newRow("cpf, one digit repeated") << "11111111111" << false;
    // The validators take bare digits; punctuation has to be removed before they are called.
    QTest::newRow("cpf, with punctuation") << "123.456.789-09" << false;
    QTest::newRow("cnpj") << "11222333000181" << true;
    // The four digits before the check digits are the branch. Going from 0001 to 0002 raises the
    // first sum from 102 to 104, so the first digit changes from 8 to 6, and the second from 1 to
    // 2.
    QTest::newRow("cnpj, branch 2") << "11222333000262" << true;
    QTest::newRow("cnpj, second digit wrong") << "11222333000182" << false;
    QTest::newRow("cnpj, too short") << "1122233300018" << false;
}

void TestKvlDb::documents()
{
    QFETCH(QString, digits);
    QFETCH(bool, valid);
    const std::string d = digits.toStdString();
    QCOMPARE(kvl::dbtools::IsValidCpf(d) || kvl::dbtools::IsValidCnpj(d), valid);
    // The reverse direction: the first nine digits alone must give back the whole number, check
    // digits included. Nine digits fit in 32 bits.
    if (valid && d.size() == 11)
        QCOMPARE(kvl::dbtools::MakeCpf(std::uint32_t(std::stoul(d.substr(0, 9)))), d);
    // The root and the branch are passed as numbers, so MakeCnpj has to restore the zeros: "0002"
    // arrives as 2 and must come back as four digits.
    if (valid && d.size() == 14)
        QCOMPARE(kvl::dbtools::MakeCnpj(std::uint32_t(std::stoul(d.substr(0, 8))), std::stoi(d.substr(8, 4))),
                 d);
}

// The damage is one or more SQL statements separated by semicolons, so no statement may contain
// one itself. The fault is the beginning of the first message CheckSchema should give, not
// necessarily the whole of it.
void TestKvlDb::schema_data()
{
    kvltest::addEngineColumn();
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QString>("fault"); // empty: the schema is right
    forEachEngine([](const QString& e) {
        QTest::addRow("%s/intact, init twice", qPrintable(e)) << e << ""
                                                              << "";
        QTest::addRow("%s/missing table", qPrintable(e)) << e << "DROP TABLE PICTURE"
                                                         << "Tabela PICTURE não existe.";
        QTest::addRow("%s/missing index", qPrintable(e)) << e << "DROP INDEX IX_CLIENTE"
                                                         << "Tabela CLIENTE: falta o índice (NRINSJURCLIE).";
        QTest::addRow("%s/missing unique key", qPrintable(e))
            << e << "DROP INDEX UK_PADESCKVL"
            << "Tabela PADESCKVL: falta a chave única (CDCLIENTE, CDGRUPPROD, CDSUBGRPROD, CDPRODUTO, "
               "IDPADESCAPRE).";
        // The table is dropped and made again with another size, which avoids the engines'
        // different ways of altering a column. The expected text stops before the type names, so
        // it holds whatever way they are worded.
        QTest::addRow("%s/wrong size", qPrintable(e))
            << e << "DROP TABLE PARAMORCA;CREATE TABLE PARAMORCA (CDGRPRODRELORCA VARCHAR(8))"
            << "Tabela PARAMORCA: a coluna CDGRPRODRELORCA é";
        QTest::addRow("%s/missing column", qPrintable(e))
            << e << "DROP TABLE PICTURE;CREATE TABLE PICTURE (IDPICTURE INTEGER NOT NULL PRIMARY KEY)"
            << "Tabela PICTURE: falta a coluna DSPICTURE.";
        // An additional column counts as a fault in PADESCKVL, a table of the system's own.
        // existingCatalogue shows that additional columns in an office's CLIENTE or PRODUTO are
        // passed over. Firebird's ALTER TABLE takes ADD without the word COLUMN.
        QTest::addRow("%s/column too many", qPrintable(e))
            << e
            << (e == QLatin1String("firebird") ? "ALTER TABLE PADESCKVL ADD OUTRA VARCHAR(3)"
                                               : "ALTER TABLE PADESCKVL ADD COLUMN OUTRA VARCHAR(3)")
            << "Tabela PADESCKVL: coluna OUTRA a mais.";
    });
}

void TestKvlDb::schema()
{
    QFETCH(QString, engine);
    QFETCH(QString, damage);
    QFETCH(QString, fault);
    KVL_SKIP_UNAVAILABLE_ENGINE(engine);
    ScratchDatabase db(engine);
    auto s = db.Open();
    kvl::dbtools::InitSchema(*s);
    if (!damage.isEmpty()) {
        for (const QString& statement : damage.split(QLatin1Char(';')))
            s->Execute(statement);
    } else {
        // The fixture is written between the two calls so that there are rows to lose: an
        // InitSchema that made the tables anew would leave the count at 0.
        kvl::dbtools::WriteFixture(*s);
        kvl::dbtools::InitSchema(*s); // again: nothing changes, no row is lost
        QCOMPARE(scalar(*s, QStringLiteral("SELECT COUNT(*) FROM CLIENTE")),
                 double(kvl::dbtools::fixture::kClients));
    }
    const QStringList faults = kvl::dbtools::CheckSchema(*s);
    if (fault.isEmpty()) {
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));
        return;
    }
    // The damage is reported first, and nothing about the tables left alone.
    const QString table =
        fault.section(QLatin1Char(' '), 0, 1).remove(QLatin1Char(':')).remove(QLatin1Char('.'));
    // The first two words of the fault name the table: "Tabela CLIENTE: falta o índice" becomes
    // "Tabela CLIENTE". Later messages may differ from the expected one, but must begin with that
    // name.
    QVERIFY2(!faults.isEmpty() && faults.front().startsWith(fault),
             qPrintable(faults.join(QLatin1Char('\n'))));
    for (const QString& f : faults)
        QVERIFY2(f.startsWith(table), qPrintable(f));
    // init repairs what is missing (not what is different).
    if (damage.startsWith(QLatin1String("DROP")) && !damage.contains(QLatin1String("CREATE"))) {
        kvl::dbtools::InitSchema(*s);
        QCOMPARE(kvl::dbtools::CheckSchema(*s), QStringList());
    }
}

void TestKvlDb::fixture_data()
{
    kvltest::addEngineColumn();
    forEachEngine([](const QString& e) { QTest::newRow(qPrintable(e)) << e; });
}

void TestKvlDb::fixture()
{
    QFETCH(QString, engine);
    KVL_SKIP_UNAVAILABLE_ENGINE(engine);
    ScratchDatabase db(engine);
    auto s = db.Open();
    // The database is empty and InitSchema isn't called here, so WriteFixture has to make the
    // tables itself.
    kvl::dbtools::WriteFixture(*s);
    kvl::dbtools::WriteFixture(*s); // replaces, does not add
    namespace fx = kvl::dbtools::fixture;
    // The pair must be given in ascending order, as verifyClients collects the codes in that
    // order.
    verifyClients(*s, kvl::dbtools::fixture::kClients, {fx::kSharedClientA, fx::kSharedClientB});
    verifyDiscounts(*s);
    verifyProducts(*s);

    const kvl::Packet c = s->Query(
        QStringLiteral("SELECT CDCLIENTE, NMFANTCLIE, IDTPIJURCLIE FROM CLIENTE ORDER BY CDCLIENTE"));
    QCOMPARE(text(c, c.Rows[1], "IDTPIJURCLIE"), QStringLiteral("F"));
    QCOMPARE(text(c, c.Rows[1], "CDCLIENTE"), QString::fromLatin1(fx::kPersonClient));
    // The apostrophe and the accented letters show that the name survives both the writing in SQL
    // and the conversion to and from Windows-1252.
    QCOMPARE(text(c, c.Rows[2], "NMFANTCLIE"), QStringLiteral("Açougue D'Ávila"));
    // The number is looked up from client 3, then counted among clients 3 and 4. The result is 2
    // when both carry it, and 0 if client 3 is missing.
    QCOMPARE(scalar(*s, QStringLiteral(
                            "SELECT COUNT(*) FROM CLIENTE WHERE NRINSJURCLIE = (SELECT NRINSJURCLIE FROM "
                            "CLIENTE WHERE CDCLIENTE = '0000000003') AND CDCLIENTE IN ('0000000003', "
                            "'0000000004')")),
             2.0);
    QCOMPARE(scalar(*s, QStringLiteral("SELECT COUNT(*) FROM PADESCKVL WHERE CDCLIENTE = '0000000001'")),
             double(fx::kDiscountRows));
    // The same figure as for client 1 alone, so no other client has discount rows.
    QCOMPARE(scalar(*s, QStringLiteral("SELECT COUNT(*) FROM PADESCKVL")), double(fx::kDiscountRows));
    QCOMPARE(scalar(*s, QStringLiteral("SELECT COUNT(*) FROM SUBGRUPPROD WHERE CDGRUPPROD = '0000000001'")),
             4.0);
    // The fourth subgroup exists without products, which gives tests a subgroup whose product list
    // is empty.
    QCOMPARE(scalar(*s, QStringLiteral(
                            "SELECT COUNT(*) FROM PRODUTO WHERE CDGRUPPROD = '0000000001' AND CDSUBGRPROD "
                            "= '0000000004'")),
             0.0);
    // This picture is the one verifyProducts has written into its expression; if one changes, the
    // other must follow.
    const kvl::Packet pic = s->Query(QStringLiteral("SELECT DSPICTURE FROM PICTURE WHERE IDPICTURE = 0"));
    QCOMPARE(text(pic, pic.Rows.at(0), "DSPICTURE"), QStringLiteral("9.99.999.9999"));
    const kvl::Packet orca = s->Query(QStringLiteral("SELECT CDGRPRODRELORCA FROM PARAMORCA"));
    QCOMPARE(orca.Rows.size(), std::size_t(1));
    QCOMPARE(text(orca, orca.Rows[0], "CDGRPRODRELORCA"), QString::fromLatin1(fx::kBudgetGroup));
}

void TestKvlDb::sample_data()
{
    kvltest::addEngineColumn();
    forEachEngine([](const QString& e) { QTest::newRow(qPrintable(e)) << e; });
}

void TestKvlDb::sample()
{
    QFETCH(QString, engine);
    KVL_SKIP_UNAVAILABLE_ENGINE(engine);
    ScratchDatabase db(engine);
    auto s = db.Open();
    kvl::dbtools::SampleOptions o;
    // Small, unequal sizes, so that a mix-up between the options shows in the totals.
    o.Clients = 60;
    o.RowsPerClient = 25;
    o.BigClientRows = 700;
    o.Seed = 7;
    const kvl::dbtools::SampleSummary summary = kvl::dbtools::WriteSample(*s, o);
    QCOMPARE(summary.Clients, 60LL);
    // The first client gets BigClientRows in place of RowsPerClient, not on top of it: 700 + 59 ×
    // 25 = 2175.
    QCOMPARE(summary.Discounts, 700LL + 59 * 25);
    QCOMPARE(kvl::dbtools::CheckSchema(*s), QStringList());
    verifyClients(*s, 60, {"0000000002", "0000000003"});
    verifyDiscounts(*s);
    verifyProducts(*s);
    QCOMPARE(scalar(*s, QStringLiteral("SELECT COUNT(*) FROM PADESCKVL WHERE CDCLIENTE = '0000000001'")),
             700.0);
    QCOMPARE(scalar(*s, QStringLiteral("SELECT COUNT(*) FROM PADESCKVL WHERE CDCLIENTE = '0000000060'")),
             25.0);
    // Both person types, about twenty budget subgroups, some without products, other groups.
    QVERIFY(scalar(*s, QStringLiteral("SELECT COUNT(*) FROM CLIENTE WHERE IDTPIJURCLIE = 'F'")) > 0);
    QCOMPARE(scalar(*s, QStringLiteral("SELECT COUNT(*) FROM SUBGRUPPROD WHERE CDGRUPPROD = '0000000001'")),
             20.0);
    // Three of the twenty budget subgroups are left without products, so the empty case also
    // occurs in sample data.
    QCOMPARE(scalar(*s, QStringLiteral(
                            "SELECT COUNT(*) FROM SUBGRUPPROD S WHERE S.CDGRUPPROD = '0000000001' AND NOT "
                            "EXISTS (SELECT 1 FROM PRODUTO P WHERE P.CDGRUPPROD = S.CDGRUPPROD AND "
                            "P.CDSUBGRPROD = S.CDSUBGRPROD)")),
             3.0);
    QVERIFY(scalar(*s, QStringLiteral("SELECT COUNT(*) FROM GRUPPROD")) >= 3);
    // The whole catalogue under the budget group can hold a 9,999-row client.
    QVERIFY(scalar(*s, QStringLiteral("SELECT COUNT(*) * 3 FROM PRODUTO WHERE CDGRUPPROD = '0000000001'")) >=
            9999);

    // The same seed gives the same data.
    const QString names = QStringLiteral("SELECT NMFANTCLIE FROM CLIENTE WHERE CDCLIENTE = '0000000017'");
    // Copied into a string of its own, because the packet it is read from is a temporary and is
    // gone after this statement.
    const std::string before(s->Query(names).Rows.at(0).Text(0));
    kvl::dbtools::WriteSample(*s, o);
    QCOMPARE(std::string(s->Query(names).Rows.at(0).Text(0)), before);

    // One row above the limit must be refused with an exception.
    o.RowsPerClient = kvl::dbtools::kMaxRowsPerClient + 1;
    QVERIFY_THROWS_EXCEPTION(kvl::EDatabaseError, kvl::dbtools::WriteSample(*s, o));
}

// The registration number the README tells a new user to type is the first
// client's of the sample tools/run-desk.sh makes (1,000 clients, 5 rows, seed 1).
void TestKvlDb::readmeNamesASampleClient()
{
    ScratchDatabase db(QStringLiteral("sqlite3"));
    auto s = db.Open();
    kvl::dbtools::SampleOptions o;
    // These values have to stay equal to those of the script, since the generated number depends
    // on them. A change to the generator that gives client 1 another number makes this test fail
    // until the README is updated.
    o.Clients = 1000;
    o.RowsPerClient = 5;
    o.Seed = 1;
    kvl::dbtools::WriteSample(*s, o);
    const std::string number(
        s->Query(QStringLiteral("SELECT NRINSJURCLIE FROM CLIENTE WHERE CDCLIENTE = '0000000001'"))
            .Rows.at(0)
            .Text(0));
    // Fourteen digits mean a CNPJ, which the slices below rely on: 11222333000181 would be shown
    // as 11.222.333/0001-81.
    QCOMPARE(number.size(), std::size_t(14));
    const QString n = QString::fromStdString(number);
    const QString shown = QStringLiteral("%1.%2.%3/%4-%5")
                              .arg(n.mid(0, 2), n.mid(2, 3), n.mid(5, 3), n.mid(8, 4), n.mid(12, 2));
    QFile readme(QStringLiteral(KVL_SOURCE_DIR "/README.md"));
    QVERIFY(readme.open(QIODevice::ReadOnly));
    QVERIFY2(QString::fromUtf8(readme.readAll()).contains(shown), qPrintable(shown));
}

void TestKvlDb::commandLine_data()
{
    kvltest::addEngineColumn();
    forEachEngine([](const QString& e) { QTest::newRow(qPrintable(e)) << e; });
}

// The steps build on each other in one database, so their order matters. The exit codes form a
// contract: 0 for success, 1 when the database is at fault and 2 for wrong usage.
void TestKvlDb::commandLine()
{
    QFETCH(QString, engine);
    KVL_SKIP_UNAVAILABLE_ENGINE(engine);
    ScratchDatabase db(engine);
    const QStringList where = whereArgs(engine, db);

    Run r = runKvlDb({"--help"});
    QCOMPARE(r.code, 0);
    QVERIFY(r.out.contains(QStringLiteral("Uso: kvl-db")));
    QCOMPARE(runKvlDb({"bogus"}).code, 2);

    if (engine == QLatin1String("sqlite3")) {
        // This has to come before init, which creates the file.
        r = runKvlDb(where + QStringList{"check"}); // checks never create a database
        QCOMPARE(r.code, 1);
        QVERIFY2(r.out.contains(QStringLiteral("não existe")), qPrintable(r.out));
    }
    r = runKvlDb(where + QStringList{"init"});
    QVERIFY2(r.code == 0, qPrintable(r.out));
    r = runKvlDb(where + QStringList{"check"});
    QVERIFY2(r.code == 0 && r.out.contains(QStringLiteral("Esquema correto")), qPrintable(r.out));
    r = runKvlDb(where + QStringList{"sample", "--clients", "20", "--rows-per-client", "3",
                                     "--big-client-rows", "50"});
    QVERIFY2(r.code == 0 && r.out.contains(QStringLiteral("20 clientes")), qPrintable(r.out));
    // The first client has 50 rows and the other 19 have 3 each: 50 + 57 = 107.
    QVERIFY2(r.out.contains(QStringLiteral("107 descontos")), qPrintable(r.out));
    // Run over the sample on purpose: the client count below shows that the fixture replaced those
    // 20 clients.
    r = runKvlDb(where + QStringList{"fixture"});
    QVERIFY2(r.code == 0, qPrintable(r.out));
    {
        // The braces close this session before kvl-db runs again, so the other process doesn't
        // meet an open connection that could hold a lock.
        auto s = db.Open(Session::OpenMode::Existing);
        QCOMPARE(scalar(*s, QStringLiteral("SELECT COUNT(*) FROM CLIENTE")),
                 double(kvl::dbtools::fixture::kClients));
        s->Execute(QStringLiteral("DROP INDEX IX_CLIENTE"));
    }
    r = runKvlDb(where + QStringList{"check"});
    QCOMPARE(r.code, 1);
    QVERIFY2(r.out.contains(QStringLiteral("falta o índice (NRINSJURCLIE)")), qPrintable(r.out));

    // A password on the command line is refused before anything is opened.
    r = runKvlDb({"--pg", "host=/nada password=segredo", "init"});
    // Code 2 shows that it was treated as wrong usage and not as a failed connection, and the
    // message must not repeat the password.
    QCOMPARE(r.code, 2);
    QVERIFY(!r.out.contains(QStringLiteral("segredo")));
    // --clients belongs to sample; with init it is refused, not ignored.
    QCOMPARE(runKvlDb(where + QStringList{"init", "--clients", "3"}).code, 2);
}

void TestKvlDb::existingCatalogue_data()
{
    kvltest::addEngineColumn();
    forEachEngine([](const QString& e) { QTest::newRow(qPrintable(e)) << e; });
}

// An office's catalogue made before this system, by plain SQL, with columns
// of its own and three that differ from what the screen needs.
void TestKvlDb::existingCatalogue()
{
    QFETCH(QString, engine);
    KVL_SKIP_UNAVAILABLE_ENGINE(engine);
    ScratchDatabase db(engine);
    // The differences that matter: NMFANTCLIE holds 30 characters, IDPICTURE is text, and PRODUTO
    // has no NMPRODUTO. DSEMAIL, IDATIVO, VRPRECO and NRANO are the office's own columns.
    const QStringList catalogue = {
        "CREATE TABLE CLIENTE (CDCLIENTE VARCHAR(21) NOT NULL PRIMARY KEY, NRINSJURCLIE VARCHAR(20),"
        " NMFANTCLIE VARCHAR(30), NMRAZSOCCLIE VARCHAR(50), IDTPIJURCLIE CHAR(1), DSEMAIL VARCHAR(80))",
        "CREATE TABLE GRUPPROD (CDGRUPPROD VARCHAR(10) NOT NULL PRIMARY KEY, NMGRUPPROD VARCHAR(40),"
        " IDATIVO CHAR(1))",
        "CREATE TABLE SUBGRUPPROD (CDGRUPPROD VARCHAR(10) NOT NULL, CDSUBGRPROD VARCHAR(10) NOT NULL,"
        " NMSUBGRPROD VARCHAR(40), PRIMARY KEY (CDGRUPPROD, CDSUBGRPROD))",
        "CREATE TABLE PRODUTO (CDPRODUTO VARCHAR(10) NOT NULL PRIMARY KEY, CDARVPROD VARCHAR(20) NOT NULL,"
        " CDGRUPPROD VARCHAR(10), CDSUBGRPROD VARCHAR(10), VRPRECO DOUBLE PRECISION)",
        "CREATE TABLE PICTURE (IDPICTURE VARCHAR(5) NOT NULL PRIMARY KEY, DSPICTURE VARCHAR(40))",
        "CREATE TABLE PARAMORCA (CDGRPRODRELORCA VARCHAR(10), NRANO INTEGER)",
        "INSERT INTO CLIENTE (CDCLIENTE, NRINSJURCLIE, NMFANTCLIE, NMRAZSOCCLIE, IDTPIJURCLIE, DSEMAIL)"
        " VALUES ('0000000001', '11222333000181', 'Padaria', 'Padaria Ltda', 'J', 'a@b.com.br')",
        "INSERT INTO PARAMORCA (CDGRPRODRELORCA, NRANO) VALUES ('0000000001', 2026)",
    };
    {
        auto s = db.Open();
        for (const QString& statement : catalogue)
            s->Execute(statement);
    }
    // A column the screen reads is missing: init makes what it can, says
    // what is left, and makes no versions that no trigger would move.
    Run r = runKvlDb(whereArgs(engine, db) + QStringList{"init"});
    QVERIFY2(r.code == 1 && r.out.contains(QStringLiteral("Tabela PRODUTO: falta a coluna NMPRODUTO.")),
             qPrintable(r.out));
    // The session is a temporary that closes at the end of this statement, before the table is
    // altered below.
    QVERIFY(!kvl::dbtools::TableExists(*db.Open(Session::OpenMode::Existing), QStringLiteral("KVLVERSAO")));
    {
        auto s = db.Open(Session::OpenMode::Existing);
        s->Execute(engine == QLatin1String("sqlite3") || engine == QLatin1String("postgresql")
                       ? QStringLiteral("ALTER TABLE PRODUTO ADD COLUMN NMPRODUTO VARCHAR(50)")
                       : QStringLiteral("ALTER TABLE PRODUTO ADD NMPRODUTO VARCHAR(50)"));
    }
    r = runKvlDb(whereArgs(engine, db) + QStringList{"init"});
    // init succeeds although two columns still differ in size or type: it stops for a missing
    // column, not for a different one. Reporting those is left to check, which returns 1 for the
    // same database further down.
    QVERIFY2(r.code == 0, qPrintable(r.out));
    r = runKvlDb(whereArgs(engine, db) + QStringList{"init"}); // again: still nothing of theirs changes
    QVERIFY2(r.code == 0, qPrintable(r.out));

    auto s = db.Open(Session::OpenMode::Existing);
    // Their tables as they were: the extra columns, the rows, the sizes.
    const kvl::Packet c = s->Query(QStringLiteral("SELECT NMFANTCLIE, DSEMAIL FROM CLIENTE"));
    QCOMPARE(c.Rows.size(), std::size_t(1));
    QCOMPARE(text(c, c.Rows[0], "DSEMAIL"), QStringLiteral("a@b.com.br"));
    // Still 30 and not 50, so init left the office's column as it was.
    QCOMPARE(c.Fields[0].Size, 30);
    QCOMPARE(scalar(*s, QStringLiteral("SELECT NRANO FROM PARAMORCA")), 2026.0);
    // Ours added: the discount rows, their history, the versions moved by
    // triggers on their tables too.
    for (const char* table : {"PADESCKVL", "HISTDESCKVL", "KVLVERSAO"})
        QVERIFY2(kvl::dbtools::TableExists(*s, QString::fromLatin1(table)), table);
    s->Execute(
        QStringLiteral("UPDATE CLIENTE SET NMFANTCLIE = 'Padaria Nova' WHERE CDCLIENTE = '0000000001'"));
    // The key is the letter C followed by the client's code. The row shows that an update made by
    // plain SQL, outside the program, is noticed too.
    QCOMPARE(scalar(*s, QStringLiteral("SELECT COUNT(*) FROM KVLVERSAO WHERE CHAVE = 'C0000000001'")), 1.0);

    // check names each column that differs, and nothing of their own columns.
    r = runKvlDb(whereArgs(engine, db) + QStringList{"check"});
    QCOMPARE(r.code, 1);
    for (const char* fault : {"Tabela CLIENTE: a coluna NMFANTCLIE é varchar(30), deveria ser varchar(50).",
                              "Tabela PICTURE: a coluna IDPICTURE é varchar(5), deveria ser integer."})
        QVERIFY2(r.out.contains(QString::fromUtf8(fault)), qPrintable(r.out));
    // PADESCKVL and HISTDESCKVL were made by init itself, so they must match the schema exactly
    // and give no message.
    for (const char* theirs :
         {"DSEMAIL", "IDATIVO", "VRPRECO", "NRANO", "Tabela PADESCKVL", "Tabela HISTDESCKVL"})
        QVERIFY2(!r.out.contains(QString::fromLatin1(theirs)), qPrintable(r.out));
}

// A settings file naming the database, as `migrar --para` takes it.
QString iniFor(const ScratchDatabase& db, const QTemporaryDir& dir, const QString& name)
{
    // A Firebird scratch database writes its own settings file when it is made, so dir and name go
    // unused.
    if (db.Engine() == QLatin1String("firebird"))
        return db.Where();
    // The name decides the path, so calling again with the same name rewrites the same file. The
    // folder must outlive the runs that read it.
    const QString path = dir.filePath(name + QStringLiteral(".ini"));
    QFile f(path);
    if (f.open(QIODevice::WriteOnly))
        f.write((db.Engine() == QLatin1String("postgresql")
                     ? QStringLiteral("[database]\ndriver = postgresql\nconnection = %1\n").arg(db.Where())
                     : QStringLiteral("[database]\ndriver = sqlite3\nname = %1\n").arg(db.Where()))
                    .toUtf8());
    return path;
}

// The sample of 100,000 clients from SQLite to Firebird to PostgreSQL and
// back to SQLite (the engines there are), through the command line; the
// last copy equals the first, table by table.
void TestKvlDb::migrateRoundTrip()
{
    QTemporaryDir dir;
    ScratchDatabase first(QStringLiteral("sqlite3"));
    {
        auto s = first.Open();
        kvl::dbtools::InitSchema(*s);
        kvl::dbtools::SampleOptions options;
        options.Clients = 100000;
        options.RowsPerClient = 1;
        // The first client has 9,999 rows and the other 99,999 have one each, which gives the
        // 109998 looked for after each copy.
        options.BigClientRows = 9999;
        kvl::dbtools::WriteSample(*s, options);
        // Two history records, so the next one written in a copy must be numbered 3 or higher.
        for (const char* op : {"I", "A"})
            s->Execute(QStringLiteral(
                           "INSERT INTO HISTDESCKVL (DTHRHIST, CDUSUARIO, NMINSTANCIA, IDOPERHIST, CDCLIENTE,"
                           " CDPADESCKVLV, VRPEPADESKVLNOV) VALUES ('2026-03-02T14:05:09.123Z', 'ana',"
                           " 'central:7310', '%1', '0000000001', '0001', 12.5)")
                           .arg(QLatin1String(op)));
    }
    // Held by pointer because a ScratchDatabase can be neither copied nor moved, and its database
    // has to last until the final comparison.
    std::vector<std::unique_ptr<ScratchDatabase>> hops;
    for (const char* engine : {"firebird", "postgresql"}) {
        const QString e = QString::fromLatin1(engine);
        // A note is printed instead of QSKIP, which would end the whole test. With neither server
        // configured, the trip is a single copy from SQLite to SQLite.
        if ((e == QLatin1String("firebird") && kvltest::fbServer().isEmpty()) ||
            (e == QLatin1String("postgresql") && kvltest::pgConnInfo().isEmpty()))
            qInfo("%s: no server given (KVL_TEST_FB / KVL_TEST_PG), the round trip goes without it", engine);
        else
            hops.push_back(std::make_unique<ScratchDatabase>(e));
    }
    hops.push_back(std::make_unique<ScratchDatabase>(QStringLiteral("sqlite3")));

    QString from = iniFor(first, dir, QStringLiteral("first"));
    for (std::size_t i = 0; i < hops.size(); ++i) {
        // Each target becomes the next source, so a value altered in one hop is carried on to the
        // final comparison.
        const QString to = iniFor(*hops[i], dir, QStringLiteral("hop%1").arg(i));
        const Run r = runKvlDb({"--config", from, "migrar", "--para", to});
        QVERIFY2(r.code == 0 && r.out.contains(QStringLiteral("PADESCKVL: 109998 linha(s)")) &&
                     !r.out.contains(QStringLiteral("DIFERENTES")),
                 qPrintable(r.out));
        // The target's history numbering goes on after the copied records.
        auto s = hops[i]->Open(Session::OpenMode::Existing);
        s->Execute(
            QStringLiteral("INSERT INTO HISTDESCKVL (DTHRHIST, CDUSUARIO, NMINSTANCIA, IDOPERHIST, CDCLIENTE,"
                           " CDPADESCKVLV) VALUES ('2026-03-02T14:05:10.000Z', 'leo', 'x:1', 'E', "
                           "'0000000002', '0001')"));
        // (Firebird 3 hands out the restart value plus one: a gap, never a clash.)
        QVERIFY(scalar(*s, QStringLiteral("SELECT MAX(IDHISTDESC) FROM HISTDESCKVL")) >= 3.0);
        // The probe record is removed again; otherwise it would travel to the next hop and make
        // the last copy differ from the first.
        s->Execute(QStringLiteral("DELETE FROM HISTDESCKVL WHERE CDUSUARIO = 'leo'"));
        from = to;
    }
    auto a = first.Open(Session::OpenMode::Existing);
    auto b = hops.back()->Open(Session::OpenMode::Existing);
    // The row count for CLIENTE keeps two empty tables from passing as equal.
    for (const kvl::dbtools::TableComparison& t : kvl::dbtools::CompareTables(*a, *b))
        QVERIFY2(t.Equal() && (t.Table != QLatin1String("CLIENTE") || t.SourceRows == 100000),
                 qPrintable(t.Table));

    // A target with rows is refused, and taken whole when asked.
    const QString last = iniFor(*hops.back(), dir, QStringLiteral("hop%1").arg(hops.size() - 1));
    // The last copy is full by now, so the same migration into it must stop with code 1.
    Run r = runKvlDb({"--config", iniFor(first, dir, QStringLiteral("first")), "migrar", "--para", last});
    QVERIFY2(r.code == 1 && r.out.contains(QStringLiteral("já tem dados")), qPrintable(r.out));
    // Without a target the command is incomplete, which counts as wrong usage.
    QCOMPARE(runKvlDb({"migrar"}).code, 2);
}

// Provides a QCoreApplication, which applicationDirPath and applicationPid need, without requiring
// a display.
QTEST_GUILESS_MAIN(TestKvlDb)
#include "tst_kvl_db.moc"
