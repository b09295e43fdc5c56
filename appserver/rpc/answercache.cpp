#include "appserver/rpc/answercache.h"

#include "platform/data/cp1252.h"
#include "platform/data/exceptions.h"
#include "platform/db/session.h"

#include <optional>

namespace kvl::appserver {

namespace {

// What an entry costs beyond its bytes: the key twice, the list node and
// the index's bucket.
constexpr std::size_t kEntryOverhead = 160;

// The versions of the keys in one statement; nothing when they cannot be read
// (a database the versions were never installed in): the call reads afresh.
//
// On PostgreSQL the tag ends with the start time of the database server the
// session talks to. Within one server's life its history only grows (an
// acknowledged commit survives its crash recovery), so a version names one
// state. A promoted standby or a restored backup is another server, started
// at another moment, whose history may have lost commits and can bring a
// version number back with other rows: an entry read from one server is
// never served from another's versions.
std::optional<std::vector<long long>> readVersions(kvl::db::Session& session,
                                                   const std::vector<QString>& keys)
{
    static const QString oneKey = QStringLiteral("SELECT CHAVE, NRVERSAO FROM KVLVERSAO WHERE CHAVE = :P_K0");
    static const QString twoKeys =
        QStringLiteral("SELECT CHAVE, NRVERSAO FROM KVLVERSAO WHERE CHAVE IN (:P_K0, :P_K1)");
    static const QString server =
        QStringLiteral(" UNION ALL SELECT CAST('' AS VARCHAR(30)),"
                       " CAST(EXTRACT(EPOCH FROM PG_POSTMASTER_START_TIME()) * 1000000 AS BIGINT)");
    static const QString oneKeyPg = oneKey + server;
    static const QString twoKeysPg = twoKeys + server;
    static const std::vector<kvl::FieldDef> fields{{QStringLiteral("CHAVE"), kvl::TFieldType::ftString, 30},
                                                   {QStringLiteral("NRVERSAO"), kvl::TFieldType::ftFloat, 0}};
    if (keys.empty() || keys.size() > 2) {
        return std::nullopt;
    }
    const bool pg = session.Engine() == kvl::db::Engine::Postgresql;
    kvl::db::TParams params;
    params.Add(QStringLiteral("P_K0")).SetAsString(keys[0]);
    if (keys.size() > 1) {
        params.Add(QStringLiteral("P_K1")).SetAsString(keys[1]);
    }
    kvl::Packet p;
    try {
        p = session.Query(keys.size() == 1 ? (pg ? oneKeyPg : oneKey) : (pg ? twoKeysPg : twoKeys), params,
                          fields);
    } catch (const kvl::ESqlError&) {
        return std::nullopt;
    }
    // Keys first, then the server's start (0 on SQLite: one file, one history).
    std::vector<long long> out(keys.size() + 1, -1);
    out.back() = 0;
    std::vector<std::string> wanted;
    for (const QString& k : keys) {
        wanted.push_back(kvl::cp1252::FromUnicode(k)); // as records hold text
    }
    bool started = !pg;
    for (const kvl::Record& r : p.Rows) {
        if (r.IsNull(1)) {
            continue;
        }
        if (r.Text(0).empty()) {
            out.back() = static_cast<long long>(r.Number(1));
            started = true;
            continue;
        }
        for (std::size_t i = 0; i < wanted.size(); ++i) {
            if (r.Text(0) == wanted[i]) {
                out[i] = static_cast<long long>(r.Number(1));
            }
        }
    }
    if (!started) {
        return std::nullopt;
    }
    return out;
}

} // namespace

AnswerCache::AnswerCache(std::size_t maxBytes) : m_maxBytes(maxBytes) {}

AnswerCache& AnswerCache::Server()
{
    static AnswerCache cache;
    return cache;
}

void AnswerCache::SetMaxBytes(std::size_t maxBytes)
{
    std::lock_guard lock(m_mutex);
    m_maxBytes = maxBytes;
    TrimLocked();
}

std::shared_ptr<const std::string> AnswerCache::Answer(kvl::db::Session& session, const std::string& key,
                                                       const std::vector<QString>& versionKeys,
                                                       const Encode& encode)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_maxBytes == 0) {
            ++m_misses;
            return std::make_shared<const std::string>(encode(session));
        }
    }
    const std::optional<Tag> before = readVersions(session, versionKeys);
    if (before) {
        std::lock_guard lock(m_mutex);
        const auto it = m_index.find(key);
        if (it != m_index.end() && it->second->Versions == *before) {
            m_lru.splice(m_lru.begin(), m_lru, it->second);
            ++m_hits;
            return it->second->Bytes;
        }
        ++m_misses;
    }
    auto bytes = std::make_shared<const std::string>(encode(session));
    if (!before) {
        return bytes;
    }
    // Each statement reads the latest committed state, so rows read between
    // two equal reads of the versions are the state those versions name: a
    // change committed meanwhile would have moved them in its transaction.
    const std::optional<Tag> after = readVersions(session, versionKeys);
    if (after && *after == *before) {
        Store(key, *before, bytes);
    }
    return bytes;
}

void AnswerCache::Store(const std::string& key, Tag tag, std::shared_ptr<const std::string> bytes)
{
    const std::size_t cost = bytes->size() + 2 * key.size() + kEntryOverhead;
    std::lock_guard lock(m_mutex);
    if (const auto it = m_index.find(key); it != m_index.end()) {
        m_bytes -= it->second->Cost;
        m_lru.erase(it->second);
        m_index.erase(it);
    }
    if (cost > m_maxBytes) {
        return;
    }
    m_lru.push_front(Entry{key, std::move(tag), std::move(bytes), cost});
    m_index.emplace(key, m_lru.begin());
    m_bytes += cost;
    TrimLocked();
}

void AnswerCache::TrimLocked()
{
    while (m_bytes > m_maxBytes && !m_lru.empty()) {
        const Entry& last = m_lru.back();
        m_bytes -= last.Cost;
        m_index.erase(last.Key);
        m_lru.pop_back();
    }
}

AnswerCache::Stats AnswerCache::Snapshot() const
{
    std::lock_guard lock(m_mutex);
    return {m_hits, m_misses, m_lru.size(), m_bytes, m_maxBytes};
}

void AnswerCache::Clear()
{
    std::lock_guard lock(m_mutex);
    m_lru.clear();
    m_index.clear();
    m_bytes = 0;
}

} // namespace kvl::appserver
