// The server's users file. A file is read or refused with a message naming
// it, never anything else; what it reads, written again, reads back the same.
#include "appserver/auth/users.h"
#include "platform/data/exceptions.h"

#include <QFile>
#include <QTemporaryDir>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// Made once in LLVMFuzzerInitialize and kept for the whole process; the runs overwrite the same
// two file names in it.
QTemporaryDir* dir = nullptr;

[[noreturn]] void fault(const char* what)
{
    std::fprintf(stderr, "users file fault: %s\n", what);
    std::abort();
}

// Order counts: entries are compared position by position.
bool same(const std::vector<kvl::appserver::users::Entry>& a,
          const std::vector<kvl::appserver::users::Entry>& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].Login != b[i].Login || a[i].Access != b[i].Access || a[i].Disabled != b[i].Disabled ||
            a[i].Hash != b[i].Hash) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    dir = new QTemporaryDir;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    namespace users = kvl::appserver::users;
    const QString path = dir->filePath(QStringLiteral("users"));
    {
        // The inner scope closes the file, and so flushes it, before ReadFile opens it by its
        // path.
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            f.write(reinterpret_cast<const char*>(data), qint64(size)) != qint64(size)) {
            fault("cannot write the input");
        }
    }
    std::vector<users::Entry> entries;
    try {
        entries = users::ReadFile(path);
    } catch (const kvl::Exception& e) {
        if (!e.Message().contains(path)) {
            fault("a refusal that does not name the file");
        }
        return 0;
    }
    for (const users::Entry& e : entries) {
        // The prefix takes 7 of the 71 characters, which leaves 64, the length of a SHA-256 digest
        // in hex.
        if (!users::ValidLogin(e.Login) || e.Hash.size() != 71 || e.Hash.rfind("sha256:", 0) != 0) {
            fault("an entry read that the file's rules refuse");
        }
    }
    const QString copy = dir->filePath(QStringLiteral("copy"));
    // Outside the try on purpose of the check: if writing, or reading the copy back, is refused,
    // the exception leaves the target uncaught and ends the run as a fault.
    users::WriteFile(copy, entries);
    if (!same(users::ReadFile(copy), entries)) {
        fault("entries written that read back otherwise");
    }
    return 0;
}
