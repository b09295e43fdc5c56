#pragma once

#include <QString>

namespace kvl::appserver {

// The database workers when the settings leave them at 0. On PostgreSQL a
// call spends much of its time waiting on the database's answer over a
// socket, and the database itself scales with cores: one worker per core
// (at least 4, at most 64) reached the machine's throughput where 4 were
// the bound (docs/operations.md, "Limits"). On SQLite writers take the file
// one at a time: 4, as measured before.
int DefaultWorkers(const QString& driver, unsigned cores);

// Raises the soft limit of open files towards `wanted` (within the hard
// limit): every connection and every database connection is one. Returns
// the soft limit now in force.
long RaiseOpenFiles(long wanted);

} // namespace kvl::appserver
