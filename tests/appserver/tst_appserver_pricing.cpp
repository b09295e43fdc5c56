// The discount look-up of KVL07312.rdmConsultaDesc over real HTTP, against a
// real kvl-appserver on the fixture database plus the rows each case adds, on
// each engine.

#include "platform/db/session.h"
#include "tests/support/packets.h"
#include "tests/support/testserver.h"

#include <QtTest>
#include <map>
#include <memory>

using kvl::test::Render;
using kvl::test::RpcAnswer;
using kvl::test::RpcClient;
using kvl::test::TestServer;

namespace {

// Name of the server object that the pricing calls go to. budgetGroupInByteOrder opens one more
// client on another object to compare the two answers.
const QString kObject = QStringLiteral("KVL07312.rdmConsultaDesc");
// Client whose rows addRows stores and that most cases ask for. The expected answers spell the
// same code out as plain text, so a change here has to be made there too.
const QString kClient = QStringLiteral("0000000001");
// The columns Render puts into each answer line, in this order. The expected texts of rule_data
// are written in the same order after the line number, so moving a name here breaks those texts:
// the percent, for one, is read as the fourth column.
const QStringList kAnswerFields{"NRLINHA",   "CDARVPROD",    "IDPADESCAPRE", "VRPEPADESKVL", "DSMOTIVO",
                                "CDCLIENTE", "CDPADESCKVLV", "CDSUBGRPROD",  "CDPRODUTO"};

// Turns a text into a JSON string. Control characters are not escaped here, which is why the case
// that needs one writes the JSON escape in its own row text.
QString quoted(const QString& s)
{
    // Backslashes are doubled before quotes are escaped. In the other order the backslash put
    // before a quote would itself be doubled, and the quote would then end the JSON string early.
    QString out = s;
    out.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('"'), QStringLiteral("\\\""));
    return QLatin1Char('"') + out + QLatin1Char('"');
}

// The call's parameters: the client and a packet of lines "code|presentation",
// numbered from 1, the list repeated `repeat` times.
std::string pedido(const QString& client, const QStringList& lines, int repeat = 1,
                   const QString& fields = QStringLiteral(
                       R"([{"name":"NRLINHA","type":"float"},{"name":"CDARVPROD","type":"string","size":20},)"
                       R"({"name":"IDPADESCAPRE","type":"string","size":1}])"))
{
    QStringList rows;
    // Counted outside both loops, so the numbers run on over the repeats: five lines repeated 200
    // times get 1 to 1000, and no line number occurs twice.
    int n = 0;
    for (int r = 0; r < repeat; ++r) {
        for (const QString& l : lines) {
            const QStringList parts = l.split(QLatin1Char('|'));
            // The number fills %1 first, then one two-argument arg() call fills %2 and %3 in a
            // single pass, so a percent sign inside a product code is not taken for a place
            // marker. A line without a bar would get an empty presentation, since value(1) gives
            // an empty text past the end of the list.
            rows << QStringLiteral("[%1,%2,%3]").arg(++n).arg(quoted(parts.value(0)), quoted(parts.value(1)));
        }
    }
    // All three texts go in with one arg() call for the same reason. With no lines the packet
    // still has its fields, followed by an empty rows list, which the "no lines" case sends.
    return QStringLiteral(R"([%1,{"fields":%2,"rows":[%3]}])")
        .arg(quoted(client), fields, rows.join(QLatin1Char(',')))
        .toStdString();
}

} // namespace

// Runs the look-up as a client sees it. A case takes the server of its engine with the fixture
// restored, stores its extra rows straight in the database, sends one order over HTTP and compares
// the rendered answer. The tables build every case once per engine, so the engines are held to the
// same expected texts.
class TstAppServerPricing : public QObject {
    Q_OBJECT

    // One server per engine, its database put back to the fixture for each case.
    kvl::test::TestServers m_servers;
    // Call this once at the start of a test and before addRows, because asking for the server
    // again puts the database back to the fixture. Check Ok() before using its process or
    // database.
    TestServer& server(const QString& engine) { return m_servers.WithFixture(engine); }

    // Rows "code|subgroup|product|presentation|percent" of client 1, stored
    // beside the fixture's.
    static void addRows(TestServer& s, const QStringList& rows)
    {
        // Most cases add nothing and need no session of their own.
        if (rows.isEmpty()) {
            return;
        }
        auto session = s.Database().Open();
        for (const QString& row : rows) {
            // Empty parts are kept by split, so "0005|0000000002|*||7" gives an empty presentation
            // in v[3] and the percent in v[4]. All five parts must be there, as they are read by
            // index without a check.
            const QStringList v = row.split(QLatin1Char('|'));
            kvl::db::TParams p;
            p.Add("C").SetAsString(kClient);
            p.Add("K").SetAsString(v[0]);
            p.Add("S").SetAsString(v[1]);
            p.Add("P").SetAsString(v[2]);
            p.Add("A").SetAsString(v[3]);
            p.Add("V").SetAsFloat(v[4].toDouble());
            // The product group is fixed in the statement as 0000000001, the fixture's budget
            // group. That is why an added row for subgroup 0000000001 leaves a product of another
            // group without a discount.
            session->Execute(
                "INSERT INTO PADESCKVL (CDCLIENTE, CDPADESCKVLV, CDGRUPPROD, CDSUBGRPROD, CDPRODUTO,"
                " IDPADESCAPRE, VRPEPADESKVL) VALUES (:C, :K, '0000000001', :S, :P, :A, :V)",
                p);
        }
    }

private slots:
    // Qt Test pairs a slot with the one of the same name plus _data, runs that one first to fill
    // the table, and then runs the slot once per table row. A new pair has to keep this naming.
    void rule_data();
    void rule();
    void refused_data();
    void refused();
    void budgetGroupInByteOrder_data() { kvl::test::AddEngineRows(); }
    void budgetGroupInByteOrder();
};

// Each case: rows added to the fixture, the client, the lines (repeated),
// and the answer per line "line|code|presentation|percent|reason|client|
// discount code|subgroup|product"; a list of answers is repeated to the
// lines' count, with the line numbers counting on.
void TstAppServerPricing::rule_data()
{
    // The values streamed into a row at the end of this function must follow these columns in
    // order and type, while rule() fetches them by name.
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QStringList>("added");
    QTest::addColumn<QString>("client");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<int>("repeat");
    QTest::addColumn<QStringList>("answers"); // without the line number
    QTest::addColumn<QString>("message");     // a refusal instead of answers

    // One case without its engine, so that it is written once and run on each. The initialisers
    // below fill the members by position.
    struct Case {
        const char* name;
        QStringList added;
        QString client;
        QStringList lines;
        int repeat;
        QStringList answers;
        QString message;
    };
    // Tail of an answer that found no discount. It starts with a bar so that it can be appended to
    // "code|presentation": "1.03.001.0001|D" becomes "1.03.001.0001|D|0|sem desconto||||", with
    // the client, discount code, subgroup and product left empty.
    const QString grupo = QStringLiteral("|0|sem desconto||||");
    // The fixture's four products and one unknown, in the five kinds of answer.
    const QStringList mix{"1.01.001.0001|C", "1.01.001.0002|P", "2.01.001.0001|P", "9.99.999.9999|P",
                          "1.03.001.0001|D"};
    // In the order of mix, because rule() picks answers by position. An unknown product has a null
    // percent, while a known one without a discount has 0. A "*" as product shows that the
    // discount came from a row for the whole subgroup.
    const QStringList mixAnswers{
        "1.01.001.0001|C|12.5|desconto do produto|0000000001|0002|0000000001|0000000003",
        "1.01.001.0002|P|10|desconto do grupo|0000000001|0001|0000000001|*",
        "2.01.001.0001|P|0|fora do grupo do orçamento||||",
        "9.99.999.9999|P|null|Produto não cadastrado.||||",
        "1.03.001.0001|D" + grupo,
    };
    // In the first case the fixture gives subgroup 0000000001 10 percent for P and the added row
    // gives product 0000000003 15, so the first line gets 15 and the second, without a row of its
    // own, keeps 10. The two size cases sit on either side of the limit: 5 lines times 200 are
    // 1000 and are answered, one line times 1001 is refused.
    const Case cases[] = {
        {"product row beats group row",
         {"0005|0000000001|0000000003|P|15"},
         kClient,
         {"1.01.001.0001|P", "1.01.001.0002|P"},
         1,
         {"1.01.001.0001|P|15|desconto do produto|0000000001|0005|0000000001|0000000003",
          "1.01.001.0002|P|10|desconto do grupo|0000000001|0001|0000000001|*"},
         {}},
        {"presentation must match",
         {},
         kClient,
         {"1.01.001.0001|C", "1.01.001.0001|D", "1.02.001.0001|D", "1.02.001.0001|P"},
         1,
         {"1.01.001.0001|C|12.5|desconto do produto|0000000001|0002|0000000001|0000000003",
          "1.01.001.0001|D" + grupo,
          "1.02.001.0001|D|5|desconto do produto|0000000001|0003|0000000002|0000000005",
          "1.02.001.0001|P" + grupo},
         {}},
        {"stored empty presentation applies as P",
         {"0005|0000000002|*||7"},
         kClient,
         {"1.02.002.0001|P", "1.02.002.0001|C"},
         1,
         {"1.02.002.0001|P|7|desconto do grupo|0000000001|0005|0000000002|*", "1.02.002.0001|C" + grupo},
         {}},
        {"stored P beats stored empty presentation",
         {"0005|0000000002|*||7", "0006|0000000002|*|P|8"},
         kClient,
         {"1.02.002.0001|P"},
         1,
         {"1.02.002.0001|P|8|desconto do grupo|0000000001|0006|0000000002|*"},
         {}},
        {"product by CDPRODUTO",
         {},
         kClient,
         {"0000000003|C", "0000000007|P"},
         1,
         {"1.01.001.0001|C|12.5|desconto do produto|0000000001|0002|0000000001|0000000003",
          "1.03.001.0001|P|100|desconto do produto|0000000001|0004|0000000003|0000000007"},
         {}},
        {"product outside the budget group",
         {"0005|0000000001|*|C|3"},
         kClient,
         {"2.01.001.0001|C", "0000000008|C"},
         1,
         {"2.01.001.0001|C|0|fora do grupo do orçamento||||",
          "2.01.001.0001|C|0|fora do grupo do orçamento||||"},
         {}},
        {"unknown product",
         {},
         kClient,
         {"9.99.999.9999|P", "' OR '1'='1|P"},
         1,
         {"9.99.999.9999|P|null|Produto não cadastrado.||||",
          "' OR '1'='1|P|null|Produto não cadastrado.||||"},
         {}},
        {"client without rows",
         {},
         QStringLiteral("0000000005"),
         {"1.01.001.0001|C", "1.01.001.0002|P"},
         1,
         {"1.01.001.0001|C" + grupo, "1.01.001.0002|P" + grupo},
         {}},
        {"no lines", {}, kClient, {}, 1, {}, {}},
        {"1000 lines", {}, kClient, mix, 200, mixAnswers, {}},
        {"1001 lines refused",
         {},
         kClient,
         QStringList{"1.01.001.0001|C"},
         1001,
         {},
         "O pedido tem 1001 linhas; a consulta aceita no máximo 1000 linhas por vez."},
        {"unknown client refused",
         {},
         QStringLiteral("0000000099"),
         mix,
         1,
         {},
         "Cliente não cadastrado: 0000000099."},
        {"empty client refused", {}, QString(), mix, 1, {}, "Cliente deve ser informado."},
    };
    for (const char* engine : kvl::test::EngineNames()) {
        for (const Case& c : cases) {
            // The engine is part of the row name, so a failure tells on which engine the case
            // broke and a single engine's cases can be picked by name.
            QTest::addRow("%s: %s", engine, c.name) << QString::fromLatin1(engine) << c.added << c.client
                                                    << c.lines << c.repeat << c.answers << c.message;
        }
    }
}

void TstAppServerPricing::rule()
{
    QFETCH(QString, engine);
    QFETCH(QStringList, added);
    QFETCH(QString, client);
    QFETCH(QStringList, lines);
    QFETCH(int, repeat);
    QFETCH(QStringList, answers);
    QFETCH(QString, message);
    // Stands before server(engine), so that the engine is checked before a server is asked for.
    KVL_REQUIRE_ENGINE(engine);
    TestServer& s = server(engine);
    QVERIFY2(s.Ok(), qPrintable(s.Error()));
    addRows(s, added);
    RpcClient c(s.Process().Host(), s.Process().Port(), kObject);
    const RpcAnswer a = c.Call(QStringLiteral("GetDescontoPedido"), pedido(client, lines, repeat));
    // A refused order also comes with HTTP 200. What tells the outcomes apart is the body: a
    // JSON-RPC error, a result that is a failure, or a result with data.
    QCOMPARE(a.HttpStatus, 200);
    QVERIFY2(!a.IsError(), a.Body.c_str());
    // A refusal carries no packet to compare, so the test ends here. The "no lines" case has
    // neither message nor answers and goes on, expecting an empty packet.
    if (!message.isEmpty()) {
        QVERIFY2(!a.Ok(), a.Body.c_str());
        QCOMPARE(a.Message(), message);
        return;
    }
    QVERIFY2(a.Ok(), a.Body.c_str());
    const kvl::Packet& p = a.DataPacket();
    const int count = int(lines.size()) * repeat;
    QCOMPARE(int(p.Rows.size()), count);
    QStringList want;
    for (int i = 0; i < count; ++i) {
        // Answers repeat by position while the line number counts on: with five answers, i = 7
        // takes the third and numbers it 8. With no lines the loop does not run, so the remainder
        // is not taken by a list size of zero.
        want << QString::number(i + 1) + QLatin1Char('|') + answers.at(i % answers.size());
    }
    // An empty text would otherwise split into a list holding one empty string, which differs from
    // the empty list wanted when there are no lines.
    QCOMPARE(Render(p, kAnswerFields).split(QStringLiteral("; "), Qt::SkipEmptyParts), want);
}

// Parameters the server refuses before it reads a discount row, and how.
void TstAppServerPricing::refused_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("params");
    QTest::addColumn<int>("code"); // JSON-RPC error code, 0 for a failure result
    // An empty text here stands for a case that needs some message but does not fix its wording.
    QTest::addColumn<QString>("message");

    const QString f =
        QStringLiteral(R"([{"name":"NRLINHA","type":"float"},{"name":"CDARVPROD","type":"string","size":20},)"
                       R"({"name":"IDPADESCAPRE","type":"string","size":1}])");
    // Takes the rows as ready JSON text, unlike pedido, so that a case can send null, 1.5, a
    // missing value or a repeated line number. Without a field list of its own a case gets f.
    const auto call = [&f](const QString& client, const QString& rows, const QString& fields = {}) {
        return QStringLiteral(R"([%1,{"fields":%2,"rows":[%3]}])")
            .arg(quoted(client), fields.isEmpty() ? f : fields, rows);
    };
    struct Case {
        const char* name;
        QString params;
        int code;
        QString message;
    };
    // Where the line number is usable the message quotes it, so a line numbered 7 is named "Linha
    // 7"; where the number itself is wrong the message gives the line's position, as "Linha 1 do
    // pedido". The overlong code has 13 + 10 = 23 characters, and its field is declared with size
    // 40 so that the text fits the declaration and the limit of 20 is what refuses it.
    const Case cases[] = {
        {"empty presentation", call(kClient, R"([1,"1.01.001.0001",""])"), 0,
         "Linha 1: apresentação inválida: \"\". Use P (Preparado), C (Crú) ou D (Desmontado)."},
        {"presentation X", call(kClient, R"([1,"1.01.001.0001","P"],[2,"1.01.001.0001","X"])"), 0,
         "Linha 2: apresentação inválida: \"X\". Use P (Preparado), C (Crú) ou D (Desmontado)."},
        {"empty product code", call(kClient, R"([7,"","P"])"), 0,
         "Linha 7: o código do produto deve ser informado."},
        {"code over 20 characters",
         call(kClient, R"([1,"1.01.001.0001.000000001","P"])",
              R"([{"name":"NRLINHA","type":"float"},{"name":"CDARVPROD","type":"string","size":40},)"
              R"({"name":"IDPADESCAPRE","type":"string","size":1}])"),
         0, "Linha 1: o código do produto tem 23 caracteres; o máximo é 20."},
        {"control character in code", call(kClient, R"([1,"1.01\u0001","P"])"), 0,
         "Linha 1: o código do produto contém um caractere não aceito."},
        {"repeated line number", call(kClient, R"([3,"1.01.001.0001","P"],[3,"1.01.001.0002","P"])"), 0,
         "Linha 3: o número da linha aparece mais de uma vez no pedido."},
        {"fractional line number", call(kClient, R"([1.5,"1.01.001.0001","P"])"), 0,
         "Linha 1 do pedido: o número da linha deve ser um inteiro de 1 a 999999."},
        {"null line number", call(kClient, R"([null,"1.01.001.0001","P"])"), 0,
         "Linha 1 do pedido: o número da linha deve ser um inteiro de 1 a 999999."},
        {"missing field",
         call(kClient, R"([1,"1.01.001.0001"])",
              R"([{"name":"NRLINHA","type":"float"},{"name":"CDARVPROD","type":"string","size":20}])"),
         0, "As linhas do pedido não trazem o campo IDPADESCAPRE."},
        {"line number as text",
         call(
             kClient, R"(["1","1.01.001.0001","P"])",
             R"([{"name":"NRLINHA","type":"string","size":5},{"name":"CDARVPROD","type":"string","size":20},)"
             R"({"name":"IDPADESCAPRE","type":"string","size":1}])"),
         0, "O campo NRLINHA das linhas do pedido deve ser número."},
        {"character outside Windows-1252", call(kClient, R"([1,"1.01\u4e00","P"])"), 0, {}},
        {"client over 21 characters", call(QStringLiteral("0000000000000000000001"), R"([1,"1.01","P"])"),
         -32602, "Parâmetro 1 (cliente): o texto tem 22 caracteres; o máximo é 21."},
        {"lines not a packet", QStringLiteral(R"(["0000000001",[1,2]])"), -32602,
         "Parâmetro 2 (linhas): deve ser um pacote."},
        {"one parameter", QStringLiteral(R"(["0000000001"])"), -32602,
         "GetDescontoPedido espera 2 parâmetro(s); recebeu 1."},
    };
    for (const char* engine : kvl::test::EngineNames()) {
        for (const Case& c : cases) {
            QTest::addRow("%s: %s", engine, c.name)
                << QString::fromLatin1(engine) << c.params << c.code << c.message;
        }
    }
}

void TstAppServerPricing::refused()
{
    QFETCH(QString, engine);
    QFETCH(QString, params);
    QFETCH(int, code);
    QFETCH(QString, message);
    KVL_REQUIRE_ENGINE(engine);
    TestServer& s = server(engine);
    QVERIFY2(s.Ok(), qPrintable(s.Error()));
    RpcClient c(s.Process().Host(), s.Process().Port(), kObject);
    const RpcAnswer a = c.Call(QStringLiteral("GetDescontoPedido"), params.toStdString());
    QCOMPARE(a.HttpStatus, 200);
    // With code 0 both conditions are needed: a successful answer is not an error either, so the
    // result must also be a failure.
    if (code) {
        QCOMPARE(a.ErrorCode(), code);
    } else {
        QVERIFY2(!a.IsError() && !a.Ok(), a.Body.c_str());
    }
    if (!message.isEmpty()) {
        QCOMPARE(a.Message(), message);
    } else {
        QVERIFY(!a.Message().isEmpty());
    }
}

// With two budget rows the group is the first in byte order, as the
// discount screen reads it (GetParamDesc), on both engines and whatever the
// column's collation: under PostgreSQL's ICU order "_" would come first.
void TstAppServerPricing::budgetGroupInByteOrder()
{
    QFETCH(QString, engine);
    KVL_REQUIRE_ENGINE(engine);
    TestServer& s = server(engine);
    QVERIFY2(s.Ok(), qPrintable(s.Error()));
    RpcClient c(s.Process().Host(), s.Process().Port(), kObject);
    const std::string params = pedido(kClient, {QStringLiteral("1.01.001.0001|P")});
    // Taken and checked while the table still has its one budget row, as the answer that must not
    // change afterwards.
    const RpcAnswer one = c.Call(QStringLiteral("GetDescontoPedido"), params);
    QVERIFY2(one.Ok(), one.Body.c_str());
    auto session = s.Database().Open();
    const bool pg = engine == QLatin1String("postgresql");
    // Called for PostgreSQL alone. It rewrites the column's type to the same VARCHAR(10), since
    // that is the form of the statement that changes a collation.
    const auto collate = [&](const char* collation) {
        session->Execute(QStringLiteral("ALTER TABLE PARAMORCA ALTER COLUMN CDGRPRODRELORCA TYPE VARCHAR(10) "
                                        "COLLATE \"%1\"")
                             .arg(QLatin1String(collation)));
    };
    if (pg) {
        collate("und-x-icu");
    }
    // In bytes "0" is 0x30 and "_" is 0x5F, so 0000000001 stays first, while the ICU order set
    // above would put the new row ahead of it.
    session->Execute(QStringLiteral("INSERT INTO PARAMORCA (CDGRPRODRELORCA) VALUES ('_')"));
    const RpcAnswer two = c.Call(QStringLiteral("GetDescontoPedido"), params);
    RpcClient screen(s.Process().Host(), s.Process().Port(), QStringLiteral("KVL07310.rdmParamDesc"));
    const RpcAnswer first = screen.Call(QStringLiteral("GetParamDesc"));
    // The answers are only collected so far. A failing QVERIFY2 or QCOMPARE leaves the function at
    // once, so the row is removed and the collation put back before anything is checked.
    session->Execute(QStringLiteral("DELETE FROM PARAMORCA WHERE CDGRPRODRELORCA = '_'"));
    if (pg) {
        collate("default");
    }
    QVERIFY2(first.Ok(), first.Body.c_str());
    // Shows that both budget rows were in place during the calls and that the screen lists them in
    // byte order. Without it, the comparison below could pass because the second row had not been
    // seen.
    QCOMPARE(Render(first.DataPacket(), {"CDGRPRODRELORCA"}), QStringLiteral("0000000001; _"));
    QVERIFY2(two.Ok(), two.Body.c_str());
    QCOMPARE(Render(two.DataPacket(), kAnswerFields), Render(one.DataPacket(), kAnswerFields));
}

// Runs the tests with a core application, so no display is needed. The moc include after it is
// required because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TstAppServerPricing)
#include "tst_appserver_pricing.moc"
