#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace kvl::test {

// An office's certificates, made with the openssl command for one test run:
// an authority and the server certificates it signs (for localhost and
// 127.0.0.1, for another name, long expired), another authority, and a
// self-signed certificate. Keys are mode 0600.
class Pki {
public:
    Pki();
    bool Ok() const { return m_error.isEmpty(); }
    QString Error() const { return m_error; }
    QString Path(const QString& name) const { return m_dir.filePath(name); }
    // The certificate's SHA-256 as openssl prints it: "AB:CD:...".
    QString Fingerprint(const QString& certName);

private:
    bool openssl(const QStringList& args, QString* out = nullptr);
    bool signedBy(const QString& ca, const QString& name, const QString& san);
    QTemporaryDir m_dir;
    QString m_error;
};

} // namespace kvl::test
