#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace kvl::appserver {

class WorkerDatabase;

// The deadline of every database call a worker makes. A call still running
// past it has its connection cut (WorkerDatabase::Cut), so that it fails at
// once instead of holding its worker: a commit that waits for ever on a
// standby that is not there, a database behind a dropped network. The
// caller answers "não gravado" or, for a commit, "não foi possível
// confirmar". A thread of its own looks every tenth of a second.
class Deadlines {
public:
    static constexpr int kDefaultMs = 15000;

    // The one watcher of the server process.
    static Deadlines& Server();

    Deadlines() = default;
    ~Deadlines();
    Deadlines(const Deadlines&) = delete;
    Deadlines& operator=(const Deadlines&) = delete;

    void SetLimitMs(int ms); // 0: no deadline
    int LimitMs() const;

    void Add(WorkerDatabase* db);
    void Remove(WorkerDatabase* db);

    // Workers whose call has been running past the deadline, now.
    int Stuck() const;

    // A write whose commit was not confirmed, with none confirmed since:
    // the database takes no write at the moment, as far as this server knows.
    void WriteUnconfirmed();
    void WriteConfirmed();
    bool WritesUnconfirmed() const;

private:
    void WatchLoop();

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::set<WorkerDatabase*> m_workers;
    int m_limitMs = kDefaultMs;
    bool m_unconfirmed = false;
    bool m_stop = false;
    std::thread m_thread;
};

} // namespace kvl::appserver
