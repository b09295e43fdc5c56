/*
 * Makes a throwaway set of certificates by running the openssl command inside a temporary folder,
 * all from the constructor. The steps build on each other's files: the authority comes before the
 * certificates it signs, and the database, serial and config come before the expired one. The
 * first failed command leaves its message in the shared error string, and each later command then
 * returns at once without running. A caller therefore checks Ok() once, after construction, and
 * the message names the first command that failed.
 */
#include "tests/tls/pki.h"

#include <QDir>
#include <QFile>
#include <QProcess>

namespace kvl::test {

namespace {

bool writeText(const QString& path, const QByteArray& text)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text) == text.size();
}

} // namespace

bool Pki::openssl(const QStringList& args, QString* out)
{
    if (!m_error.isEmpty())
        return false;
    QProcess p;
    // File names in the arguments are relative, so ca.key and the paths inside ca.cnf resolve
    // here.
    p.setWorkingDirectory(m_dir.path());
    p.start(QStringLiteral("openssl"), args);
    // A command that can't be started also lands here, because waitForFinished then returns false;
    // the message has the arguments but no stderr text.
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        m_error = QStringLiteral("openssl %1: %2")
                      .arg(args.join(u' '), QString::fromLocal8Bit(p.readAllStandardError()));
        return false;
    }
    if (out)
        *out = QString::fromLocal8Bit(p.readAllStandardOutput());
    return true;
}

// ca and name are base names: "ca" stands for ca.crt and ca.key. The names go in an extension file
// because x509 -req does not take them from the request by default.
bool Pki::signedBy(const QString& ca, const QString& name, const QString& san)
{
    const QString ext = name + QStringLiteral(".ext");
    writeText(m_dir.filePath(ext), "subjectAltName=" + san.toUtf8() + "\n");
    return openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out", name + ".csr",
                    "-subj", "/CN=" + name}) &&
           openssl({"x509", "-req", "-in", name + ".csr", "-CA", ca + ".crt", "-CAkey", ca + ".key",
                    "-CAcreateserial", "-out", name + ".crt", "-days", "30", "-sha256", "-extfile", ext});
}

Pki::Pki()
{
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary folder");
        return;
    }
    const QStringList caExt{"-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                            "keyUsage=critical,keyCertSign,cRLSign"};
    const QString here = QStringLiteral("DNS:localhost,IP:127.0.0.1");
    openssl(QStringList{"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out",
                        "ca.crt", "-days", "30", "-subj", "/CN=Autoridade do escritorio"} +
            caExt);
    openssl(QStringList{"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "other-ca.key", "-out",
                        "other-ca.crt", "-days", "30", "-subj", "/CN=Outra autoridade"} +
            caExt);
    signedBy("ca", "server", here);
    signedBy("ca", "wrongname", "DNS:elsewhere.invalid");
    // Its names are right for localhost, so only the missing authority can make a client refuse
    // it.
    openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "self.key", "-out", "self.crt",
             "-days", "30", "-subj", "/CN=localhost", "-addext", "subjectAltName=" + here});
    // Expired: openssl ca takes dates in the past, openssl x509 does not.
    QDir(m_dir.path()).mkdir(QStringLiteral("ca-db"));
    // openssl ca needs both files to exist beforehand; an empty index is an empty database.
    writeText(m_dir.filePath("ca-db/index.txt"), "");
    writeText(m_dir.filePath("ca-db/serial"), "01\n");
    writeText(m_dir.filePath("ca.cnf"), "[ca]\ndefault_ca = office\n[office]\ndatabase = ca-db/index.txt\n"
                                        "new_certs_dir = ca-db\nserial = ca-db/serial\ndefault_md = sha256\n"
                                        "policy = any\nunique_subject = no\n[any]\ncommonName = supplied\n"
                                        "[server]\nsubjectAltName = " +
                                            here.toUtf8() + "\n");
    openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", "expired.key", "-out", "expired.csr", "-subj",
             "/CN=localhost"});
    // The validity ended on 1 February 2020, while issuer and names are good, so only the dates
    // can fail.
    openssl({"ca", "-batch", "-config", "ca.cnf", "-cert", "ca.crt", "-keyfile", "ca.key", "-in",
             "expired.csr", "-out", "expired.crt", "-startdate", "20200101000000Z", "-enddate",
             "20200201000000Z", "-extensions", "server", "-notext"});
    for (const char* key :
         {"ca.key", "other-ca.key", "server.key", "wrongname.key", "self.key", "expired.key"})
        QFile::setPermissions(m_dir.filePath(QLatin1String(key)),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

QString Pki::Fingerprint(const QString& certName)
{
    QString out;
    if (!openssl({"x509", "-in", certName, "-noout", "-fingerprint", "-sha256"}, &out))
        return {};
    // "sha256 Fingerprint=AB:CD" and a line break become "AB:CD".
    return out.section(u'=', 1).trimmed();
}

} // namespace kvl::test
