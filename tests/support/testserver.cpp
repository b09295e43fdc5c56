/*
 * Joins a TestDatabase and the server process on it, and keeps one such pair per engine for suites
 * that share them. The constructor makes the database, fixes the arguments and starts the server
 * through Restart, which tests call again after a stop; a failure of either step lands in Error().
 */
#include "tests/support/testserver.h"

#include "db/fixture.h"
#include "platform/db/session.h"

namespace kvl::test {

TestServer::TestServer(const QString& engine, const QStringList& extraArgs, const EnvChanges& env,
                       TestDatabase::Contents contents)
    : m_db(std::make_unique<TestDatabase>(engine, contents)), m_env(env)
{
    if (!m_db->Ok()) {
        m_error = QStringLiteral("database: ") + m_db->Error();
        return;
    }
    m_args = m_db->ServerArgs() + extraArgs;
    Restart();
}

bool TestServer::Restart()
{
    m_error.clear();
    EnvChanges env = m_db->ServerEnv();
    env.insert(env.end(), m_env.begin(), m_env.end());
    QStringList args = m_args;
    // On the first start m_port is 0 and no port is asked for. Later starts ask for the one then
    // reported, so clients made earlier still reach the server; a --port among the extra arguments
    // wins.
    if (m_port > 0 && !args.contains(QStringLiteral("--port"))) {
        args << QStringLiteral("--port") << QString::number(m_port);
    }
    if (!m_process.Start(args, env)) {
        m_error = m_process.Error();
        return false;
    }
    m_port = m_process.Port();
    return true;
}

TestServer& TestServers::Get(const QString& engine)
{
    auto& s = m_servers[engine];
    if (!s)
        s = std::make_unique<TestServer>(engine);
    return *s;
}

TestServer& TestServers::WithFixture(const QString& engine)
{
    TestServer& s = Get(engine);
    if (s.Ok())
        kvl::dbtools::WriteFixture(*s.Database().Open());
    return s;
}

} // namespace kvl::test
