#pragma once

#include "platform/data/settings.h"

#include <QString>
#include <memory>

namespace kvl::db {
class Session;
}

namespace kvl::appserver {

// The database connection of one worker thread. It connects on first use, and
// again after a failure that left the connection dead, so a database restart
// costs the calls made while it was down and nothing more.
class WorkerDatabase {
public:
    explicit WorkerDatabase(kvl::DatabaseSettings settings);
    ~WorkerDatabase();
    WorkerDatabase(const WorkerDatabase&) = delete;
    WorkerDatabase& operator=(const WorkerDatabase&) = delete;

    // Throws ESqlError when the database cannot be reached.
    kvl::db::Session& Session();

    // After a failed statement: keeps the connection only while it still
    // answers. True when it was dropped (the database went away meanwhile).
    bool AfterFailure() noexcept;

    // True while a connection is open (it may still have died unnoticed).
    bool Connected() const noexcept { return m_session != nullptr; }

    // True when the database answers a trivial query; message says why not.
    bool Probe(QString* message);

    const kvl::DatabaseSettings& Settings() const noexcept { return m_settings; }

private:
    kvl::DatabaseSettings m_settings;
    std::unique_ptr<kvl::db::Session> m_session;
    bool m_opened = false; // a connection was made before: the next one is a reconnect
};

} // namespace kvl::appserver
