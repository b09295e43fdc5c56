#pragma once

#include "appserver/rpc/registry.h"
#include "platform/data/packet.h"

#include <QString>
#include <string>
#include <vector>

namespace kvl::db {
class Session;
}

// The history of the discount rows: one record per row that a delta inserts,
// changes or deletes, written in the delta's own transaction, and read back
// by the server object "KVL07311.rdmHistDesc".
namespace kvl::appserver::histdesc {

inline constexpr char kServerName[] = "KVL07311.rdmHistDesc";

// Rows of one answer at most; the rest is asked for with the continuation.
inline constexpr int kPageRows = 200;

// The stored columns of a discount row besides its key, as Windows-1252 bytes.
struct Values {
    std::string Group, Subgroup, Product, Presentation;
    double Percent = 0;
};

enum class Op : char { Insert = 'I', Update = 'A', Delete = 'E' };

// Names this server in the records it writes ("host:port"); set once at start.
void SetInstance(const QString& instance);
QString Instance();

// The change of the row (client, code). `Before` is null for an insert,
// `After` for a delete; both must outlive the Record call.
struct Change {
    Op Operation = Op::Insert;
    std::string_view Client, Code;
    const Values* Before = nullptr;
    const Values* After = nullptr;
};

// One history record per change, in their order, by the current caller, now,
// written by one statement whatever their number. Runs inside the caller's
// transaction.
void Record(kvl::db::Session& session, const std::vector<Change>& changes);

// One history record for one change.
void Record(kvl::db::Session& session, Op op, std::string_view client, std::string_view code,
            const Values* before, const Values* after);

// The fields of the history packet, in order.
const std::vector<kvl::FieldDef>& HistoricoFields();

struct Page {
    kvl::Packet Rows;     // newest first, at most kPageRows
    QString Continuation; // empty: no more rows
};

// One client's history from `since` (inclusive) to `until`: each "" (no
// bound), a date "AAAA-MM-DD" (until: that whole day, UTC) or a UTC instant
// "AAAA-MM-DDTHH:MM:SS.zzzZ" (until: exclusive). `continuation` is "" or what
// the previous page gave. Malformed bounds are EInvalidParams.
Page GetHistorico(kvl::db::Session& session, const QString& client, const QString& since,
                  const QString& until, const QString& continuation);

// The server object with its method, for the registry.
ModuleDef Module();

} // namespace kvl::appserver::histdesc
