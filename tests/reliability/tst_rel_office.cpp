// The server on an office network, tried as a hostile or faulty client
// would: silent connections, one address taking every slot, batches that
// build enormous answers or hold every worker, request smuggling, secrets
// in the command line, the database's set-up in answers, forged log lines,
// Connection: close, and ids that do not fit a double. Each runs the real
// kvl-appserver with its default limits unless the case is about a limit.
#include "platform/db/params.h"
#include "platform/db/session.h"
#include "tests/support/httpclient.h"
#include "tests/support/testserver.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using kvl::test::AppServerProcess;
using kvl::test::HttpClient;
using kvl::test::HttpResponse;
using kvl::test::TestServer;

namespace {

const QString kSqlite = QStringLiteral("sqlite3");
const std::string kObject = "/rpc/KVL07310.rdmParamDesc";
const char kBigClient[] = "0000000002";
constexpr int kBigRows = 9999;

// A TCP connection from a loopback address of the test's choosing: every
// 127.x.y.z is this machine, so one test plays several offices' addresses.
class RawSocket {
public:
    RawSocket(const char* from, int port) : m_fd(kvl::test::ConnectFrom(from, port)) {}
    ~RawSocket()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    RawSocket(const RawSocket&) = delete;
    RawSocket& operator=(const RawSocket&) = delete;

    bool Ok() const { return m_fd >= 0; }
    bool Send(std::string_view bytes)
    {
        return ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }

    // What the server sent until it closed or timeoutMs passed; closed says which.
    std::string Read(int timeoutMs, bool* closed = nullptr)
    {
        std::string in;
        char buf[65536];
        for (;;) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0) {
                break;
            }
            const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
            if (n <= 0) {
                if (closed) {
                    *closed = true;
                }
                return in;
            }
            in.append(buf, std::size_t(n));
        }
        if (closed) {
            *closed = false;
        }
        return in;
    }

    // One whole answer (its head and Content-Length bytes), or what came
    // before timeoutMs.
    std::string ReadAnswer(int timeoutMs)
    {
        std::string in;
        char buf[65536];
        for (;;) {
            const std::size_t head = in.find("\r\n\r\n");
            if (head != std::string::npos) {
                const std::size_t at = in.find("Content-Length: ");
                const std::size_t length = at < head ? std::stoul(in.substr(at + 16)) : 0;
                if (in.size() >= head + 4 + length) {
                    return in;
                }
            }
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0) {
                return in;
            }
            const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
            if (n <= 0) {
                return in;
            }
            in.append(buf, std::size_t(n));
        }
    }

private:
    int m_fd = -1;
};

std::string call(const std::string& id, const std::string& method, const std::string& params)
{
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method + R"(","params":)" + params + "}";
}

std::string post(const std::string& body, const std::string& headers = {})
{
    return "POST " + kObject + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A client with 9,999 discount rows, as large as a client gets.
void addBigClient(TestServer& s)
{
    auto session = s.Database().Open();
    kvl::db::Transaction tx(*session);
    kvl::db::TParams p;
    p.Add(QStringLiteral("C")).SetAsString(QString::fromLatin1(kBigClient));
    session->Execute(QStringLiteral("DELETE FROM PADESCKVL WHERE CDCLIENTE = :C"), p);
    const QString sql =
        QStringLiteral("INSERT INTO PADESCKVL (CDCLIENTE, CDPADESCKVLV, CDGRUPPROD, CDSUBGRPROD,"
                       " CDPRODUTO, IDPADESCAPRE, VRPEPADESKVL) VALUES (:C, :K, '0000000001',"
                       " '0000000004', :P, 'P', 12.5)");
    for (int i = 1; i <= kBigRows; ++i) {
        p.Add(QStringLiteral("K")).SetAsString(QStringLiteral("%1").arg(i, 4, 10, QLatin1Char('0')));
        p.Add(QStringLiteral("P")).SetAsString(QStringLiteral("B%1").arg(i, 6, 10, QLatin1Char('0')));
        session->Execute(sql, p);
    }
    tx.Commit();
}

long long statusKb(pid_t pid, const char* key)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith(key)) {
            return line.mid(int(qstrlen(key))).trimmed().split(' ').front().toLongLong();
        }
    }
    return -1;
}

QString storedRows(TestServer& s)
{
    auto session = s.Database().Open();
    const kvl::Packet p = session->Query(QStringLiteral("SELECT COUNT(*) AS N FROM PADESCKVL"), {},
                                         {{QStringLiteral("N"), kvl::TFieldType::ftFloat, 0}});
    return QString::number(p.Rows.front().Number(0));
}

std::string insertDelta()
{
    return R"({"fields":[)"
           R"({"name":"CDCLIENTE","type":"string","size":21},{"name":"CDGRUPPROD","type":"string","size":10},)"
           R"({"name":"CDSUBGRPROD","type":"string","size":10},{"name":"CDPRODUTO","type":"string","size":10},)"
           R"({"name":"IDPADESCAPRE","type":"string","size":1},{"name":"VRPEPADESKVL","type":"float"},)"
           R"({"name":"CDPADESCKVLV","type":"string","size":4}],"changes":[{"op":"insert","new":)"
           R"(["0000000001","0000000001","0000000004","*","D",1.5,"*"]}]})";
}

} // namespace

class TstRelOffice : public QObject {
    Q_OBJECT
    std::unique_ptr<TestServer> m_server; // default limits, a 9,999-row client

private slots:
    void initTestCase();
    void silentConnectionsLockNobodyOut();
    void oneAddressCannotTakeEverySlot();
    void headTimeIsForNewConnectionsIdleTimeBetweenRequests();
    void answerBudgetBoundsABatch();
    void answerBudgetBoundsOneAnswer();
    void aBatchDoesNotHoldEveryWorker();
    void transferEncodingOtherThanChunkedIsRefused_data();
    void transferEncodingOtherThanChunkedIsRefused();
    void connectionCloseIsHonoured_data();
    void connectionCloseIsHonoured();
    void passwordSpellingsAreRefused_data();
    void passwordSpellingsAreRefused();
    void callersDoNotSeeTheDatabaseSetUp();
    void clientValuesAreEscapedInTheLog();
    void idsComeBackAsSent_data();
    void idsComeBackAsSent();
};

void TstRelOffice::initTestCase()
{
    // The limits of a small office, so that the sockets below stay within a
    // test's open files (the defaults are sized for 500 desks).
    m_server = std::make_unique<TestServer>(
        kSqlite, QStringList{"--max-connections", "256", "--max-connections-per-peer", "128"});
    QVERIFY2(m_server->Ok(), qPrintable(m_server->Error()));
    addBigClient(*m_server);
}

// 256 connections that never send a byte (the connection limit here)
// leave the desks served, and are closed after the head time.
void TstRelOffice::silentConnectionsLockNobodyOut()
{
    const int port = m_server->Process().Port();
    std::vector<std::unique_ptr<RawSocket>> silent;
    for (int i = 0; i < 256; ++i) {
        silent.push_back(std::make_unique<RawSocket>("127.0.0.2", port));
        QVERIFY(silent.back()->Ok());
    }
    QThread::msleep(200); // every one accepted or refused by now
    HttpClient desk("127.0.0.1", port);
    QCOMPARE(desk.Get("/health").Status, 200);
    const HttpResponse r = desk.Post(kObject, call("1", "GetParamDesc", "[]"));
    QCOMPARE(r.Status, 200);
    QVERIFY2(r.Body.find("\"ok\":true") != std::string::npos, r.Body.c_str());
    // Each silent connection is closed (or was refused) well before the idle time.
    for (auto& s : silent) {
        bool closed = false;
        s->Read(15000, &closed);
        QVERIFY(closed);
    }
}

// Fifty desks behind one NAT address, two connections each, are served; the
// address's next connection is refused, and another address is not.
void TstRelOffice::oneAddressCannotTakeEverySlot()
{
    const int port = m_server->Process().Port();
    std::vector<std::unique_ptr<RawSocket>> desks;
    for (int i = 0; i < 128; ++i) {
        desks.push_back(std::make_unique<RawSocket>("127.0.0.3", port));
        QVERIFY(desks.back()->Ok());
        QVERIFY(desks.back()->Send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
        const std::string answer = desks.back()->Read(200);
        QVERIFY2(answer.rfind("HTTP/1.1 200", 0) == 0, answer.c_str());
    }
    RawSocket over("127.0.0.3", port);
    QVERIFY(over.Ok());
    bool closed = false;
    const std::string refused = over.Read(3000, &closed);
    QVERIFY2(refused.rfind("HTTP/1.1 503", 0) == 0, refused.c_str());
    QVERIFY2(refused.find("deste endere") != std::string::npos, refused.c_str());
    QVERIFY(closed);
    HttpClient other("127.0.0.1", port);
    QCOMPARE(other.Get("/health").Status, 200);
}

// A served connection kept alive is not closed at the head time; a new one
// that stays silent is.
void TstRelOffice::headTimeIsForNewConnectionsIdleTimeBetweenRequests()
{
    AppServerProcess p;
    QVERIFY2(p.Start(m_server->Database().ServerArgs() + QStringList{"--head-timeout", "300"}),
             qPrintable(p.Error()));
    RawSocket served("127.0.0.1", p.Port());
    QVERIFY(served.Send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
    QVERIFY(served.Read(2000).rfind("HTTP/1.1 200", 0) == 0);
    RawSocket silent("127.0.0.1", p.Port());
    bool closed = false;
    silent.Read(5000, &closed);
    QVERIFY(closed);
    // Well past the head time, the served connection carries another request.
    QVERIFY(served.Send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string again = served.Read(2000, &closed);
    QVERIFY2(again.rfind("HTTP/1.1 200", 0) == 0, again.c_str());
}

// 100 reads of the largest client in one 8 KB batch: the answer stays within
// the budget, the members past it are refused with a JSON-RPC error without
// being run (a write among them stores nothing), and the server's memory
// stays near what one answer costs.
void TstRelOffice::answerBudgetBoundsABatch()
{
    const pid_t pid = m_server->Process().Pid();
    const long long before = statusKb(pid, "VmHWM:");
    QVERIFY(before > 0);
    const QString rowsBefore = storedRows(*m_server);
    std::string batch = "[";
    for (int i = 0; i < 100; ++i) {
        batch +=
            call(std::to_string(i), "GetParamDescCli", std::string(R"([")") + kBigClient + R"("])") + ",";
    }
    batch += call("100", "SetParamDesc", "[" + insertDelta() + "]") + "]";
    HttpClient http("127.0.0.1", m_server->Process().Port());
    http.TimeoutMs = 60000;
    const HttpResponse r = http.Post(kObject, batch);
    QCOMPARE(r.Status, 200);
    const long long after = statusKb(pid, "VmHWM:");
    QVERIFY2(r.Body.size() <= 16u * 1024 * 1024 + 100 * 300, qPrintable(QString::number(r.Body.size())));
    QJsonParseError pe{};
    const QJsonArray answers = QJsonDocument::fromJson(QByteArray::fromStdString(r.Body), &pe).array();
    QCOMPARE(answers.size(), 101);
    QVERIFY(answers.first().toObject().value("result").toObject().value("ok").toBool());
    QCOMPARE(answers.at(99).toObject().value("error").toObject().value("code").toInt(), -32001);
    const QJsonObject last = answers.last().toObject().value("error").toObject();
    QCOMPARE(last.value("code").toInt(), -32001);
    QVERIFY2(last.value("message").toString().contains(QStringLiteral("não executado")),
             qPrintable(last.value("message").toString()));
    QCOMPARE(storedRows(*m_server), rowsBefore);
    // Unbounded, the same batch took 170 MB of answer and half a gigabyte.
    QVERIFY2(after - before < 150 * 1024,
             qPrintable(QStringLiteral("%1 kB -> %2 kB").arg(before).arg(after)));
}

// One answer larger than the budget (set low here) is refused whole.
void TstRelOffice::answerBudgetBoundsOneAnswer()
{
    AppServerProcess p;
    QVERIFY2(p.Start(m_server->Database().ServerArgs() + QStringList{"--max-answer", "65536"}),
             qPrintable(p.Error()));
    HttpClient http("127.0.0.1", p.Port());
    const HttpResponse big =
        http.Post(kObject, call("7", "GetParamDescCli", std::string(R"([")") + kBigClient + R"("])"));
    QCOMPARE(big.Status, 200);
    QVERIFY2(big.Body.size() < 1000, big.Body.c_str());
    QVERIFY2(big.Body.find(R"("id":7,"error":{"code":-32001)") != std::string::npos, big.Body.c_str());
    QVERIFY2(big.Body.find("65536 bytes") != std::string::npos, big.Body.c_str());
    const HttpResponse small = http.Post(kObject, call("8", "GetParamDescCli", R"(["0000000001"])"));
    QVERIFY2(small.Body.find("\"ok\":true") != std::string::npos, small.Body.c_str());
}

// With one worker busy on a long batch, another desk's call and /health are
// answered before the batch is: its members take turns with other calls,
// and /health needs no worker.
void TstRelOffice::aBatchDoesNotHoldEveryWorker()
{
    AppServerProcess p;
    QVERIFY2(p.Start(m_server->Database().ServerArgs() +
                     QStringList{"--threads", "1", "--max-answer", "1000000000"}),
             qPrintable(p.Error()));
    std::string batch = "[";
    for (int i = 0; i < 60; ++i) {
        batch += (i ? "," : "") +
                 call(std::to_string(i), "GetParamDescCli", std::string(R"([")") + kBigClient + R"("])");
    }
    batch += "]";
    RawSocket batcher("127.0.0.1", p.Port());
    RawSocket desk("127.0.0.1", p.Port());
    RawSocket health("127.0.0.1", p.Port());
    QVERIFY(batcher.Send(post(batch)));
    QThread::msleep(50);
    QVERIFY(desk.Send(post(call("1", "GetParamDesc", "[]"))));
    QVERIFY(health.Send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string deskAnswer = desk.ReadAnswer(30000);
    const std::string healthAnswer = health.ReadAnswer(30000);
    // Read only now: the batch's answer is still being built.
    bool closed = false;
    const std::string batchStart = batcher.Read(0, &closed);
    QVERIFY2(deskAnswer.find("\"ok\":true") != std::string::npos, deskAnswer.c_str());
    QVERIFY2(healthAnswer.find("\"busy\":1") != std::string::npos, healthAnswer.c_str());
    QVERIFY2(batchStart.empty(), "the batch was answered before the desk");
    QVERIFY(batcher.ReadAnswer(60000).rfind("HTTP/1.1 200", 0) == 0);
}

void TstRelOffice::transferEncodingOtherThanChunkedIsRefused_data()
{
    QTest::addColumn<QString>("encoding");
    QTest::newRow("gzip") << "Transfer-Encoding: gzip\r\n";
    QTest::newRow("gzip then chunked") << "Transfer-Encoding: gzip, chunked\r\n";
    QTest::newRow("chunked then gzip") << "Transfer-Encoding: chunked, gzip\r\n";
    QTest::newRow("two fields") << "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n";
    QTest::newRow("with a length") << "Transfer-Encoding: identity\r\nContent-Length: 4\r\n";
}

// The body of such a request must not be read as a request of its own: a
// write hidden in it is never run.
void TstRelOffice::transferEncodingOtherThanChunkedIsRefused()
{
    QFETCH(QString, encoding);
    const QString rowsBefore = storedRows(*m_server);
    const std::string hidden = post(call("2", "SetParamDesc", "[" + insertDelta() + "]"));
    RawSocket s("127.0.0.1", m_server->Process().Port());
    QVERIFY(
        s.Send("POST " + kObject + " HTTP/1.1\r\nHost: x\r\n" + encoding.toStdString() + "\r\n" + hidden));
    bool closed = false;
    const std::string answer = s.Read(5000, &closed);
    QVERIFY2(answer.rfind("HTTP/1.1 400", 0) == 0, answer.c_str());
    QVERIFY2(answer.find("HTTP/1.1", 8) == std::string::npos, answer.c_str()); // one answer only
    QVERIFY(closed);
    QCOMPARE(storedRows(*m_server), rowsBefore);
}

void TstRelOffice::connectionCloseIsHonoured_data()
{
    QTest::addColumn<QString>("request");
    QTest::newRow("call") << QString::fromStdString(
        post(call("3", "GetParamDesc", "[]"), "Connection: close\r\n"));
    QTest::newRow("health") << "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    QTest::newRow("handshake") << QString::fromStdString("GET " + kObject +
                                                         " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    QTest::newRow("unknown path") << "GET /nada HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
}

// The answer says close and the server closes at once, so a client that waits
// for the close does not hang.
void TstRelOffice::connectionCloseIsHonoured()
{
    QFETCH(QString, request);
    RawSocket s("127.0.0.1", m_server->Process().Port());
    QVERIFY(s.Send(request.toStdString()));
    bool closed = false;
    const std::string answer = s.Read(3000, &closed);
    QVERIFY2(answer.find("\r\nConnection: close\r\n") != std::string::npos, answer.c_str());
    QVERIFY(closed);
}

void TstRelOffice::passwordSpellingsAreRefused_data()
{
    QTest::addColumn<QString>("conninfo");
    QTest::newRow("keyword") << "host=/tmp dbname=x password=S3cr3t";
    QTest::newRow("keyword, quoted with spaces") << "host=/tmp dbname=x password = 'S3cr3t'";
    QTest::newRow("empty keyword") << "host=/tmp dbname=x password=";
    QTest::newRow("URI user information") << "postgresql://kvl:S3cr3t@/x";
    QTest::newRow("URI query") << "postgresql:///x?password=S3cr3t";
    QTest::newRow("URI query, name percent-encoded") << "postgresql:///x?pass%77ord=S3cr3t";
    QTest::newRow("URI query, all percent-encoded") << "postgres:///x?%70%61%73%73%77%6f%72%64=S3cr3t";
    QTest::newRow("not a connection string") << "host=/tmp pass%77ord=S3cr3t";
}

// In --pg and in the settings file alike, with the secret in no message.
void TstRelOffice::passwordSpellingsAreRefused()
{
    QFETCH(QString, conninfo);
    QTemporaryDir dir;
    const QString ini = dir.filePath(QStringLiteral("kvl.ini"));
    {
        QFile f(ini);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("[database]\ndriver=postgresql\nconnection=" + conninfo.toUtf8() + "\n");
    }
    for (const QStringList& args : {QStringList{"--pg", conninfo}, QStringList{"--config", ini}}) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("KVL_CONFIG"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.path());
        p.setProcessEnvironment(env);
        p.start(AppServerProcess::Executable(), args + QStringList{"--port", "0"});
        QVERIFY(p.waitForFinished(5000));
        const QString err = QString::fromUtf8(p.readAllStandardError());
        QCOMPARE(p.exitCode(), 2);
        QVERIFY2(err.contains(QStringLiteral("cadeia de conexão")), qPrintable(err));
        QVERIFY2(!err.contains(QLatin1String("S3cr3t")), qPrintable(err));
    }
}

// PostgreSQL out of reach: /health and a call say so in a short text with no
// host, socket, port, user or database name; the log has libpq's own text.
void TstRelOffice::callersDoNotSeeTheDatabaseSetUp()
{
    QTemporaryDir dir;
    AppServerProcess p;
    const QString socketDir = dir.path() + QStringLiteral("/sockdir-kvl");
    QVERIFY2(p.Start({"--pg", "host=" + socketDir + " port=5999 dbname=empresa_kvl user=usuario_kvl"}),
             qPrintable(p.Error()));
    HttpClient http("127.0.0.1", p.Port());
    const HttpResponse health = http.Get("/health");
    const HttpResponse answer = http.Post(kObject, call("4", "GetParamDesc", "[]"));
    QCOMPARE(health.Status, 503);
    QVERIFY2(answer.Body.find("\"ok\":false") != std::string::npos, answer.Body.c_str());
    for (const std::string& body : {health.Body, answer.Body}) {
        QVERIFY2(body.find("banco de dados") != std::string::npos, body.c_str());
        for (const char* secret : {"sockdir-kvl", "5999", "empresa_kvl", "usuario_kvl", "/tmp"}) {
            QVERIFY2(body.find(secret) == std::string::npos, body.c_str());
        }
    }
    QTRY_VERIFY_WITH_TIMEOUT(p.Output().contains(QLatin1String("sockdir-kvl")), 3000);
}

// A method name with a line break or ESC forges no log line; a token in the
// query string never reaches the log.
void TstRelOffice::clientValuesAreEscapedInTheLog()
{
    AppServerProcess p;
    QVERIFY2(p.Start(m_server->Database().ServerArgs() + QStringList{"--verbose"}), qPrintable(p.Error()));
    HttpClient http("127.0.0.1", p.Port());
    const std::string forged = "Get\\nkvl-appserver: 10.0.0.9 POST /rpc/x Forjada 200 0.1 ms\\u001b[2J";
    QCOMPARE(http.Post(kObject, call("5", forged, "[]")).Status, 200);
    QCOMPARE(http.Get("/health?access_token=Tk-Secret-77&x=1").Status, 200);
    QTRY_VERIFY_WITH_TIMEOUT(p.Output().contains(QLatin1String("/health?")), 3000);
    const QString log = p.Output();
    for (const QString& line : log.split(QLatin1Char('\n'))) {
        QVERIFY2(!line.startsWith(QLatin1String("kvl-appserver: 10.0.0.9")), qPrintable(log));
        QVERIFY2(!line.contains(QChar(0x1B)), qPrintable(log));
    }
    QVERIFY2(log.contains(QLatin1String("Get\\x0Akvl-appserver")), qPrintable(log));
    QVERIFY2(!log.contains(QLatin1String("Tk-Secret-77")), qPrintable(log));
    QVERIFY2(log.contains(QLatin1String("/health?access_token=***&x=***")), qPrintable(log));
}

void TstRelOffice::idsComeBackAsSent_data()
{
    QTest::addColumn<QString>("id");
    QTest::newRow("beyond 2^64") << "123456789012345678901234567890";
    QTest::newRow("beyond 2^53") << "9007199254740993";
    QTest::newRow("beyond int64") << "12345678901234567890";
    QTest::newRow("negative beyond 2^63") << "-92233720368547758080";
    QTest::newRow("with a fraction") << "1.10";
    QTest::newRow("with an exponent") << "1E2";
    QTest::newRow("text") << "\"abc\"";
}

// Alone and inside a batch, the id's JSON text comes back unchanged.
void TstRelOffice::idsComeBackAsSent()
{
    QFETCH(QString, id);
    const std::string text = id.toStdString();
    HttpClient http("127.0.0.1", m_server->Process().Port());
    const HttpResponse one = http.Post(kObject, call(text, "GetParamDesc", "[]"));
    QVERIFY2(one.Body.rfind(R"({"jsonrpc":"2.0","id":)" + text + ",", 0) == 0, one.Body.c_str());
    const HttpResponse batch =
        http.Post(kObject, "[" + call("1", "GetParamDesc", "[]") + ",7," + call(text, "Nada", "[]") + "]");
    QVERIFY2(batch.Body.find(R"({"jsonrpc":"2.0","id":)" + text + R"(,"error":{"code":-32601)") !=
                 std::string::npos,
             batch.Body.c_str());
}

QTEST_GUILESS_MAIN(TstRelOffice)
#include "tst_rel_office.moc"
