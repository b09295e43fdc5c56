#pragma once

#include <QString>
#include <QStringList>
#include <vector>

namespace kvl::db {
class Session;
}

// The company database's tables, the same on SQLite and PostgreSQL.
namespace kvl::dbtools {

enum class ColumnType { Varchar, Char, Integer, Double };

struct ColumnSpec {
    QString Name;
    ColumnType Type = ColumnType::Varchar;
    int Size = 0; // Varchar and Char
    bool NotNull = false;
    bool Identity = false; // Integer: numbered by the database on insert
};

struct TableSpec {
    QString Name;
    std::vector<ColumnSpec> Columns;
    QStringList PrimaryKey;
    std::vector<QStringList> UniqueKeys;
    std::vector<QStringList> Indexes; // not unique
};

const std::vector<TableSpec>& Schema();

// A table of the company's catalogue (clients, products...), which an office
// may have before this system: not the discount rows or their history.
bool IsCatalogue(const QString& table);

// True when the table exists (in PostgreSQL's current schema).
bool TableExists(kvl::db::Session& session, const QString& table);

// Creates what is missing; leaves what exists (and its rows) alone. An
// existing catalogue table gets no key and no column: only the plain index
// its reads use and the versions' triggers.
// What it could not make on the office's own tables (an index or the
// versions' triggers that name a column the table lacks), one line each.
QStringList InitSchema(kvl::db::Session& session);

// What differs from Schema(), one Portuguese line per fault; empty when right.
QStringList CheckSchema(kvl::db::Session& session);

// A warning when a PostgreSQL database does not hold UTF-8 (SQL_ASCII counts
// varchar sizes in bytes, so accented names may not fit); empty otherwise.
QString EncodingWarning(kvl::db::Session& session);

// Refreshes the planner's statistics after a bulk write.
void Analyze(kvl::db::Session& session);

// Deletes every row of every table, in one statement per table (the caller
// holds the transaction).
void ClearData(kvl::db::Session& session);

} // namespace kvl::dbtools
