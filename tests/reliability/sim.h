#pragma once

// Simulated desks against real kvl-appserver processes, and the check of the
// database against what the servers acknowledged. Used by the reliability
// suites (small runs) and by kvl-soak (long runs).
//
// Every percentage a desk writes is unique in the run: stamp / 1e6, the stamp
// made of the desk's number and a counter. A stored row thus names the write
// that put it there, and the ledger of acknowledged, refused and unanswered
// deltas says what the database must hold.

#include "platform/data/packet.h"

#include <QString>
#include <QStringList>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace kvl::db {
class Session;
}

namespace kvl::rel {

inline constexpr char kServerObject[] = "KVL07310.rdmParamDesc";
inline constexpr char kBudgetGroup[] = "0000000001";

// The percentage of a stamp, and back. Stamps of desks are never a multiple
// of 100,000, so they never meet the fixture's percentages.
double PercentOf(long long stamp);
long long StampOf(double percent);
long long DeskStamp(int desk, long long counter); // desk 0..98, counter 1..99,999

// A valid new row of the fixture's catalogue: subgroup, product (internal
// code or "*"), its user-facing code, presentation.
struct CatalogueRow {
    const char* Subgroup;
    const char* Product;
    const char* ProductCode;
};
const std::vector<CatalogueRow>& Catalogue();
const std::vector<const char*>& Presentations();

// A discount row as stored.
struct StoredRow {
    std::string Client, Code, Group, Subgroup, Product, Presentation;
    long long Stamp = 0;
    std::string Key() const; // client|group|subgroup|product|presentation, the unique key
};
std::vector<StoredRow> ReadStored(kvl::db::Session& session, const QString& client = {});
// The client's rows as "subgroup|product|presentation|stamp", sorted: the
// state compared before and after a crash.
std::multiset<std::string> ClientState(kvl::db::Session& session, const QString& client);
// The state once the delta is applied to it.
std::multiset<std::string> Applied(std::multiset<std::string> state, const kvl::Delta& delta);
// "ok" from SQLite's integrity check; "n/a" on PostgreSQL.
QString IntegrityCheck(kvl::db::Session& session);

// What the desks were told about each delta, and the verdict on the database.
class Ledger {
public:
    enum class Outcome { Acked, Refused, Unknown };

    void Initial(const std::vector<StoredRow>& rows);
    void Record(const kvl::Delta& delta, Outcome outcome); // thread-safe

    struct Verdict {
        int Lost = 0;       // an acknowledged write missing, or overwritten by a stale change
        int Duplicates = 0; // two rows with one unique key, or one write stored twice
        int Partial = 0;    // a row written by a delta that was refused or never answered
        QStringList Details;
        bool Clean() const { return Lost == 0 && Duplicates == 0 && Partial == 0; }
    };
    Verdict Check(const std::vector<StoredRow>& rows) const;

private:
    struct Write {
        std::string Key;
        bool Initial = false;
    };
    mutable std::mutex m_mutex;
    std::map<long long, Write> m_writes;  // acknowledged: the stamp and the row it wrote
    std::map<long long, int> m_consumed;  // acknowledged changes that started from the stamp
    std::set<long long> m_unacknowledged; // stamps of deltas refused or never answered
};

// ---- load --------------------------------------------------------------

struct LoadConfig {
    int Desks = 4;
    int CallsPerDesk = 40; // every call counts: loads and saves
    int Servers = 2;       // processes on the one database
    int Clients = 3;       // shared by every desk
    int ServerThreads = 4;
    unsigned Seed = 1;
    int BaselineCalls = 40; // one desk on one server, before the run
};

struct LoadReport {
    QString Engine;
    LoadConfig Config;
    long long Calls = 0, Saves = 0, Acked = 0, Conflicts = 0, DuplicateRefusals = 0;
    long long Errors = 0;  // any other refusal or JSON-RPC error
    long long Unknown = 0; // no answer
    double Seconds = 0, CallsPerSecond = 0, BaselineCallsPerSecond = 0;
    Ledger::Verdict Verdict;
    QString Integrity;
    QStringList ErrorSamples;
    QString Failure; // the run could not be made
    std::string JsonLine(const std::string& name) const;
};

LoadReport RunLoad(const QString& engine, const LoadConfig& config);

// ---- crashes -----------------------------------------------------------

struct CrashConfig {
    int Runs = 1;    // each point this many times
    int Changes = 3; // per delta: points stmt:1..Changes, before_commit, after_commit
    unsigned Seed = 1;
};

struct CrashReport {
    QString Engine;
    CrashConfig Config;
    int Points = 0, Cycles = 0, Crashed = 0;
    int NotCrashed = 0;    // the server answered although it should have ended
    int PendingKept = 0;   // the desk's change log still held the delta
    int ResentApplied = 0; // resent after the restart and stored
    int ResentRefused = 0; // resent after a commit: refused, not stored twice
    int IntegrityFailures = 0;
    int Lost = 0, Duplicates = 0, Partial = 0;
    QStringList Details;
    QString Failure;
    bool Clean() const
    {
        return Failure.isEmpty() && NotCrashed == 0 && IntegrityFailures == 0 && Lost == 0 &&
               Duplicates == 0 && Partial == 0 && PendingKept == Cycles && Crashed == Cycles;
    }
    std::string JsonLine(const std::string& name) const;
};

CrashReport RunCrashes(const QString& engine, const CrashConfig& config);

} // namespace kvl::rel
