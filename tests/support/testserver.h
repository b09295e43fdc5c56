#pragma once

#include "tests/support/appserverprocess.h"
#include "tests/support/rpcclient.h"
#include "tests/support/testdatabase.h"

#include <QString>
#include <QStringList>
#include <map>
#include <memory>

namespace kvl::test {

// A database of the test's own with a kvl-appserver serving it: the usual
// start of a server or screen test.
//
//   kvl::test::TestServer s(engine);
//   QVERIFY2(s.Ok(), qPrintable(s.Error()));
//   kvl::test::RpcClient c = s.Client();
class TestServer {
public:
    explicit TestServer(const QString& engine, const QStringList& extraArgs = {}, const EnvChanges& env = {},
                        TestDatabase::Contents contents = TestDatabase::Contents::Fixture);

    bool Ok() const noexcept { return m_error.isEmpty(); }
    QString Error() const { return m_error; }

    TestDatabase& Database() noexcept { return *m_db; }
    AppServerProcess& Process() noexcept { return m_process; }
    RpcClient Client() const { return RpcClient(m_process.Host(), m_process.Port()); }

    // Starts (again) after a stop or a crash: the same database, the same port.
    bool Restart();

private:
    std::unique_ptr<TestDatabase> m_db;
    AppServerProcess m_process;
    QStringList m_args;
    EnvChanges m_env;
    QString m_error;
    int m_port = 0;
};

// One TestServer per engine, made at its first use and kept for the suite,
// for cases that need no database of their own.
class TestServers {
public:
    TestServer& Get(const QString& engine);
    // The same server, its database put back to the fixture first: cheaper
    // than a new database for each case that stores.
    TestServer& WithFixture(const QString& engine);

private:
    std::map<QString, std::unique_ptr<TestServer>> m_servers;
};

} // namespace kvl::test
