/*
 * Copies every table of Schema() from one database to another and then proves the copy by row
 * counts and SHA-256 sums. Migrate prepares the target, refuses or clears existing data, and
 * inserts table by table in one transaction; after the commit it moves the history numbering and
 * hands over to CompareTables. Copying and comparing both read through readTable, which fixes the
 * order of rows and columns, and each table is held in memory as a whole.
 */
#include "db/migrate.h"

#include "db/batch.h"
#include "db/schema.h"
#include "platform/data/exceptions.h"
#include "platform/db/session.h"

#include <QCryptographicHash>
#include <charconv>

namespace kvl::dbtools {

namespace {

// Reduces the column types to two, text with its size and floating point for the rest, integers
// included. Taking them from the schema gives both sides the same types even when their engines
// differ, and checksum() depends on that.
std::vector<kvl::FieldDef> fieldsOf(const TableSpec& t)
{
    std::vector<kvl::FieldDef> fields;
    for (const ColumnSpec& c : t.Columns) {
        const bool text = c.Type == ColumnType::Varchar || c.Type == ColumnType::Char;
        fields.push_back(
            {c.Name, text ? kvl::TFieldType::ftString : kvl::TFieldType::ftFloat, text ? c.Size : 0});
    }
    return fields;
}

// Every row in key order (every column where the table has no key), so that
// both sides read them alike: text orders by byte on every engine.
kvl::Packet readTable(kvl::db::Session& session, const TableSpec& t)
{
    QStringList columns;
    for (const ColumnSpec& c : t.Columns)
        columns << c.Name;
    const QStringList order = t.PrimaryKey.isEmpty() ? columns : t.PrimaryKey;
    // Names from Schema(), never outside input.
    return session.Query(
        QStringLiteral("SELECT %1 FROM %2 ORDER BY %3")
            .arg(columns.join(QStringLiteral(", ")), t.Name, order.join(QStringLiteral(", "))),
        {}, fieldsOf(t));
}

// Each value gets a tag, and text also its length, so that neighbouring values cannot run
// together: "ab", "c" hashes as T2:abT1:c and "a", "bc" as T1:aT2:bc. A null is N, while an empty
// text is T0:. The sum depends on the order of rows, so both sides must be read in the same order.
QByteArray checksum(const kvl::Packet& rows)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    char buffer[64];
    for (const kvl::Record& r : rows.Rows) {
        for (int i = 0; i < r.Count(); ++i) {
            if (r.IsNull(i)) {
                hash.addData(QByteArrayView("N", 1));
            } else if (rows.Fields[std::size_t(i)].Type == kvl::TFieldType::ftFloat) {
                // to_chars ignores the locale and writes the shortest text that reads back as the
                // same number, so 12.5 enters the hash as F12.5 on either side.
                const auto end = std::to_chars(buffer, buffer + sizeof buffer, r.Number(i)).ptr;
                hash.addData(QByteArrayView("F", 1));
                hash.addData(QByteArrayView(buffer, end - buffer));
            } else {
                const std::string_view text = r.Text(i);
                const std::string length = std::to_string(text.size()) + ':';
                hash.addData(QByteArrayView("T", 1));
                hash.addData(QByteArrayView(length.data(), qsizetype(length.size())));
                hash.addData(QByteArrayView(text.data(), qsizetype(text.size())));
            }
        }
        hash.addData(QByteArrayView("\n", 1));
    }
    return hash.result().toHex();
}

long long rowCount(kvl::db::Session& session, const QString& table)
{
    return (long long)session.Query(QStringLiteral("SELECT COUNT(*) AS N FROM %1").arg(table))
        .Rows.at(0)
        .Number(0);
}

// The target's numbering of history records goes on after the copied ones.
void moveHistoryNumbering(kvl::db::Session& target)
{
    // With 57 as the highest number, `next` is 58; an empty table gives 0 through COALESCE, and so
    // 1.
    const kvl::Packet p =
        target.Query(QStringLiteral("SELECT COALESCE(MAX(IDHISTDESC), 0) AS N FROM HISTDESCKVL"));
    const long long next = (long long)p.Rows.at(0).Number(0) + 1;
    switch (target.Engine()) {
    case kvl::db::Engine::Sqlite3:
        return; // the rowid goes on from the largest by itself
    case kvl::db::Engine::Postgresql:
        // The false says that the value has not been used yet, so the next record gets exactly
        // `next`; with true it would get the one after.
        target.Query(QStringLiteral("SELECT CAST(setval(pg_get_serial_sequence('histdesckvl', 'idhistdesc'), "
                                    "%1, false) AS BIGINT) AS N")
                         .arg(next));
        return;
    case kvl::db::Engine::Firebird:
        target.Execute(QStringLiteral("ALTER TABLE HISTDESCKVL ALTER IDHISTDESC RESTART WITH %1").arg(next));
        return;
    }
}

} // namespace

// Differences are returned and not thrown; the caller decides what they mean. Both copies of a
// table are in memory at the same time.
std::vector<TableComparison> CompareTables(kvl::db::Session& source, kvl::db::Session& target)
{
    std::vector<TableComparison> out;
    for (const TableSpec& t : Schema()) {
        const kvl::Packet a = readTable(source, t);
        const kvl::Packet b = readTable(target, t);
        out.push_back({t.Name, (long long)a.Rows.size(), (long long)b.Rows.size(), checksum(a), checksum(b)});
    }
    return out;
}

std::vector<TableComparison> Migrate(kvl::db::Session& source, kvl::db::Session& target,
                                     const MigrateOptions& options)
{
    // Runs before the transaction, so tables created here stay even if the copy is refused or
    // fails later.
    const QStringList left = InitSchema(target);
    if (!left.isEmpty())
        throw kvl::EDatabaseError(QStringLiteral("O banco de destino não tem o esquema completo: %1")
                                      .arg(left.join(QLatin1Char(' '))));
    // All tables are counted before the first row is written; a single row in any of them refuses
    // the copy.
    if (!options.Replace) {
        for (const TableSpec& t : Schema()) {
            if (rowCount(target, t.Name) > 0)
                throw kvl::EDatabaseError(QStringLiteral("O banco de destino já tem dados (tabela %1). Use "
                                                         "--substituir para apagá-los antes da cópia.")
                                              .arg(t.Name));
        }
    }
    {
        // The block ends the transaction's scope before the numbering is moved. With Replace,
        // clearing and copying are committed together.
        kvl::db::Transaction transaction(target);
        if (options.Replace)
            ClearData(target);
        for (const TableSpec& t : Schema()) {
            const kvl::Packet rows = readTable(source, t);
            QStringList columns;
            for (const ColumnSpec& c : t.Columns)
                columns << c.Name;
            BatchInserter insert(target, t.Name, columns);
            const long long total = (long long)rows.Rows.size();
            long long done = 0;
            for (const kvl::Record& r : rows.Rows) {
                // The same index serves the record and t.Columns, because readTable selects the
                // columns in the order of the schema.
                for (int i = 0; i < r.Count(); ++i) {
                    const ColumnSpec& c = t.Columns[std::size_t(i)];
                    const bool text = c.Type == ColumnType::Varchar || c.Type == ColumnType::Char;
                    // Even a null is given the parameter type of its column.
                    if (r.IsNull(i))
                        insert.Null(text                            ? kvl::db::TParamType::ptString
                                    : c.Type == ColumnType::Integer ? kvl::db::TParamType::ptInteger
                                                                    : kvl::db::TParamType::ptFloat);
                    else if (text)
                        insert.Bytes(r.Text(i));
                    else if (c.Type == ColumnType::Integer)
                        insert.Integer((long long)r.Number(i));
                    else
                        insert.Number(r.Number(i));
                }
                insert.EndRow();
                // 2500 rows are reported at 1000, 2000 and 2500.
                if (options.Progress && (++done % 1000 == 0 || done == total))
                    options.Progress(t.Name, done, total);
            }
            insert.Flush();
            // The loop above never runs for an empty table, so its only report is made here.
            if (options.Progress && total == 0)
                options.Progress(t.Name, 0, 0);
        }
        transaction.Commit();
    }
    // Comes after the copy because it takes the highest number from the rows now in the target.
    moveHistoryNumbering(target);
    return CompareTables(source, target);
}

} // namespace kvl::dbtools
