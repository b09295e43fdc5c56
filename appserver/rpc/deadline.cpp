/*
 * One background thread, started by the first Add, looks over the registered workers and cuts the
 * calls past the limit. The worker set, the limit and the flags share m_mutex, which the thread
 * holds during a pass.
 */
#include "appserver/rpc/deadline.h"

#include "appserver/rpc/workerdb.h"

namespace kvl::appserver {

Deadlines& Deadlines::Server()
{
    static Deadlines watcher;
    return watcher;
}

Deadlines::~Deadlines()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    // The lock is released before this, because the watcher must take it again to leave its wait
    // and see m_stop; joining while holding it would deadlock.
    m_wake.notify_all();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void Deadlines::SetLimitMs(int ms)
{
    std::lock_guard lock(m_mutex);
    m_limitMs = ms < 0 ? 0 : ms;
}

int Deadlines::LimitMs() const
{
    std::lock_guard lock(m_mutex);
    return m_limitMs;
}

void Deadlines::Add(WorkerDatabase* db)
{
    std::lock_guard lock(m_mutex);
    m_workers.insert(db);
    // The thread stays joinable until the destructor joins it, so later calls start no second one.
    if (!m_thread.joinable() && !m_stop) {
        m_thread = std::thread([this] { WatchLoop(); });
    }
}

void Deadlines::Remove(WorkerDatabase* db)
{
    // Under the mutex: once this returns the watcher no longer touches db.
    std::lock_guard lock(m_mutex);
    m_workers.erase(db);
}

int Deadlines::Stuck() const
{
    std::lock_guard lock(m_mutex);
    if (m_limitMs == 0) {
        return 0;
    }
    const auto now = std::chrono::steady_clock::now();
    int stuck = 0;
    for (const WorkerDatabase* db : m_workers) {
        if (db->CallRunningFor(now) > std::chrono::milliseconds(m_limitMs)) {
            ++stuck;
        }
    }
    return stuck;
}

void Deadlines::WriteUnconfirmed()
{
    std::lock_guard lock(m_mutex);
    m_unconfirmed = true;
}

void Deadlines::WriteConfirmed()
{
    std::lock_guard lock(m_mutex);
    m_unconfirmed = false;
}

bool Deadlines::WritesUnconfirmed() const
{
    std::lock_guard lock(m_mutex);
    return m_unconfirmed;
}

void Deadlines::WatchLoop()
{
    std::unique_lock lock(m_mutex);
    while (!m_stop) {
        // The wait releases the mutex, which lets Add and Remove in between passes. With a limit
        // of 15000 ms a cut comes up to about 100 ms late.
        m_wake.wait_for(lock, std::chrono::milliseconds(100));
        if (m_stop || m_limitMs == 0) {
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        for (WorkerDatabase* db : m_workers) {
            db->CutIfPast(now, std::chrono::milliseconds(m_limitMs));
        }
    }
}

} // namespace kvl::appserver
