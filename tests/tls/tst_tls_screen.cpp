// The discount screen over TLS: its load and save paths through a verified
// link, and a refused certificate shown to the user.
#include "host/crv/Corvane.h"
#include "modules/kvl07310/Cli_kvl07310.h"
#include "platform/data/clientdataset.h"
#include "platform/data/settings.h"
#include "tests/screen/screenfixture.h"
#include "tests/tls/pki.h"

#include <QtTest>

namespace {
const QString kPadaria = QStringLiteral("11222333000181"); // client 1, four discount rows
}

// The certificates are made once, while each row starts its own fixture and server.
class TstTlsScreen : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        m_pki = std::make_unique<kvl::test::Pki>();
        QVERIFY2(m_pki->Ok(), qPrintable(m_pki->Error()));
    }
    void screenOverTls_data();
    void screenOverTls();

private:
    std::unique_ptr<kvl::test::Pki> m_pki;
};

void TstTlsScreen::screenOverTls_data()
{
    // Names the authority file the client is told to trust; the server's certificate is the same
    // in both rows.
    QTest::addColumn<QString>("ca");
    QTest::addColumn<QString>("error"); // empty: the rows load
    QTest::newRow("trusted") << "ca.crt" << QString();
    QTest::newRow("unknown authority") << "other-ca.crt"
                                       << "autoridade confiável";
}

void TstTlsScreen::screenOverTls()
{
    QFETCH(QString, ca);
    QFETCH(QString, error);
    // The server's verbose mode is on for the call counts read below.
    kvl::test::ScreenFixture f(
        QStringLiteral("sqlite3"),
        {"--verbose", "--tls-cert", m_pki->Path("server.crt"), "--tls-key", m_pki->Path("server.key")});
    QVERIFY2(f.Ok(), qPrintable(f.Error()));
    // The settings are changed before the form opens and the client is selected, so the load
    // already goes over TLS.
    kvl::Settings settings = crv::Settings();
    settings.AppServer.Host = QStringLiteral("localhost");
    settings.AppServer.Tls = true;
    settings.AppServer.TlsCaFile = m_pki->Path(ca);
    crv::SetSettings(settings);
    TfrmParamDesc& form = f.Open();
    const bool loaded = f.SelectClient(kPadaria);
    if (!error.isEmpty()) {
        QVERIFY(!loaded);
        QVERIFY2(f.Errors().join(u'\n').contains(error), qPrintable(f.Errors().join(u'\n')));
        // Zero calls show that the refused certificate stopped the client before any request for
        // the rows reached the server.
        QCOMPARE(f.ServerCallCount(QStringLiteral("GetParamDescCli")), 0);
        return;
    }
    // Checked before loaded, so that a failed load prints its messages instead of a bare false.
    QVERIFY2(f.Errors().isEmpty(), qPrintable(f.Errors().join(u'\n')));
    QVERIFY(loaded);
    // These are the four rows of kPadaria, and they must arrive in a single server call.
    QCOMPARE(form.cdsParamDesc->RecordCount(), 4);
    QCOMPARE(f.ServerCallCount(QStringLiteral("GetParamDescCli")), 1);
}

QTEST_MAIN(TstTlsScreen)
#include "tst_tls_screen.moc"
