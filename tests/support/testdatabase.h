#pragma once

#include "platform/data/settings.h"
#include "tests/support/appserverprocess.h"

#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>
#include <vector>

namespace kvl::db {
class Session;
}

namespace kvl::test {

// The engines a database test runs on, as rows of a QtTest data table:
// column "engine", rows "sqlite3", "postgresql" and "firebird". The
// PostgreSQL row runs when KVL_TEST_PG holds a libpq connection string, the
// Firebird row when KVL_TEST_FB names a server; the test skips them else:
//
//   void tst::load_data() { kvl::test::AddEngineRows(); }
//   void tst::load() { QFETCH(QString, engine); KVL_REQUIRE_ENGINE(engine); ... }
void AddEngineRows();
bool EngineAvailable(const QString& engine);
// The engines' names, for tables that cross them with other columns.
inline const std::vector<const char*>& EngineNames()
{
    static const std::vector<const char*> names = {"sqlite3", "postgresql", "firebird"};
    return names;
}
inline QStringList EngineList()
{
    return {QStringLiteral("sqlite3"), QStringLiteral("postgresql"), QStringLiteral("firebird")};
}
QString EngineMissing(const QString& engine); // why a row is skipped

#define KVL_REQUIRE_ENGINE(engine)                                                                           \
    do {                                                                                                     \
        if (!kvl::test::EngineAvailable(engine))                                                             \
            QSKIP(qPrintable(kvl::test::EngineMissing(engine)));                                             \
    } while (0)

// A database of its own for one test: a temporary SQLite file, or a fresh
// PostgreSQL database made on the KVL_TEST_PG server and dropped afterwards.
// It holds the schema and, unless told otherwise, the fixture of
// docs/database.md.
class TestDatabase {
public:
    enum class Contents { Fixture, SchemaOnly };

    explicit TestDatabase(const QString& engine, Contents contents = Contents::Fixture);
    ~TestDatabase();
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    bool Ok() const noexcept { return m_error.isEmpty(); }
    QString Error() const { return m_error; }
    const QString& Engine() const noexcept { return m_engine; }

    kvl::DatabaseSettings Settings() const { return m_settings; }
    std::unique_ptr<kvl::db::Session> Open() const; // a session of the test's own
    // The rows sql reads, in a session of its own, as the user reads them: a
    // null as the empty text, numbers as digits, text in Unicode.
    std::vector<QStringList> Rows(const QString& sql) const;

    // Replaces the contents by the sample: `clients` clients of one row each,
    // client 0000000001 with `bigClientRows`. Its registration number, as the
    // user types it.
    QString WriteBigClient(int clients, int bigClientRows) const;

    // The settings of a desk on this database and that server.
    kvl::Settings DeskSettings(const AppServerProcess& server) const;

    // What kvl-appserver needs to serve this database.
    QStringList ServerArgs() const;
    EnvChanges ServerEnv() const { return {}; }

    // A folder that lives as long as the database, for files a test writes.
    QString Folder() const { return m_dir.path(); }

private:
    QString m_engine;
    QString m_error;
    QTemporaryDir m_dir;
    kvl::DatabaseSettings m_settings;
    QString m_pgName; // the database made for the test
    QString m_fbFile; // Firebird: the database file made for the test
    QString m_adminConnection;
};

} // namespace kvl::test
