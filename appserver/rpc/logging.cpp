#include "appserver/rpc/logging.h"

#include <QByteArray>
#include <QString>
#include <cstdio>
#include <mutex>

namespace kvl::appserver {

Q_LOGGING_CATEGORY(lcServer, "kvl.appserver")
Q_LOGGING_CATEGORY(lcHttp, "kvl.appserver.http")
Q_LOGGING_CATEGORY(lcAccess, "kvl.appserver.access")
Q_LOGGING_CATEGORY(lcDb, "kvl.appserver.db")
Q_LOGGING_CATEGORY(lcRpc, "kvl.appserver.rpc")

namespace {

// Control characters and DEL as \xNN. A value from outside (fromClient) also
// has its bytes beyond ASCII and its backslash escaped, so that it can
// neither forge an escape nor bring terminal sequences; the line as a whole
// keeps its UTF-8 and the escapes already in it.
void appendEscaped(std::string& out, std::string_view text, bool fromClient)
{
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F || (fromClient && (u > 0x7F || c == '\\'))) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02X", u);
            out += esc;
        } else {
            out += c;
        }
    }
}

void writeLine(QtMsgType, const QMessageLogContext&, const QString& message)
{
    static std::mutex m;
    const QByteArray utf8 = message.toUtf8();
    // Texts from the database may span lines; the log keeps one line each.
    std::string line;
    line.reserve(std::size_t(utf8.size()));
    appendEscaped(line, std::string_view(utf8.constData(), std::size_t(utf8.size())), false);
    const std::lock_guard<std::mutex> lock(m);
    std::fprintf(stderr, "kvl-appserver: %s\n", line.c_str());
    std::fflush(stderr);
}

} // namespace

void InstallLogHandler(bool verbose)
{
    qInstallMessageHandler(writeLine);
    QLoggingCategory::setFilterRules(verbose ? QStringLiteral("kvl.appserver.access.info=true")
                                             : QStringLiteral("kvl.appserver.access.info=false"));
}

std::string LogSafe(std::string_view text, std::size_t maxBytes)
{
    std::string out;
    const bool cut = text.size() > maxBytes;
    appendEscaped(out, text.substr(0, maxBytes), true);
    if (cut) {
        out += "...";
    }
    return out;
}

std::string LogTarget(std::string_view target)
{
    const std::size_t q = target.find('?');
    std::string out = LogSafe(target.substr(0, q), 200);
    if (q == std::string_view::npos) {
        return out;
    }
    out += '?';
    std::string_view query = target.substr(q + 1);
    bool first = true;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view part = query.substr(0, amp);
        const std::string_view key = part.substr(0, part.find('='));
        if (!first) {
            out += '&';
        }
        first = false;
        out += LogSafe(key, 40);
        if (key.size() < part.size()) {
            out += "=***";
        }
        if (amp == std::string_view::npos || out.size() > 300) {
            break;
        }
        query.remove_prefix(amp + 1);
    }
    return out;
}

} // namespace kvl::appserver
