// Compressed answers and request bodies as kvl-appserver speaks them: which
// coding an Accept-Encoding gets under each --compress mode, the answer's
// bytes once expanded, compressed calls, and the bodies refused before or
// while they expand (bombs, bytes of another coding, codings it does not know).

#include "platform/data/contentcoding.h"
#include "tests/support/testserver.h"

#include <QtTest>
#include <memory>

using kvl::coding::Coding;
using kvl::test::AppServerProcess;
using kvl::test::HttpClient;
using kvl::test::HttpResponse;
using kvl::test::TestServer;

namespace {

const std::string kObject = "/rpc/KVL07310.rdmParamDesc";

// A batch of n budget-parameter reads: an answer of about n * 130 bytes.
std::string batch(int n)
{
    // Ids run from 1 to n, which lets budgetCountsPlainBytes() tell the first answer from the
    // fortieth. The comma goes before each call but the first, so batch(1) is an array of one.
    std::string b = "[";
    for (int i = 1; i <= n; ++i)
        b += (i > 1 ? "," : "") + std::string(R"({"jsonrpc":"2.0","id":)") + std::to_string(i) +
             R"(,"method":"GetParamDesc","params":[]})";
    return b + "]";
}

std::string headerLine(const char* name, const std::string& value)
{
    // An empty value sends no header line at all, so the "none asked" row tests a missing
    // Accept-Encoding, not an empty one.
    return value.empty() ? std::string() : std::string(name) + ": " + value + "\r\n";
}

// The frame head of a zstd frame that says it holds 1 GiB, and nothing more.
std::string zstdClaimingOneGiB()
{
    // The length 9 (4 + 1 + 4) must be given: without it the string would end at the first zero
    // byte, after five. The size is little-endian, so 00 00 00 40 reads as 0x40000000.
    return std::string("\x28\xb5\x2f\xfd"  // magic
                       "\xa0"              // single segment, 4-byte content size
                       "\x00\x00\x00\x40", // 2^30
                       9);
}

} // namespace

// The servers are started once and shared by the test functions. They run on one database, so the
// modes differ only in how they send the same answers.
class TstAppServerCoding : public QObject {
    Q_OBJECT
    std::unique_ptr<TestServer> m_server; // --compress on, --max-body 4096
    // Declared after m_server and so destroyed before it: both processes work on the database that
    // m_server holds.
    std::unique_ptr<AppServerProcess> m_auto, m_off;

private slots:
    void initTestCase()
    {
        m_server = std::make_unique<TestServer>(QStringLiteral("sqlite3"),
                                                QStringList{"--compress", "on", "--max-body", "4096"});
        QVERIFY2(m_server->Ok(), qPrintable(m_server->Error()));
        m_auto = std::make_unique<AppServerProcess>();
        // No --compress is passed here: answers() uses this process for its "auto" row, so that
        // row also pins down the default mode.
        QVERIFY2(m_auto->Start(m_server->Database().ServerArgs()), qPrintable(m_auto->Error()));
        m_off = std::make_unique<AppServerProcess>();
        QVERIFY2(m_off->Start(m_server->Database().ServerArgs() + QStringList{"--compress", "off"}),
                 qPrintable(m_off->Error()));
    }

    // An empty coding in a row means that the answer must come plain, without a Content-Encoding
    // header.
    void answers_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("accept");
        QTest::addColumn<int>("calls");
        QTest::addColumn<QString>("coding");
        QTest::newRow("zstd") << "on"
                              << "zstd" << 40 << "zstd";
        QTest::newRow("gzip") << "on"
                              << "gzip" << 40 << "gzip";
        // zstd carries no q and so counts as 1, above gzip's 0.8, although gzip is named first.
        QTest::newRow("zstd preferred") << "on"
                                        << "gzip;q=0.8, zstd" << 40 << "zstd";
        // In Accept-Encoding q=0 means "not acceptable", so the server has to fall back to gzip
        // even though it would otherwise take zstd.
        QTest::newRow("zstd refused by q=0") << "on"
                                             << "gzip, zstd;q=0" << 40 << "gzip";
        QTest::newRow("any coding") << "on"
                                    << "*" << 40 << "zstd";
        QTest::newRow("only codings it lacks") << "on"
                                               << "br, deflate" << 40 << "";
        QTest::newRow("none asked") << "on"
                                    << "" << 40 << "";
        // One answer of about 130 bytes goes out plain although zstd is accepted and compression
        // is on.
        QTest::newRow("small answer") << "on"
                                      << "zstd" << 1 << "";
        QTest::newRow("auto on loopback") << "auto"
                                          << "zstd, gzip" << 40 << "";
        QTest::newRow("off") << "off"
                             << "zstd, gzip" << 40 << "";
    }

    // Whatever the coding, the expanded answer is the answer sent plain.
    void answers()
    {
        QFETCH(QString, mode);
        QFETCH(QString, accept);
        QFETCH(int, calls);
        QFETCH(QString, coding);
        // A mode other than "on" or "auto" falls through to the server started with --compress
        // off.
        const AppServerProcess& p = mode == u"on" ? m_server->Process() : mode == u"auto" ? *m_auto : *m_off;
        HttpClient c(p.Host().toStdString(), p.Port());
        // The reference answer, asked for without Accept-Encoding from the same server and
        // connection. It must be plain, or the comparison at the end would mean nothing.
        const HttpResponse plain = c.Post(kObject, batch(calls));
        QCOMPARE(plain.Status, 200);
        QVERIFY(plain.Header("content-encoding").empty());
        const HttpResponse r =
            c.Post(kObject, batch(calls), headerLine("Accept-Encoding", accept.toStdString()));
        QCOMPARE(r.Status, 200);
        QCOMPARE(QString::fromStdString(r.Header("content-encoding")), coding);
        // Vary is expected in the plain rows too: a cache has to know that another Accept-Encoding
        // could have brought other bytes.
        QCOMPARE(QString::fromStdString(r.Header("vary")), QStringLiteral("Accept-Encoding"));
        // In an answer, Accept-Encoding tells the client which codings it may use for its own
        // request bodies.
        QVERIFY(r.Header("accept-encoding").find("zstd") != std::string::npos);
        std::string body = r.Body;
        if (!coding.isEmpty()) {
            QVERIFY2(r.Body.size() * 4 < plain.Body.size(), "a batch of equal answers compresses well");
            std::string expanded;
            // The 1 MiB limit on the expansion leaves ample room: 40 answers of about 130 bytes
            // make some 5200. FromName() is dereferenced unchecked, so a row may only name a
            // coding it knows.
            QCOMPARE(kvl::coding::Decompress(r.Body, *kvl::coding::FromName(coding.toStdString()), 1 << 20,
                                             expanded),
                     kvl::coding::Expanded::Ok);
            body = expanded;
        }
        QCOMPARE(body, plain.Body);
    }

    // The answer budget is spent on the JSON, not on what crosses the wire:
    // 40 answers of about 130 bytes pass a 4 KiB budget plain, however small
    // they compress.
    void budgetCountsPlainBytes()
    {
        // This test needs a server of its own because the shared ones run without --max-answer. It
        // uses the same database.
        AppServerProcess p;
        QVERIFY2(p.Start(m_server->Database().ServerArgs() +
                         QStringList{"--compress", "on", "--max-answer", "4096"}),
                 qPrintable(p.Error()));
        HttpClient c(p.Host().toStdString(), p.Port());
        const HttpResponse r = c.Post(kObject, batch(40), "Accept-Encoding: zstd\r\n");
        QCOMPARE(r.Status, 200);
        QCOMPARE(QString::fromStdString(r.Header("content-encoding")), QStringLiteral("zstd"));
        // Under 1024 bytes cross the wire, far below the budget of 4096. A budget counted on
        // compressed bytes would therefore not have been reached, and the checks below would fail.
        QVERIFY(r.Body.size() < 4096 / 4);
        std::string plain;
        QCOMPARE(kvl::coding::Decompress(r.Body, Coding::Zstd, 1 << 20, plain), kvl::coding::Expanded::Ok);
        // The status stays 200 and the overrun shows inside the batch: the first call still has
        // its result, the fortieth has none, and the error code appears in between or in its
        // place.
        QVERIFY2(plain.find("-32001") != std::string::npos, plain.c_str());
        QVERIFY(plain.find(R"("id":1,"result")") != std::string::npos);
        QVERIFY(plain.find(R"("id":40,"result")") == std::string::npos);
    }

    void requests_data()
    {
        QTest::addColumn<QString>("encoding");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("keptAlive");
        const std::string call = batch(20); // about 1.3 KB plain: within --max-body 4096
        // The size is passed along because compressed bytes may contain zeros, at which a plain C
        // string would end.
        const auto bytes = [](const std::string& s) { return QByteArray(s.data(), qsizetype(s.size())); };
        QTest::newRow("zstd call") << "zstd" << bytes(kvl::coding::Compress(call, Coding::Zstd)) << 200
                                   << true;
        QTest::newRow("gzip call") << "gzip" << bytes(kvl::coding::Compress(call, Coding::Gzip)) << 200
                                   << true;
        QTest::newRow("identity named") << "identity" << bytes(call) << 200 << true;
        // Within the limit compressed, far beyond it expanded. Refused once
        // read whole, so the connection goes on.
        const std::string spaces(1 << 20, ' ');
        // 1048576 spaces are 256 times the --max-body of 4096, yet their compressed form has to
        // pass the size check in requests().
        QTest::newRow("zstd bomb") << "zstd" << bytes(kvl::coding::Compress(spaces, Coding::Zstd)) << 413
                                   << true;
        QTest::newRow("gzip bomb") << "gzip"
                                   << bytes(kvl::coding::Compress(spaces.substr(0, 1 << 18), Coding::Gzip))
                                   << 413 << true;
        // Nine bytes without any data, refused for the size they declare: 413 is expected, not the
        // 400 of a damaged body.
        QTest::newRow("zstd frame claiming 1 GiB") << "zstd" << bytes(zstdClaimingOneGiB()) << 413 << true;
        const std::string gz = kvl::coding::Compress(call, Coding::Gzip);
        // Half a gzip stream starts correctly and then ends too early. That is a malformed body,
        // so 400, and the connection stays usable.
        QTest::newRow("gzip cut short") << "gzip" << bytes(gz.substr(0, gz.size() / 2)) << 400 << true;
        QTest::newRow("plain bytes said to be zstd") << "zstd" << bytes(call) << 400 << true;
        // Refused from its head: the body is never read.
        QTest::newRow("coding it does not speak") << "br" << bytes(call) << 415 << false;
    }

    void requests()
    {
        QFETCH(QString, encoding);
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(bool, keptAlive);
        // Keeps the rows honest: a body of 4096 bytes or more could be refused for its size as
        // sent, and a bomb would no longer test the expansion.
        QVERIFY(body.size() < 4096);
        const AppServerProcess& p = m_server->Process();
        HttpClient c(p.Host().toStdString(), p.Port());
        const HttpResponse r = c.Post(kObject, std::string_view(body.constData(), std::size_t(body.size())),
                                      headerLine("Content-Encoding", encoding.toStdString()));
        QCOMPARE(r.Status, status);
        if (status == 200) {
            // The same batch sent plain over the same connection must bring the same answer, so
            // the coding of a request leaves no trace in the result.
            QCOMPARE(r.Body, c.Post(kObject, batch(20)).Body);
        } else {
            QVERIFY2(r.Body.find("message") != std::string::npos, r.Body.c_str());
        }
        // WaitClosed() reports whether the server hung up within the wait, hence the negation.
        // Only the 415 row expects a closed connection.
        QCOMPARE(!c.WaitClosed(200), keptAlive);
    }
};

QTEST_GUILESS_MAIN(TstAppServerCoding)
#include "tst_appserver_coding.moc"
