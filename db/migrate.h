#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <vector>

namespace kvl::db {
class Session;
}

// Copying the company database to another engine's: every table of
// Schema(), in one transaction on the target, then each table compared.
namespace kvl::dbtools {

struct TableComparison {
    QString Table;
    long long SourceRows = 0;
    long long TargetRows = 0;
    QByteArray SourceSum; // SHA-256 of the rows in key order, as the data sets hold them
    QByteArray TargetSum;
    bool Equal() const { return SourceRows == TargetRows && SourceSum == TargetSum; }
};

struct MigrateOptions {
    bool Replace = false; // a target with rows is emptied first instead of refused
    // Called as rows go in: the table, rows copied of it so far, its rows.
    std::function<void(const QString& table, long long done, long long total)> Progress;
};

// Makes the schema on the target, refuses a target that has rows (unless
// Replace), copies every table in one transaction (all or nothing), moves
// the target's history numbering past the copied records, and compares.
std::vector<TableComparison> Migrate(kvl::db::Session& source, kvl::db::Session& target,
                                     const MigrateOptions& options = {});

// Row counts and checksums of every table of Schema() on both databases.
std::vector<TableComparison> CompareTables(kvl::db::Session& source, kvl::db::Session& target);

} // namespace kvl::dbtools
