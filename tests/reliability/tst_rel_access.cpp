// Who may reach the server, and where secrets go: loopback by default, no
// address beyond it without a token, 401 and nothing else for a request
// without the token, and the database password and the token never in a log
// line, an answer or a message.
#include "platform/data/exceptions.h"
#include "platform/db/session.h"
#include "platform/net/socketconnection.h"
#include "tests/support/testserver.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using kvl::test::AppServerProcess;
using kvl::test::HttpClient;
using kvl::test::HttpResponse;
using kvl::test::TestServer;

namespace {

const std::string kObject = "/rpc/KVL07310.rdmParamDesc";
const char kPassword[] = "S3cr3t-Pw-4711";
const char kToken[] = "T0k3n-Xy-9001";

// An address of this machine beyond loopback, or "" when it has none.
QString outsideAddress()
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return {};
    }
    QString found;
    for (ifaddrs* i = list; i && found.isEmpty(); i = i->ifa_next) {
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET && (i->ifa_flags & IFF_UP) &&
            !(i->ifa_flags & IFF_LOOPBACK)) {
            char text[INET_ADDRSTRLEN];
            const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
            if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) {
                found = QString::fromLatin1(text);
            }
        }
    }
    freeifaddrs(list);
    return found;
}

bool canConnect(const QString& address, int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<unsigned short>(port));
    inet_pton(AF_INET, address.toLatin1().constData(), &a.sin_addr);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& text)
{
    const QString path = dir.filePath(name);
    QFile f(path);
    if (f.open(QIODevice::WriteOnly)) {
        f.write(text);
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
    return path;
}

// kvl-appserver run with exactly these arguments, no settings file of the
// user's, the environment changed as given.
struct Run {
    int Exit = -1;
    QString Out, Err;
};
Run runServer(const QStringList& args, const QTemporaryDir& home, const QMap<QString, QString>& env = {},
              int waitMs = 5000)
{
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.remove(QStringLiteral("KVL_CONFIG"));
    e.remove(QStringLiteral("KVL_APPSERVER_TOKEN"));
    e.remove(QStringLiteral("KVL_DB_PASSWORD"));
    e.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path());
    for (auto it = env.begin(); it != env.end(); ++it) {
        e.insert(it.key(), it.value());
    }
    QProcess p;
    p.setProcessEnvironment(e);
    p.start(AppServerProcess::Executable(), args);
    Run r;
    QElapsedTimer clock;
    clock.start();
    // Until it ends, or says it listens: then it is stopped (Exit stays -1).
    while (!p.waitForFinished(50)) {
        r.Out += QString::fromUtf8(p.readAllStandardOutput());
        if (r.Out.contains(QLatin1String("listening")) || clock.elapsed() > waitMs) {
            p.kill();
            p.waitForFinished();
            r.Err = QString::fromUtf8(p.readAllStandardError());
            return r;
        }
    }
    r.Exit = p.exitCode();
    r.Out += QString::fromUtf8(p.readAllStandardOutput());
    r.Err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

QString storedRows(TestServer& s)
{
    auto session = s.Database().Open();
    const kvl::Packet p = session->Query(QStringLiteral("SELECT COUNT(*) AS N FROM PADESCKVL"), {},
                                         {{QStringLiteral("N"), kvl::TFieldType::ftFloat, 0}});
    return QString::number(p.Rows.front().Number(0));
}

std::string insertCall()
{
    return R"({"jsonrpc":"2.0","id":9,"method":"SetParamDesc","params":[{"fields":[)"
           R"({"name":"CDCLIENTE","type":"string","size":21},{"name":"CDGRUPPROD","type":"string","size":10},)"
           R"({"name":"CDSUBGRPROD","type":"string","size":10},{"name":"CDPRODUTO","type":"string","size":10},)"
           R"({"name":"IDPADESCAPRE","type":"string","size":1},{"name":"VRPEPADESKVL","type":"float"},)"
           R"({"name":"CDPADESCKVLV","type":"string","size":4}],"changes":[{"op":"insert","new":)"
           R"(["0000000001","0000000001","0000000004","*","D",1.5,"*"]}]}]})";
}

} // namespace

class TstRelAccess : public QObject {
    Q_OBJECT
    QTemporaryDir m_home; // an empty settings folder

private slots:
    void listensOnLoopbackByDefault();
    void beyondLoopbackNeedsAToken_data();
    void beyondLoopbackNeedsAToken();
    void withoutTheTokenNothingIsReached_data();
    void withoutTheTokenNothingIsReached();
    void unauthorisedBodyIsNeverRead();
    void secretsStayOutOfLogsAndMessages();
    void secretsOnTheCommandLineOrInTheFileAreRefused_data();
    void secretsOnTheCommandLineOrInTheFileAreRefused();
};

void TstRelAccess::listensOnLoopbackByDefault()
{
    kvl::test::TestDatabase db(QStringLiteral("sqlite3"));
    QVERIFY2(db.Ok(), qPrintable(db.Error()));
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.remove(QStringLiteral("KVL_CONFIG"));
    e.remove(QStringLiteral("KVL_APPSERVER_TOKEN"));
    e.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home.path());
    QProcess p;
    p.setProcessEnvironment(e);
    p.start(AppServerProcess::Executable(), db.ServerArgs() + QStringList{QStringLiteral("--port"), "0"});
    QString line;
    for (int i = 0; i < 50 && !line.contains('\n'); ++i) {
        p.waitForReadyRead(100);
        line += QString::fromUtf8(p.readAllStandardOutput());
    }
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral(R"(listening on ([^\s]+):(\d+))")).match(line);
    QVERIFY2(m.hasMatch(), qPrintable(line + QString::fromUtf8(p.readAllStandardError())));
    QCOMPARE(m.captured(1), QStringLiteral("127.0.0.1"));
    const int port = m.captured(2).toInt();
    QVERIFY(canConnect(QStringLiteral("127.0.0.1"), port));
    const QString outside = outsideAddress();
    if (!outside.isEmpty()) {
        QVERIFY2(!canConnect(outside, port), qPrintable(outside));
    }
    p.terminate();
    QVERIFY(p.waitForFinished(10000));
    QCOMPARE(p.exitCode(), 0);
}

void TstRelAccess::beyondLoopbackNeedsAToken_data()
{
    QTest::addColumn<QString>("listen");
    QTest::addColumn<QString>("how");   // "option", "settings"
    QTest::addColumn<QString>("token"); // in the environment
    QTest::addColumn<bool>("starts");
    const QString outside = outsideAddress();
    QTest::newRow("any address") << "0.0.0.0"
                                 << "option" << QString() << false;
    QTest::newRow("any address from the settings") << "0.0.0.0"
                                                   << "settings" << QString() << false;
    QTest::newRow("any IPv6 address") << "::"
                                      << "option" << QString() << false;
    QTest::newRow("a blank token is none") << "0.0.0.0"
                                           << "option"
                                           << "   " << false;
    if (!outside.isEmpty()) {
        QTest::newRow("this machine's address") << outside << "option" << QString() << false;
        QTest::newRow("this machine's address, with a token") << outside << "option" << kToken << true;
    }
    QTest::newRow("loopback") << "127.0.0.1"
                              << "option" << QString() << true;
    QTest::newRow("another loopback address") << "127.0.0.2"
                                              << "settings" << QString() << true;
}

void TstRelAccess::beyondLoopbackNeedsAToken()
{
    QFETCH(QString, listen);
    QFETCH(QString, how);
    QFETCH(QString, token);
    QFETCH(bool, starts);
    kvl::test::TestDatabase db(QStringLiteral("sqlite3"));
    QVERIFY2(db.Ok(), qPrintable(db.Error()));
    // Plain on purpose: the token rule is asked here, TLS in tests/tls.
    QStringList args = db.ServerArgs() + QStringList{QStringLiteral("--port"), QStringLiteral("0"),
                                                     QStringLiteral("--allow-plaintext")};
    if (how == QLatin1String("option")) {
        args << QStringLiteral("--listen") << listen;
    } else {
        args << QStringLiteral("--config")
             << writeFile(m_home, QStringLiteral("listen.ini"),
                          "[appserver]\nlisten = " + listen.toUtf8() + "\n");
    }
    QMap<QString, QString> env;
    if (!token.isNull()) {
        env[QStringLiteral("KVL_APPSERVER_TOKEN")] = token;
    }
    const Run r = runServer(args, m_home, env);
    if (starts) {
        QCOMPARE(r.Exit, -1); // still serving when we stopped it
        QVERIFY2(r.Out.contains(QLatin1String("listening on")), qPrintable(r.Err));
    } else {
        QCOMPARE(r.Exit, 2);
        QVERIFY2(r.Err.contains(QLatin1String("sem token")), qPrintable(r.Err));
        QVERIFY(!r.Out.contains(QLatin1String("listening")));
    }
}

// With a token, a request without it or with another one gets 401 whatever
// it asks for, and nothing of it runs.
void TstRelAccess::withoutTheTokenNothingIsReached_data()
{
    QTest::addColumn<QByteArray>("authorization");
    QTest::addColumn<bool>("allowed");
    QTest::newRow("none") << QByteArray() << false;
    QTest::newRow("empty") << QByteArray("Authorization: \r\n") << false;
    QTest::newRow("the scheme alone") << QByteArray("Authorization: Bearer\r\n") << false;
    QTest::newRow("another token") << QByteArray("Authorization: Bearer T0k3n-Xy-9002\r\n") << false;
    QTest::newRow("the token in another case")
        << QByteArray("Authorization: Bearer t0k3n-xy-9001\r\n") << false;
    QTest::newRow("the token with more after it")
        << QByteArray("Authorization: Bearer T0k3n-Xy-9001x\r\n") << false;
    QTest::newRow("a space too many") << QByteArray("Authorization: Bearer  T0k3n-Xy-9001\r\n") << false;
    QTest::newRow("the token as a user")
        << QByteArray("Authorization: Basic VDBrM24tWHktOTAwMTo=\r\n") << false;
    QTest::newRow("the token in another header") << QByteArray("X-Token: T0k3n-Xy-9001\r\n") << false;
    QTest::newRow("the token") << QByteArray("Authorization: Bearer T0k3n-Xy-9001\r\n") << true;
}

void TstRelAccess::withoutTheTokenNothingIsReached()
{
    QFETCH(QByteArray, authorization);
    QFETCH(bool, allowed);
    static std::unique_ptr<QTemporaryDir> dir;
    static std::unique_ptr<TestServer> s;
    if (!s) {
        dir = std::make_unique<QTemporaryDir>();
        // Spaces and a line break around the token in its file are not part of it.
        const QString file = writeFile(*dir, QStringLiteral("token"), QByteArray("  ") + kToken + "\n");
        s = std::make_unique<TestServer>(
            QStringLiteral("sqlite3"),
            QStringList{QStringLiteral("--token-file"), file, QStringLiteral("--verbose")},
            kvl::test::EnvChanges{{"KVL_APPSERVER_TOKEN", std::nullopt}});
    }
    QVERIFY2(s->Ok(), qPrintable(s->Error()));
    const std::string header = authorization.toStdString();
    const QString before = storedRows(*s);
    HttpClient http(s->Process().Host().toStdString(), s->Process().Port());
    const int want = allowed ? 200 : 401;
    QCOMPARE(http.Get(kObject, header).Status, want);
    QCOMPARE(http.Get("/health", header).Status, want);
    QCOMPARE(http.Get("/nowhere", header).Status, allowed ? 404 : 401);
    const HttpResponse batch =
        http.Post(kObject, "[" + insertCall() + R"(,{"jsonrpc":"2.0","method":"GetParamDesc"}])", header);
    QCOMPARE(batch.Status, want);
    if (!allowed) {
        QCOMPARE(QString::fromStdString(batch.Header("www-authenticate")), QStringLiteral("Bearer"));
        QVERIFY2(batch.Body.find("Acesso negado") != std::string::npos, batch.Body.c_str());
        QVERIFY(batch.Body.find("jsonrpc") == std::string::npos); // nothing was dispatched
        QCOMPARE(storedRows(*s), before);
        // The line of a refused request names no method: none ran.
        QTRY_VERIFY_WITH_TIMEOUT(s->Process().Output().contains(QLatin1String(" 401 ")), 3000);
        const QStringList lines = s->Process().Output().split('\n');
        for (const QString& l : lines) {
            if (l.contains(QLatin1String(" 401 "))) {
                QVERIFY2(!l.contains(QLatin1String("SetParamDesc")), qPrintable(l));
            }
        }
    } else {
        QCOMPARE(storedRows(*s).toInt(), before.toInt() + 1);
        auto session = s->Database().Open();
        session->Execute(QStringLiteral("DELETE FROM PADESCKVL WHERE RTRIM(IDPADESCAPRE) = 'D'"
                                        " AND CDSUBGRPROD = '0000000004'"));
    }
    QVERIFY(!s->Process().Output().contains(QLatin1String("T0k3n")));
    QVERIFY(!s->Process().Output().contains(QLatin1String("t0k3n")));
}

// A stranger cannot make the server take in a large body: the refusal comes
// from the headers alone, and the connection closes.
void TstRelAccess::unauthorisedBodyIsNeverRead()
{
    TestServer s(QStringLiteral("sqlite3"), {}, {{"KVL_APPSERVER_TOKEN", kToken}});
    QVERIFY2(s.Ok(), qPrintable(s.Error()));
    HttpClient http(s.Process().Host().toStdString(), s.Process().Port());
    QVERIFY(http.SendRaw("POST " + kObject + " HTTP/1.1\r\nHost: x\r\nContent-Length: 8000000\r\n\r\n{"));
    const HttpResponse r = http.ReadResponse(5000);
    QCOMPARE(r.Status, 401);
    QVERIFY(http.WaitClosed(3000));
    HttpClient good(s.Process().Host().toStdString(), s.Process().Port());
    QCOMPARE(good.Get("/health", std::string("Authorization: Bearer ") + kToken + "\r\n").Status, 200);
}

// The password and the token, from a file or the environment, in a run that
// logs every request and meets every failure it can: wrong tokens, a
// database it cannot reach. None of it shows them, nor the desk's messages.
void TstRelAccess::secretsStayOutOfLogsAndMessages()
{
    QTemporaryDir dir;
    const QString passwordFile = writeFile(dir, QStringLiteral("db-password"), QByteArray(kPassword) + "\n");
    const QString tokenFile = writeFile(dir, QStringLiteral("token"), kToken);
    QStringList seen; // every text a person could read
    auto look = [&seen](const QString& text) { seen << text; };

    struct Setup {
        const char* name;
        QStringList args;
        kvl::test::EnvChanges env;
    };
    const QString ini = writeFile(
        dir, QStringLiteral("pg.ini"),
        "[database]\ndriver = postgresql\nconnection = host=" + dir.path().toUtf8() +
            "/no-such-socket port=1 dbname=company user=kvl\npassword_file = " + passwordFile.toUtf8() +
            "\n[appserver]\ntoken_file = " + tokenFile.toUtf8() + "\n");
    const std::vector<Setup> setups{
        {"password and token from files", {QStringLiteral("--config"), ini, QStringLiteral("--verbose")}, {}},
        {"password and token from the environment",
         {QStringLiteral("--pg"), "host=" + dir.path() + "/no-such-socket port=1 dbname=company user=kvl",
          QStringLiteral("--verbose")},
         {{"KVL_DB_PASSWORD", kPassword}, {"KVL_APPSERVER_TOKEN", kToken}}},
    };
    for (const Setup& setup : setups) {
        AppServerProcess p;
        QVERIFY2(p.Start(setup.args, setup.env), qPrintable(p.Error()));
        HttpClient http(p.Host().toStdString(), p.Port());
        const std::string good = std::string("Authorization: Bearer ") + kToken + "\r\n";
        for (const char* wrong : {"T0k3n-Xy-9000", "T0k3n-Xy-90011", "S3cr3t-Pw-4711"}) {
            look(QString::fromStdString(
                http.Get("/health", std::string("Authorization: Bearer ") + wrong + "\r\n").Body));
        }
        const HttpResponse health = http.Get("/health", good);
        QCOMPARE(health.Status, 503); // the database cannot be reached
        look(QString::fromStdString(health.Body));
        const HttpResponse call = http.Post(
            kObject, R"({"jsonrpc":"2.0","id":1,"method":"GetParamDescCli","params":["0000000001"]})", good);
        QVERIFY2(call.Body.find("\"ok\":false") != std::string::npos, call.Body.c_str());
        look(QString::fromStdString(call.Body));
        look(QString::fromStdString(http.Post(kObject, insertCall(), good).Body));

        // The desk's connection, with the wrong token and then none.
        kvl::TSocketConnection desk;
        desk.ServerName = QStringLiteral("KVL07310.rdmParamDesc");
        desk.Host = p.Host();
        desk.Port = p.Port();
        for (const QString& t : {QStringLiteral("S3cr3t-Pw-4711-no"), QString()}) {
            desk.Close();
            desk.SetToken(t);
            try {
                desk.Open();
                QFAIL("the server let the desk in");
            } catch (const kvl::Exception& e) {
                look(e.Message());
            }
        }
        desk.SetToken(QString::fromLatin1(kToken));
        desk.Close();
        desk.Open();
        const kvl::Variant r = desk.AppServer().Call(QStringLiteral("GetParamDesc"));
        look(r[QStringLiteral("message")].AsString());
        QVERIFY2(!r[QStringLiteral("message")].AsString().isEmpty(), setup.name);

        QTRY_VERIFY_WITH_TIMEOUT(p.Output().count(QLatin1Char('\n')) >= 8, 3000);
        QCOMPARE(p.Stop(), 0);
        look(p.Output());
        QVERIFY2(p.Output().contains(QLatin1String("PostgreSQL")), qPrintable(p.Output()));
    }
    // The database's own description, as the desk shows it in titles.
    kvl::DatabaseSettings pg;
    pg.Driver = QStringLiteral("postgresql");
    pg.Connection = "host=" + dir.path() + "/no-such-socket port=1 dbname=company user=kvl";
    pg.PasswordFile = passwordFile;
    look(pg.Describe());
    try {
        kvl::db::Session session(pg);
        QFAIL("connected to a database that is not there");
    } catch (const kvl::Exception& e) {
        look(e.Message());
    }
    const QString all = seen.join('\n');
    QVERIFY2(all.size() > 500, qPrintable(all)); // the run said a good deal
    QVERIFY2(!all.contains(QLatin1String("S3cr3t")), qPrintable(all));
    QVERIFY2(!all.contains(QLatin1String("T0k3n")), qPrintable(all));
}

// Secrets given where others can read them are refused, and the refusal does
// not repeat them.
void TstRelAccess::secretsOnTheCommandLineOrInTheFileAreRefused_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("ini");
    QTest::newRow("password in --pg")
        << QStringList{"--pg", "host=/tmp dbname=x password=S3cr3t-Pw-4711"} << QByteArray();
    QTest::newRow("password in a --pg URI")
        << QStringList{"--pg", "postgresql://kvl:S3cr3t-Pw-4711@db/x"} << QByteArray();
    QTest::newRow("password key") << QStringList()
                                  << QByteArray("[database]\ndriver = postgresql\npassword = "
                                                "S3cr3t-Pw-4711\n");
    QTest::newRow("password in the connection")
        << QStringList()
        << QByteArray("[database]\ndriver = postgresql\nconnection = host=db password=S3cr3t-Pw-4711\n");
    QTest::newRow("token key") << QStringList() << QByteArray("[appserver]\ntoken = T0k3n-Xy-9001\n");
}

void TstRelAccess::secretsOnTheCommandLineOrInTheFileAreRefused()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, ini);
    QTemporaryDir dir;
    if (!ini.isEmpty()) {
        args << QStringLiteral("--config") << writeFile(dir, QStringLiteral("kvl.ini"), ini);
    }
    const Run r = runServer(args + QStringList{QStringLiteral("--port"), QStringLiteral("0")}, m_home);
    QCOMPARE(r.Exit, 2);
    QVERIFY(!r.Err.trimmed().isEmpty());
    QVERIFY2(!r.Err.contains(QLatin1String("S3cr3t")) && !r.Err.contains(QLatin1String("T0k3n")),
             qPrintable(r.Err));
    QVERIFY(!r.Out.contains(QLatin1String("listening")));
}

QTEST_GUILESS_MAIN(TstRelAccess)
#include "tst_rel_access.moc"
