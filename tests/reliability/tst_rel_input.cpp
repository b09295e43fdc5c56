// Bad input against the live server: crafted JSON-RPC requests, HTTP that
// bends the rules, a client that drips its request, a flood of idle
// connections. Each gets its error or status, stores nothing, and the server
// answers the next request at once.
#include "platform/data/clientdataset.h"
#include "platform/data/codec.h"
#include "platform/data/cp1252.h"
#include "platform/data/field.h"
#include "platform/db/session.h"
#include "platform/net/socketconnection.h"
#include "tests/support/requests.h"
#include "tests/support/testserver.h"

#include <QtTest>
#include <chrono>
#include <memory>
#include <thread>

using kvl::test::AppServerProcess;
using kvl::test::HttpClient;
using kvl::test::HttpResponse;
using kvl::test::RpcAnswer;
using kvl::test::RpcClient;
using kvl::test::TestServer;

namespace {

const std::string kObject = "/rpc/KVL07310.rdmParamDesc";
const QString kFixture = QStringLiteral("0001|0000000001|*|P|10; 0002|0000000001|0000000003|C|12.5; "
                                        "0003|0000000002|0000000005|D|5; 0004|0000000003|0000000007|P|100");

// Client 1's rows as stored: "code|subgroup|product|presentation|percent".
QString storedRows(kvl::db::Session& session)
{
    const kvl::Packet p = session.Query(
        QStringLiteral("SELECT CDPADESCKVLV, CDSUBGRPROD, CDPRODUTO, RTRIM(IDPADESCAPRE) AS IDPADESCAPRE,"
                       " VRPEPADESKVL FROM PADESCKVL WHERE CDCLIENTE = '0000000001'"),
        {},
        {{QStringLiteral("CDPADESCKVLV"), kvl::TFieldType::ftString, 4},
         {QStringLiteral("CDSUBGRPROD"), kvl::TFieldType::ftString, 10},
         {QStringLiteral("CDPRODUTO"), kvl::TFieldType::ftString, 10},
         {QStringLiteral("IDPADESCAPRE"), kvl::TFieldType::ftString, 1},
         {QStringLiteral("VRPEPADESKVL"), kvl::TFieldType::ftFloat, 0}});
    QStringList rows;
    for (const kvl::Record& r : p.Rows) {
        QStringList v;
        for (int i = 0; i < 4; ++i) {
            v << kvl::cp1252::ToUnicode(r.Text(i));
        }
        v << QString::number(r.Number(4));
        rows << v.join(QLatin1Char('|'));
    }
    rows.sort(); // byte order: the engines sort quotes and digits alike
    return rows.join(QStringLiteral("; "));
}

// The whole catalogue still there, row for row.
QString tableCounts(kvl::db::Session& session)
{
    QStringList columns;
    std::vector<kvl::FieldDef> fields;
    for (const char* table :
         {"CLIENTE", "GRUPPROD", "SUBGRUPPROD", "PRODUTO", "PICTURE", "PARAMORCA", "PADESCKVL"}) {
        columns << QStringLiteral("(SELECT COUNT(*) FROM %1) AS %1").arg(QString::fromLatin1(table));
        fields.push_back({QString::fromLatin1(table), kvl::TFieldType::ftFloat, 0});
    }
    const kvl::Packet p = session.Query(QStringLiteral("SELECT ") + columns.join(QStringLiteral(", ")) +
                                            (session.Engine() == kvl::db::Engine::Firebird
                                                 ? QStringLiteral(" FROM RDB$DATABASE")
                                                 : QString()),
                                        {}, fields);
    QStringList out;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        out << QStringLiteral("%1=%2").arg(fields[i].Name).arg(p.Rows.front().Number(int(i)));
    }
    return out.join(QLatin1Char(' '));
}

int rowsIn(const kvl::Variant& data)
{
    switch (data.GetType()) {
    case kvl::Variant::Type::Packet:
        return int(data.AsPacket().Rows.size());
    case kvl::Variant::Type::Array: {
        int n = 0;
        for (const kvl::Variant& v : data.AsArray()) {
            n += rowsIn(v);
        }
        return n;
    }
    default:
        return 0;
    }
}

QString kindOf(const kvl::Variant& answer)
{
    const kvl::Variant& error = answer[QStringLiteral("error")];
    if (error.GetType() == kvl::Variant::Type::Object) {
        if (error[QStringLiteral("message")].GetType() != kvl::Variant::Type::String ||
            error[QStringLiteral("message")].AsString().isEmpty()) {
            return QStringLiteral("error without a message");
        }
        return QStringLiteral("E%1").arg(int(error[QStringLiteral("code")].AsNumber()));
    }
    const kvl::Variant& result = answer[QStringLiteral("result")];
    const kvl::Variant& ok = result[QStringLiteral("ok")];
    if (ok.GetType() != kvl::Variant::Type::Bool) {
        return QStringLiteral("?");
    }
    if (!ok.AsBool()) {
        return result[QStringLiteral("message")].GetType() == kvl::Variant::Type::String &&
                       !result[QStringLiteral("message")].AsString().isEmpty()
                   ? QStringLiteral("fail")
                   : QStringLiteral("failure without a message");
    }
    return QStringLiteral("rows:%1").arg(rowsIn(result[QStringLiteral("data")]));
}

bool serves(const QString& host, int port)
{
    RpcClient c(host, port);
    const RpcAnswer a = c.Call(QStringLiteral("GetParamDescCli"), R"(["0000000001"])");
    return a.HttpStatus == 200 && a.Ok() && a.DataPacket().Rows.size() >= 4;
}

// A valid new row for client 1, so that a request refused for its framing
// would show if any of it were stored.
std::string insertCall()
{
    return R"({"jsonrpc":"2.0","id":9,"method":"SetParamDesc","params":[{"fields":[)"
           R"({"name":"CDCLIENTE","type":"string","size":21},{"name":"CDGRUPPROD","type":"string","size":10},)"
           R"({"name":"CDSUBGRPROD","type":"string","size":10},{"name":"CDPRODUTO","type":"string","size":10},)"
           R"({"name":"IDPADESCAPRE","type":"string","size":1},{"name":"VRPEPADESKVL","type":"float"},)"
           R"({"name":"CDPADESCKVLV","type":"string","size":4}],"changes":[{"op":"insert","new":)"
           R"(["0000000001","0000000001","0000000004","*","D",1.5,"*"]}]}]})";
}

std::string post(const std::string& body, const std::string& headers = {})
{
    return "POST " + kObject + " HTTP/1.1\r\nHost: x\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

} // namespace

class TstRelInput : public QObject {
    Q_OBJECT
    kvl::test::TestServers m_servers;
    std::map<QString, std::unique_ptr<kvl::db::Session>> m_sessions;
    std::unique_ptr<TestServer> m_limited;

    TestServer* server(const QString& engine) { return &m_servers.Get(engine); }

private slots:
    void requests_data();
    void requests();
    void httpRequests_data();
    void httpRequests();
    void slowDripIsCutOff();
    void idleFlood();
    void numbersTravelExactly_data();
    void numbersTravelExactly();
};

void TstRelInput::requests_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("expect");
    QTest::addColumn<QString>("stores");
    for (const QString& engine : kvl::test::EngineList()) {
        if (!kvl::test::EngineAvailable(engine)) {
            QTest::newRow(qPrintable(engine + QStringLiteral(": every request")))
                << engine << QByteArray() << QByteArray() << 0 << QString() << QString();
            continue;
        }
        for (const kvl::rel::CraftedRequest& r : kvl::rel::CraftedRequests()) {
            // The framing is the server's own, whatever the engine.
            if (engine != QLatin1String("sqlite3") && !r.Database) {
                continue;
            }
            QTest::newRow(qPrintable(engine + QStringLiteral(": ") + QString::fromStdString(r.Name)))
                << engine << QByteArray::fromStdString(r.Target) << QByteArray::fromStdString(r.Body)
                << r.Status << QString::fromStdString(r.Expect) << QString::fromStdString(r.Stores);
        }
    }
}

void TstRelInput::requests()
{
    QFETCH(QString, engine);
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(QString, expect);
    QFETCH(QString, stores);
    KVL_REQUIRE_ENGINE(engine);
    TestServer* s = server(engine);
    QVERIFY2(s->Ok(), qPrintable(s->Error()));
    auto& session = m_sessions[engine];
    if (!session) {
        session = s->Database().Open();
    }
    const QString counts = tableCounts(*session);

    HttpClient http(s->Process().Host().toStdString(), s->Process().Port());
    const HttpResponse r = http.Post(target.toStdString(), body.toStdString());
    QCOMPARE(r.Status, status);
    QStringList got;
    if (!r.Body.empty()) {
        kvl::Variant answer;
        try {
            answer = kvl::codec::DecodeVariant(r.Body);
        } catch (const kvl::Exception& e) {
            QFAIL(qPrintable(QStringLiteral("the answer is not JSON: ") + e.Message()));
        }
        if (answer.GetType() == kvl::Variant::Type::Array) {
            for (const kvl::Variant& v : answer.AsArray()) {
                got << kindOf(v);
            }
        } else {
            got << kindOf(answer);
        }
    }
    QVERIFY2(got.join(QStringLiteral(", ")) == expect, r.Body.substr(0, 400).c_str());

    // Stored: nothing, or exactly the row the request names, as plain text.
    const QString rows = storedRows(*session);
    QStringList want = kFixture.split(QStringLiteral("; "));
    if (!stores.isEmpty()) {
        want << stores;
        want.sort();
        kvl::db::TParams p;
        p.Add(QStringLiteral("P_CODE")).SetAsString(stores.section(QLatin1Char('|'), 0, 0));
        session->Execute(
            QStringLiteral("DELETE FROM PADESCKVL WHERE CDCLIENTE = '0000000001' AND CDPADESCKVLV = :P_CODE"),
            p);
    }
    QCOMPARE(rows, want.join(QStringLiteral("; ")));
    QCOMPARE(tableCounts(*session), counts);
    QVERIFY(s->Process().Running());
    QVERIFY(serves(s->Process().Host(), s->Process().Port()));
}

// HTTP the server must refuse whole: not a byte of the call inside reaches
// the database.
void TstRelInput::httpRequests_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    const std::string call = insertCall();
    auto row = [](const char* name, const std::string& raw, int status) {
        QTest::newRow(name) << QByteArray::fromStdString(raw) << status;
    };
    row("a save padded past the body limit", post(call + std::string(5000, ' ')), 413);
    row(
        "a save in chunks past the body limit",
        "POST " + kObject + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
            [&] {
                char size[16];
                std::snprintf(size, sizeof size, "%zx", call.size());
                std::string chunks;
                for (int i = 0; i < 10; ++i) {
                    chunks += std::string(size) + "\r\n" + call + "\r\n";
                }
                return chunks;
            }() +
            "0\r\n\r\n",
        413);
    row("a save with headers past their limit", post(call, "X-Pad: " + std::string(3000, 'a') + "\r\n"), 431);
    row("a save whose body never ends",
        "POST " + kObject + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(call.size() + 10) +
            "\r\n\r\n" + call,
        408);
    row("a save in a request line past the limit",
        "POST " + kObject + "?" + std::string(3000, 'q') +
            " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(call.size()) + "\r\n\r\n" + call,
        431);
    row("length and chunks at once",
        "POST " + kObject + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(call.size()) +
            "\r\nTransfer-Encoding: chunked\r\n\r\n" + call,
        400);
    row("two lengths",
        "POST " + kObject + " HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: " +
            std::to_string(call.size()) + "\r\n\r\n" + call,
        400);
    row("a negative length", "POST " + kObject + " HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n" + call,
        400);
    row("a length past any number",
        "POST " + kObject + " HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999999\r\n\r\n" + call,
        400);
    row("a chunk size that is no number",
        "POST " + kObject + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n" + call, 400);
    row("a NUL in a header", post(call, std::string("X-A: a") + '\0' + "b\r\n"), 400);
    row("HTTP/2 spoken as text", "POST " + kObject + " HTTP/2.0\r\nHost: x\r\n\r\n" + call, 400);
    row("a TLS hello",
        std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + std::string(64, '\0'), 400);
}

void TstRelInput::httpRequests()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    if (!m_limited) {
        m_limited = std::make_unique<TestServer>(
            QStringLiteral("sqlite3"),
            QStringList{"--max-body", "4096", "--max-header", "2048", "--read-timeout", "300"});
    }
    QVERIFY2(m_limited->Ok(), qPrintable(m_limited->Error()));
    const QString host = m_limited->Process().Host();
    const int port = m_limited->Process().Port();
    HttpClient bad(host.toStdString(), port);
    QVERIFY(bad.SendRaw(request.toStdString()));
    QVERIFY(serves(host, port)); // while the bad one waits for its answer
    const HttpResponse r = bad.ReadResponse(5000);
    QCOMPARE(r.Status, status);
    QVERIFY2(r.Body.find("\"message\"") != std::string::npos, r.Body.c_str());
    QVERIFY(bad.WaitClosed(3000));
    auto session = m_limited->Database().Open();
    QCOMPARE(storedRows(*session), kFixture);
    QVERIFY(serves(host, port));
}

// A client that sends a byte now and then never holds its connection past
// the read time-out, however steadily it drips; the others are served meanwhile.
void TstRelInput::slowDripIsCutOff()
{
    TestServer s(QStringLiteral("sqlite3"), {"--read-timeout", "300"});
    QVERIFY2(s.Ok(), qPrintable(s.Error()));
    const std::string request = post(insertCall());
    HttpClient drip(s.Process().Host().toStdString(), s.Process().Port());
    QVERIFY(drip.Connect());
    HttpResponse answer;
    std::size_t sent = 0;
    bool othersServed = true;
    for (; sent < request.size(); ++sent) {
        if (!drip.SendRaw(request.substr(sent, 1))) {
            break;
        }
        if (sent % 10 == 0) {
            othersServed = othersServed && serves(s.Process().Host(), s.Process().Port());
        }
        answer = drip.ReadResponse(20);
        if (answer.Status) {
            break;
        }
    }
    QVERIFY(othersServed);
    QCOMPARE(answer.Status, 408);
    QVERIFY2(sent < request.size(), "the whole request went through before the time-out");
    auto session = s.Database().Open();
    QCOMPARE(storedRows(*session), kFixture);
    QVERIFY(serves(s.Process().Host(), s.Process().Port()));
}

// Connections that send nothing: below the limit the desks are served beside
// them; over it the newcomer gets 503; the idle ones are closed after their
// time-out, and then everyone is served again.
void TstRelInput::idleFlood()
{
    constexpr int kLimit = 64;
    TestServer s(QStringLiteral("sqlite3"),
                 {"--max-connections", QString::number(kLimit), "--idle-timeout", "500"});
    QVERIFY2(s.Ok(), qPrintable(s.Error()));
    const std::string host = s.Process().Host().toStdString();
    const int port = s.Process().Port();
    std::vector<std::unique_ptr<HttpClient>> idle;
    for (int i = 0; i < kLimit - 1; ++i) {
        idle.push_back(std::make_unique<HttpClient>(host, port));
        QVERIFY(idle.back()->Connect());
    }
    QVERIFY(serves(s.Process().Host(), port));
    idle.push_back(std::make_unique<HttpClient>(host, port));
    QVERIFY(idle.back()->Connect());
    // The server counts a connection once it has accepted it.
    int status = 0;
    for (int attempt = 0; attempt < 100 && status != 503; ++attempt) {
        HttpClient extra(host, port);
        status = extra.Get("/health").Status;
    }
    QCOMPARE(status, 503);
    for (auto& c : idle) {
        QVERIFY(c->WaitClosed(5000));
    }
    QVERIFY(serves(s.Process().Host(), port));
    QVERIFY(s.Process().Running());
}

// Percentages with every digit a double holds, as another program may have
// stored them: the desk reads them, sends them back as the old values of its
// change, and the server must find them equal to what it holds.
void TstRelInput::numbersTravelExactly_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<double>("percent");
    const double values[] = {90.82763288734127, 1.0339338405240541, 23.743758637335986, 100.0 / 3,
                             200.0 / 3,         0.1 + 0.2,          99.99999999999999,  5e-324};
    for (const QString& engine : kvl::test::EngineList()) {
        for (double v : values) {
            QTest::addRow("%s %.17g", qPrintable(engine), v) << engine << v;
        }
    }
}

void TstRelInput::numbersTravelExactly()
{
    QFETCH(QString, engine);
    QFETCH(double, percent);
    KVL_REQUIRE_ENGINE(engine);
    TestServer* s = server(engine);
    QVERIFY2(s->Ok(), qPrintable(s->Error()));
    auto& session = m_sessions[engine];
    if (!session) {
        session = s->Database().Open();
    }
    kvl::db::TParams p;
    p.Add(QStringLiteral("P_V")).SetAsFloat(percent);
    QCOMPARE(session->Execute(QStringLiteral("UPDATE PADESCKVL SET VRPEPADESKVL = :P_V"
                                             " WHERE CDCLIENTE = '0000000001' AND CDPADESCKVLV = '0001'"),
                              p),
             1LL);
    auto stored = [&] {
        const kvl::Packet r = session->Query(
            QStringLiteral("SELECT RTRIM(IDPADESCAPRE) AS IDPADESCAPRE, VRPEPADESKVL FROM PADESCKVL"
                           " WHERE CDCLIENTE = '0000000001' AND CDPADESCKVLV = '0001'"),
            {},
            {{QStringLiteral("IDPADESCAPRE"), kvl::TFieldType::ftString, 1},
             {QStringLiteral("VRPEPADESKVL"), kvl::TFieldType::ftFloat, 0}});
        return r.Rows.empty() ? QStringLiteral("gone")
                              : kvl::cp1252::ToUnicode(r.Rows.front().Text(0)) + QLatin1Char('|') +
                                    QString::number(r.Rows.front().Number(1), 'g', 17);
    };
    const QString exact = QString::number(percent, 'g', 17);

    kvl::TSocketConnection desk;
    desk.ServerName = QStringLiteral("KVL07310.rdmParamDesc");
    desk.Host = s->Process().Host();
    desk.Port = s->Process().Port();
    kvl::TClientDataSet rows;
    auto load = [&] {
        const kvl::Variant r =
            desk.AppServer().Call(QStringLiteral("GetParamDescCli"), {kvl::Variant("0000000001")});
        rows.SetData(r[QStringLiteral("data")]);
        for (rows.First(); !rows.Eof(); rows.Next()) {
            if (rows.FieldByName(QStringLiteral("CDPADESCKVLV")).AsString() == QLatin1String("0001")) {
                return true;
            }
        }
        return false;
    };
    auto send = [&] {
        const kvl::Variant r =
            desk.AppServer().Call(QStringLiteral("SetParamDesc"),
                                  {kvl::Variant(std::make_shared<const kvl::Delta>(rows.GetDelta()))});
        return r[QStringLiteral("ok")].AsBool() ? QStringLiteral("ok")
                                                : r[QStringLiteral("message")].AsString();
    };
    QVERIFY(load());
    QCOMPARE(QString::number(rows.FieldByName(QStringLiteral("VRPEPADESKVL")).AsFloat(), 'g', 17), exact);
    rows.Edit();
    rows.FieldByName(QStringLiteral("IDPADESCAPRE")).SetAsString(QStringLiteral("D"));
    rows.Post();
    QCOMPARE(send(), QStringLiteral("ok"));
    QCOMPARE(stored(), QStringLiteral("D|") + exact);
    QVERIFY(load());
    rows.Delete();
    QCOMPARE(send(), QStringLiteral("ok"));
    QCOMPARE(stored(), QStringLiteral("gone"));
    // Back as the fixture has it, for the rows after this one.
    session->Execute(QStringLiteral("INSERT INTO PADESCKVL (CDCLIENTE, CDPADESCKVLV, CDGRUPPROD, CDSUBGRPROD,"
                                    " CDPRODUTO, IDPADESCAPRE, VRPEPADESKVL) VALUES ('0000000001', '0001',"
                                    " '0000000001', '0000000001', '*', 'P', 10)"));
}

QTEST_GUILESS_MAIN(TstRelInput)
#include "tst_rel_input.moc"
