/*
 * Ends the process on the spot at the point an environment variable names, which is read once, at
 * the first check.
 */
#include "appserver/rpc/crashpoint.h"

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace kvl::appserver {

namespace {

const std::string& configured()
{
    static const std::string value = [] {
        const char* v = std::getenv("KVL_CRASH_AT");
        return std::string(v ? v : "");
    }();
    return value;
}

} // namespace

void CrashPoint(std::string_view point)
{
    const std::string& at = configured();
    if (!at.empty() && at == point) {
        _exit(137);
    }
}

void CrashAfterStatement(int statement)
{
    const std::string& at = configured();
    // With stmt:3 the text after the prefix gives 3; the size test requires at least one character
    // there.
    if (at.size() > 5 && at.compare(0, 5, "stmt:") == 0 && std::atoi(at.c_str() + 5) == statement) {
        _exit(137);
    }
}

} // namespace kvl::appserver
