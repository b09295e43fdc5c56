// Several desks at once on shared clients, through two servers on one
// database: afterwards the database holds exactly what the servers
// acknowledged, and every refusal is the conflict or the duplicate message.
#include "tests/reliability/sim.h"
#include "tests/support/testdatabase.h"

#include <QtTest>
#include <cstdio>

class TstRelLoad : public QObject {
    Q_OBJECT

private slots:
    void desksOnSharedClients_data() { kvl::test::AddEngineRows(); }
    void desksOnSharedClients();
};

void TstRelLoad::desksOnSharedClients()
{
    QFETCH(QString, engine);
    KVL_REQUIRE_ENGINE(engine);
    kvl::rel::LoadConfig config;
    config.Desks = 6;
    config.CallsPerDesk = 40;
    config.Servers = 2;
    config.Clients = 3;
    config.BaselineCalls = 30;
    const kvl::rel::LoadReport r = kvl::rel::RunLoad(engine, config);
    QVERIFY2(r.Failure.isEmpty(), qPrintable(r.Failure));
    std::printf("%s\n", r.JsonLine("load_" + engine.toStdString() + "_2servers").c_str());
    std::fflush(stdout);

    QVERIFY2(r.Errors == 0 && r.Unknown == 0, qPrintable(r.ErrorSamples.join(QStringLiteral(" | "))));
    QVERIFY2(r.Verdict.Clean(), qPrintable(r.Verdict.Details.join(QStringLiteral(" | "))));
    QVERIFY2(r.Integrity == QLatin1String("ok") || r.Integrity == QLatin1String("n/a"),
             qPrintable(r.Integrity));
    QVERIFY(r.Acked > 0);
    // The run met the races it is about: stale views refused, keys taken twice refused.
    QVERIFY(r.Conflicts + r.DuplicateRefusals > 0);
}

QTEST_GUILESS_MAIN(TstRelLoad)
#include "tst_rel_load.moc"
