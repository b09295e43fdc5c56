#pragma once

#include <QLoggingCategory>
#include <string>
#include <string_view>

namespace kvl::appserver {

// The server's log categories. Every line goes to stderr as
// "kvl-appserver: TEXT"; kvl.appserver.access (one line per request) is
// off unless --verbose or QT_LOGGING_RULES turns it on.
Q_DECLARE_LOGGING_CATEGORY(lcServer) // kvl.appserver: start, stop, settings
Q_DECLARE_LOGGING_CATEGORY(lcHttp)   // kvl.appserver.http: connections, framing
Q_DECLARE_LOGGING_CATEGORY(lcAccess) // kvl.appserver.access: the request lines
Q_DECLARE_LOGGING_CATEGORY(lcDb)     // kvl.appserver.db: the database's own failure texts
Q_DECLARE_LOGGING_CATEGORY(lcRpc)    // kvl.appserver.rpc: internal errors of calls

// Installs the handler that writes the lines above, each whole and on one
// line, and switches the access lines on or off.
void InstallLogHandler(bool verbose);

// A value that came from a client or from outside, made safe for one log
// line: control characters, DEL, bytes beyond ASCII and the backslash are
// written as \xNN; longer than maxBytes, it is cut and ends in "...".
std::string LogSafe(std::string_view text, std::size_t maxBytes = 512);

// A request target for the log: the path made safe, and of the query string
// only its keys (a token in a URL must not reach the log).
std::string LogTarget(std::string_view target);

} // namespace kvl::appserver
