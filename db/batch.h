#pragma once

#include "platform/db/session.h"

#include <QStringList>
#include <memory>
#include <string_view>

namespace kvl::dbtools {

// Inserts rows many at a time: one prepared multi-row INSERT, run each time
// it is full, and a shorter one for the rest at Flush(). Firebird, which
// has no multi-row VALUES, gets one prepared single-row INSERT.
class BatchInserter {
public:
    BatchInserter(kvl::db::Session& session, QString table, QStringList columns, int rowsPerStatement = 200);
    ~BatchInserter();

    // Values of the current row, in column order; EndRow() after the last.
    BatchInserter& Text(std::string_view utf8);
    BatchInserter& Bytes(std::string_view cp1252); // a Record's text as it is
    BatchInserter& Number(double value);
    BatchInserter& Integer(long long value);
    BatchInserter& Null(kvl::db::TParamType type = kvl::db::TParamType::ptString);
    void EndRow();

    void Flush();
    long long Inserted() const noexcept { return m_inserted; }

private:
    kvl::db::TParam& Next();
    QString Sql(int rows) const;

    kvl::db::Session& m_session;
    QString m_table;
    QStringList m_columns;
    int m_rowsPerStatement;
    std::unique_ptr<kvl::db::Statement> m_full;
    int m_row = 0;
    int m_column = 0;
    long long m_inserted = 0;
};

} // namespace kvl::dbtools
