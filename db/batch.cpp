/*
 * Values go straight into the parameters of the full-size statement, with m_row and m_column as
 * the shared write position. EndRow() closes a row and runs the statement once m_rowsPerStatement
 * rows are in. Rows short of that stay pending until Flush(), which the destructor doesn't call,
 * so callers must finish with it.
 */
#include "db/batch.h"

#include "platform/data/exceptions.h"

namespace kvl::dbtools {

BatchInserter::BatchInserter(kvl::db::Session& session, QString table, QStringList columns,
                             int rowsPerStatement)
    : m_session(session), m_table(std::move(table)), m_columns(std::move(columns)),
      m_rowsPerStatement(std::max(1, rowsPerStatement))
{
    // Firebird 3 takes one row per INSERT ... VALUES.
    if (m_session.Engine() == kvl::db::Engine::Firebird)
        m_rowsPerStatement = 1;
    // Sql() needs the final row count, so this follows the Firebird override.
    m_full = std::make_unique<kvl::db::Statement>(m_session, Sql(m_rowsPerStatement));
}

BatchInserter::~BatchInserter() = default;

QString BatchInserter::Sql(int rows) const
{
    QString sql =
        QStringLiteral("INSERT INTO %1 (%2) VALUES ").arg(m_table, m_columns.join(QStringLiteral(", ")));
    for (int r = 0; r < rows; ++r) {
        sql += r ? QStringLiteral(", (") : QStringLiteral("(");
        for (int c = 0; c < m_columns.size(); ++c) {
            if (c)
                sql += QStringLiteral(", ");
            // Row and column make each name unique: two rows of two columns give (:R0C0, :R0C1),
            // (:R1C0, :R1C1).
            sql += QStringLiteral(":R%1C%2").arg(r).arg(c);
        }
        sql += QLatin1Char(')');
    }
    return sql;
}

kvl::db::TParam& BatchInserter::Next()
{
    if (m_column >= m_columns.size())
        throw EDatabaseError(QStringLiteral("Valores demais numa linha para a tabela %1.").arg(m_table));
    // Parameters are indexed in placeholder order, row by row: with 3 columns, row 2, column 1 is
    // 2 * 3 + 1 = 7.
    return m_full->Params()[m_row * int(m_columns.size()) + m_column++];
}

BatchInserter& BatchInserter::Text(std::string_view utf8)
{
    Next().SetAsUtf8(utf8);
    return *this;
}

BatchInserter& BatchInserter::Bytes(std::string_view cp1252)
{
    Next().SetAsCp1252(cp1252);
    return *this;
}

BatchInserter& BatchInserter::Integer(long long value)
{
    Next().SetAsInteger(value);
    return *this;
}

BatchInserter& BatchInserter::Number(double value)
{
    Next().SetAsFloat(value);
    return *this;
}

BatchInserter& BatchInserter::Null(kvl::db::TParamType type)
{
    kvl::db::TParam& p = Next();
    p.SetDataType(type);
    p.Clear();
    return *this;
}

void BatchInserter::EndRow()
{
    if (m_column != m_columns.size())
        throw EDatabaseError(QStringLiteral("Faltam valores numa linha para a tabela %1.").arg(m_table));
    m_column = 0;
    // Inserted() grows only after Execute() returns, so pending rows aren't counted.
    if (++m_row == m_rowsPerStatement) {
        m_full->Execute();
        m_inserted += m_row;
        m_row = 0;
    }
}

void BatchInserter::Flush()
{
    if (m_row == 0)
        return;
    kvl::db::Statement rest(m_session, Sql(m_row));
    const int count = m_row * int(m_columns.size());
    // Pending rows fill the front of m_full's parameters, so indexes match in both statements.
    // With 450 rows at 200 each, 50 are left here.
    for (int i = 0; i < count; ++i)
        rest.Params()[i] = m_full->Params()[i];
    rest.Execute();
    m_inserted += m_row;
    m_row = 0;
}

} // namespace kvl::dbtools
