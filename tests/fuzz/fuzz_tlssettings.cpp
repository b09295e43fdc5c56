// The TLS settings of the desk, the tools and the server: the input is the
// [appserver] group (host with its scheme, tls, tls_ca_file, tls_pin_sha256,
// tls_cert_file, tls_key_file). Read or refused with a message, never
// anything else; what is read is what a connection takes: TLS when the host
// says https, a pin of 64 lower-case hex digits, no scheme left in the host.
#include "platform/data/exceptions.h"
#include "platform/data/settings.h"
#include "platform/net/socketconnection.h"

#include <QFile>
#include <QTemporaryDir>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

QTemporaryDir* dir = nullptr;

[[noreturn]] void fault(const char* what, const QString& detail = {})
{
    std::fprintf(stderr, "tls settings fault: %s %s\n", what, detail.toUtf8().constData());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    dir = new QTemporaryDir;
    qunsetenv("KVL_APPSERVER_TOKEN");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray group(reinterpret_cast<const char*>(data), qsizetype(size));
    const QString path = dir->filePath(QStringLiteral("kvl.ini"));
    {
        QFile f(path);
        const QByteArray text = "[appserver]\n" + group;
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(text) != text.size()) {
            fault("cannot write the input");
        }
    }
    kvl::Settings s;
    try {
        s = kvl::Settings::Load(path);
    } catch (const kvl::Exception& e) {
        if (e.Message().isEmpty()) {
            fault("a refusal without a message");
        }
        return 0;
    }
    const kvl::AppServerSettings& a = s.AppServer;
    const QString pin = a.TlsPinSha256;
    if (!pin.isEmpty()) {
        if (pin.size() != 64) {
            fault("a pin of another length", pin);
        }
        for (QChar c : pin) {
            if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'))) {
                fault("a pin with a character other than lower-case hex", pin);
            }
        }
    }
    if (a.Host.contains(QLatin1String("://"))) {
        fault("a host that kept its scheme", a.Host);
    }
    kvl::TSocketConnection conn;
    conn.ApplySettings(a);
    if (conn.Tls != a.Tls || conn.TlsPinSha256 != pin || conn.Host != a.Host) {
        fault("a connection that took other TLS settings than those read");
    }
    if (!a.TlsKeyFile.isEmpty()) {
        kvl::PrivateFileProblem(a.TlsKeyFile);
    }
    return 0;
}
