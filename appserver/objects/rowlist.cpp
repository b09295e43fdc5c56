/*
 * Collects rows of values cell by cell and writes them through one SQL text, whichever engine the
 * session uses. Text, Number and Null append to one flat, row-major list of cells, and EndRow
 * closes a row once it is complete. Execute then puts an engine-specific relation in place of the
 * marker and binds the cells: as one JSON parameter on PostgreSQL, otherwise as parameters named
 * R_row_column. sourcesOf turns those names back into cell positions, so the relation builders and
 * it must agree on the naming.
 */
#include "appserver/objects/rowlist.h"

#include "platform/data/cp1252.h"
#include "platform/data/exceptions.h"
#include "platform/db/session.h"

#include <boost/json.hpp>

namespace kvl::appserver::rowlist {

namespace {

namespace json = boost::json;
using kvl::db::Engine;
using kvl::db::Session;
using kvl::db::TParam;
using kvl::db::TParams;
using kvl::db::TParamType;

// Bound values per SQLite statement, well below its limit of variables.
constexpr int kSqliteValues = 500;

const QString kRows = QStringLiteral("%ROWS%");

// The operator ->> yields text, so number columns are cast back, while a JSON null comes out as an
// SQL NULL. A text and a number column give E.V->>0 AS C0, CAST(E.V->>1 AS DOUBLE PRECISION) AS
// C1.
QString postgresRelation(const std::vector<Kind>& columns)
{
    QString sql = QStringLiteral("(SELECT ");
    for (std::size_t c = 0; c < columns.size(); ++c) {
        const QString value = QStringLiteral("E.V->>%1").arg(c);
        sql +=
            (c ? QStringLiteral(", ") : QString()) +
            (columns[c] == Kind::Number ? QStringLiteral("CAST(%1 AS DOUBLE PRECISION)").arg(value) : value) +
            QStringLiteral(" AS C%1").arg(c);
    }
    return sql +
           QStringLiteral(" FROM json_array_elements(CAST(:P_ROWLIST AS json)) WITH ORDINALITY AS E(V, N)"
                          " ORDER BY E.N) L");
}

// SQLite names the columns of a VALUES list column1, column2 and so on, counted from 1, hence the
// c + 1 beside C counted from 0. Two rows of two columns read (:R_0_0, :R_0_1), (:R_1_0, :R_1_1).
QString sqliteRelation(std::size_t columns, int rows)
{
    QString sql = QStringLiteral("(SELECT ");
    for (std::size_t c = 0; c < columns; ++c) {
        sql +=
            QStringLiteral("%1column%2 AS C%3").arg(c ? QStringLiteral(", ") : QString()).arg(c + 1).arg(c);
    }
    sql += QStringLiteral(" FROM (VALUES ");
    for (int r = 0; r < rows; ++r) {
        sql += r ? QStringLiteral(", (") : QStringLiteral("(");
        for (std::size_t c = 0; c < columns; ++c) {
            sql += QStringLiteral("%1:R_%2_%3").arg(c ? QStringLiteral(", ") : QString()).arg(r).arg(c);
        }
        sql += QLatin1Char(')');
    }
    return sql + QStringLiteral(")) L");
}

// Firebird 3 has no VALUES lists: one row, selected from its one-row table.
QString firebirdRelation(std::size_t columns)
{
    QString sql = QStringLiteral("(SELECT ");
    for (std::size_t c = 0; c < columns; ++c) {
        sql += QStringLiteral("%1:R_0_%2 AS C%2").arg(c ? QStringLiteral(", ") : QString()).arg(c);
    }
    return sql + QStringLiteral(" FROM RDB$DATABASE) L");
}

// Where each parameter of a statement takes its value: a cell of the part's
// rows (row * columns + column), or -1 for one of the scalars.
std::vector<int> sourcesOf(const TParams& params, std::size_t columns)
{
    std::vector<int> sources;
    sources.reserve(std::size_t(params.Count()));
    for (int i = 0; i < params.Count(); ++i) {
        const QString& name = params[i].Name();
        int slot = -1;
        // The prefix alone marks a cell, so a scalar's name must not begin with R_. With two
        // columns, R_3_1 becomes 3 * 2 + 1 = 7.
        if (name.startsWith(QLatin1String("R_"))) {
            const qsizetype bar = name.indexOf(QLatin1Char('_'), 2);
            slot = name.mid(2, bar - 2).toInt() * int(columns) + name.mid(bar + 1).toInt();
        }
        sources.push_back(slot);
    }
    return sources;
}

} // namespace

Rows::Rows(std::vector<Kind> columns, std::size_t rows) : m_columns(std::move(columns))
{
    m_cells.reserve(rows * m_columns.size());
}

Rows::Cell& Rows::Next()
{
    // Checked before the cell is added, so a refused value does not shift the cells of later rows.
    if (m_column >= m_columns.size()) {
        throw EDatabaseError(QStringLiteral("Valores demais numa linha da lista."));
    }
    ++m_column;
    // A new cell starts as null, which is why Null() only calls Next(). The reference holds only
    // until the next cell is added, as the vector may then move.
    return m_cells.emplace_back();
}

Rows& Rows::Text(std::string_view cp1252Bytes)
{
    Cell& cell = Next();
    cell.Null = false;
    cell.Text.assign(cp1252Bytes);
    return *this;
}

Rows& Rows::Number(double value)
{
    Cell& cell = Next();
    cell.Null = false;
    cell.Number = value;
    return *this;
}

Rows& Rows::Null()
{
    Next();
    return *this;
}

void Rows::EndRow()
{
    // Execute finds a cell as row * columns + column, so a short row would misplace every value
    // after it.
    if (m_column != m_columns.size()) {
        throw EDatabaseError(QStringLiteral("Faltam valores numa linha da lista."));
    }
    m_column = 0;
    ++m_rows;
}

// Only rows closed by EndRow are counted and written. It starts no transaction itself: outside
// PostgreSQL the rows may take several runs, so a caller that needs all or none must hold one
// around the call.
long long Rows::Execute(Session& session, const QString& sql, const TParams& scalars) const
{
    if (!m_rows) {
        return 0;
    }
    const std::size_t columns = m_columns.size();
    if (session.Engine() == Engine::Postgresql) {
        json::array list;
        list.reserve(std::size_t(m_rows));
        for (int r = 0; r < m_rows; ++r) {
            json::array row;
            row.reserve(columns);
            for (std::size_t c = 0; c < columns; ++c) {
                const Cell& cell = m_cells[std::size_t(r) * columns + c];
                if (cell.Null) {
                    row.emplace_back(nullptr);
                } else if (m_columns[c] == Kind::Number) {
                    row.emplace_back(cell.Number);
                } else {
                    // JSON text has to be UTF-8, whereas the cells hold Windows-1252 bytes.
                    std::string utf8;
                    kvl::cp1252::AppendUtf8(utf8, cell.Text);
                    row.emplace_back(json::string(utf8));
                }
            }
            list.emplace_back(std::move(row));
        }
        TParams params = scalars;
        params.Add(QStringLiteral("P_ROWLIST")).SetAsUtf8(json::serialize(list));
        return session.Execute(QString(sql).replace(kRows, postgresRelation(m_columns)), params);
    }

    // Fills a statement's parameters for the part that begins at firstRow; the sources count from
    // that part's first cell. With three columns, firstRow 166 and source 4 give cell 502, which
    // is row 167, column 1.
    const auto bind = [&](TParams& params, const std::vector<int>& sources, int firstRow) {
        for (int i = 0; i < params.Count(); ++i) {
            TParam& param = params[i];
            if (sources[std::size_t(i)] < 0) {
                const TParam* value = scalars.FindParam(param.Name());
                if (!value) {
                    throw EDatabaseError(
                        QStringLiteral("O parâmetro %1 não recebeu valor.").arg(param.Name()));
                }
                param = *value;
                continue;
            }
            const std::size_t at = std::size_t(firstRow) * columns + std::size_t(sources[std::size_t(i)]);
            const Cell& cell = m_cells[at];
            const bool number = m_columns[at % columns] == Kind::Number;
            if (cell.Null) {
                // A null has no value to take a type from, so the column's kind supplies it.
                param.SetDataType(number ? TParamType::ptFloat : TParamType::ptString);
                param.Clear();
            } else if (number) {
                param.SetAsFloat(cell.Number);
            } else {
                param.SetAsCp1252(cell.Text);
            }
        }
    };
    if (session.Engine() == Engine::Firebird) {
        // The statement text fixed, its values bound: one prepared statement
        // run once per row.
        kvl::db::Statement one(session, QString(sql).replace(kRows, firebirdRelation(columns)));
        const std::vector<int> sources = sourcesOf(one.Params(), columns);
        long long affected = 0;
        for (int row = 0; row < m_rows; ++row) {
            bind(one.Params(), sources, row);
            affected += one.Execute();
        }
        return affected;
    }
    // Whole rows only: three columns give 500 / 3 = 166 rows, or 498 values, per statement. 400
    // such rows run as two full parts and a rest of 68. The lower bound of 1 covers rows wider
    // than the limit.
    const int perStatement = std::max(1, kSqliteValues / int(columns));
    long long affected = 0;
    int row = 0;
    if (m_rows >= perStatement) {
        kvl::db::Statement full(session, QString(sql).replace(kRows, sqliteRelation(columns, perStatement)));
        const std::vector<int> sources = sourcesOf(full.Params(), columns);
        for (; row + perStatement <= m_rows; row += perStatement) {
            bind(full.Params(), sources, row);
            affected += full.Execute();
        }
    }
    if (const int rest = m_rows - row; rest == 1) {
        // One row, as a single change writes it: through the session's
        // statements, prepared once per connection.
        const QString text = QString(sql).replace(kRows, sqliteRelation(columns, 1));
        TParams values;
        std::vector<int> sources;
        // These parameters are the row's cells alone, in column order, so each source is simply
        // its column and bind never looks for a scalar.
        for (std::size_t c = 0; c < columns; ++c) {
            values.Add(QStringLiteral("R_0_%1").arg(c));
            sources.push_back(int(c));
        }
        bind(values, sources, row);
        TParams params = scalars;
        for (int i = 0; i < values.Count(); ++i) {
            params.Add(values[i].Name()) = values[i];
        }
        affected += session.Execute(text, params);
    } else if (rest > 1) {
        kvl::db::Statement part(session, QString(sql).replace(kRows, sqliteRelation(columns, rest)));
        bind(part.Params(), sourcesOf(part.Params(), columns), row);
        affected += part.Execute();
    }
    return affected;
}

} // namespace kvl::appserver::rowlist
