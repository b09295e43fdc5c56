#pragma once

// A database of its own for each test: a temporary SQLite file, a schema
// of its own on the PostgreSQL server that KVL_TEST_PG names (dropped after),
// or a database file of its own on the Firebird server of KVL_TEST_FB.

#include "platform/data/settings.h"
#include "platform/db/session.h"

#include <QCoreApplication>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

namespace kvltest {

inline QString pgConnInfo()
{
    return qEnvironmentVariable("KVL_TEST_PG");
}

// KVL_TEST_FB: "host=H port=P dir=D user=U password_file=F", the server
// tools/firebird-server.sh starts; D is a folder it may make databases in.
inline QString fbServer()
{
    return qEnvironmentVariable("KVL_TEST_FB").trimmed();
}

// Settings of a new database file on that server (made by Session's Create).
inline kvl::DatabaseSettings firebirdSettings(const QString& file)
{
    kvl::DatabaseSettings s;
    s.Driver = QStringLiteral("firebird");
    QString dir;
    for (const QString& part : fbServer().split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QString key = part.section(QLatin1Char('='), 0, 0);
        const QString value = part.section(QLatin1Char('='), 1);
        if (key == QLatin1String("host"))
            s.Host = value;
        else if (key == QLatin1String("port"))
            s.Port = value.toInt();
        else if (key == QLatin1String("dir"))
            dir = value;
        else if (key == QLatin1String("user"))
            s.User = value;
        else if (key == QLatin1String("password_file"))
            s.PasswordFile = value;
    }
    s.Name = dir + QLatin1Char('/') + file;
    return s;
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
        if ((engine) == QLatin1String("firebird") && kvltest::fbServer().isEmpty())                          \
            QSKIP("KVL_TEST_FB não definido: sem servidor Firebird para este caso.");                        \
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
        } else if (engine == QLatin1String("firebird")) {
            m_settings = firebirdSettings(QStringLiteral("kvl_test_%1_%2.fdb")
                                              .arg(QCoreApplication::applicationPid())
                                              .arg(QRandomGenerator::global()->generate64() % 1000000000ull));
            m_file = m_settings.Name;
            // kvl-db reaches it through a settings file.
            m_dir = std::make_unique<QTemporaryDir>();
            m_ini = m_dir->filePath(QStringLiteral("kvl.ini"));
            QFile ini(m_ini);
            if (ini.open(QIODevice::WriteOnly))
                ini.write(QStringLiteral("[database]\ndriver = firebird\nhost = %1\nport = %2\nname = %3\n"
                                         "user = %4\npassword_file = %5\n")
                              .arg(m_settings.Host)
                              .arg(m_settings.Port)
                              .arg(m_settings.Name, m_settings.User, m_settings.PasswordFile)
                              .toUtf8());
        } else {
            m_dir = std::make_unique<QTemporaryDir>();
            m_settings.Driver = QStringLiteral("sqlite3");
            m_settings.Name = m_dir->filePath(QStringLiteral("company.db"));
        }
    }

    ~ScratchDatabase()
    {
        // Every session on it is closed by now; the server runs as the tests' user.
        if (!m_file.isEmpty())
            QFile::remove(m_file);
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
    // libpq connection string (PostgreSQL), file (SQLite) or settings file (Firebird), for the command line.
    // Firebird: a settings file naming it.
    QString Where() const
    {
        return m_admin ? m_settings.Connection : !m_ini.isEmpty() ? m_ini : m_settings.Name;
    }
    QString Engine() const { return m_settings.Driver; }
    std::unique_ptr<kvl::db::Session>
    Open(kvl::db::Session::OpenMode mode = kvl::db::Session::OpenMode::Create) const
    {
        return std::make_unique<kvl::db::Session>(m_settings, mode);
    }

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<kvl::db::Session> m_admin;
    QString m_schema;
    QString m_file; // Firebird
    QString m_ini;
    kvl::DatabaseSettings m_settings;
};

} // namespace kvltest
