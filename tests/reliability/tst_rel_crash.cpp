// The server ends as kill -9 would leave it at each point of a delta's
// transaction: after each statement, before the commit, after the commit but
// before the answer. Each delta is then stored whole or not at all, the file
// passes its integrity check, the desk still holds its change, and sending
// it again to the restarted server stores it exactly once.
#include "tests/reliability/sim.h"
#include "tests/support/testdatabase.h"

#include <QtTest>
#include <cstdio>

class TstRelCrash : public QObject {
    Q_OBJECT

private slots:
    void eachPointAllOrNothing_data() { kvl::test::AddEngineRows(); }
    void eachPointAllOrNothing();
};

void TstRelCrash::eachPointAllOrNothing()
{
    QFETCH(QString, engine);
    KVL_REQUIRE_ENGINE(engine);
    kvl::rel::CrashConfig config;
    config.Runs = 1;
    config.Changes = 3;
    const kvl::rel::CrashReport r = kvl::rel::RunCrashes(engine, config);
    QVERIFY2(r.Failure.isEmpty(), qPrintable(r.Failure));
    std::printf("%s\n", r.JsonLine("crash_" + engine.toStdString()).c_str());
    std::fflush(stdout);
    QVERIFY2(r.Clean(), qPrintable(r.Details.join(QStringLiteral(" | "))));
    QCOMPARE(r.Cycles, r.Points * config.Runs);
    // Resent after a commit the delta is refused; before it, stored.
    QCOMPARE(r.ResentRefused, config.Runs);
    QCOMPARE(r.ResentApplied, r.Cycles - config.Runs);
}

QTEST_GUILESS_MAIN(TstRelCrash)
#include "tst_rel_crash.moc"
