// The six operations of KVL07310.rdmParamDesc over real HTTP, against a real
// kvl-appserver on the fixture database, on each engine.

#include "platform/data/codec.h"
#include "tests/support/packets.h"
#include "tests/support/testserver.h"

#include <QtTest>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <thread>

using kvl::test::Layout;
using kvl::test::MakeRecord;
using kvl::test::Render;
using kvl::test::RpcAnswer;
using kvl::test::RpcClient;
using kvl::test::StoredRows;
using kvl::test::TestServer;
using kvl::test::TextParams;

// Lets a kvl::Variant be a column of a test table. badRowStoresNothing needs that because its
// spoiled value is text in some rows, a number in others and null in one.
Q_DECLARE_METATYPE(kvl::Variant)

namespace {

// Inserts built by insertOf belong to this client unless the caller overrides it, and the tests
// that look into the database read this client's rows. It goes to the server as text, so its
// leading zeros count.
const QString kClient = QStringLiteral("0000000001");
// Compared in full with the server's answer, so the wording and punctuation here must match it to
// the letter. The same holds for the duplicate message below, including the space before its first
// comma.
const QString kStale =
    QStringLiteral("O desconto foi alterado ou excluído por outro usuário. Recarregue a lista.");
const QString kDuplicate = QStringLiteral(
    "Já existe um desconto cadastrado para o cliente, grupo , produto e apresentação informados.");

// The fixture's discount rows as GetParamDescCli gives them.
const QString kAllRowFields =
    QStringLiteral("CDPADESCKVLV,CDSUBGRPROD,NMSUBGRPROD,CDARVPROD,NMPRODUTO,CDPRODUTO,"
                   "IDPADESCAPRE,VRPEPADESKVL");
const QString kFixtureRows =
    QStringLiteral("0001|0000000001|Carnes Bovinas|||*|P|10; "
                   "0002|0000000001|Carnes Bovinas|1.01.001.0001|Acém Resfriado kg|0000000003|C|12.5; "
                   "0003|0000000002|Aves e Suínos|1.02.001.0001|Filé de Frango kg|0000000005|D|5; "
                   "0004|0000000003|Laticínios|1.03.001.0001|Queijo Minas Frescal kg|0000000007|P|100");
// The same four rows as the table holds them: code, subgroup, product, presentation and
// percentage, without the joined names. A row for a whole subgroup has "*" as its product, as in
// 0001.
const QString kFixtureStored =
    QStringLiteral("0001|0000000001|*|P|10; 0002|0000000001|0000000003|C|12.5; "
                   "0003|0000000002|0000000005|D|5; 0004|0000000003|0000000007|P|100");

// Returns a reference, so the answer must outlive its use. load() returns its packet by value and
// thus copies it before its own answer goes away.
const kvl::Packet& packetOf(const RpcAnswer& a)
{
    return a.DataPacket();
}

} // namespace

// A writing test follows one path: load() fetches the client's rows, the packet's fields become
// the shape of a delta, insertOf, updateOf and deleteOf build its changes, and SetParamDesc sends
// it. The outcome is then checked twice, in the answer and in the rows read straight from the
// database, because an answer alone cannot show that a refused delta left nothing behind. Refusal
// tests that expect nothing to be stored may use the shared reader server; tests that do store
// take a writer.
class TstAppServerOps : public QObject {
    Q_OBJECT

    // One server per engine for the suites that store nothing, and one for
    // those that store, its database put back to the fixture for each test.
    kvl::test::TestServers m_readers;
    kvl::test::TestServers m_writers;
    // This database is not put back between tests. badRowStoresNothing and rowRefusalNamesTheRow
    // send changes here too, which works only while every one of them is refused; a single stored
    // row would upset the tests that run later.
    TestServer& reader(const QString& engine) { return m_readers.Get(engine); }
    // Call it once, at the start of a test: asking again halfway would put the fixture back and
    // drop what the test had stored.
    TestServer& writer(const QString& engine) { return m_writers.WithFixture(engine); }

    // The client's rows as loaded, the shape every delta of the suite uses.
    static kvl::Packet load(RpcClient& c)
    {
        // A failed call gives a warning and an empty packet, because QVERIFY returns without a
        // value and cannot be used in a function that returns one. Callers that index rows should
        // check the row count first.
        const RpcAnswer a = c.Call(QStringLiteral("GetParamDescCli"), TextParams({kClient}));
        if (!a.Ok()) {
            qWarning("GetParamDescCli failed: %s", a.Body.c_str());
            return {};
        }
        return packetOf(a);
    }

    // The fields come from the packet the records were made for. Use the same packet here and in
    // insertOf, updateOf or deleteOf, or the values will not line up with the declared fields. The
    // changes keep the order given, and new codes are handed out in that order.
    static kvl::Delta deltaOf(const kvl::Packet& shape, std::vector<kvl::Change> changes)
    {
        kvl::Delta d;
        d.Fields = shape.Fields;
        d.Changes = std::move(changes);
        return d;
    }

    // Builds a new row from defaults: this client, group 0000000001, no product, no presentation,
    // 1 percent, and "*" as the code, which asks the server for the next one. CDSUBGRPROD has no
    // default, so a valid row must name it. With only CDSUBGRPROD 0000000003 given, the row is
    // stored as "0000000003|*||1" after its code.
    static kvl::Change insertOf(const kvl::Packet& shape, const QMap<QString, kvl::Variant>& values)
    {
        QMap<QString, kvl::Variant> v{{"CDCLIENTE", kClient}, {"CDGRUPPROD", "0000000001"},
                                      {"CDPADESCKVLV", "*"},  {"CDPRODUTO", "*"},
                                      {"IDPADESCAPRE", ""},   {"VRPEPADESKVL", 1.0}};
        // Given values win over the defaults, and a null counts as given. That is how the "no
        // percentage" case sends a null instead of the default 1.0.
        for (auto it = values.begin(); it != values.end(); ++it) {
            v[it.key()] = it.value();
        }
        return kvl::Change{kvl::ChangeOp::Insert, {}, MakeRecord(shape.Fields, v)};
    }

    // row is a position in the packet, not a code: 0 is discount 0001 in the fixture. The old
    // record travels with the new one, so it must be the copy the desk loaded; staleChangeRefused
    // relies on that copy being out of date.
    static kvl::Change updateOf(const kvl::Packet& shape, int row, const QMap<QString, kvl::Variant>& values)
    {
        const kvl::Record& old = shape.Rows.at(std::size_t(row));
        return kvl::Change{kvl::ChangeOp::Update, old, MakeRecord(shape.Fields, values, &old)};
    }

    // A delete carries just the old record and leaves the new one empty.
    static kvl::Change deleteOf(const kvl::Packet& shape, int row)
    {
        return kvl::Change{kvl::ChangeOp::Delete, shape.Rows.at(std::size_t(row)), {}};
    }

    // Returns the answer unchecked, since a refusal is the expected result in some tests. The
    // caller has to test Ok() itself.
    static RpcAnswer send(RpcClient& c, const kvl::Delta& d)
    {
        return c.Call(QStringLiteral("SetParamDesc"), kvl::test::DeltaParams(d));
    }

private slots:
    // Qt Test runs these slots in the order they are declared and calls each slot once for every
    // row its _data partner adds. The last one has no partner and runs once.
    void reads_data();
    void reads();
    void layouts_data();
    void layouts();
    void insertsGetCodesAndNames_data() { kvl::test::AddEngineRows(); }
    void insertsGetCodesAndNames();
    void badRowStoresNothing_data();
    void badRowStoresNothing();
    void rowRefusalNamesTheRow_data();
    void rowRefusalNamesTheRow();
    void staleChangeRefused_data();
    void staleChangeRefused();
    void racingInsertsLeaveOne_data() { kvl::test::AddEngineRows(); }
    void racingInsertsLeaveOne();
    void uniqueKeyRefusalIsTheDuplicate();
};

// Each read operation's answer on the fixture: params as sent, the answer's
// rows over the fields named.
void TstAppServerOps::reads_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("method");
    QTest::addColumn<QStringList>("params");
    QTest::addColumn<QString>("fields");
    QTest::addColumn<QString>("rows"); // GetGeral: "element 0 || element 1"

    struct Case {
        const char *name, *method;
        QStringList params;
        QString fields, rows;
    };
    const QString code = QStringLiteral("CDPADESCKVLV");
    const QString prod = QStringLiteral("CDPRODUTO,CDARVPROD,NMPRODUTO");
    // Empty rows mean that the call succeeds and finds nothing, not that it fails. GetGeral takes
    // client, subgroup, product tree code, presentation and the code of the row being edited, and
    // answers with two lists; the second leaves the edited row out. For the product row 0002 with
    // no code given both lists hold it, "0002 || 0002"; with "0002" given the result is "0002 ||
    // ". So " || " alone means two empty lists.
    const Case cases[] = {
        {"budget parameters", "GetParamDesc", {}, "CDGRPRODRELORCA", "0000000001"},
        {"client rows in order", "GetParamDescCli", {kClient}, kAllRowFields, kFixtureRows},
        {"client fields joined",
         "GetParamDescCli",
         {kClient},
         "CDCLIENTE,NRINSJURCLIE,NMFANTCLIE,IDTPIJURCLIE,CDGRUPPROD",
         "0000000001|11222333000181|Padaria Pão Dourado|J|0000000001; "
         "0000000001|11222333000181|Padaria Pão Dourado|J|0000000001; "
         "0000000001|11222333000181|Padaria Pão Dourado|J|0000000001; "
         "0000000001|11222333000181|Padaria Pão Dourado|J|0000000001"},
        {"client without rows", "GetParamDescCli", {"0000000005"}, code, ""},
        {"unknown client", "GetParamDescCli", {"0000000099"}, code, ""},
        {"empty client", "GetParamDescCli", {""}, code, ""},
        {"client text is not SQL", "GetParamDescCli", {"' OR '1'='1"}, code, ""},
        {"products of four levels",
         "GetProduto",
         {"0000000001", "4", "0000000001"},
         prod,
         "0000000003|1.01.001.0001|Acém Resfriado kg; 0000000004|1.01.001.0002|Paleta Bovina kg"},
        {"products of three levels",
         "GetProduto",
         {"0000000001", "3", "0000000001"},
         prod,
         "0000000002|1.01.001|Cortes Dianteiros"},
        {"products of the other group",
         "GetProduto",
         {"0000000001", "4", "0000000002"},
         prod,
         "0000000008|2.01.001.0001|Guaraná 2 L"},
        {"subgroup without products", "GetProduto", {"0000000004", "4", "0000000001"}, prod, ""},
        {"row without a group", "GetProduto", {"", "4", ""}, prod, ""},
        {"no levels", "GetProduto", {"0000000001", "0", "0000000001"}, prod, ""},
        {"product in group",
         "GetValidaProduto",
         {"0000000001", "0000000001", "1.01.001.0002"},
         "CDGRUPPROD,CDSUBGRPROD,CDPRODUTO",
         "0000000001|0000000001|0000000004"},
        {"product in another subgroup",
         "GetValidaProduto",
         {"0000000001", "0000000002", "1.01.001.0002"},
         "CDPRODUTO",
         ""},
        {"product in another group",
         "GetValidaProduto",
         {"0000000001", "0000000001", "2.01.001.0001"},
         "CDPRODUTO",
         ""},
        {"no product code", "GetValidaProduto", {"0000000001", "0000000001", ""}, "CDPRODUTO", ""},
        {"duplicate of a product row",
         "GetGeral",
         {kClient, "0000000001", "1.01.001.0001", "C", ""},
         code,
         "0002 || 0002"},
        {"the edited row itself",
         "GetGeral",
         {kClient, "0000000001", "1.01.001.0001", "C", "0002"},
         code,
         "0002 || "},
        {"duplicate of a row without product",
         "GetGeral",
         {kClient, "0000000001", "", "P", "0002"},
         code,
         "0001 || 0001"},
        {"other presentation", "GetGeral", {kClient, "0000000001", "", "C", ""}, code, " || "},
        {"other product", "GetGeral", {kClient, "0000000001", "1.01.001.0002", "C", ""}, code, " || "},
        {"other client", "GetGeral", {"0000000002", "0000000001", "", "P", ""}, code, " || "},
        {"subgroup of another group", "GetGeral", {kClient, "0000000005", "", "P", ""}, code, " || "},
        {"duplicate row in full",
         "GetGeral",
         {kClient, "0000000002", "1.02.001.0001", "D", ""},
         "CDCLIENTE,NRINSJURCLIE,IDTPIJURCLIE,NMFANTCLIE,CDGRUPPROD,CDSUBGRPROD,IDPADESCAPRE,VRPEPADESKVL,"
         "NMSUBGRPROD,CDPADESCKVLV,CDPRODUTO,CDARVPROD,NMPRODUTO",
         "0000000001|11222333000181|J|Padaria Pão Dourado|0000000001|0000000002|D|5|Aves e Suínos|0003|"
         "0000000005|1.02.001.0001|Filé de Frango kg || "
         "0000000001|11222333000181|J|Padaria Pão Dourado|0000000001|0000000002|D|5|Aves e Suínos|0003|"
         "0000000005|1.02.001.0001|Filé de Frango kg"},
    };
    // The engine name leads each row's tag, so a failure shows which engine it happened on and the
    // same case has a distinct tag per engine.
    for (const char* engine : kvl::test::EngineNames()) {
        for (const Case& c : cases) {
            QTest::addRow("%s: %s", engine, c.name)
                << QString::fromLatin1(engine) << QString::fromLatin1(c.method) << c.params << c.fields
                << c.rows;
        }
    }
}

void TstAppServerOps::reads()
{
    QFETCH(QString, engine);
    QFETCH(QString, method);
    QFETCH(QStringList, params);
    QFETCH(QString, fields);
    QFETCH(QString, rows);
    KVL_REQUIRE_ENGINE(engine);
    TestServer& s = reader(engine);
    // Checked before a client is made, so that a server that did not start is reported with its
    // own error and not as a failed call.
    QVERIFY2(s.Ok(), qPrintable(s.Error()));
    RpcClient c = s.Client();
    const RpcAnswer a = c.Call(method, TextParams(params));
    // Status 200 does not mean success: a refused delta is answered with 200 as well, as
    // badRowStoresNothing checks. Ok() is therefore tested separately, with the body as the
    // failure text.
    QCOMPARE(a.HttpStatus, 200);
    QVERIFY2(a.Ok(), a.Body.c_str());
    const QStringList names = fields.split(QLatin1Char(','));
    if (method == QLatin1String("GetGeral")) {
        const kvl::Variant::ArrayType& both = a.Data().AsArray();
        // The size is checked first because the indexing below does no check of its own.
        QCOMPARE(both.size(), std::size_t(2));
        QCOMPARE(Render(both[0].AsPacket(), names) + QStringLiteral(" || ") +
                     Render(both[1].AsPacket(), names),
                 rows);
    } else {
        QCOMPARE(Render(packetOf(a), names), rows);
    }
}

// Every packet carries the fields the desk's data sets define, by name, type
// and size, in their order.
void TstAppServerOps::layouts_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QStringList>("params");
    QTest::addColumn<QString>("layout");
    // Each entry is a field name and its size, with "f" in place of a size for the percentage.
    // This layout and the next hold the same 13 fields at the same sizes but in a different order,
    // so the two cannot share one string.
    const QString row13 = QStringLiteral(
        "CDCLIENTE/21,NRINSJURCLIE/20,NMFANTCLIE/50,NMSUBGRPROD/40,CDARVPROD/20,NMPRODUTO/50,"
        "IDTPIJURCLIE/1,CDGRUPPROD/10,CDSUBGRPROD/10,IDPADESCAPRE/1,VRPEPADESKVL/f,CDPADESCKVLV/4,"
        "CDPRODUTO/10");
    const QString geral = QStringLiteral(
        "CDCLIENTE/21,NRINSJURCLIE/20,IDTPIJURCLIE/1,NMFANTCLIE/50,CDGRUPPROD/10,CDSUBGRPROD/10,"
        "IDPADESCAPRE/1,VRPEPADESKVL/f,NMSUBGRPROD/40,CDPADESCKVLV/4,CDPRODUTO/10,CDARVPROD/20,"
        "NMPRODUTO/50");
    QTest::newRow("GetParamDesc") << "GetParamDesc" << QStringList{} << "CDGRPRODRELORCA/10";
    QTest::newRow("GetParamDescCli") << "GetParamDescCli" << QStringList{kClient} << row13;
    // An answer without rows must still carry the full layout, since a desk builds its first
    // insert for a client from the fields of such a packet.
    QTest::newRow("GetParamDescCli empty") << "GetParamDescCli" << QStringList{""} << row13;
    QTest::newRow("GetProduto") << "GetProduto" << QStringList{"0000000001", "4", "0000000001"}
                                << "CDPRODUTO/10,CDARVPROD/20,NMPRODUTO/50";
    // The three codes are declared with size 20 here, while the other operations give CDPRODUTO
    // size 10. The expected text keeps that difference.
    QTest::newRow("GetValidaProduto") << "GetValidaProduto" << QStringList{"0000000001", "0000000001", "x"}
                                      << "CDGRUPPROD/20,CDSUBGRPROD/20,CDPRODUTO/20";
    QTest::newRow("GetGeral") << "GetGeral" << QStringList{kClient, "0000000001", "", "P", ""}
                              << geral + QStringLiteral(" || ") + geral;
}

void TstAppServerOps::layouts()
{
    QFETCH(QString, method);
    QFETCH(QStringList, params);
    QFETCH(QString, layout);
    // One engine is enough for this test; the other read test covers the values on each engine.
    TestServer& s = reader(QStringLiteral("sqlite3"));
    QVERIFY2(s.Ok(), qPrintable(s.Error()));
    RpcClient c = s.Client();
    const RpcAnswer a = c.Call(method, TextParams(params));
    QVERIFY2(a.Ok(), a.Body.c_str());
    if (method == QLatin1String("GetGeral")) {
        const kvl::Variant::ArrayType& both = a.Data().AsArray();
        QCOMPARE(Layout(both.at(0).AsPacket().Fields) + QStringLiteral(" || ") +
                     Layout(both.at(1).AsPacket().Fields),
                 layout);
    } else {
        QCOMPARE(Layout(packetOf(a).Fields), layout);
    }
}

// "*" codes become the client's next codes; a row without product comes back
// with empty product names; a change of one row leaves the others alone.
void TstAppServerOps::insertsGetCodesAndNames()
{
    QFETCH(QString, engine);
    KVL_REQUIRE_ENGINE(engine);
    TestServer& s = writer(engine);
    QVERIFY2(s.Ok(), qPrintable(s.Error()));
    RpcClient c = s.Client();
    const kvl::Packet shape = load(c);
    // Guards the row positions used below, and catches a failed load, which gives no rows.
    QCOMPARE(int(shape.Rows.size()), 4);

    // One delta mixes two inserts and an update. The codes follow the order of the inserts: the
    // subgroup 4 row becomes 0005 and the subgroup 2 row 0006. The second insert has 0.0 percent,
    // which shows that the lower limit itself is accepted.
    const RpcAnswer a =
        send(c, deltaOf(shape, {insertOf(shape, {{"CDSUBGRPROD", "0000000004"}, {"VRPEPADESKVL", 7.25}}),
                                insertOf(shape, {{"CDSUBGRPROD", "0000000002"},
                                                 {"CDPRODUTO", "0000000006"},
                                                 {"CDARVPROD", "1.02.002.0001"},
                                                 {"IDPADESCAPRE", "C"},
                                                 {"VRPEPADESKVL", 0.0}}),
                                updateOf(shape, 0, {{"VRPEPADESKVL", 11.5}})}));
    QVERIFY2(a.Ok(), a.Body.c_str());
    // A successful save returns no data, so the new codes can be learnt only by loading again.
    QVERIFY(a.Data().IsNull());
    const kvl::Packet after = load(c);
    // The list goes by subgroup and not by code: 0006 belongs to subgroup 2 and therefore stands
    // between 0003 and 0004.
    QCOMPARE(
        Render(after, kAllRowFields.split(QLatin1Char(','))),
        QStringLiteral("0001|0000000001|Carnes Bovinas|||*|P|11.5; "
                       "0002|0000000001|Carnes Bovinas|1.01.001.0001|Acém Resfriado kg|0000000003|C|12.5; "
                       "0003|0000000002|Aves e Suínos|1.02.001.0001|Filé de Frango kg|0000000005|D|5; "
                       "0006|0000000002|Aves e Suínos|1.02.002.0001|Lombo Suíno kg|0000000006|C|0; "
                       "0004|0000000003|Laticínios|1.03.001.0001|Queijo Minas Frescal kg|0000000007|P|100; "
                       "0005|0000000004|Temperos e Condimentos|||*||7.25"));

    // The code of a deleted row is not handed out again while higher ones are free.
    const RpcAnswer del = send(c, deltaOf(after, {deleteOf(after, 1)}));
    QVERIFY2(del.Ok(), del.Body.c_str());
    const kvl::Packet shape2 = load(c);
    // Row 0002 is gone and 0006 is the highest code left, so this insert becomes 0007 and the gap
    // at 0002 stays open.
    const RpcAnswer again = send(c, deltaOf(shape2, {insertOf(shape2, {{"CDSUBGRPROD", "0000000003"}})}));
    QVERIFY2(again.Ok(), again.Body.c_str());
    auto session = s.Database().Open();
    // Read from the table itself, where the rows come in code order, unlike the list above.
    QCOMPARE(StoredRows(*session, kClient),
             QStringLiteral("0001|0000000001|*|P|11.5; 0003|0000000002|0000000005|D|5; "
                            "0004|0000000003|0000000007|P|100; 0005|0000000004|*||7.25; "
                            "0006|0000000002|0000000006|C|0; 0007|0000000003|*||1"));
}

// A delta whose second change is refused stores none of its changes, and the
// answer names what was wrong.
void TstAppServerOps::badRowStoresNothing_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("field");
    QTest::addColumn<kvl::Variant>("value");
    QTest::addColumn<QString>("message");
    struct Case {
        const char* name;
        const char* field;
        kvl::Variant value;
        const char* message;
    };
    // Each case spoils one value of a row that is otherwise valid: subgroup 4, no product,
    // presentation P. Where the field is one the row already sets, the spoiled value wins, because
    // QMap keeps the last of two equal keys. So 0000000001 as the subgroup gives subgroup 1, no
    // product, P, which is stored row 0001 again. The limits are tried just past the edge: 100.01
    // percent, 51 characters for 50, 5 for 4. Some messages are only the start of the full text,
    // as the test looks for them inside the answer.
    const Case cases[] = {
        {"percentage over 100", "VRPEPADESKVL", 100.01, "O desconto não pode ser superior a 100."},
        {"negative percentage", "VRPEPADESKVL", -0.5, "Desconto deve ser maior ou igual a zero."},
        {"no percentage", "VRPEPADESKVL", kvl::Variant(), "Percentual do desconto deve ser informado."},
        {"subgroup of another group", "CDSUBGRPROD", "0000000005",
         "Grupo não cadastrado no grupo de produtos do orçamento: 0000000005."},
        {"no subgroup", "CDSUBGRPROD", "", "Grupo deve ser informado."},
        {"group not the budget's", "CDGRUPPROD", "0000000002",
         "Grupo de produtos 0000000002 não é o grupo do orçamento."},
        {"product of another subgroup", "CDPRODUTO", "0000000005",
         "Produto 0000000005 não pertence ao grupo 0000000004."},
        {"unknown product", "CDPRODUTO", "0000000099", "Produto não cadastrado: 0000000099."},
        {"presentation", "IDPADESCAPRE", "X", "Apresentação inválida: \"X\"."},
        {"unknown client", "CDCLIENTE", "0000000099", "Cliente não cadastrado: 0000000099."},
        {"name too long", "NMPRODUTO", QString(51, u'x'),
         "Nome do produto: o texto tem 51 caracteres; o máximo é 50."},
        {"code too long", "CDPADESCKVLV", "00001",
         "Código do desconto: o texto tem 5 caracteres; o máximo é 4."},
        {"control character", "CDSUBGRPROD", "000000\t004", "Grupo: o texto contém um caractere não aceito"},
        {"outside Windows-1252", "NMPRODUTO", QStringLiteral("Caf\u0113"), "campo NMPRODUTO: o caractere"},
        {"duplicate of a stored row", "CDSUBGRPROD", "0000000001", "Já existe um desconto cadastrado"},
    };
    for (const char* engine : kvl::test::EngineNames()) {
        for (const Case& c : cases) {
            QTest::addRow("%s: %s", engine, c.name)
                << QString::fromLatin1(engine) << QString::fromLatin1(c.field) << c.value
                << QString::fromUtf8(c.message);
        }
    }
}

void TstAppServerOps::badRowStoresNothing()
{
    QFETCH(QString, engine);
    QFETCH(QString, field);
    QFETCH(kvl::Variant, value);
    QFETCH(QString, message);
    KVL_REQUIRE_ENGINE(engine);
    TestServer& s = reader(engine);
    QVERIFY2(s.Ok(), qPrintable(s.Error()));
    RpcClient c = s.Client();
    const kvl::Packet shape = load(c);
    QCOMPARE(int(shape.Rows.size()), 4);

    // A good insert, the bad one (a new row in the empty subgroup, one value
    // spoiled; for the duplicate, a second row for subgroup 1, no product, P),
    // and a good update after it.
    QMap<QString, kvl::Variant> bad{{"CDSUBGRPROD", "0000000004"}, {"IDPADESCAPRE", "P"}, {field, value}};
    // The delta declares roomy sizes, as a foreign client may: the server
    // checks its own sizes, not the ones it is told.
    kvl::Packet roomy = shape;
    // Only text fields get the larger size. 100 leaves room for the longest value used, 51
    // characters, so the text reaches the server whole and the refusal is the server's.
    for (kvl::FieldDef& f : roomy.Fields) {
        if (f.Type == kvl::TFieldType::ftString) {
            f.Size = 100;
        }
    }
    // Text outside the code page cannot be put into a record at all: it goes
    // into the JSON by hand, as a foreign client would send it.
    const bool foreign =
        value.GetType() == kvl::Variant::Type::String && !kvl::cp1252::IsRepresentable(value.AsString());
    // The marker is plain ASCII and occurs nowhere else in the delta, so it can be found again
    // unchanged in the finished JSON.
    if (foreign) {
        bad[field] = QStringLiteral("@@");
    }
    // All three records are built on the enlarged fields, the ones the delta declares. Sound
    // changes stand on both sides of the bad one, so the test would notice whether the server kept
    // what came before the refusal or went on after it.
    std::string params = kvl::test::DeltaParams(
        deltaOf(roomy, {insertOf(roomy, {{"CDSUBGRPROD", "0000000002"}}), insertOf(roomy, bad),
                        updateOf(roomy, 0, {{"VRPEPADESKVL", 50.0}})}));
    if (foreign) {
        // toStdString gives UTF-8, which is what JSON text needs. The value holds no quote or
        // backslash, so it can go between the quotes as it is.
        params.replace(params.find("@@"), 2, value.AsString().toStdString());
    }
    const RpcAnswer a = c.Call(QStringLiteral("SetParamDesc"), params);
    QCOMPARE(a.HttpStatus, 200);
    // A refusal is neither an error nor a success, so both are ruled out here. An internal failure
    // of the server would otherwise pass for a correct refusal.
    QVERIFY2(!a.IsError(), a.Body.c_str());
    QVERIFY2(!a.Ok(), a.Body.c_str());
    QVERIFY2(a.Message().contains(message), qPrintable(a.Message()));
    auto session = s.Database().Open();
    // The whole list is compared, so an extra row from the first insert or a 50 in row 0001 from
    // the update would both show.
    QCOMPARE(StoredRows(*session, kClient), kFixtureStored);
}

// A change from a desk whose copy of the row is out of date is refused, and
// the other desk's change stays.
void TstAppServerOps::staleChangeRefused_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("first");  // what desk A does to row 0002 (index 1)
    QTest::addColumn<QString>("second"); // then desk B, from its older copy
    QTest::addColumn<QString>("stored"); // row 0002 afterwards
    for (const char* engine : kvl::test::EngineNames()) {
        const QString e = QString::fromLatin1(engine);
        // Desk A writes 20 and desk B tries 30, so the 20 expected here proves that A's value
        // survived. An empty text in the later rows means that the row must be gone.
        QTest::addRow("%s: update after update", engine) << e << "update"
                                                         << "update"
                                                         << "0002|0000000001|0000000003|C|20";
        QTest::addRow("%s: delete after update", engine) << e << "update"
                                                         << "delete"
                                                         << "0002|0000000001|0000000003|C|20";
        QTest::addRow("%s: update after delete", engine) << e << "delete"
                                                         << "update"
                                                         << "";
        QTest::addRow("%s: delete after delete", engine) << e << "delete"
                                                         << "delete"
                                                         << "";
    }
}

void TstAppServerOps::staleChangeRefused()
{
    QFETCH(QString, engine);
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(QString, stored);
    KVL_REQUIRE_ENGINE(engine);
    TestServer& s = writer(engine);
    QVERIFY2(s.Ok(), qPrintable(s.Error()));
    RpcClient deskA = s.Client();
    RpcClient deskB = s.Client();
    // Both desks load before either one writes. If B loaded after A's change its copy would be
    // current and its change would be accepted.
    const kvl::Packet copyA = load(deskA);
    const kvl::Packet copyB = load(deskB);

    // Position 1 is row 0002 in both copies. The percentage matters only to an update; a delete
    // ignores it.
    auto change = [](const kvl::Packet& copy, const QString& what, double percent) {
        return what == QLatin1String("update") ? updateOf(copy, 1, {{"VRPEPADESKVL", percent}})
                                               : deleteOf(copy, 1);
    };
    const RpcAnswer a = send(deskA, deltaOf(copyA, {change(copyA, first, 20)}));
    QVERIFY2(a.Ok(), a.Body.c_str());
    // B's delta also holds a sound insert: it must not be stored either.
    const RpcAnswer b = send(
        deskB, deltaOf(copyB, {insertOf(copyB, {{"CDSUBGRPROD", "0000000004"}}), change(copyB, second, 30)}));
    QVERIFY2(!b.Ok(), b.Body.c_str());
    QCOMPARE(b.Message(), kStale);

    auto session = s.Database().Open();
    QStringList rows = StoredRows(*session, kClient).split(QStringLiteral("; "));
    // Three rows are left if A deleted one, otherwise four. B's insert would raise either number
    // by one.
    QCOMPARE(rows.size(), stored.isEmpty() ? 3 : 4);
    // When row 0002 is gone the filter finds nothing and the join gives an empty text, which
    // equals the expected one.
    QCOMPARE(rows.filter(QRegularExpression(QStringLiteral("^0002\\|"))).join(QString()), stored);
    // 0005 is the code B's insert would have received, as the fixture ends at 0004.
    QVERIFY(rows.filter(QRegularExpression(QStringLiteral("^0005\\|"))).isEmpty());
}

// Desks on two servers insert the same row at the same moment: exactly one
// is stored, every other desk hears the duplicate message.
void TstAppServerOps::racingInsertsLeaveOne()
{
    QFETCH(QString, engine);
    KVL_REQUIRE_ENGINE(engine);
    TestServer& s = writer(engine);
    QVERIFY2(s.Ok(), qPrintable(s.Error()));
    // The second process works on the same database, so a lock held inside one server is not
    // enough to pass: the database has to settle the race.
    kvl::test::AppServerProcess second;
    QVERIFY2(second.Start(s.Database().ServerArgs()), qPrintable(second.Error()));

    constexpr int kDesks = 8;
    constexpr int kRounds = 4;
    std::vector<std::unique_ptr<RpcClient>> desks;
    // Even desks talk to the first server and odd ones to the second, four each. Each desk has a
    // client of its own, so no client is used by two threads.
    for (int i = 0; i < kDesks; ++i) {
        desks.push_back(std::make_unique<RpcClient>(i % 2 ? second.Host() : s.Process().Host(),
                                                    i % 2 ? second.Port() : s.Process().Port()));
    }
    // One load serves all rounds. The changes are inserts only and take nothing but the fields
    // from it, so it does not matter that its rows grow old.
    const kvl::Packet shape = load(*desks[0]);
    // Each desk sends its delta at the same moment as the others.
    auto race = [&](const std::function<std::string(int desk)>& paramsOf) {
        // Works as a starting gate: each thread counts itself in and waits until all eight have
        // arrived, so that the calls overlap as closely as possible.
        std::atomic<int> ready{0};
        // Sized beforehand, so each thread writes to its own element and no lock is needed.
        std::vector<RpcAnswer> answers(kDesks);
        std::vector<std::thread> threads;
        for (int i = 0; i < kDesks; ++i) {
            // The parameters are built here, in the starting thread, before the new one runs.
            // paramsOf thus never runs in parallel, and building the text does not delay a desk
            // after the gate. i is captured by value because the loop goes on changing it.
            threads.emplace_back([&, i, params = paramsOf(i)] {
                ++ready;
                while (ready.load() < kDesks) {
                    std::this_thread::yield();
                }
                answers[std::size_t(i)] = desks[std::size_t(i)]->Call(QStringLiteral("SetParamDesc"), params);
            });
        }
        // The threads use locals of this function by reference, so all of them must end before it
        // returns. The answers are checked afterwards in the test's own thread.
        for (std::thread& t : threads) {
            t.join();
        }
        return answers;
    };
    // One presentation per round makes each round's row new, not a duplicate of the round before.
    // kRounds must not exceed the four entries.
    const char* presentations[] = {"", "C", "D", "P"};
    for (int round = 0; round < kRounds; ++round) {
        const std::vector<RpcAnswer> answers = race([&](int) {
            return kvl::test::DeltaParams(deltaOf(
                shape,
                {insertOf(shape, {{"CDSUBGRPROD", "0000000004"}, {"IDPADESCAPRE", presentations[round]}})}));
        });
        int stored = 0;
        for (const RpcAnswer& a : answers) {
            // A desk that loses the race must get a proper refusal. A lock or constraint failure
            // passed on as an error fails the test here.
            QVERIFY2(a.HttpStatus == 200 && !a.IsError(), a.Body.c_str());
            if (a.Ok()) {
                ++stored;
            } else {
                QCOMPARE(a.Message(), kDuplicate);
            }
        }
        QCOMPARE(stored, 1);
    }
    auto session = s.Database().Open();
    // Four rounds use exactly the codes 0005 to 0008, so the refused inserts used up no codes.
    QCOMPARE(StoredRows(*session, kClient),
             kFixtureStored + QStringLiteral("; 0005|0000000004|*||1; 0006|0000000004|*|C|1; "
                                             "0007|0000000004|*|D|1; 0008|0000000004|*|P|1"));

    // Different rows of one client at the same moment: every one is stored,
    // each under a code of its own.
    const std::vector<RpcAnswer> answers = race([&](int desk) {
        // Desks 0 to 3 use subgroup 2 and desks 4 to 7 subgroup 3, each with another presentation;
        // desk 5, for example, inserts subgroup 3 with "C". None of the eight rows equals another
        // or a stored one, so a refusal here could come only from two desks getting the same code.
        return kvl::test::DeltaParams(
            deltaOf(shape, {insertOf(shape, {{"CDSUBGRPROD", desk < 4 ? "0000000002" : "0000000003"},
                                             {"IDPADESCAPRE", presentations[desk % 4]}})}));
    });
    for (const RpcAnswer& a : answers) {
        QVERIFY2(a.Ok(), a.Body.c_str());
    }
    const QStringList rows = StoredRows(*session, kClient).split(QStringLiteral("; "));
    // 4 fixture rows, 4 from the rounds and 8 from this race make 16. With 0016 as the last code,
    // the numbering has no gaps either.
    QCOMPARE(rows.size(), 16);
    QCOMPARE(rows.last().left(5), QStringLiteral("0016|"));
}

// A row that another writer stored between the server's own duplicate check
// and its insert (here a trigger, inside the same transaction): the unique
// key's refusal reaches the user as the duplicate it is, and nothing stays.
void TstAppServerOps::uniqueKeyRefusalIsTheDuplicate()
{
    // Runs on one engine only, because the trigger below is written in SQLite's dialect.
    TestServer& s = writer(QStringLiteral("sqlite3"));
    QVERIFY2(s.Ok(), qPrintable(s.Error()));
    auto session = s.Database().Open();
    const QString before = StoredRows(*session, kClient);
    // When the server inserts its row, the trigger first stores the same row under code 9999, and
    // the server's own insert then breaks the unique key. The WHEN condition keeps the trigger
    // from answering its own insert. Row 9999 belongs to the server's transaction, so rolling that
    // back removes it too.
    session->Execute(QStringLiteral(
        "CREATE TRIGGER OTHER_WRITER BEFORE INSERT ON PADESCKVL WHEN NEW.CDPADESCKVLV <> '9999' BEGIN"
        " INSERT INTO PADESCKVL (CDCLIENTE, CDPADESCKVLV, CDGRUPPROD, CDSUBGRPROD, CDPRODUTO, IDPADESCAPRE,"
        " VRPEPADESKVL) VALUES (NEW.CDCLIENTE, '9999', NEW.CDGRUPPROD, NEW.CDSUBGRPROD, NEW.CDPRODUTO,"
        " NEW.IDPADESCAPRE, NEW.VRPEPADESKVL); END"));
    RpcClient c = s.Client();
    const kvl::Packet shape = load(c);
    const RpcAnswer a =
        c.Call(QStringLiteral("SetParamDesc"),
               kvl::test::DeltaParams(deltaOf(shape, {insertOf(shape, {{"CDSUBGRPROD", "0000000004"}})})));
    // Dropped before the checks, because a failed check leaves the function at once and the
    // trigger would stay in the database.
    session->Execute(QStringLiteral("DROP TRIGGER OTHER_WRITER"));
    QVERIFY2(a.HttpStatus == 200 && !a.IsError(), a.Body.c_str());
    QCOMPARE(a.Message(), kDuplicate);
    QCOMPARE(StoredRows(*session, kClient), before);
}

// A refused row is named as the grid shows it, after the check's own text,
// so that among several pending rows the user finds the one to fix.
void TstAppServerOps::rowRefusalNamesTheRow_data()
{
    QTest::addColumn<QVariantMap>("values");
    QTest::addColumn<QString>("message");
    // The product is named by its tree code, 1.02.001.0001, and not by CDPRODUTO, and the
    // presentation by its word: D reads "Desmontado" and C, in the next row, "Crú". Values that
    // are not set, and the "*" product, appear as empty quotes.
    QTest::newRow("a product and no group")
        << QVariantMap{{"CDSUBGRPROD", ""},
                       {"CDPRODUTO", "0000000005"},
                       {"CDARVPROD", "1.02.001.0001"},
                       {"IDPADESCAPRE", "D"}}
        << "Grupo deve ser informado. Linha: grupo \"\", produto \"1.02.001.0001\", apresentação "
           "\"Desmontado\".";
    QTest::newRow("no product")
        << QVariantMap{{"CDSUBGRPROD", "0000000004"}, {"IDPADESCAPRE", "C"}, {"VRPEPADESKVL", 101.0}}
        << "O desconto não pode ser superior a 100. Linha: grupo \"0000000004\", produto \"\", "
           "apresentação \"Crú\".";
    QTest::newRow("no presentation")
        << QVariantMap{{"CDSUBGRPROD", "0000000099"}, {"IDPADESCAPRE", ""}}
        << "Grupo não cadastrado no grupo de produtos do orçamento: 0000000099. Linha: grupo "
           "\"0000000099\", produto \"\", apresentação \"\".";
}

void TstAppServerOps::rowRefusalNamesTheRow()
{
    QFETCH(QVariantMap, values);
    QFETCH(QString, message);
    TestServer& s = reader(QStringLiteral("sqlite3"));
    QVERIFY2(s.Ok(), qPrintable(s.Error()));
    RpcClient c = s.Client();
    const kvl::Packet shape = load(c);
    QMap<QString, kvl::Variant> row;
    for (auto it = values.begin(); it != values.end(); ++it) {
        // A percentage such as 101.0 has to stay a number; everything else goes as text. Turning
        // all values into text would send the percentage field a value of the wrong type.
        row[it.key()] = it.value().typeId() == QMetaType::Double ? kvl::Variant(it.value().toDouble())
                                                                 : kvl::Variant(it.value().toString());
    }
    const RpcAnswer a = c.Call(QStringLiteral("SetParamDesc"),
                               kvl::test::DeltaParams(deltaOf(shape, {insertOf(shape, row)})));
    QVERIFY2(!a.IsError() && !a.Ok(), a.Body.c_str());
    // The whole message is compared here, unlike in badRowStoresNothing, because the part that
    // names the row comes after the check's own text.
    QCOMPARE(a.Message(), message);
}

// Runs the tests without a GUI, so no display is needed. The include below is required because the
// Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TstAppServerOps)
#include "tst_appserver_ops.moc"
