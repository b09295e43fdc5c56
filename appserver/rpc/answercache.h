#pragma once

#include <QString>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace kvl::db {
class Session;
}

namespace kvl::appserver {

// Encoded answers of GetParamDescCli, which every screen load repeats, kept
// while they are provably current: each entry is tagged with the versions the
// database's triggers keep (db/versions.h), and served only while a read of
// those versions (one indexed query) gives the same tag. Whoever changed the
// rows, in whatever process, moved a version in the same transaction.
//
// Shared by the worker threads. Bounded by the bytes it holds, least recently
// used first out; 0 bytes turns it off (every call reads afresh).
class AnswerCache {
public:
    static constexpr std::size_t kDefaultBytes = std::size_t(64) << 20;

    explicit AnswerCache(std::size_t maxBytes = kDefaultBytes);

    // The one cache of the server process.
    static AnswerCache& Server();

    void SetMaxBytes(std::size_t maxBytes);

    // Produces the answer's JSON from the database.
    using Encode = std::function<std::string(kvl::db::Session&)>;

    // The answer cached under `key` while the versions of `versionKeys` (one
    // or two keys the triggers bump) are as they were when it was encoded;
    // else encode(session), kept when the versions held still around it.
    std::shared_ptr<const std::string> Answer(kvl::db::Session& session, const std::string& key,
                                              const std::vector<QString>& versionKeys, const Encode& encode);

    struct Stats {
        std::size_t Hits = 0, Misses = 0, Entries = 0, Bytes = 0, MaxBytes = 0;
    };
    Stats Snapshot() const;
    void Clear();

private:
    // The versions of the keys (-1: the key has no row yet), then the
    // database server's identity (readVersions).
    using Tag = std::vector<long long>;

    struct Entry {
        std::string Key;
        Tag Versions;
        std::shared_ptr<const std::string> Bytes;
        std::size_t Cost = 0;
    };

    void Store(const std::string& key, Tag tag, std::shared_ptr<const std::string> bytes);
    void TrimLocked();

    mutable std::mutex m_mutex;
    std::size_t m_maxBytes;
    std::size_t m_bytes = 0;
    std::size_t m_hits = 0, m_misses = 0;
    std::list<Entry> m_lru; // most recently used first
    std::unordered_map<std::string, std::list<Entry>::iterator> m_index;
};

} // namespace kvl::appserver
