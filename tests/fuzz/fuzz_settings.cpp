// The settings INI read by the desk, the server and the tools. A file is read
// or refused with a message, never anything else, and what it reads holds
// the rules the settings promise.
#include "platform/data/exceptions.h"
#include "platform/data/settings.h"

#include <QFile>
#include <QTemporaryDir>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

QTemporaryDir* dir = nullptr;

[[noreturn]] void fault(const char* what, const QString& detail = {})
{
    std::fprintf(stderr, "settings fault: %s %s\n", what, detail.toUtf8().constData());
    std::abort();
}

bool lowerHex(const QString& s)
{
    for (QChar c : s) {
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'))) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    dir = new QTemporaryDir;
    // No secret of the machine running the fuzzer is read.
    qunsetenv("KVL_APPSERVER_TOKEN");
    qunsetenv("KVL_DB_PASSWORD");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QString path = dir->filePath(QStringLiteral("kvl.ini"));
    {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            f.write(reinterpret_cast<const char*>(data), qint64(size)) != qint64(size)) {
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
    if (s.Database.Driver != QLatin1String("sqlite3") && s.Database.Driver != QLatin1String("postgresql") &&
        s.Database.Driver != QLatin1String("firebird")) {
        fault("an unknown driver taken", s.Database.Driver);
    }
    // Threads 0: sized from the machine and the engine.
    if (a.Port < 1 || a.Port > 65535 || a.Threads < 0) {
        fault("a port or thread count out of range");
    }
    if (!a.TlsPinSha256.isEmpty() && (a.TlsPinSha256.size() != 64 || !lowerHex(a.TlsPinSha256))) {
        fault("a pin other than 64 lower-case hex digits", a.TlsPinSha256);
    }
    if (a.Host.contains(QLatin1String("://"))) {
        fault("a host that kept its scheme", a.Host);
    }
    s.Database.Describe();
    return 0;
}
