// JSON-RPC and HTTP as kvl-appserver speaks them: the request table, the
// handshake, health, limits, the token, the stop and the crash points.

#include "tests/support/packets.h"
#include "tests/support/testserver.h"

#include <QProcess>
#include <QRegularExpression>
#include <QtTest>
#include <memory>
#include <thread>

using kvl::test::AppServerProcess;
using kvl::test::HttpClient;
using kvl::test::HttpResponse;
using kvl::test::RpcAnswer;
using kvl::test::RpcClient;
using kvl::test::StoredRows;
using kvl::test::TestServer;

namespace {

// The protocol tests that need a prepared database run on this engine alone, since what they check
// lies in front of the database.
const QString kSqlite = QStringLiteral("sqlite3");
// Path of the object for the plain HttpClient, which is given whole request targets. RpcClient
// builds its requests itself.
const std::string kObject = "/rpc/KVL07310.rdmParamDesc";
// The fixture's rows of client 0000000001 as StoredRows writes them: discount code, subgroup,
// product, presentation, percent. requests() compares the whole text, so an extra, lost or changed
// row shows up.
const QString kFixtureStored =
    QStringLiteral("0001|0000000001|*|P|10; 0002|0000000001|0000000003|C|12.5; "
                   "0003|0000000002|0000000005|D|5; 0004|0000000003|0000000007|P|100");

// A new discount row for client 1 in the subgroup without products.
std::string insertDelta(const char* presentation = "")
{
    // The seven values stand in the order of the seven fields, with the presentation as the fifth.
    // It is put between the quotes as it comes, so it must need no escaping. The text ends in
    // "]}]}", and crashPoints looks for exactly that ending to add a second change.
    return std::string(R"({"fields":[{"name":"CDCLIENTE","type":"string","size":21},)"
                       R"({"name":"CDGRUPPROD","type":"string","size":10},)"
                       R"({"name":"CDSUBGRPROD","type":"string","size":10},)"
                       R"({"name":"CDPRODUTO","type":"string","size":10},)"
                       R"({"name":"IDPADESCAPRE","type":"string","size":1},)"
                       R"({"name":"VRPEPADESKVL","type":"float"},)"
                       R"({"name":"CDPADESCKVLV","type":"string","size":4}],"changes":[)"
                       R"({"op":"insert","new":["0000000001","0000000001","0000000004","*",")") +
           presentation + R"(",3.5,"*"]}]})";
}

// The id is raw JSON, so that a number, null or a text can be sent; a text has to bring its own
// quotes, as "\"a-1\"" does. Method and params are not escaped either.
std::string call(const std::string& method, const std::string& params, const std::string& id = "1")
{
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method + R"(","params":)" + params + "}";
}

// "ok", "fail", "E-32600"... for one answer object.
QString kindOf(const kvl::Variant& answer)
{
    // An error object decides first, and its code becomes part of the text, so -32601 gives
    // "E-32601".
    if (answer[QStringLiteral("error")].GetType() == kvl::Variant::Type::Object) {
        return QStringLiteral("E%1").arg(
            int(answer[QStringLiteral("error")][QStringLiteral("code")].AsNumber()));
    }
    const kvl::Variant& ok = answer[QStringLiteral("result")][QStringLiteral("ok")];
    // An ok that is not a boolean gives "?", which no row expects, so a malformed result fails the
    // comparison instead of passing for a refusal.
    if (ok.GetType() != kvl::Variant::Type::Bool) {
        return QStringLiteral("?");
    }
    return ok.AsBool() ? QStringLiteral("ok") : QStringLiteral("fail");
}

// Writes the id so that its type stays visible: the number 7 gives 7, the text "7" keeps its
// quotes, and a null id gives the word null. Any other type gives "?", which no row expects.
QString idOf(const kvl::Variant& answer)
{
    const kvl::Variant& id = answer[QStringLiteral("id")];
    switch (id.GetType()) {
    case kvl::Variant::Type::Null:
        return QStringLiteral("null");
    case kvl::Variant::Type::Number:
        return QString::number(id.AsNumber());
    case kvl::Variant::Type::String:
        return QLatin1Char('"') + id.AsString() + QLatin1Char('"');
    default:
        return QStringLiteral("?");
    }
}

// Asks for a harmless read through a client of its own, so the result does not depend on the state
// of a connection under test. Tests call it after, or during, a bad request to show that the
// server still works.
bool serves(const AppServerProcess& p)
{
    RpcClient c(p.Host(), p.Port());
    const RpcAnswer a = c.Call(QStringLiteral("GetParamDesc"));
    return a.HttpStatus == 200 && a.Ok();
}

} // namespace

// Most tests talk to the one server in m_server, started before the first of them. Tests that need
// other options, or that end the server, start their own process, often on m_server's database.
// requests() compares that database with the fixture after each row, so no test may leave a
// changed discount row in it.
class TstAppServerProtocol : public QObject {
    Q_OBJECT
    std::unique_ptr<TestServer> m_server;

private slots:
    // Qt Test runs this slot once before all the others, and a failure in it keeps them from
    // running, so they can use m_server without checking it again.
    void initTestCase();
    void requests_data();
    void requests();
    void handshakeAndRoutes_data();
    void handshakeAndRoutes();
    void keepsConnectionAlive();
    void health();
    void databaseDown();
    void limits_data();
    void limits();
    void tooManyConnections();
    void token_data();
    void token();
    void tokenNeededBeyondLoopback();
    void stopsOnSignal();
    void crashPoints_data();
    void crashPoints();
    void help_data();
    void help();
    void helpListsHostedObjects();
    void listenError();
    void missingSqliteFile();
};

void TstAppServerProtocol::initTestCase()
{
    m_server = std::make_unique<TestServer>(kSqlite, QStringList{QStringLiteral("--verbose")});
    QVERIFY2(m_server->Ok(), qPrintable(m_server->Error()));
}

// Request bodies and what comes back: HTTP status, then per answer object its
// kind and id ("" for no body at all).
void TstAppServerProtocol::requests_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("answers");

    // Bodies are passed on as bytes, so that a row can send text that is not valid JSON at all.
    auto row = [](const char* name, const std::string& body, int status, const char* answers) {
        QTest::newRow(name) << QByteArray::fromStdString(body) << status << QString::fromUtf8(answers);
    };
    row("call", call("GetParamDesc", "[]", "7"), 200, "ok 7");
    row("string id", call("GetParamDesc", "[]", "\"a-1\""), 200, "ok \"a-1\"");
    row("null id", call("GetParamDesc", "[]", "null"), 200, "ok null");
    row("no params member", R"({"jsonrpc":"2.0","id":3,"method":"GetParamDesc"})", 200, "ok 3");
    // No id can be taken from a text that does not parse, so the answer carries null.
    row("parse error", R"({"jsonrpc":"2.0","id":1,"method":)", 200, "E-32700 null");
    row("not JSON at all", "GetParamDesc", 200, "E-32700 null");
    row("NaN is not JSON", call("GetParamDescCli", "[NaN]"), 200, "E-32700 null");
    row("not an object", "42", 200, "E-32600 null");
    // The request is refused, but its id could be read and comes back, so a client can still match
    // the answer.
    row("no version", R"({"id":1,"method":"GetParamDesc","params":[]})", 200, "E-32600 1");
    row("wrong version", R"({"jsonrpc":"1.0","id":1,"method":"GetParamDesc","params":[]})", 200, "E-32600 1");
    row("method not text", R"({"jsonrpc":"2.0","id":1,"method":5,"params":[]})", 200, "E-32600 1");
    row("params not a list", R"({"jsonrpc":"2.0","id":1,"method":"GetParamDesc","params":"x"})", 200,
        "E-32600 1");
    // An object is not an allowed id, so it is not echoed and the answer carries null.
    row("object id", R"({"jsonrpc":"2.0","id":{},"method":"GetParamDesc","params":[]})", 200, "E-32600 null");
    // A request without an id normally gets no answer, but this one is not a valid request, so it
    // does not count as a notification and is answered with a null id.
    row("invalid without id", R"({"jsonrpc":"2.0","method":1,"params":"bar"})", 200, "E-32600 null");
    // Named parameters are legal in JSON-RPC, so the request itself is valid; it is the method
    // that refuses them, hence -32602 and not -32600.
    row("named params", R"({"jsonrpc":"2.0","id":1,"method":"GetParamDescCli","params":{"client":"1"}})", 200,
        "E-32602 1");
    row("unknown method", call("GetTudo", "[]"), 200, "E-32601 1");
    row("reserved method", call("rpc.discover", "[]"), 200, "E-32601 1");
    row("method names are exact", call("getparamdesc", "[]"), 200, "E-32601 1");
    row("too few params", call("GetGeral", R"(["0000000001","0000000001","","P"])"), 200, "E-32602 1");
    row("too many params", call("GetParamDesc", R"(["x"])"), 200, "E-32602 1");
    row("number for text", call("GetParamDescCli", "[1]"), 200, "E-32602 1");
    row("null for text", call("GetParamDescCli", "[null]"), 200, "E-32602 1");
    row("text over its size", call("GetParamDescCli", R"(["0000000000000000000001"])"), 200, "E-32602 1");
    row("text outside Windows-1252", call("GetParamDescCli", R"(["\u0100"])"), 200, "E-32602 1");
    row("levels not digits", call("GetProduto", R"(["0000000001","4a","0000000001"])"), 200, "E-32602 1");
    row("text for a delta", call("SetParamDesc", R"(["x"])"), 200, "E-32602 1");
    // A packet has rows where a delta has changes. Unlike the text above, it gets a failure result
    // and not a parameter error.
    row("a packet for a delta", call("SetParamDesc", R"([{"fields":[],"rows":[]}])"), 200, "fail 1");
    row("empty delta", call("SetParamDesc", R"([{"fields":[],"changes":[]}])"), 200, "ok 1");
    // The delta is well formed but names no column that identifies the row to delete, so the call
    // ends in a failure result.
    row("delta without its key",
        call("SetParamDesc", R"([{"fields":[{"name":"VRPEPADESKVL","type":"float"}],)"
                             R"("changes":[{"op":"delete","old":[1]}]}])"),
        200, "fail 1");
    // Without an id the sender expects no answer, so there is no body and the status is 204. The
    // next row shows that the same holds when the method does not exist.
    row("notification", R"({"jsonrpc":"2.0","method":"GetParamDesc","params":[]})", 204, "");
    row("notification of unknown method", R"({"jsonrpc":"2.0","method":"GetTudo"})", 204, "");
    // Four entries give three answers in the order sent: the call with id 1, nothing for the
    // notification, an invalid request for the bare 1, and an unknown method for id 4.
    row("batch",
        "[" + call("GetParamDesc", "[]", "1") + R"(,{"jsonrpc":"2.0","method":"GetParamDesc"},)" + "1," +
            call("GetTudo", "[]", "4") + "]",
        200, "ok 1, E-32600 null, E-32601 4");
    row("batch of notifications",
        R"([{"jsonrpc":"2.0","method":"GetParamDesc"},{"jsonrpc":"2.0","method":"X"}])", 204, "");
    // An empty list is itself an invalid request and gets one error. A list of two bad entries, in
    // the next row, gets one error for each.
    row("empty batch", "[]", 200, "E-32600 null");
    row("batch of junk", "[1,2]", 200, "E-32600 null, E-32600 null");
    // The opening 1 and a thousand more make 1001 entries. The batch is refused as a whole with
    // one error, not with 1001 of them.
    std::string flood = "[1";
    for (int i = 0; i < 1000; ++i) {
        flood += ",1";
    }
    row("batch too large", flood + "]", 200, "E-32600 null");
}

void TstAppServerProtocol::requests()
{
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(QString, answers);
    RpcClient c = m_server->Client();
    // Post sends the body as it stands, which the malformed requests need; Call would build a
    // valid request around its arguments.
    const RpcAnswer a = c.Post(body.toStdString());
    QCOMPARE(a.HttpStatus, status);
    QStringList got;
    // A batch gives one text per answer and a single answer gives one. With no body the list stays
    // empty and joins to "", which is what the notification rows expect.
    if (a.Json.GetType() == kvl::Variant::Type::Array) {
        for (const kvl::Variant& v : a.Json.AsArray()) {
            got << kindOf(v) + QLatin1Char(' ') + idOf(v);
        }
    } else if (!a.Body.empty()) {
        QVERIFY2(a.DecodeError.isEmpty(), qPrintable(a.DecodeError));
        got << kindOf(a.Json) + QLatin1Char(' ') + idOf(a.Json);
        QCOMPARE(a.Json[QStringLiteral("jsonrpc")].AsString(), QStringLiteral("2.0"));
    }
    QCOMPARE(got.join(QStringLiteral(", ")), answers);
    // Errors and failures must carry a message for the user. "E-3" matches the codes in the table,
    // which all begin with -3. A batch is let through by the second condition, as its messages sit
    // in the separate entries.
    if (got.join(QString()).contains(QLatin1String("E-3")) ||
        got.join(QString()).contains(QLatin1String("fail"))) {
        QVERIFY2(!a.Message().isEmpty() || a.Json.GetType() == kvl::Variant::Type::Array, a.Body.c_str());
    }
    // Nothing a refused request carried was stored, and the server answers at once.
    auto session = m_server->Database().Open();
    QCOMPARE(StoredRows(*session, QStringLiteral("0000000001")), kFixtureStored);
    QVERIFY(serves(m_server->Process()));
}

void TstAppServerProtocol::handshakeAndRoutes_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("target");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("bodyHas");
    // The expected text holds the method names in sequence, so adding, removing or reordering a
    // method of this object means changing it.
    QTest::newRow("handshake")
        << "GET" << QString::fromStdString(kObject) << 200
        << R"({"server":"KVL07310.rdmParamDesc","methods":["GetParamDesc","GetParamDescCli",)"
           R"("SetParamDesc","GetProduto","GetValidaProduto","GetGeral"]})";
    QTest::newRow("unknown object") << "GET"
                                    << "/rpc/KVL07310.rdmOutro" << 404 << "não registrado";
    // A call to an object that does not exist gets 404 like the GET above it, but the body also
    // carries a JSON-RPC error code, which a client that reads only the body can use.
    QTest::newRow("call to unknown object") << "POST"
                                            << "/rpc/KVL07310.rdmOutro" << 404 << "-32601";
    QTest::newRow("unknown path") << "GET"
                                  << "/" << 404 << "message";
    // The path is known here, so the refusal is about the verb: 405, where an unknown path gives
    // 404.
    QTest::newRow("other verb") << "PUT" << QString::fromStdString(kObject) << 405 << "message";
    QTest::newRow("post to health") << "POST"
                                    << "/health" << 405 << "message";
}

void TstAppServerProtocol::handshakeAndRoutes()
{
    QFETCH(QString, method);
    QFETCH(QString, target);
    QFETCH(int, status);
    QFETCH(QString, bodyHas);
    HttpClient http(m_server->Process().Host().toStdString(), m_server->Process().Port());
    // Other verbs than GET carry a valid call, so that the refusal can come only from the target
    // or the verb and not from the body.
    const HttpResponse r = http.Request(method.toStdString(), target.toStdString(),
                                        method == QLatin1String("GET") ? "" : call("GetParamDesc", "[]"));
    QCOMPARE(r.Status, status);
    QVERIFY2(QString::fromStdString(r.Body).contains(bodyHas), r.Body.c_str());
    // Checked for refusals as well as for the handshake: a client can decode the body as UTF-8
    // JSON whatever the status.
    QCOMPARE(QString::fromStdString(r.Header("content-type")),
             QStringLiteral("application/json; charset=utf-8"));
}

// Many calls go over one connection; the server never closes it between them.
void TstAppServerProtocol::keepsConnectionAlive()
{
    HttpClient http(m_server->Process().Host().toStdString(), m_server->Process().Port());
    // The connection is opened before the loop, and after each answer it must still be open.
    QVERIFY(http.Connect());
    for (int i = 0; i < 20; ++i) {
        const HttpResponse r = http.Post(kObject, call("GetParamDescCli", R"(["0000000001"])"));
        QCOMPARE(r.Status, 200);
        QVERIFY(http.Connected());
    }
    // Waits 200 ms for a close that must not come. This covers a server that would close shortly
    // after its last answer, which the check inside the loop could miss.
    QVERIFY(!http.WaitClosed(200));
}

void TstAppServerProtocol::health()
{
    HttpClient http(m_server->Process().Host().toStdString(), m_server->Process().Port());
    const HttpResponse r = http.Get("/health");
    QCOMPARE(r.Status, 200);
    // The quotes are part of the searched text, so the body must hold ok as a whole JSON string
    // and not as part of another word.
    QVERIFY2(r.Body.find("\"ok\"") != std::string::npos, r.Body.c_str());
}

// A database that cannot be opened: every call answers with a failure the
// user can read, health says 503, and the server goes on answering. The file
// is there at the start (else the server refuses to start) and gone before
// the workers, which connect at their first call, open it.
void TstAppServerProtocol::databaseDown()
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("company.db"));
    {
        // The block closes the file before the server starts. An empty file is enough for the
        // start, as the server has not yet opened a database session.
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    AppServerProcess p;
    QVERIFY2(p.Start({QStringLiteral("--database"), file}), qPrintable(p.Error()));
    QVERIFY(QFile::remove(file));
    RpcClient c(p.Host(), p.Port());
    // Two methods are called so that a failed connection is shown to fail again on the next call,
    // not just the first time.
    for (const char* method : {"GetParamDesc", "GetParamDescCli"}) {
        // One side of the comparison is a std::string, so the texts are compared and not the
        // pointers. Each method gets as many parameters as it takes; otherwise it would answer
        // with a parameter error before needing the database.
        const RpcAnswer a = c.Call(QString::fromLatin1(method),
                                   method == std::string("GetParamDesc") ? "[]" : R"(["0000000001"])");
        QCOMPARE(a.HttpStatus, 200);
        QVERIFY2(!a.IsError() && !a.Ok(), a.Body.c_str());
        QVERIFY(!a.Message().isEmpty());
    }
    // A call reports the trouble in its body with HTTP 200, while health reports it as a status,
    // so a monitor does not have to read the body.
    QCOMPARE(c.Get("/health").HttpStatus, 503);
    QVERIFY(p.Running());
}

// Over each limit the request is refused with its status, and the server
// goes on serving others at once.
void TstAppServerProtocol::limits_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    // 8000 bytes are over both limits that limits() sets, 4096 for a body and 2048 for a header,
    // so one block serves both kinds of case.
    const QByteArray big(8000, 'x');
    QTest::newRow("body too large") << QByteArray("POST /rpc/KVL07310.rdmParamDesc HTTP/1.1\r\nHost: x\r\n"
                                                  "Content-Length: 8000\r\n\r\n") +
                                           big
                                    << 413;
    // No Content-Length announces the size here, so the server finds the excess from the chunks.
    // The chunk size is hexadecimal: 1f40 is 8000.
    QTest::newRow("body too large, chunked")
        << QByteArray(
               "POST /rpc/KVL07310.rdmParamDesc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
               "1f40\r\n") +
               big + "\r\n0\r\n\r\n"
        << 413;
    QTest::newRow("header too large")
        << QByteArray("GET /health HTTP/1.1\r\nHost: x\r\nX-Pad: ") + big + "\r\n\r\n"
        << 431;
    // 100 bytes are announced and 5 are sent. The server waits for the rest until its read
    // time-out ends the request.
    QTest::newRow("request that stops halfway")
        << QByteArray(
               "POST /rpc/KVL07310.rdmParamDesc HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"jso")
        << 408;
    // The blank line that closes a header is missing, so the server goes on waiting although each
    // line sent is complete.
    QTest::newRow("header that never ends") << QByteArray("GET /health HTTP/1.1\r\nHost: x\r\n") << 408;
    QTest::newRow("not HTTP") << QByteArray("HELLO THERE\r\n\r\n") << 400;
}

void TstAppServerProtocol::limits()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    // One server with low limits serves all rows: the first row starts it and the later ones find
    // it running. That also shows that a refused request leaves it usable for the next.
    static std::unique_ptr<AppServerProcess> limited;
    if (!limited) {
        limited = std::make_unique<AppServerProcess>();
        QVERIFY2(limited->Start(m_server->Database().ServerArgs() + QStringList{"--max-body", "4096",
                                                                                "--max-header", "2048",
                                                                                "--read-timeout", "300"}),
                 qPrintable(limited->Error()));
    }
    HttpClient bad(limited->Host().toStdString(), limited->Port());
    QVERIFY(bad.SendRaw(request.toStdString()));
    // While the bad request waits for its time-out, others are served.
    QVERIFY(serves(*limited));
    // The 5000 ms allowed here must stay well above the 300 ms read time-out, as the unfinished
    // requests are answered only when that has run out.
    const HttpResponse r = bad.ReadResponse(5000);
    QCOMPARE(r.Status, status);
    QVERIFY2(r.Body.find("message") != std::string::npos, r.Body.c_str());
    // After a refusal the rest of the request may still be on its way, so the connection cannot be
    // reused and has to be closed by the server.
    QVERIFY(bad.WaitClosed(3000));
    QVERIFY(serves(*limited));
}

// Connections over the limit get 503; once one goes, a new one is served.
void TstAppServerProtocol::tooManyConnections()
{
    AppServerProcess p;
    QVERIFY2(p.Start(m_server->Database().ServerArgs() + QStringList{"--max-connections", "3"}),
             qPrintable(p.Error()));
    // The clients are kept in the list so that their connections stay open and go on counting
    // against the limit of 3.
    std::vector<std::unique_ptr<HttpClient>> idle;
    for (int i = 0; i < 3; ++i) {
        idle.push_back(std::make_unique<HttpClient>(p.Host().toStdString(), p.Port()));
        QCOMPARE(idle.back()->Get("/health").Status, 200); // counted, and kept open
    }
    HttpClient extra(p.Host().toStdString(), p.Port());
    // Written whole before anything is read: status, headers, body and close.
    const HttpResponse busy = extra.Get("/health");
    QCOMPARE(busy.Status, 503);
    QCOMPARE(busy.Header("retry-after"), std::string("1"));
    QCOMPARE(busy.Header("content-type"), std::string("application/json; charset=utf-8"));
    QVERIFY2(busy.Body.find("Servidor ocupado") != std::string::npos, busy.Body.c_str());
    // The refused connection is closed by the server and does not linger beyond the limit.
    QVERIFY(extra.WaitClosed(3000));
    idle.front()->Close();
    // The server sees the close at its next turn.
    int status = 0;
    // Up to 50 attempts 20 ms apart give the server about a second to notice the closed
    // connection. The loop ends at the first 200, and each attempt uses a new client, since a
    // refused connection is closed.
    for (int attempt = 0; attempt < 50 && status != 200; ++attempt) {
        HttpClient again(p.Host().toStdString(), p.Port());
        status = again.Get("/health").Status;
        if (status != 200) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    QCOMPARE(status, 200);
    // A connection that was open all along still works, so neither the refusals nor the close of
    // another one disturbed it.
    QCOMPARE(idle.back()->Get("/health").Status, 200);
}

// With a token, only requests that carry it reach anything; the token never
// shows in the log.
void TstAppServerProtocol::token_data()
{
    QTest::addColumn<QString>("authorization");
    QTest::addColumn<int>("status");
    // The refused rows stand before the accepted ones and must stay there: an accepted row stores
    // a discount that remains in the database, and token() checks after each refusal that it is
    // absent.
    QTest::newRow("none") << QString() << 401;
    // Same length as the right token with a different last letter, so comparing just the length or
    // the start would let it through. The next two rows cover a token that is too long and one
    // that is cut short.
    QTest::newRow("wrong") << "Bearer s3cr3t-tokem" << 401;
    QTest::newRow("longer") << "Bearer s3cr3t-token-" << 401;
    QTest::newRow("prefix") << "Bearer s3cr3t" << 401;
    QTest::newRow("other scheme") << "Basic s3cr3t-token" << 401;
    QTest::newRow("right") << "Bearer s3cr3t-token" << 200;
    QTest::newRow("scheme in any case") << "bearer s3cr3t-token" << 200;
}

void TstAppServerProtocol::token()
{
    QFETCH(QString, authorization);
    QFETCH(int, status);
    // Started by the first row and shared by the rest. It has a database of its own, so the
    // discount stored by the accepted rows does not reach m_server's. The verbose log is needed
    // for the checks on the output below.
    static std::unique_ptr<TestServer> guarded;
    if (!guarded) {
        guarded =
            std::make_unique<TestServer>(kSqlite, QStringList{QStringLiteral("--verbose")},
                                         kvl::test::EnvChanges{{"KVL_APPSERVER_TOKEN", "s3cr3t-token"}});
    }
    QVERIFY2(guarded->Ok(), qPrintable(guarded->Error()));
    // Without a value the header is left out altogether, which differs from sending an empty one.
    const std::string header =
        authorization.isEmpty() ? std::string() : "Authorization: " + authorization.toStdString() + "\r\n";
    HttpClient http(guarded->Process().Host().toStdString(), guarded->Process().Port());
    // The handshake and health are behind the token as well, not just the calls that change data.
    QCOMPARE(http.Get(kObject, header).Status, status);
    QCOMPARE(http.Get("/health", header).Status, status);
    // A write is used because its effect can be looked up: the status says what the server
    // answered, and the stored rows say whether the call was carried out.
    const HttpResponse post = http.Post(kObject, call("SetParamDesc", "[" + insertDelta("C") + "]"), header);
    QCOMPARE(post.Status, status);
    if (status == 401) {
        QCOMPARE(QString::fromStdString(post.Header("www-authenticate")), QStringLiteral("Bearer"));
    }
    auto session = guarded->Database().Open();
    const QString stored = StoredRows(*session, QStringLiteral("0000000001"));
    QCOMPARE(stored.contains(QLatin1String("0000000004|*|C")), status == 200);
    // Every token in the table contains this text, so a refused token must not be logged either,
    // nor a shortened form that keeps this beginning.
    QVERIFY(!guarded->Process().Output().contains(QLatin1String("s3cr3t")));
    if (status == 200) {
        // The line is written once the answer has gone out.
        QTRY_VERIFY2_WITH_TIMEOUT(guarded->Process().Output().contains(QLatin1String("SetParamDesc 200")),
                                  qPrintable(guarded->Process().Output()), 3000);
    }
}

void TstAppServerProtocol::tokenNeededBeyondLoopback()
{
    AppServerProcess open;
    // Listening on all interfaces without a token is refused before the server serves anything:
    // Start fails, and the process ends by itself with status 2.
    QVERIFY(!open.Start(m_server->Database().ServerArgs() + QStringList{"--listen", "0.0.0.0"},
                        {{"KVL_APPSERVER_TOKEN", std::nullopt}}));
    QCOMPARE(open.Wait(5000), 2);
    QVERIFY2(open.Output().contains(QLatin1String("sem token")), qPrintable(open.Output()));

    AppServerProcess guarded;
    // With a token, and with plain text allowed on purpose, the same listen option is accepted.
    QVERIFY2(guarded.Start(m_server->Database().ServerArgs() +
                               QStringList{"--listen", "0.0.0.0", "--allow-plaintext"},
                           {{"KVL_APPSERVER_TOKEN", "t0ken"}}),
             qPrintable(guarded.Error()));
    HttpClient http("127.0.0.1", guarded.Port());
    QCOMPARE(http.Get("/health", "Authorization: Bearer t0ken\r\n").Status, 200);
}

// SIGTERM stops the server with status 0, even with a client connected.
void TstAppServerProtocol::stopsOnSignal()
{
    AppServerProcess p;
    QVERIFY2(p.Start(m_server->Database().ServerArgs()), qPrintable(p.Error()));
    HttpClient idle(p.Host().toStdString(), p.Port());
    // The answered request makes sure that the server holds this connection when the signal comes,
    // and that it is not still waiting to be accepted.
    QCOMPARE(idle.Get("/health").Status, 200);
    QCOMPARE(p.Stop(5000), 0);
    // The client also sees its connection end, so it is not left waiting on a server that has
    // gone.
    QVERIFY(idle.WaitClosed(1000));
}

// KVL_CRASH_AT ends the server at the named point of SetParamDesc; the
// delta is then stored whole or not at all.
void TstAppServerProtocol::crashPoints_data()
{
    QTest::addColumn<QString>("point");
    QTest::addColumn<bool>("stored");
    // Up to the commit nothing may remain. In the last row the client gets no answer although the
    // rows are stored, so a missing answer does not tell a client that its change was lost.
    QTest::newRow("after the first statement") << "stmt:1" << false;
    QTest::newRow("after the second statement") << "stmt:2" << false;
    QTest::newRow("before commit") << "before_commit" << false;
    QTest::newRow("after commit") << "after_commit" << true;
}

void TstAppServerProtocol::crashPoints()
{
    QFETCH(QString, point);
    QFETCH(bool, stored);
    // Each row needs its own server and database, since the crash ends the process and the stored
    // rows are what is checked.
    TestServer s(kSqlite, {}, {{"KVL_CRASH_AT", point.toStdString()}});
    QVERIFY2(s.Ok(), qPrintable(s.Error()));
    RpcClient c = s.Client();
    // Reads pass the points untouched.
    QVERIFY(c.Call(QStringLiteral("GetParamDescCli"), R"(["0000000001"])").Ok());
    std::string two = insertDelta("C");
    // Replaces the four closing characters "]}]}" by the end of the first change, a second insert
    // and the closing characters again. The delta then has two inserts, with presentations C and
    // D, which is what makes a half-stored result possible.
    two.replace(two.find("]}]}"), 4,
                R"(]},{"op":"insert","new":["0000000001","0000000001","0000000004","*","D",4,"*"]}]})");
    const RpcAnswer a = c.Call(QStringLiteral("SetParamDesc"), "[" + two + "]");
    QCOMPARE(a.HttpStatus, 0); // no answer came
    // Waiting for the end of the process comes before opening the database, so that the rows read
    // are those that survived the crash.
    QCOMPARE(s.Process().Wait(5000), 137);
    auto session = s.Database().Open();
    const QString rows = StoredRows(*session, QStringLiteral("0000000001"));
    // Both rows are held to the same flag: one stored without the other fails the test at any
    // crash point.
    QCOMPARE(rows.contains(QLatin1String("0000000004|*|C")), stored);
    QCOMPARE(rows.contains(QLatin1String("0000000004|*|D")), stored);
}

// Help and every refusal of the command line in Portuguese, with its exit status.
void TstAppServerProtocol::help_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("text");
    QTest::newRow("help") << QStringList{"--help"} << 0 << "Uso: kvl-appserver [OPÇÕES]";
    QTest::newRow("help lists the limits") << QStringList{"--help"} << 0 << "--max-connections-per-peer N";
    QTest::newRow("unknown option") << QStringList{"--bogus"} << 2 << "opção desconhecida: --bogus";
    QTest::newRow("no value") << QStringList{"--port"} << 2 << "a opção --port precisa de um valor";
    QTest::newRow("not a number") << QStringList{"--port", "abc"} << 2
                                  << "--port espera um número inteiro de 0 a 65535, não 'abc'";
    // The text stops before the upper bound, so the maximum can change without touching this row.
    QTest::newRow("out of range") << QStringList{"--head-timeout", "0"} << 2
                                  << "--head-timeout espera um número inteiro de 1 a";
    QTest::newRow("two databases") << QStringList{"--database", "/tmp/x.db", "--pg", "dbname=x"} << 2
                                   << "--database e --pg excluem uma à outra";
    // Reading /dev/null gives nothing at once, so it serves as an empty token file. The refusal
    // concerns the token, so the database file need not exist.
    QTest::newRow("empty token file")
        << QStringList{"--database", "/tmp/x.db", "--listen", "192.0.2.77", "--token-file", "/dev/null"} << 2
        << "o arquivo de token /dev/null está vazio";
}

void TstAppServerProtocol::help()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, text);
    // Run directly instead of through AppServerProcess, because the program is expected to end by
    // itself and its two output streams are checked separately.
    QProcess p;
    // Keeps a configuration file on the developer's machine from changing the result: the variable
    // that could name one is removed, and the user's configuration directory points to a place
    // that does not exist.
    p.setProcessEnvironment([] {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("KVL_CONFIG"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), QStringLiteral("/nonexistent-kvl-config"));
        return env;
    }());
    p.start(AppServerProcess::Executable(), args);
    QVERIFY(p.waitForFinished(5000));
    QCOMPARE(p.exitCode(), exitCode);
    // Help that was asked for goes to standard output, and refusals go to standard error, so a
    // script reading the output does not take a complaint for a result.
    const QString out =
        QString::fromUtf8(exitCode == 0 ? p.readAllStandardOutput() : p.readAllStandardError());
    QVERIFY2(out.contains(text), qPrintable(out));
    // Each refusal must also point to --help, whatever option it is about.
    if (exitCode != 0) {
        QVERIFY2(out.contains(QStringLiteral("kvl-appserver --help lista as opções")), qPrintable(out));
    }
}

// A SQLite file that does not exist: the server does not listen, and says
// to make it with kvl-db init, exit 2 (the unit does not restart it).
void TstAppServerProtocol::missingSqliteFile()
{
    // The directory is new and empty, so the file in it is certain to be missing, and it is
    // removed with the test.
    QTemporaryDir dir;
    const QString missing = dir.filePath(QStringLiteral("company.db"));
    QProcess p;
    p.start(AppServerProcess::Executable(), {"--database", missing, "--port", "0"});
    QVERIFY(p.waitForFinished(5000));
    QCOMPARE(p.exitCode(), 2);
    const QString err = QString::fromUtf8(p.readAllStandardError());
    QVERIFY2(
        err.contains(
            QStringLiteral("o banco de dados SQLite %1 não existe: crie-o com kvl-db init").arg(missing)),
        qPrintable(err));
    QVERIFY(!QString::fromUtf8(p.readAllStandardOutput()).contains(QStringLiteral("listening")));
    // Opening a SQLite database usually creates a missing file. The refusal must leave none
    // behind, or a second start would find an empty database and go ahead.
    QVERIFY(!QFile::exists(missing));
}

// The help names the server objects the server hosts, each one answering its
// handshake, the bulk object among them.
void TstAppServerProtocol::helpListsHostedObjects()
{
    QProcess p;
    p.start(AppServerProcess::Executable(), {QStringLiteral("--help")});
    QVERIFY(p.waitForFinished(5000));
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    // The part of the help up to this text is where the objects are looked for. A missing marker
    // gives -1, which the check below catches before the text is cut there.
    const qsizetype end = out.indexOf(QStringLiteral("HTTP/1.1."));
    QVERIFY2(end > 0, qPrintable(out));
    // The digits are optional because an object such as KVL.rdmSessao has none, while
    // KVL07313.rdmLoteDesc has five.
    static const QRegularExpression name(QStringLiteral(R"(KVL\d*\.rdm\w+)"));
    QStringList named;
    for (auto it = name.globalMatch(out.left(end)); it.hasNext();) {
        named << it.next().captured();
    }
    // These two checks also keep the loop below from passing on an empty list, should the names no
    // longer be found in the help.
    QVERIFY2(named.contains(QStringLiteral("KVL07313.rdmLoteDesc")), qPrintable(out));
    QVERIFY2(named.contains(QStringLiteral("KVL.rdmSessao")), qPrintable(out));
    HttpClient http(m_server->Process().Host().toStdString(), m_server->Process().Port());
    for (const QString& object : named) {
        // The handshake answers 404 for an object that is not registered, so a name listed in the
        // help but not hosted fails here.
        const HttpResponse r = http.Get("/rpc/" + object.toStdString());
        QVERIFY2(r.Status == 200, qPrintable(object));
    }
    // The object list grows with the server, so its lines are held to 78 characters to fit a
    // terminal. The text is decoded first, so an accented letter counts as one.
    for (const QString& line : out.left(end).split(QLatin1Char('\n'))) {
        QVERIFY2(line.size() <= 78, qPrintable(line));
    }
}

// A port another server holds: said in Portuguese, exit 1.
void TstAppServerProtocol::listenError()
{
    AppServerProcess p;
    QVERIFY2(p.Start(m_server->Database().ServerArgs()), qPrintable(p.Error()));
    QProcess second;
    // Takes the port that the first server really got. The first one stays in scope to the end of
    // the test, so the port is held while the second tries it.
    second.start(AppServerProcess::Executable(),
                 m_server->Database().ServerArgs() + QStringList{"--port", QString::number(p.Port())});
    QVERIFY(second.waitForFinished(5000));
    // Differs from the 2 given for a wrong command line: the options are right here, and the same
    // start can succeed once the port is free.
    QCOMPARE(second.exitCode(), 1);
    const QString err = QString::fromUtf8(second.readAllStandardError());
    QVERIFY2(err.contains(QStringLiteral("não foi possível escutar em 127.0.0.1:") +
                          QString::number(p.Port()) + QStringLiteral(": o endereço já está em uso")),
             qPrintable(err));
}

// No display is needed, as this main creates a core application. It runs the slots in the order
// they are declared in the class, which is not quite the order of their definitions above.
QTEST_GUILESS_MAIN(TstAppServerProtocol)
#include "tst_appserver_protocol.moc"
