#include "tests/support/testdatabase.h"

#include "db/fixture.h"
#include "db/schema.h"
#include "platform/data/cp1252.h"
#include "platform/data/exceptions.h"
#include "platform/db/session.h"

#include <QFile>
#include <QTest>
#include <atomic>
#include <libpq-fe.h>
#include <random>
#include <unistd.h>

namespace kvl::test {

namespace {

QString pgServer()
{
    return qEnvironmentVariable("KVL_TEST_PG").trimmed();
}

QString quoteValue(const char* value)
{
    QString v = QString::fromUtf8(value);
    v.replace(QLatin1String("\\"), QLatin1String("\\\\"));
    v.replace(QLatin1String("'"), QLatin1String("\\'"));
    return QLatin1Char('\'') + v + QLatin1Char('\'');
}

// The KVL_TEST_PG connection string taken apart: the password kept aside (it
// goes to a file, never onto a command line) and the database name replaced.
struct PgConnection {
    QString WithoutPassword;
    QString Password;
};

PgConnection rebuild(const QString& conninfo, const QString& dbname, QString* error)
{
    PgConnection out;
    char* err = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.toUtf8().constData(), &err);
    if (!options) {
        *error = QStringLiteral("KVL_TEST_PG is not a libpq connection string: %1")
                     .arg(err ? QString::fromUtf8(err) : QString());
        PQfreemem(err);
        return out;
    }
    QStringList parts;
    bool named = false;
    for (PQconninfoOption* o = options; o->keyword; ++o) {
        const QString key = QString::fromLatin1(o->keyword);
        if (key == QLatin1String("dbname") && !dbname.isEmpty()) {
            parts << QStringLiteral("dbname=") + quoteValue(dbname.toUtf8().constData());
            named = true;
            continue;
        }
        if (!o->val || !*o->val) {
            continue;
        }
        if (key == QLatin1String("password")) {
            out.Password = QString::fromUtf8(o->val);
            continue;
        }
        parts << key + QLatin1Char('=') + quoteValue(o->val);
    }
    if (!named && !dbname.isEmpty()) {
        parts << QStringLiteral("dbname=") + quoteValue(dbname.toUtf8().constData());
    }
    PQconninfoFree(options);
    out.WithoutPassword = parts.join(QLatin1Char(' '));
    return out;
}

QString uniqueName()
{
    static std::atomic<int> counter{0};
    std::random_device rd;
    return QStringLiteral("kvl_test_%1_%2_%3").arg(::getpid()).arg(++counter).arg(rd() % 100000);
}

} // namespace

void AddEngineRows()
{
    QTest::addColumn<QString>("engine");
    QTest::newRow("sqlite3") << QStringLiteral("sqlite3");
    QTest::newRow("postgresql") << QStringLiteral("postgresql");
}

bool EngineAvailable(const QString& engine)
{
    return engine == QLatin1String("sqlite3") ||
           (engine == QLatin1String("postgresql") && !pgServer().isEmpty());
}

TestDatabase::TestDatabase(const QString& engine, Contents contents) : m_engine(engine)
{
    try {
        if (!m_dir.isValid()) {
            m_error = QStringLiteral("no temporary folder");
            return;
        }
        if (engine == QLatin1String("sqlite3")) {
            m_settings.Driver = QStringLiteral("sqlite3");
            m_settings.Name = m_dir.filePath(QStringLiteral("company.db"));
        } else if (engine == QLatin1String("postgresql")) {
            const PgConnection admin = rebuild(pgServer(), {}, &m_error);
            if (!Ok()) {
                return;
            }
            QString passwordFile;
            if (!admin.Password.isEmpty()) {
                passwordFile = m_dir.filePath(QStringLiteral("pg-password"));
                QFile f(passwordFile);
                if (!f.open(QIODevice::WriteOnly) ||
                    !f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
                    m_error = QStringLiteral("cannot write the password file");
                    return;
                }
                f.write(admin.Password.toUtf8());
            }
            kvl::DatabaseSettings adminSettings;
            adminSettings.Driver = QStringLiteral("postgresql");
            adminSettings.Connection = admin.WithoutPassword;
            adminSettings.PasswordFile = passwordFile;
            m_pgName = uniqueName();
            {
                kvl::db::Session session(adminSettings);
                session.Execute(QStringLiteral("CREATE DATABASE %1").arg(m_pgName));
            }
            m_adminConnection = admin.WithoutPassword;
            m_settings = adminSettings;
            m_settings.Connection = rebuild(pgServer(), m_pgName, &m_error).WithoutPassword;
        } else {
            m_error = QStringLiteral("unknown engine ") + engine;
            return;
        }
        kvl::db::Session session(m_settings, kvl::db::Session::OpenMode::Create);
        if (contents == Contents::Fixture) {
            kvl::dbtools::WriteFixture(session);
        } else {
            kvl::dbtools::InitSchema(session);
        }
    } catch (const kvl::Exception& e) {
        m_error = e.Message();
    }
}

TestDatabase::~TestDatabase()
{
    if (m_pgName.isEmpty()) {
        return;
    }
    try {
        kvl::DatabaseSettings admin = m_settings;
        admin.Connection = m_adminConnection;
        kvl::db::Session session(admin);
        // Servers a test left running must not keep the database alive.
        session.Execute(QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(m_pgName));
    } catch (const kvl::Exception& e) {
        qWarning("could not drop the test database %s: %s", qPrintable(m_pgName), qPrintable(e.Message()));
    }
}

std::unique_ptr<kvl::db::Session> TestDatabase::Open() const
{
    return std::make_unique<kvl::db::Session>(m_settings);
}

QStringList TestDatabase::ServerArgs() const
{
    if (m_settings.Driver == QLatin1String("sqlite3")) {
        return {QStringLiteral("--database"), m_settings.Name};
    }
    const QString ini = m_dir.filePath(QStringLiteral("appserver.ini"));
    QFile f(ini);
    if (f.open(QIODevice::WriteOnly)) {
        QString text =
            QStringLiteral("[database]\ndriver = postgresql\nconnection = %1\n").arg(m_settings.Connection);
        if (!m_settings.PasswordFile.isEmpty()) {
            text += QStringLiteral("password_file = %1\n").arg(m_settings.PasswordFile);
        }
        f.write(text.toUtf8());
    }
    return {QStringLiteral("--config"), ini};
}

std::vector<QStringList> TestDatabase::Rows(const QString& sql) const
{
    auto session = Open();
    const kvl::Packet packet = session->Query(sql);
    std::vector<QStringList> rows;
    for (const kvl::Record& record : packet.Rows) {
        QStringList values;
        for (int i = 0; i < record.Count(); ++i) {
            if (record.IsNull(i))
                values << QString();
            else if (packet.Fields[i].Type == kvl::TFieldType::ftFloat)
                values << QString::number(record.Number(i));
            else
                values << kvl::cp1252::ToUnicode(record.Text(i));
        }
        rows.push_back(values);
    }
    return rows;
}

kvl::Settings TestDatabase::DeskSettings(const AppServerProcess& server) const
{
    kvl::Settings settings;
    settings.Database = m_settings;
    settings.AppServer.Host = server.Host();
    settings.AppServer.Port = server.Port();
    settings.AppServer.ReadTimeoutMs = 10000;
    return settings;
}

} // namespace kvl::test
