#pragma once

// A database of its own for each test: a temporary SQLite file, or a schema
// of its own on the PostgreSQL server that KVL_TEST_PG names (dropped after).

#include "platform/data/settings.h"
#include "platform/db/session.h"

#include <QCoreApplication>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

namespace kvltest {

inline QString pgConnInfo()
{
    return qEnvironmentVariable("KVL_TEST_PG");
}

// The engine column of a _data() table: sqlite3 always, postgresql as well.
inline void addEngineColumn()
{
    QTest::addColumn<QString>("engine");
}

// Skips the current row when it asks for PostgreSQL and none is configured.
#define KVL_SKIP_UNAVAILABLE_ENGINE(engine)                                                                  \
    do {                                                                                                     \
        if ((engine) == QLatin1String("postgresql") && kvltest::pgConnInfo().isEmpty())                      \
            QSKIP("KVL_TEST_PG não definido: sem PostgreSQL para este caso.");                               \
    } while (false)

class ScratchDatabase {
public:
    explicit ScratchDatabase(const QString& engine)
    {
        if (engine == QLatin1String("postgresql")) {
            kvl::DatabaseSettings admin;
            admin.Driver = QStringLiteral("postgresql");
            admin.Connection = pgConnInfo();
            m_admin = std::make_unique<kvl::db::Session>(admin);
            m_schema = QStringLiteral("kvl_test_%1_%2")
                           .arg(QCoreApplication::applicationPid())
                           .arg(QRandomGenerator::global()->generate64() % 1000000000ull);
            m_admin->Execute(QStringLiteral("CREATE SCHEMA %1").arg(m_schema));
            m_settings.Driver = QStringLiteral("postgresql");
            m_settings.Connection =
                pgConnInfo() + QStringLiteral(" options='-c search_path=%1'").arg(m_schema);
        } else {
            m_dir = std::make_unique<QTemporaryDir>();
            m_settings.Driver = QStringLiteral("sqlite3");
            m_settings.Name = m_dir->filePath(QStringLiteral("company.db"));
        }
    }

    ~ScratchDatabase()
    {
        if (m_admin) {
            try {
                m_admin->Execute(QStringLiteral("DROP SCHEMA %1 CASCADE").arg(m_schema));
            } catch (...) {
            }
        }
    }

    ScratchDatabase(const ScratchDatabase&) = delete;
    ScratchDatabase& operator=(const ScratchDatabase&) = delete;

    const kvl::DatabaseSettings& Settings() const { return m_settings; }
    // libpq connection string (PostgreSQL) or file (SQLite), for the command line.
    QString Where() const { return m_admin ? m_settings.Connection : m_settings.Name; }
    std::unique_ptr<kvl::db::Session>
    Open(kvl::db::Session::OpenMode mode = kvl::db::Session::OpenMode::Create) const
    {
        return std::make_unique<kvl::db::Session>(m_settings, mode);
    }

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<kvl::db::Session> m_admin;
    QString m_schema;
    kvl::DatabaseSettings m_settings;
};

} // namespace kvltest
