#pragma once

#include "platform/db/params.h"

#include <QString>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvl::db {
class Session;
}

// Many rows of values written by one statement instead of one statement per
// row. The statement reads them as a relation `L` with the columns C0, C1, …
// in the order given, its text written once for both engines:
//   INSERT INTO T (A, B) SELECT L.C0, L.C1 FROM %ROWS%
// PostgreSQL gets every row in one bound JSON text, read in order, so that a
// call is one round trip. SQLite gets the values bound as they are, a number
// of rows per statement: its JSON reader rounds some numbers to another
// double, and a stored percentage must be the one sent. Firebird gets one
// prepared statement over a one-row relation, run for each row; there the
// statement may also name the row's values itself, as :R_0_0, :R_0_1, …
namespace kvl::appserver::rowlist {

enum class Kind { Text, Number };

class Rows {
public:
    // `rows`: how many are coming, to allocate once.
    explicit Rows(std::vector<Kind> columns, std::size_t rows = 1);

    // The next value of the current row, in column order; EndRow() after the last.
    Rows& Text(std::string_view cp1252Bytes);
    Rows& Number(double value);
    Rows& Null();
    Rows& Text(const std::string* cp1252BytesOrNull)
    {
        return cp1252BytesOrNull ? Text(*cp1252BytesOrNull) : Null();
    }
    Rows& Number(const double* valueOrNull) { return valueOrNull ? Number(*valueOrNull) : Null(); }
    void EndRow();

    int Count() const noexcept { return m_rows; }

    // Runs `sql`, whose "%ROWS%" stands for the relation, over every row
    // (nothing when there is none); `scalars` are the statement's other
    // parameters. The rows affected, all parts together.
    long long Execute(kvl::db::Session& session, const QString& sql,
                      const kvl::db::TParams& scalars = {}) const;

private:
    struct Cell {
        bool Null = true;
        std::string Text;
        double Number = 0;
    };
    Cell& Next();

    std::vector<Kind> m_columns;
    std::vector<Cell> m_cells;
    int m_rows = 0;
    std::size_t m_column = 0;
};

} // namespace kvl::appserver::rowlist
