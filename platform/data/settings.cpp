/*
 * Turns the INI file, the environment and built-in defaults into one Settings value. Load asks
 * Locate which file applies, lets IniReader split it into groups, keys and values with their line
 * numbers, then checks each entry and copies it into its field. What depends on several keys, such
 * as host against tls or the database name against the driver, is settled after that loop. Faults
 * end in an Exception, so a caller gets a complete Settings or none. Secrets are not stored in
 * Settings: Password and Token fetch them when called.
 */
#include "platform/data/settings.h"

#include "platform/data/exceptions.h"
#include "platform/data/secrets.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QUrl>

namespace kvl {

namespace {

// An unset variable reads as an empty string, so callers treat unset and empty alike.
QString env(const char* name)
{
    return qEnvironmentVariable(name);
}

// XDG base folder: the variable when it holds an absolute path, else ~/fallback.
QString xdgHome(const char* variable, const char* fallback)
{
    const QString v = env(variable);
    // A relative value is ignored as if unset, since its meaning would change with the working
    // directory.
    if (!v.isEmpty() && QDir::isAbsolutePath(v)) {
        return v;
    }
    return QDir::homePath() + QLatin1Char('/') + QLatin1String(fallback);
}

// Gives the path only; the folder is not created here.
QString defaultDatabaseFile()
{
    return xdgHome("XDG_DATA_HOME", ".local/share") + QStringLiteral("/kvl/company.db");
}

// A secret file holds the secret alone; a trailing line break is not part of it.
QString readSecret(const QString& file, const QString& what)
{
    QFile f(file);
    // The message names the file and its purpose, and carries nothing of its contents.
    if (!f.open(QIODevice::ReadOnly)) {
        throw Exception(QStringLiteral("Não foi possível ler o arquivo %1 (%2).").arg(what, file));
    }
    QString text = QString::fromUtf8(f.readAll());
    // Drops every CR and LF at the end, in any mix, but keeps spaces: "abc \r\n" gives "abc ". A
    // caller that wants spaces gone trims the result itself, as Token does.
    while (text.endsWith(QLatin1Char('\n')) || text.endsWith(QLatin1Char('\r'))) {
        text.chop(1);
    }
    return text;
}

// Reads one INI file and converts its values. It keeps only the file's name, for messages, and its
// folder, for relative paths; the entries go to the caller, who passes each line number back when
// a value proves wrong.
class IniReader {
public:
    // The folder is made absolute at once, so a later change of working directory does not move
    // the relative paths.
    explicit IniReader(const QString& file) : m_file(file), m_dir(QFileInfo(file).absolutePath()) {}

    // Callers rely on this not returning: after a failed check they go straight on to store the
    // value, and boolean() ends without a return.
    [[noreturn]] void fail(int line, const QString& what) const
    {
        throw Exception(
            QStringLiteral("Configuração inválida em %1, linha %2: %3.").arg(m_file).arg(line).arg(what));
    }

    // group -> key -> (value, line)
    QMap<QString, QMap<QString, QPair<QString, int>>> read()
    {
        QFile f(m_file);
        if (!f.open(QIODevice::ReadOnly)) {
            throw Exception(QStringLiteral("Não foi possível ler o arquivo de configuração %1.").arg(m_file));
        }
        // QMap sorts its keys, so the caller meets entries in alphabetical order, not file order.
        // The line number must therefore travel with each value.
        QMap<QString, QMap<QString, QPair<QString, int>>> out;
        QString group;
        const QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
        for (int n = 0; n < lines.size(); ++n) {
            const int lineNo = n + 1;
            // Trimming also removes the CR that splitting on LF leaves in files with CRLF line
            // ends.
            const QString line = lines[n].trimmed();
            // A comment takes a whole line. A ';' or '#' further along belongs to the value.
            if (line.isEmpty() || line.startsWith(QLatin1Char(';')) || line.startsWith(QLatin1Char('#'))) {
                continue;
            }
            if (line.startsWith(QLatin1Char('['))) {
                if (!line.endsWith(QLatin1Char(']'))) {
                    fail(lineNo, QStringLiteral("falta o ']' do grupo"));
                }
                // Group names ignore case and inner spaces: "[ Database ]" is "database". A group
                // may be opened twice; its entries then share one map.
                group = line.mid(1, line.size() - 2).trimmed().toLower();
                // A new group must be added here and also get its own branch in Load, whose last
                // branch takes whatever is left for [desk].
                if (group != QLatin1String("database") && group != QLatin1String("appserver") &&
                    group != QLatin1String("desk")) {
                    fail(lineNo, QStringLiteral("grupo desconhecido [%1]").arg(group));
                }
                continue;
            }
            // Only the first '=' separates, so a value may hold more of them, as a connection
            // string like "host=db dbname=x" does.
            const qsizetype eq = line.indexOf(QLatin1Char('='));
            // -1 means there is no '=', and 0 means there is nothing before it. As the line is
            // trimmed, a larger index guarantees a key that is not empty.
            if (eq <= 0) {
                fail(lineNo, QStringLiteral("esperado 'chave = valor'"));
            }
            if (group.isEmpty()) {
                fail(lineNo, QStringLiteral("chave fora de um grupo"));
            }
            const QString key = line.left(eq).trimmed().toLower();
            QString value = line.mid(eq + 1).trimmed();
            // One enclosing pair of quotes is removed, which lets a value keep spaces at its ends.
            // There are no escapes. The size check keeps a lone quote from counting as both the
            // opening and the closing one.
            if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"'))) {
                value = value.mid(1, value.size() - 2);
            }
            // Refused rather than letting the last one win, even when the two lie in separate
            // sections of the same name.
            if (out[group].contains(key)) {
                fail(lineNo, QStringLiteral("a chave %1 aparece mais de uma vez em [%2]").arg(key, group));
            }
            out[group].insert(key, {value, lineNo});
        }
        return out;
    }

    // Relative paths are taken from the INI file's folder, so a file can name its
    // neighbours wherever it is started from.
    QString path(const QString& value) const
    {
        // Empty stays empty, because the settings use it for "not given"; resolving it would yield
        // the INI file's folder instead.
        if (value.isEmpty()) {
            return value;
        }
        QString v = value;
        // Only the user's own home is expanded; "~other/x" counts as a relative name. mid(1) keeps
        // the slash, so "~/a" becomes the home folder plus "/a".
        if (v == QLatin1String("~") || v.startsWith(QLatin1String("~/"))) {
            v = QDir::homePath() + v.mid(1);
        }
        // An absolute path keeps its place. With the file in /etc/kvl, "../keys/db" becomes
        // /etc/keys/db; the ".." is resolved in the text alone, without looking at symbolic links.
        return QDir::cleanPath(QDir(m_dir).absoluteFilePath(v));
    }

    // Case is ignored, and any word outside the two lists, an empty value included, is an error
    // rather than false.
    bool boolean(int line, const QString& key, const QString& value) const
    {
        const QString v = value.toLower();
        if (v == QLatin1String("true") || v == QLatin1String("yes") || v == QLatin1String("1")) {
            return true;
        }
        if (v == QLatin1String("false") || v == QLatin1String("no") || v == QLatin1String("0")) {
            return false;
        }
        fail(line, QStringLiteral("%1 deve ser true ou false, não '%2'").arg(key, value));
    }

    // Both bounds are allowed values. Empty text, trailing letters and numbers too large for an
    // int fail through ok.
    int integer(int line, const QString& key, const QString& value, int min, int max) const
    {
        bool ok = false;
        const int n = value.toInt(&ok);
        if (!ok || n < min || n > max) {
            // The value is filled in last, so that a "%2" typed by the user is not taken for a
            // placeholder.
            fail(line, QStringLiteral("%1 deve ser um número inteiro de %2 a %3, não '%4'")
                           .arg(key)
                           .arg(min)
                           .arg(max)
                           .arg(value));
        }
        return n;
    }

private:
    QString m_file;
    QString m_dir;
};

} // namespace

// Reads the source again on each call, so a changed file takes effect without loading the settings
// anew. When PasswordFile is set but unreadable this throws; it does not fall back to the
// environment.
QString DatabaseSettings::Password() const
{
    if (!PasswordFile.isEmpty()) {
        return readSecret(PasswordFile, QStringLiteral("de senha do banco de dados"));
    }
    return env("KVL_DB_PASSWORD");
}

QString DatabaseSettings::Describe() const
{
    if (Driver == QLatin1String("sqlite3")) {
        return QStringLiteral("SQLite %1").arg(Name);
    }
    if (Driver == QLatin1String("firebird")) {
        // Joined with its '@' here, so that without a user neither of them appears.
        const QString who = User.isEmpty() ? QString() : User + QLatin1Char('@');
        if (Host.isEmpty()) {
            return QStringLiteral("Firebird %1%2").arg(who, Name);
        }
        // Gives, for example, "Firebird app@db/3051:/data/x.fdb"; with port 0 the "/3051" is left
        // out.
        const QString port = Port ? QStringLiteral("/%1").arg(Port) : QString();
        return QStringLiteral("Firebird %1%2%3:%4").arg(who, Host, port, Name);
    }
    // The string overrides the separate fields, so it is what gets shown. It is masked although
    // Load refuses passwords in it, since the field is public and can be filled without Load.
    if (!Connection.isEmpty()) {
        return QStringLiteral("PostgreSQL %1").arg(kvl::secrets::Redact(Connection));
    }
    // With user "app", host "db", port 5433 and name "kvl" this gives "PostgreSQL
    // app@db:5433/kvl"; with the name alone, "PostgreSQL local/kvl".
    QString where = Host.isEmpty() ? QStringLiteral("local") : Host;
    if (Port) {
        where += QLatin1Char(':') + QString::number(Port);
    }
    const QString who = User.isEmpty() ? QString() : User + QLatin1Char('@');
    return QStringLiteral("PostgreSQL %1%2/%3").arg(who, where, Name);
}

// Returns the reason as text instead of throwing, leaving the caller to decide. A folder counts as
// a file that does not exist.
QString PrivateFileProblem(const QString& file)
{
    const QFileInfo info(file);
    if (!info.exists() || !info.isFile()) {
        return QStringLiteral("o arquivo %1 não existe").arg(file);
    }
    if (!info.isReadable()) {
        return QStringLiteral("o arquivo %1 não pode ser lido").arg(file);
    }
    const QFileDevice::Permissions p = info.permissions();
    // The group may read but not write: 0600 and 0640 pass, 0644 fails for the others' read bit
    // and 0660 for the group's write bit.
    if (p & (QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::WriteGroup)) {
        return QStringLiteral("o arquivo %1 pode ser lido ou alterado por outros usuários: deixe-o só "
                              "para o dono e o grupo (chmod 0640)")
            .arg(file);
    }
    return {};
}

// Works as Password does, but also drops spaces at both ends, whichever source the token comes
// from.
QString AppServerSettings::Token() const
{
    if (!TokenFile.isEmpty()) {
        return readSecret(TokenFile, QStringLiteral("de token do servidor de aplicação")).trimmed();
    }
    return env("KVL_APPSERVER_TOKEN").trimmed();
}

// A file that was named but does not exist gives an empty result; the search does not move on to
// the next place. Load tells this case from "nothing named" by looking at the names again.
QString Settings::Locate(const QString& configFile)
{
    if (!configFile.isEmpty()) {
        return QFileInfo::exists(configFile) ? QFileInfo(configFile).absoluteFilePath() : QString();
    }
    const QString fromEnv = env("KVL_CONFIG");
    if (!fromEnv.isEmpty()) {
        return QFileInfo::exists(fromEnv) ? QFileInfo(fromEnv).absoluteFilePath() : QString();
    }
    const QString standard = xdgHome("XDG_CONFIG_HOME", ".config") + QStringLiteral("/kvl/kvl.ini");
    return QFileInfo::exists(standard) ? standard : QString();
}

Settings Settings::Load(const QString& configFile)
{
    Settings s;
    s.File = Locate(configFile);
    // A file named on purpose must be there: a typo must not quietly mean defaults.
    const QString named = !configFile.isEmpty() ? configFile : env("KVL_CONFIG");
    // With KVL_CONFIG naming an absent file this throws; with nothing named and no standard file,
    // the defaults stand.
    if (s.File.isEmpty() && !named.isEmpty()) {
        throw Exception(QStringLiteral("O arquivo de configuração %1 não existe.").arg(named));
    }
    if (!s.File.isEmpty()) {
        IniReader ini(s.File);
        const auto groups = ini.read();
        // Kept for the checks after the loop, which need both host and tls and must still report
        // the right line. 0 means the key was not given.
        int hostLine = 0, tlsLine = 0;
        for (auto g = groups.begin(); g != groups.end(); ++g) {
            for (auto k = g.value().begin(); k != g.value().end(); ++k) {
                const QString& key = k.key();
                const QString& value = k.value().first;
                const int line = k.value().second;
                if (g.key() == QLatin1String("database")) {
                    DatabaseSettings& d = s.Database;
                    if (key == QLatin1String("driver")) {
                        // Compared with case, because the rest of the code tests Driver against
                        // these exact spellings.
                        if (value != QLatin1String("sqlite3") && value != QLatin1String("postgresql") &&
                            value != QLatin1String("firebird")) {
                            ini.fail(line, QStringLiteral("driver deve ser sqlite3, postgresql ou firebird, "
                                                          "não '%1'")
                                               .arg(value));
                        }
                        d.Driver = value;
                    } else if (key == QLatin1String("name")) {
                        d.Name = value;
                    } else if (key == QLatin1String("host")) {
                        d.Host = value;
                    } else if (key == QLatin1String("port")) {
                        // 0 is allowed here because it stands for the default port; the
                        // application server's port below starts at 1.
                        d.Port = ini.integer(line, key, value, 0, 65535);
                    } else if (key == QLatin1String("user")) {
                        d.User = value;
                    } else if (key == QLatin1String("password_file")) {
                        d.PasswordFile = ini.path(value);
                    } else if (key == QLatin1String("connection")) {
                        // The reasons returned are fixed texts that do not quote the string, so a
                        // password in it does not reach the error message.
                        if (const QString why = kvl::secrets::ConnInfoProblem(value); !why.isEmpty()) {
                            ini.fail(line, why);
                        }
                        d.Connection = value;
                    } else if (key == QLatin1String("password")) {
                        // Has a branch of its own, ahead of the unknown keys, so the message can
                        // say where the password belongs. The value is not repeated in it.
                        ini.fail(line,
                                 QStringLiteral("a senha não pode ficar no arquivo de configuração: use "
                                                "password_file ou KVL_DB_PASSWORD"));
                    } else {
                        ini.fail(line, QStringLiteral("chave desconhecida %1 em [database]").arg(key));
                    }
                } else if (g.key() == QLatin1String("appserver")) {
                    AppServerSettings& a = s.AppServer;
                    if (key == QLatin1String("host")) {
                        hostLine = line;
                        a.Host = value;
                    } else if (key == QLatin1String("port")) {
                        a.Port = ini.integer(line, key, value, 1, 65535);
                    } else if (key == QLatin1String("listen")) {
                        a.Listen = value;
                    } else if (key == QLatin1String("threads")) {
                        a.Threads = ini.integer(line, key, value, 0, 256);
                    } else if (key == QLatin1String("token_file")) {
                        a.TokenFile = ini.path(value);
                    } else if (key == QLatin1String("users_file")) {
                        a.UsersFile = ini.path(value);
                    } else if (key == QLatin1String("connect_timeout_ms")) {
                        a.ConnectTimeoutMs = ini.integer(line, key, value, 1, 3600000);
                    } else if (key == QLatin1String("read_timeout_ms")) {
                        a.ReadTimeoutMs = ini.integer(line, key, value, 1, 3600000);
                    } else if (key == QLatin1String("answer_cache_mb")) {
                        a.AnswerCacheMb = ini.integer(line, key, value, 0, 65536);
                    } else if (key == QLatin1String("tls_cert_file")) {
                        a.TlsCertFile = ini.path(value);
                    } else if (key == QLatin1String("tls_key_file")) {
                        a.TlsKeyFile = ini.path(value);
                    } else if (key == QLatin1String("compress")) {
                        if (value != u"auto" && value != u"on" && value != u"off")
                            ini.fail(
                                line,
                                QStringLiteral("compress deve ser auto, on ou off, não '%1'").arg(value));
                        a.Compress = value;
                    } else if (key == QLatin1String("allow_plaintext")) {
                        a.AllowPlaintext = ini.boolean(line, key, value);
                    } else if (key == QLatin1String("tls")) {
                        tlsLine = line;
                        a.Tls = ini.boolean(line, key, value);
                    } else if (key == QLatin1String("tls_ca_file")) {
                        a.TlsCaFile = ini.path(value);
                    } else if (key == QLatin1String("tls_pin_sha256")) {
                        // Colons and capitals are accepted and removed: "AB:CD:..." with 32 pairs
                        // has 95 characters and is stored as 64 in lower case.
                        QString pin = value;
                        pin.remove(QLatin1Char(':'));
                        pin = pin.toLower();
                        // The length is checked after the colons are gone; an empty value fails
                        // here too.
                        bool hex = pin.size() == 64;
                        for (QChar c : pin) {
                            hex = hex && ((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'));
                        }
                        if (!hex) {
                            ini.fail(line,
                                     QStringLiteral("tls_pin_sha256 deve ter os 64 dígitos hexadecimais "
                                                    "do SHA-256 do certificado (dois-pontos opcionais)"));
                        }
                        a.TlsPinSha256 = pin;
                    } else if (key == QLatin1String("token")) {
                        ini.fail(line,
                                 QStringLiteral("o token não pode ficar no arquivo de configuração: use "
                                                "token_file ou KVL_APPSERVER_TOKEN"));
                    } else {
                        ini.fail(line, QStringLiteral("chave desconhecida %1 em [appserver]").arg(key));
                    }
                } else {
                    if (key == QLatin1String("modules")) {
                        s.Desk.ModulesFolder = ini.path(value);
                    } else {
                        ini.fail(line, QStringLiteral("chave desconhecida %1 em [desk]").arg(key));
                    }
                }
            }
        }
        // "https://name[:port][/]" says TLS; "http://" says plain, and both
        // say it against tls = true only as a fault.
        AppServerSettings& a = s.AppServer;
        // Must come before the single URL case: the list is rewritten without any "://", so the
        // block below then leaves it alone.
        if (a.Host.contains(QLatin1Char(','))) {
            // Several servers, each a name or address with its port or an
            // URL; one scheme for all. Kept as "name[:port], ..." for the connection.
            QStringList entries;
            QString listScheme;
            for (const QString& raw : a.Host.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
                const QString entry = raw.trimmed();
                // An entry without a scheme is kept as written and does not take part in the
                // scheme comparison, so it can stand beside URLs and shares the TLS choice they
                // make.
                if (!entry.contains(QStringLiteral("://"))) {
                    entries << entry;
                    continue;
                }
                const QUrl url(entry, QUrl::StrictMode);
                const QString scheme = entry.section(QStringLiteral("://"), 0, 0).toLower();
                // Whatever a server entry could not carry on is refused: user information, a
                // query, a fragment, or a path other than "/". The scheme must equal that of the
                // URLs before it.
                if ((scheme != QLatin1String("https") && scheme != QLatin1String("http")) || !url.isValid() ||
                    url.host().isEmpty() || !url.userInfo().isEmpty() || url.hasQuery() ||
                    url.hasFragment() || (url.path() != QString() && url.path() != QLatin1String("/")) ||
                    (!listScheme.isEmpty() && scheme != listScheme)) {
                    ini.fail(hostLine, QStringLiteral("host: cada servidor da lista deve ser um nome, um "
                                                      "endereço ou https://NOME[:PORTA], todos com o mesmo "
                                                      "esquema; não '%1'")
                                           .arg(entry));
                }
                listScheme = scheme;
                const QString name = url.host().contains(QLatin1Char(':'))
                                         ? QStringLiteral("[%1]").arg(url.host())
                                         : url.host();
                // port() is -1 when the URL has none; the entry then carries no port either.
                entries << (url.port() > 0 ? QStringLiteral("%1:%2").arg(name).arg(url.port()) : name);
            }
            if (!listScheme.isEmpty()) {
                // Tls starts out false, so true here means that the file said so and tlsLine is
                // set.
                if (listScheme == QLatin1String("http") && a.Tls) {
                    ini.fail(tlsLine, QStringLiteral("tls = true contradiz o host %1").arg(a.Host));
                }
                a.Tls = listScheme == QLatin1String("https");
            }
            a.Host = entries.join(QStringLiteral(", "));
        }
        const QString scheme = a.Host.section(QStringLiteral("://"), 0, 0).toLower();
        if (a.Host.contains(QStringLiteral("://"))) {
            const QUrl url(a.Host, QUrl::StrictMode);
            if ((scheme != QLatin1String("https") && scheme != QLatin1String("http")) || !url.isValid() ||
                url.host().isEmpty() || !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment() ||
                (url.path() != QString() && url.path() != QLatin1String("/"))) {
                ini.fail(hostLine, QStringLiteral(
                                       "host deve ser um nome, um endereço ou https://NOME[:PORTA], não '%1'")
                                       .arg(a.Host));
            }
            if (scheme == QLatin1String("http") && a.Tls) {
                ini.fail(tlsLine, QStringLiteral("tls = true contradiz o host %1").arg(a.Host));
            }
            a.Tls = scheme == QLatin1String("https");
            a.Host = url.host();
            if (url.port() > 0) {
                a.Port = url.port();
            }
        }
        // An SQLite file named relative to the INI file lies beside it.
        const QString& name = s.Database.Name;
        // ":memory:" and "file:" names are SQLite's own forms, not paths; resolving them would
        // turn them into ordinary file names. An empty name stays empty and gets its default
        // below.
        if (s.Database.Driver == QLatin1String("sqlite3") && name != QLatin1String(":memory:") &&
            !name.startsWith(QLatin1String("file:"))) {
            s.Database.Name = ini.path(name);
        }
        // An embedded Firebird file as well; on a server the name is the
        // server's path or alias, taken as written.
        if (s.Database.Driver == QLatin1String("firebird") && s.Database.Host.isEmpty() && !name.isEmpty()) {
            s.Database.Name = ini.path(name);
        }
    }
    // Outside the block above, so it serves both a missing INI file and one that gives no name.
    // Other drivers keep an empty name.
    if (s.Database.Driver == QLatin1String("sqlite3") && s.Database.Name.isEmpty()) {
        s.Database.Name = defaultDatabaseFile();
    }
    return s;
}

} // namespace kvl
