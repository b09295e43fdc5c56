/*
 * Opens a worker's database session on first use, drops it when it no longer answers, and lets
 * another thread cut a call that runs too long. Session() fills m_session and Reset() empties it
 * under m_sessionMutex, so CutIfPast() can use the session without it being destroyed meanwhile.
 * Call publishes its start and its own limit in atomics that CallRunningFor() and CutIfPast()
 * read; a start of zero means no call is running.
 */
#include "appserver/rpc/workerdb.h"

#include "appserver/rpc/deadline.h"
#include "appserver/rpc/logging.h"
#include "appserver/rpc/metrics.h"
#include "platform/data/exceptions.h"
#include "platform/db/session.h"

#include <algorithm>
#include <utility>

namespace kvl::appserver {

WorkerDatabase::WorkerDatabase(kvl::DatabaseSettings settings, Deadlines* deadlines)
    : m_settings(std::move(settings)), m_deadlines(deadlines)
{
    if (m_deadlines) {
        m_deadlines->Add(this);
    }
}

WorkerDatabase::~WorkerDatabase()
{
    if (m_deadlines) {
        m_deadlines->Remove(this);
    }
}

kvl::db::Session& WorkerDatabase::Session()
{
    if (!m_session) {
        // Connected and set up before the lock is taken, so a slow connection does not hold up the
        // watcher. If this throws, m_session stays empty and the next use tries again.
        auto session = std::make_unique<kvl::db::Session>(m_settings);
        if (session->Engine() == kvl::db::Engine::Sqlite3) {
            // A write by any other connection empties this connection's page
            // cache; mapped, the file's pages are read again from the system's
            // cache without a copy each.
            session->Execute(QStringLiteral("PRAGMA mmap_size = 268435456"));
        }
        const std::lock_guard lock(m_sessionMutex);
        m_session = std::move(session);
        // exchange gives the old value: false for the first connection, true for each later one,
        // which is then counted as a reconnect.
        if (std::exchange(m_opened, true)) {
            metrics::Reconnect();
        }
    }
    return *m_session;
}

void WorkerDatabase::Reset() noexcept
{
    // Declared outside the locked block so that the session is destroyed after the mutex is
    // released; closing a connection may take time.
    std::unique_ptr<kvl::db::Session> gone;
    {
        const std::lock_guard lock(m_sessionMutex);
        gone = std::move(m_session);
    }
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
        Reset();
        return true;
    }
}

bool WorkerDatabase::Probe(QString* message)
{
    try {
        // Session() connects when there is no connection, so a probe can also bring a lost one
        // back.
        Session().Ping();
        return true;
    } catch (const kvl::Exception& e) {
        Reset();
        if (message) {
            *message = e.Message();
        }
    } catch (const std::exception& e) {
        Reset();
        if (message) {
            *message = QString::fromUtf8(e.what());
        }
    }
    return false;
}

bool WorkerDatabase::Writable(bool proveCommit, QString* reason)
{
    kvl::db::Session& session = Session();
    if (session.Engine() != kvl::db::Engine::Postgresql) {
        return true; // one file: writers wait on each other, never on a standby
    }
    try {
        kvl::db::Statement mode(session,
                                QStringLiteral("SELECT CASE WHEN PG_IS_IN_RECOVERY() THEN 1"
                                               " WHEN CURRENT_SETTING('transaction_read_only') = 'on'"
                                               " THEN 2 ELSE 0 END AS R"));
        const kvl::Packet p = mode.Query();
        const int state = p.Rows.empty() ? 0 : int(p.Rows[0].Number(0));
        if (state != 0) {
            *reason = state == 1 ? QStringLiteral("o banco de dados é um servidor em espera (só leituras)")
                                 : QStringLiteral("o banco de dados só aceita leituras");
            return false;
        }
        if (proveCommit) {
            // A real write, whose commit waits for the synchronous standbys
            // like a save's (a transaction that writes nothing commits without
            // waiting). Its key 'S' is no cached answer's. One statement, not
            // tried again.
            kvl::db::Statement commit(session,
                                      QStringLiteral("INSERT INTO KVLVERSAO (CHAVE, NRVERSAO) VALUES ('S', 1)"
                                                     " ON CONFLICT (CHAVE) DO UPDATE"
                                                     " SET NRVERSAO = KVLVERSAO.NRVERSAO + 1"));
            commit.Execute();
        }
        return true;
    } catch (const kvl::Exception& e) {
        // Drops the connection if it no longer answers, for example after a cut, so the next call
        // starts on a new one.
        AfterFailure();
        qCWarning(lcDb, "%s", e.Message().toUtf8().constData());
        *reason = proveCommit ? QStringLiteral("o banco de dados não confirmou uma gravação de teste")
                              : QStringLiteral("o banco de dados não responde");
        return false;
    }
}

WorkerDatabase::Call::Call(WorkerDatabase& db, std::chrono::milliseconds limit) : m_db(db)
{
    // The start is stored last: a watcher that sees it also sees this call's limit and the cleared
    // cut.
    m_db.m_lastCut.store(0);
    m_db.m_callLimit.store(limit.count());
    // At least 1, because 0 is the mark for no call.
    m_db.m_callStart.store(
        std::max<TimePoint::rep>(1, std::chrono::steady_clock::now().time_since_epoch().count()));
}

WorkerDatabase::Call::~Call()
{
    m_db.m_callStart.store(0);
}

std::chrono::steady_clock::duration WorkerDatabase::CallRunningFor(TimePoint now) const noexcept
{
    const TimePoint::rep start = m_callStart.load();
    if (start == 0) {
        return {};
    }
    return now - TimePoint(TimePoint::duration(start));
}

void WorkerDatabase::CutIfPast(TimePoint now, std::chrono::milliseconds limit) noexcept
{
    const TimePoint::rep start = m_callStart.load();
    if (start == 0) {
        return;
    }
    // A call's own limit can only shorten the watcher's: 500 ms against 30000 gives 500, while
    // 60000 leaves 30000.
    if (const auto own = m_callLimit.load(); own > 0 && own < limit.count()) {
        limit = std::chrono::milliseconds(own);
    }
    // Counts from the later of start and last cut: with a limit of 5 s, a call begun at 10 s and
    // cut at 16 s is not cut again until after 21 s.
    const TimePoint since(TimePoint::duration(std::max(start, m_lastCut.load())));
    if (now - since <= limit) {
        return;
    }
    const std::lock_guard lock(m_sessionMutex);
    if (m_callStart.load() != start) {
        return; // that call ended meanwhile
    }
    // Recorded even when no session is open, so the next cut waits another full limit.
    m_lastCut.store(now.time_since_epoch().count());
    if (m_session) {
        qCWarning(lcDb, "uma chamada ao banco de dados passou do prazo de %lld ms: a conexão foi cortada",
                  static_cast<long long>(limit.count()));
        m_session->Interrupt();
    }
}

} // namespace kvl::appserver
