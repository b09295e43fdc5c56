#include "appserver/rpc/workerdb.h"

#include "appserver/rpc/metrics.h"
#include "platform/data/exceptions.h"
#include "platform/db/session.h"

#include <utility>

namespace kvl::appserver {

WorkerDatabase::WorkerDatabase(kvl::DatabaseSettings settings) : m_settings(std::move(settings)) {}

WorkerDatabase::~WorkerDatabase() = default;

kvl::db::Session& WorkerDatabase::Session()
{
    if (!m_session) {
        auto session = std::make_unique<kvl::db::Session>(m_settings);
        if (session->Engine() == kvl::db::Engine::Sqlite3) {
            // A write by any other connection empties this connection's page
            // cache; mapped, the file's pages are read again from the system's
            // cache without a copy each.
            session->Execute(QStringLiteral("PRAGMA mmap_size = 268435456"));
        }
        m_session = std::move(session);
        if (std::exchange(m_opened, true)) {
            metrics::Reconnect();
        }
    }
    return *m_session;
}

bool WorkerDatabase::AfterFailure() noexcept
{
    if (!m_session) {
        return false;
    }
    try {
        m_session->Ping();
        return false;
    } catch (...) {
        m_session.reset();
        return true;
    }
}

bool WorkerDatabase::Probe(QString* message)
{
    try {
        Session().Ping();
        return true;
    } catch (const kvl::Exception& e) {
        m_session.reset();
        if (message) {
            *message = e.Message();
        }
    } catch (const std::exception& e) {
        m_session.reset();
        if (message) {
            *message = QString::fromUtf8(e.what());
        }
    }
    return false;
}

} // namespace kvl::appserver
