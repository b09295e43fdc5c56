// The library's connection against the real kvl-appserver on loopback: the
// address from the settings at each connect, the token, and what Open does
// when it cannot connect.
#include "host/crv/Consiste.h"
#include "host/crv/Corvane.h"
#include "host/crv/Netconnection.h"
#include "platform/data/exceptions.h"
#include "platform/ui/application.h"
#include "platform/ui/form.h"
#include "platform/ui/interaction.h"
#include "tests/support/appserverprocess.h"
#include "tests/support/testdatabase.h"

#include <QFile>
#include <QtTest>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using kvl::ui::ScriptedInteraction;
using Kind = kvl::ui::ScriptedInteraction::Kind;

namespace {

// A loopback port nobody listens on.
int closedPort()
{
    // The zeroed address leaves the port at 0, which asks bind for any free one; getsockname then
    // reads back the number the system chose.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd); // bound, never listening, now closed: connects are refused
    // The socket address holds the port in network byte order, while the settings take a plain
    // int.
    return ntohs(address.sin_port);
}

// Builds a fresh settings object on each call, so leaving out tokenFile hands over an empty one
// rather than a name from an earlier call. The 2000 ms limit keeps an attempt that gets no answer
// from holding the test for long.
void useServer(const QString& host, int port, const QString& tokenFile = {})
{
    kvl::Settings settings;
    settings.AppServer.Host = host;
    settings.AppServer.Port = port;
    settings.AppServer.TokenFile = tokenFile;
    settings.AppServer.ConnectTimeoutMs = 2000;
    crv::SetSettings(settings);
}

// Gives back the path so the call can stand inside an expression, or an empty string when the file
// cannot be opened or restricted to its owner. The permissions are set before the text goes in.
QString writeFile(const QString& path, const QByteArray& text)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) ||
        !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return {};
    // The text is flushed when file goes out of scope and closes, so it is on disk before the
    // caller passes the path on.
    file.write(text);
    return path;
}

// The screen's way: host and port asked of the library before each connect.
void wireLikeTheScreen(crv::TNetConnection& connection, int* connects)
{
    connection.ServerName = QStringLiteral("KVL07310.rdmParamDesc");
    // The handler holds a reference to the connection and a pointer to the counter, so the counter
    // must outlive the connection: the tests declare it first. It counts attempts, not successes.
    connection.BeforeConnect = [&connection, connects](QObject*) {
        connection.Host = crv::WebURL();
        connection.Port = crv::WebPort();
        ++*connects;
    };
}

} // namespace

// The library's settings outlive a single test, so each test calls useServer before its first
// connect.
class TestCrvNet : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cannotConnect_data();
    void cannotConnect();
    void realServer();
    void token_data();
    void token();

private:
    std::unique_ptr<kvl::TApplication> m_app;
};

void TestCrvNet::initTestCase()
{
    m_app = std::make_unique<kvl::TApplication>();
}

void TestCrvNet::cannotConnect_data()
{
    QTest::addColumn<bool>("throwException");
    QTest::newRow("ThrowException false: shown once") << false;
    QTest::newRow("ThrowException true: passes on") << true;
}

void TestCrvNet::cannotConnect()
{
    QFETCH(bool, throwException);
    useServer(QStringLiteral("127.0.0.1"), closedPort());
    // Constructing it is all it takes to replace the real boxes, so it has to exist before Open.
    // It then keeps what was shown for the checks below.
    ScriptedInteraction answers;
    int connects = 0;
    crv::TNetConnection connection;
    wireLikeTheScreen(connection, &connects);
    connection.ThrowException = throwException;

    bool thrown = false;
    try {
        connection.Open();
    } catch (const kvl::EConnectionError&) {
        thrown = true;
    }
    // ThrowException chooses one way to report, not both: false gives one box and a normal return,
    // true gives the exception and no box.
    QCOMPARE(thrown, throwException);
    QVERIFY(!connection.Connected());
    QCOMPARE(connects, 1);
    const QStringList shown = answers.Texts(Kind::Error);
    QCOMPARE(shown.size(), throwException ? 0 : 1);
    if (!throwException)
        QVERIFY2(
            shown.first().startsWith(QStringLiteral("Não foi possível conectar ao servidor de aplicação")),
            qPrintable(shown.first()));

    // The next call tries again and fails with the platform's message; the
    // library shows nothing more itself.
    QVERIFY_THROWS_EXCEPTION(kvl::EConnectionError,
                             connection.AppServer().Call(QStringLiteral("GetParamDesc")));
    // Open made the first attempt and Call the second. Call throws in both rows, so ThrowException
    // set to false quiets Open but not a call.
    QCOMPARE(connects, 2);
    QCOMPARE(answers.Texts(Kind::Error).size(), shown.size());
}

void TestCrvNet::realServer()
{
    // Declared before the server so that it is destroyed after it; the server runs on the
    // arguments this database gives.
    kvl::test::TestDatabase db(QStringLiteral("sqlite3"));
    QVERIFY2(db.Ok(), qPrintable(db.Error()));
    kvl::test::AppServerProcess server;
    QVERIFY2(server.Start(db.ServerArgs()), qPrintable(server.Error()));

    useServer(server.Host(), server.Port());
    ScriptedInteraction answers;
    int connects = 0;
    crv::TNetConnection connection;
    wireLikeTheScreen(connection, &connects);
    connection.ThrowException = false;

    // The UI's wait is in force for every connection of the process.
    const kvl::TSocketConnection::WaitStrategy installed = kvl::TSocketConnection::SetWaitStrategy({});
    // Setting a strategy hands back the one it replaces, so an empty one is swapped in just to
    // look at the old one. It must be put back before Open, which would otherwise run without it.
    QVERIFY(installed);
    kvl::TSocketConnection::SetWaitStrategy(installed);

    connection.Open();
    QVERIFY(connection.Connected());
    QCOMPARE(answers.Messages().size(), std::size_t(0));
    // The reply is the whole result form; CheckResultServ gives back its data part, here one
    // packet. With 0 no array length is demanded.
    const kvl::Variant data =
        crv::CheckResultServ(connection.AppServer().Call(QStringLiteral("GetParamDesc")), true, 0);
    const kvl::Packet& budget = data.AsPacket();
    QCOMPARE(budget.Rows.size(), std::size_t(1));
    QCOMPARE(QString::fromLatin1(budget.Rows[0].Text(budget.IndexOf(QStringLiteral("CDGRPRODRELORCA")))),
             QStringLiteral("0000000001"));

    // The address is asked of the library at each connect: nothing is kept.
    connection.Close();
    // The real server keeps running and just the settings change, so a connection that remembered
    // its earlier address would still succeed here and fail the test.
    useServer(QStringLiteral("127.0.0.1"), closedPort());
    connection.Open();
    QVERIFY(!connection.Connected());
    QCOMPARE(answers.Count(Kind::Error), 1);
    useServer(server.Host(), server.Port());
    connection.Open();
    QVERIFY(connection.Connected());
    QCOMPARE(connects, 3);
}

void TestCrvNet::token_data()
{
    QTest::addColumn<QByteArray>("desk"); // the token the desk's settings name ("" none)
    QTest::addColumn<bool>("connects");
    // The desk's file ends in a newline and the server's does not, yet they must match: the line
    // end is no part of the token.
    QTest::newRow("right token") << QByteArray("s3cr3t-token\n") << true;
    QTest::newRow("wrong token") << QByteArray("other") << false;
    QTest::newRow("no token") << QByteArray() << false;
}

void TestCrvNet::token()
{
    QFETCH(QByteArray, desk);
    QFETCH(bool, connects);
    kvl::test::TestDatabase db(QStringLiteral("sqlite3"));
    QVERIFY2(db.Ok(), qPrintable(db.Error()));
    const QString serverToken = writeFile(db.Folder() + QStringLiteral("/server-token"), "s3cr3t-token");
    QVERIFY(!serverToken.isEmpty());
    kvl::test::AppServerProcess server;
    QVERIFY2(server.Start(db.ServerArgs() << QStringLiteral("--token-file") << serverToken),
             qPrintable(server.Error()));

    const QString deskToken =
        desk.isEmpty() ? QString() : writeFile(db.Folder() + QStringLiteral("/desk-token"), desk);
    useServer(server.Host(), server.Port(), deskToken);
    ScriptedInteraction answers;
    int connectCount = 0;
    crv::TNetConnection connection;
    wireLikeTheScreen(connection, &connectCount);
    connection.ThrowException = false;
    connection.Open();
    QCOMPARE(connection.Connected(), connects);
    // The server is up in all three rows, so a failure comes from the token alone. It is reported
    // as an unreachable server is: one box, not connected.
    QCOMPARE(answers.Count(Kind::Error), connects ? 0 : 1);
    // The search is for the beginning of the token, so a message quoting it cut short is caught
    // too.
    for (const QString& text : answers.Texts(Kind::Error))
        QVERIFY2(!text.contains(QStringLiteral("s3cr3t")), "a token reached a message");
}

QTEST_MAIN(TestCrvNet)
#include "tst_crv_net.moc"
