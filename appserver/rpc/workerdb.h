#pragma once

#include "platform/data/settings.h"

#include <QString>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

namespace kvl::db {
class Session;
}

namespace kvl::appserver {

// The database connection of one worker thread. It connects on first use, and
// again after a failure that left the connection dead, so a database restart
// costs the calls made while it was down and nothing more.
class Deadlines;

// Every call it runs (a Call in scope) has the deadline of the Deadlines it
// is registered with: past it, the watcher cuts the connection.
class WorkerDatabase {
public:
    explicit WorkerDatabase(kvl::DatabaseSettings settings, Deadlines* deadlines = nullptr);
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

    // False with the reason when the database takes no writes now: a
    // PostgreSQL in recovery (a standby) or read-only, or (proveCommit) a
    // commit that does not return (a synchronous standby that is not there).
    // Run it under a Call: the deadline bounds the commit.
    bool Writable(bool proveCommit, QString* reason);

    const kvl::DatabaseSettings& Settings() const noexcept { return m_settings; }
    Deadlines* Watch() const noexcept { return m_deadlines; }

    // One database call of the worker, from its first statement to its
    // answer, timed against the deadline.
    class Call {
    public:
        // limit: a deadline shorter than the watcher's, for probes (0: its own).
        explicit Call(WorkerDatabase& db, std::chrono::milliseconds limit = {});
        ~Call();
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

    private:
        WorkerDatabase& m_db;
    };

    // For the watcher, from its thread.
    using TimePoint = std::chrono::steady_clock::time_point;
    std::chrono::steady_clock::duration CallRunningFor(TimePoint now) const noexcept;
    // Cuts the connection of a call running longer than limit since it began
    // or since its last cut (a read tried again on a new connection gets a
    // deadline of its own).
    void CutIfPast(TimePoint now, std::chrono::milliseconds limit) noexcept;

private:
    void Reset() noexcept;

    kvl::DatabaseSettings m_settings;
    Deadlines* m_deadlines;
    std::mutex m_sessionMutex; // the session's life against a cut from the watcher
    std::unique_ptr<kvl::db::Session> m_session;
    std::atomic<TimePoint::rep> m_callStart{0}; // 0: no call
    std::atomic<TimePoint::rep> m_lastCut{0};
    std::atomic<std::chrono::milliseconds::rep> m_callLimit{0}; // 0: the watcher's
    bool m_opened = false; // a connection was made before: the next one is a reconnect
};

} // namespace kvl::appserver
