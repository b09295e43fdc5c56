/*
 * Makes a throwaway database for one test on SQLite, PostgreSQL or Firebird and removes it
 * afterwards. The constructor turns the engine name and the KVL_TEST_ variables into m_settings,
 * creates the database and fills it; a kvl::Exception on the way ends up in Error(), so check Ok()
 * before anything else. Open, ServerArgs and DeskSettings then all work from m_settings, which
 * lets the test, the server and the desk meet in the same database. The destructor tells from
 * m_fbFile and m_pgName what there is to remove.
 */
#include "tests/support/testdatabase.h"

#include "db/fixture.h"
#include "db/sample.h"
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

// KVL_TEST_FB: "host=H port=P dir=D user=U password_file=F", as
// tools/firebird-server.sh prints it; D is a folder the server makes databases in.
QString fbServer()
{
    return qEnvironmentVariable("KVL_TEST_FB").trimmed();
}

kvl::DatabaseSettings firebirdSettings(const QString& file)
{
    kvl::DatabaseSettings s;
    s.Driver = QStringLiteral("firebird");
    QString dir;
    // Parts are split at spaces, so no value may hold one. Only the first '=' separates key from
    // value: "user=a=b" gives the key user and the value a=b. Other keys are ignored.
    for (const QString& part : fbServer().split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QString key = part.section(QLatin1Char('='), 0, 0);
        const QString value = part.section(QLatin1Char('='), 1);
        if (key == QLatin1String("host")) {
            s.Host = value;
        } else if (key == QLatin1String("port")) {
            s.Port = value.toInt();
        } else if (key == QLatin1String("dir")) {
            dir = value;
        } else if (key == QLatin1String("user")) {
            s.User = value;
        } else if (key == QLatin1String("password_file")) {
            s.PasswordFile = value;
        }
    }
    s.Name = dir + QLatin1Char('/') + file;
    return s;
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

// An empty dbname keeps the name the string itself gives. When the string does not parse, *error
// is set and the result is empty, so callers look at the error before using it.
PgConnection rebuild(const QString& conninfo, const QString& dbname, QString* error)
{
    PgConnection out;
    char* err = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.toUtf8().constData(), &err);
    // libpq returns null here and may leave a message in err, which belongs to the caller and is
    // released with PQfreemem.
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
        // The parse lists each option libpq knows, with a null val where the string gives none;
        // those are left out. The dbname test stands above this one so that a name is put in even
        // when the string has none.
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

// The pid keeps test processes running side by side apart, the counter the databases of one
// process, and the random part makes a clash with a leftover of an earlier process unlikely. A
// name looks like kvl_test_4711_1_52803: lower-case letters, digits and underscores, which SQL
// takes without quotes.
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
    QTest::newRow("firebird") << QStringLiteral("firebird");
}

// Looks only at the variables and contacts no server: one that is named but down shows up later,
// when a TestDatabase is made.
bool EngineAvailable(const QString& engine)
{
    return engine == QLatin1String("sqlite3") ||
           (engine == QLatin1String("postgresql") && !pgServer().isEmpty()) ||
           (engine == QLatin1String("firebird") && !fbServer().isEmpty());
}

// For use after EngineAvailable said no. Every name but firebird gets the PostgreSQL text.
QString EngineMissing(const QString& engine)
{
    return engine == QLatin1String("firebird")
               ? QStringLiteral("KVL_TEST_FB is not set: no Firebird server to test against")
               : QStringLiteral("KVL_TEST_PG is not set: no PostgreSQL server to test against");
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
            // CREATE DATABASE needs a session on a database that exists already, so the first
            // connection keeps the name from KVL_TEST_PG.
            const PgConnection admin = rebuild(pgServer(), {}, &m_error);
            if (!Ok()) {
                return;
            }
            QString passwordFile;
            if (!admin.Password.isEmpty()) {
                passwordFile = m_dir.filePath(QStringLiteral("pg-password"));
                QFile f(passwordFile);
                // The file is cut down to its owner's access before the password is written into
                // it. It lies in m_dir and goes with it.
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
            // The same server, options and password file as the admin session; only the database
            // name differs.
            m_settings.Connection = rebuild(pgServer(), m_pgName, &m_error).WithoutPassword;
        } else if (engine == QLatin1String("firebird")) {
            m_settings = firebirdSettings(uniqueName() + QStringLiteral(".fdb"));
            m_fbFile = m_settings.Name;
        } else {
            m_error = QStringLiteral("unknown engine ") + engine;
            return;
        }
        // Nothing above has made the SQLite or Firebird file, so this session opens in Create
        // mode. The sessions of Open() come later and use the default mode.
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

// SQLite sets neither name and needs no step here: its file lies in m_dir, which deletes itself
// after this body. The Firebird file is removed through the file system, so the server's folder
// must be reachable under the same path from this process.
TestDatabase::~TestDatabase()
{
    if (!m_fbFile.isEmpty()) {
        // The server runs as the tests' user; a server a test left running
        // keeps its handle on the unlinked file, no one else sees it.
        QFile::remove(m_fbFile);
        return;
    }
    if (m_pgName.isEmpty()) {
        return;
    }
    try {
        // PostgreSQL refuses to drop the database a session is connected to, hence the admin
        // connection. Driver and password file come from m_settings; the file still exists, as
        // m_dir is destroyed after this body.
        kvl::DatabaseSettings admin = m_settings;
        admin.Connection = m_adminConnection;
        kvl::db::Session session(admin);
        // Servers a test left running must not keep the database alive.
        session.Execute(QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(m_pgName));
    } catch (const kvl::Exception& e) {
        // An exception leaving a destructor would end the test program, so a failed drop is only
        // reported.
        qWarning("could not drop the test database %s: %s", qPrintable(m_pgName), qPrintable(e.Message()));
    }
}

std::unique_ptr<kvl::db::Session> TestDatabase::Open() const
{
    return std::make_unique<kvl::db::Session>(m_settings);
}

// SQLite needs just the path. The other engines get an ini file in m_dir, written anew at each
// call, which names the password file and not the password.
QStringList TestDatabase::ServerArgs() const
{
    if (m_settings.Driver == QLatin1String("sqlite3")) {
        return {QStringLiteral("--database"), m_settings.Name};
    }
    const QString ini = m_dir.filePath(QStringLiteral("appserver.ini"));
    QFile f(ini);
    // The file is opened in this condition whatever the engine is; the branch below finds it open
    // and serves PostgreSQL.
    if (f.open(QIODevice::WriteOnly) && m_settings.Driver == QLatin1String("firebird")) {
        f.write(QStringLiteral("[database]\ndriver = firebird\nhost = %1\nport = %2\nname = %3\nuser = %4\n"
                               "password_file = %5\n")
                    .arg(m_settings.Host)
                    .arg(m_settings.Port)
                    .arg(m_settings.Name, m_settings.User, m_settings.PasswordFile)
                    .toUtf8());
    } else if (f.isOpen()) {
        QString text =
            QStringLiteral("[database]\ndriver = postgresql\nconnection = %1\n").arg(m_settings.Connection);
        if (!m_settings.PasswordFile.isEmpty()) {
            text += QStringLiteral("password_file = %1\n").arg(m_settings.PasswordFile);
        }
        f.write(text.toUtf8());
    }
    return {QStringLiteral("--config"), ini};
}

// The inner scope closes the writing session before Rows() opens one of its own to read the number
// back.
QString TestDatabase::WriteBigClient(int clients, int bigClientRows) const
{
    {
        const auto session = Open();
        kvl::dbtools::SampleOptions options;
        options.Clients = clients;
        options.RowsPerClient = 1;
        options.BigClientRows = bigClientRows;
        kvl::dbtools::WriteSample(*session, options);
    }
    const auto number =
        Rows(QStringLiteral("SELECT NRINSJURCLIE FROM CLIENTE WHERE CDCLIENTE = '0000000001'"));
    // Without this check front() would be called on an empty vector, which is undefined behaviour.
    if (number.empty())
        throw kvl::Exception(QStringLiteral("a amostra não tem o cliente 0000000001"));
    return number.front().front();
}

std::vector<QStringList> TestDatabase::Rows(const QString& sql) const
{
    auto session = Open();
    const kvl::Packet packet = session->Query(sql);
    std::vector<QStringList> rows;
    // Text fields hold Windows-1252 bytes and are converted to Unicode. The null test comes first,
    // so a null number gives the empty text and not a 0.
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
    // Ten seconds, so that a test whose server hangs fails instead of waiting on.
    settings.AppServer.ReadTimeoutMs = 10000;
    return settings;
}

} // namespace kvl::test
