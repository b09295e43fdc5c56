// What a TLS handshake with this system may agree on, found as a scan finds
// it: openssl s_client tries every suite and protocol OpenSSL knows against
// the real kvl-appserver on loopback, and openssl s_server offers single
// suites to the connection the desk and kvl-ctl use.
#include "platform/data/exceptions.h"
#include "platform/net/socketconnection.h"
#include "tests/support/appserverprocess.h"
#include "tests/support/testdatabase.h"
#include "tests/tls/pki.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <QtTest>
#include <arpa/inet.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using kvl::test::AppServerProcess;
using kvl::test::Pki;
using kvl::test::TestDatabase;

namespace {

// The suites an RSA certificate can agree on under the intermediate profile.
const QStringList kAgreed{QStringLiteral("TLSv1.2 ECDHE-RSA-AES128-GCM-SHA256"),
                          QStringLiteral("TLSv1.2 ECDHE-RSA-AES256-GCM-SHA384"),
                          QStringLiteral("TLSv1.2 ECDHE-RSA-CHACHA20-POLY1305"),
                          QStringLiteral("TLSv1.3 TLS_AES_128_GCM_SHA256"),
                          QStringLiteral("TLSv1.3 TLS_AES_256_GCM_SHA384"),
                          QStringLiteral("TLSv1.3 TLS_CHACHA20_POLY1305_SHA256")};

// Collects what openssl prints, stderr merged into stdout, and passes on no exit status. When the
// program can't be started the text is "not started", which matches neither pattern in agreed()
// and so counts there as no handshake.
QString run(const QStringList& args, const QByteArray& input = {})
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("openssl"), args);
    if (!p.waitForStarted(5000)) {
        return QStringLiteral("not started");
    }
    // Closing the channel gives s_client end of file on its input. Together with -no_ign_eof that
    // makes it leave once the handshake is over, instead of waiting for something to send until
    // the timeout below.
    p.write(input);
    p.closeWriteChannel();
    // A process that hangs is killed after ten seconds, and what it had printed by then is still
    // returned.
    if (!p.waitForFinished(10000)) {
        p.kill();
        p.waitForFinished(2000);
    }
    return QString::fromUtf8(p.readAll());
}

// "PROTOCOL SUITE" when the handshake went through, else empty.
QString agreed(int port, const QStringList& options)
{
    // With -brief, s_client prints a short summary holding the "Protocol version:" and
    // "Ciphersuite:" lines that the two patterns read. The caller's options go last and decide
    // what is offered.
    const QString out = run(QStringList{"s_client", "-connect", QStringLiteral("127.0.0.1:%1").arg(port),
                                        "-brief", "-no_ign_eof"} +
                            options);
    const auto protocol = QRegularExpression(QStringLiteral("Protocol version: (\\S+)")).match(out);
    const auto suite = QRegularExpression(QStringLiteral("Ciphersuite: (\\S+)")).match(out);
    if (!protocol.hasMatch() || !suite.hasMatch()) {
        return {};
    }
    return protocol.captured(1) + QLatin1Char(' ') + suite.captured(1);
}

// The address starts zeroed, so sin_port is 0 and bind lets the kernel pick a port. getsockname
// writes the pick back into a, in network byte order, hence the ntohs on return.
int freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

} // namespace

// One certificate set and one application server serve the whole run. The server tests probe that
// process; the client tests start an openssl s_server per row and take only the certificates from
// here.
class TstTlsScan : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    // The server object goes first, while the database and the key files it was started with still
    // exist.
    void cleanupTestCase() { m_server.reset(); }
    void serverAgreesOnTheProfileOnly();
    void protocols_data();
    void protocols();
    void clientOffersTheProfileOnly_data();
    void clientOffersTheProfileOnly();

private:
    // Declared in the order of dependence: the server is given paths from m_pki and arguments from
    // m_db, and members are destroyed in reverse.
    std::unique_ptr<Pki> m_pki;
    std::unique_ptr<TestDatabase> m_db;
    std::unique_ptr<AppServerProcess> m_server;
};

void TstTlsScan::initTestCase()
{
    m_pki = std::make_unique<Pki>();
    QVERIFY2(m_pki->Ok(), qPrintable(m_pki->Error()));
    m_db = std::make_unique<TestDatabase>(QStringLiteral("sqlite3"));
    QVERIFY2(m_db->Ok(), qPrintable(m_db->Error()));
    m_server = std::make_unique<AppServerProcess>();
    QVERIFY2(m_server->Start(m_db->ServerArgs() + QStringList{"--tls-cert", m_pki->Path("server.crt"),
                                                              "--tls-key", m_pki->Path("server.key")}),
             qPrintable(m_server->Error()));
}

// Every suite OpenSSL knows, each offered alone: the ones the server takes
// are exactly the profile's (the ECDSA ones need an ECDSA certificate).
void TstTlsScan::serverAgreesOnTheProfileOnly()
{
    // ALL leaves out the suites without encryption; COMPLEMENTOFALL adds them. Security level 0
    // stops OpenSSL from dropping weak suites from the list before they can be tried.
    const QString list = run({"ciphers", "-v", "ALL:COMPLEMENTOFALL:@SECLEVEL=0"});
    // OpenSSL's default TLS 1.3 list has no CCM suites, so these two are put in by hand.
    QStringList tls12,
        tls13{QStringLiteral("TLS_AES_128_CCM_SHA256"), QStringLiteral("TLS_AES_128_CCM_8_SHA256")};
    for (const QString& line : list.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        // The output is padded into columns. simplified() collapses the padding, so f[0] is the
        // suite and f[1] the protocol that introduced it. Older entries, such as SSLv3 ones,
        // belong with the TLS 1.2 probes because that protocol can still negotiate them.
        const QStringList f = line.simplified().split(QLatin1Char(' '));
        if (f.size() < 2) {
            continue;
        }
        (f[1] == QLatin1String("TLSv1.3") ? tls13 : tls12) << f[0];
    }
    QVERIFY2(tls12.size() > 50, qPrintable(list)); // the scan would prove nothing
    QStringList found;
    // The protocol is pinned because -cipher doesn't touch the TLS 1.3 suites: without -tls1_2 the
    // client would offer those as well, and a probe for a refused suite could still end in a
    // handshake.
    for (const QString& suite : tls12) {
        const QString a =
            agreed(m_server->Port(), {"-tls1_2", "-cipher", suite + QStringLiteral(":@SECLEVEL=0")});
        if (!a.isEmpty()) {
            found << a;
        }
    }
    // Should the listing name a CCM suite too, it would be probed twice and, if taken, appear
    // twice in found.
    tls13.removeDuplicates();
    for (const QString& suite : tls13) {
        const QString a = agreed(m_server->Port(), {"-tls1_3", "-ciphersuites", suite});
        if (!a.isEmpty()) {
            found << a;
        }
    }
    // kAgreed is written in sorted order and QCOMPARE compares position by position, so an entry
    // added there must keep that order.
    found.sort();
    qInfo().noquote() << "agreed:" << found.join(QStringLiteral(", "));
    QCOMPARE(found, kAgreed);
    for (const QString& a : found) {
        QVERIFY2(!a.contains(QLatin1String("CBC")) && !a.contains(QLatin1String("SHA1")), qPrintable(a));
    }
}

void TstTlsScan::protocols_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<bool>("taken");
    QTest::newRow("tls 1.0") << QStringLiteral("-tls1") << false;
    QTest::newRow("tls 1.1") << QStringLiteral("-tls1_1") << false;
    QTest::newRow("tls 1.2") << QStringLiteral("-tls1_2") << true;
    QTest::newRow("tls 1.3") << QStringLiteral("-tls1_3") << true;
}

void TstTlsScan::protocols()
{
    QFETCH(QString, option);
    QFETCH(bool, taken);
    // The client's own floor lowered, so that only the server can refuse.
    const QString a = agreed(m_server->Port(), {option, "-cipher", "ALL:@SECLEVEL=0"});
    QCOMPARE(!a.isEmpty(), taken);
}

// A server offering one suite: the connection of the desk and kvl-ctl
// completes the handshake only when the suite is the profile's.
void TstTlsScan::clientOffersTheProfileOnly_data()
{
    // The offer is appended to the s_server command line; taken says whether our client should
    // complete a handshake with it.
    QTest::addColumn<QStringList>("offer");
    QTest::addColumn<bool>("taken");
    QTest::newRow("cbc") << QStringList{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA256:@SECLEVEL=0"} << false;
    QTest::newRow("cbc sha1") << QStringList{"-tls1_2", "-cipher", "ECDHE-RSA-AES256-SHA:@SECLEVEL=0"}
                              << false;
    // This suite has an accepted cipher, AES-GCM, but an RSA key exchange without forward secrecy.
    // The next row has forward secrecy, but through finite-field groups, so the two test the key
    // exchange apart from the cipher.
    QTest::newRow("rsa key exchange")
        << QStringList{"-tls1_2", "-cipher", "AES128-GCM-SHA256:@SECLEVEL=0"} << false;
    QTest::newRow("finite-field dhe")
        << QStringList{"-tls1_2", "-cipher", "DHE-RSA-AES128-GCM-SHA256:@SECLEVEL=0"} << false;
    QTest::newRow("tls 1.1") << QStringList{"-tls1_1", "-cipher", "ALL:@SECLEVEL=0"} << false;
    QTest::newRow("tls 1.3 ccm") << QStringList{"-tls1_3", "-ciphersuites", "TLS_AES_128_CCM_SHA256"}
                                 << false;
    QTest::newRow("ecdhe aes-gcm") << QStringList{"-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384"}
                                   << true;
    QTest::newRow("ecdhe chacha20") << QStringList{"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"}
                                    << true;
    QTest::newRow("tls 1.3") << QStringList{"-tls1_3", "-ciphersuites", "TLS_AES_256_GCM_SHA384"} << true;
}

void TstTlsScan::clientOffersTheProfileOnly()
{
    QFETCH(QStringList, offer);
    QFETCH(bool, taken);
    const int port = freePort();
    QProcess server;
    server.setProcessChannelMode(QProcess::MergedChannels);
    server.start(QStringLiteral("openssl"),
                 QStringList{"s_server", "-accept", QStringLiteral("127.0.0.1:%1").arg(port), "-naccept", "1",
                             "-cert", m_pki->Path("server.crt"), "-key", m_pki->Path("server.key")} +
                     offer);
    QVERIFY(server.waitForStarted(5000));
    QElapsedTimer t;
    t.start();
    QByteArray said;
    // s_server prints ACCEPT once it listens, and connecting earlier would be refused for the
    // wrong reason. readAll drains the output, so the pieces are gathered in said, which the
    // handshake check below needs as well.
    while (!said.contains("ACCEPT") && t.elapsed() < 10000) {
        server.waitForReadyRead(100);
        said += server.readAll();
    }
    QVERIFY2(said.contains("ACCEPT"), said.constData());
    kvl::TSocketConnection c;
    c.ServerName = QStringLiteral("KVL07313.rdmLoteDesc");
    c.Host = QStringLiteral("127.0.0.1");
    c.Port = port;
    c.Tls = true;
    c.TlsCaFile = m_pki->Path("ca.crt");
    c.ConnectTimeoutMs = 3000;
    c.ReadTimeoutMs = 1500; // s_server never answers the handshake request
    QString failure;
    // A failure is only recorded here. The taken rows can end in one too, after the handshake, so
    // the server's output decides the result.
    try {
        c.SetConnected(true);
    } catch (const kvl::Exception& e) {
        failure = e.Message();
    }
    // The process must have ended before the last read, so that said holds the rest of its output.
    server.kill();
    server.waitForFinished(5000);
    said += server.readAll();
    // s_server prints this line with the negotiated suite after a completed handshake.
    const bool handshake = said.contains("CIPHER is ");
    QVERIFY2(handshake == taken,
             qPrintable(QString::fromUtf8(said) + QStringLiteral("\nclient: ") + failure));
    // A refused row must fail because of TLS, not for some other reason such as a port where
    // nothing listens.
    if (!taken) {
        QVERIFY2(failure.contains(QStringLiteral("TLS")), qPrintable(failure));
    }
}

QTEST_GUILESS_MAIN(TstTlsScan)
#include "tst_tls_scan.moc"
