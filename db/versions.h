#pragma once

#include <QString>
#include <QStringList>

namespace kvl::db {
class Session;
}

// Change versions kept in the database itself, so that a cached answer can be
// proven current whoever wrote: a server, kvl-db, or a person with psql or
// sqlite3. Triggers bump them in the same transaction as the change.
//
// KVLVERSAO(CHAVE, NRVERSAO), one row per key:
//   'C' || CDCLIENTE  the client's discount rows and the client's own columns
//   'K'               the catalogue the rows show (SUBGRUPPROD, PRODUTO)
//   'O'               the budget parameters (PARAMORCA)
// A key without a row has never changed since the triggers exist. A new row
// starts at the clock in microseconds, so a version row deleted by hand and
// made again does not repeat a value it had.
namespace kvl::dbtools {

inline constexpr char kVersionTable[] = "KVLVERSAO";
inline constexpr char kCatalogueKey[] = "K";
inline constexpr char kBudgetKey[] = "O";

// The key of a client's version: "C" and the client code.
QString ClientVersionKey(const QString& client);

// Creates the table and the triggers where missing; idempotent.
void InstallVersions(kvl::db::Session& session);

// What is missing of the table and the triggers, one Portuguese line each.
QStringList CheckVersions(kvl::db::Session& session);

} // namespace kvl::dbtools
