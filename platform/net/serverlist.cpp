/*
 * A host setting becomes a list of addresses here, an address becomes text again, and one
 * process-wide object tells its listeners when the server in use changes.
 */
#include "platform/net/serverlist.h"

namespace kvl {

std::vector<ServerAddress> ParseServers(const QString& hosts, int defaultPort)
{
    std::vector<ServerAddress> out;
    for (const QString& raw : hosts.split(QLatin1Char(','))) {
        const QString entry = raw.trimmed();
        if (entry.isEmpty()) {
            continue;
        }
        // What stays for a plain name or a bare IPv6 address: "::1" has two colons, so neither
        // branch below takes it apart.
        ServerAddress a{entry, defaultPort};
        if (entry.startsWith(QLatin1Char('['))) {
            const qsizetype close = entry.indexOf(QLatin1Char(']'));
            if (close > 0) {
                a.Host = entry.mid(1, close - 1);
                // "[::1]:8080" gives the rest ":8080" and port 8080; a rest without a readable
                // port keeps defaultPort.
                const QString rest = entry.mid(close + 1);
                bool ok = false;
                const int port = rest.startsWith(QLatin1Char(':')) ? rest.mid(1).toInt(&ok) : 0;
                if (ok) {
                    a.Port = port;
                }
            }
        } else if (entry.count(QLatin1Char(':')) == 1) {
            // "host:abc" gives Host "host" and Port -1.
            bool ok = false;
            const int port = entry.section(QLatin1Char(':'), 1).toInt(&ok);
            a.Host = entry.section(QLatin1Char(':'), 0, 0);
            // A port that is no number stays in the name: the connect says it fails.
            a.Port = ok ? port : -1;
        }
        out.push_back(a);
    }
    return out;
}

QString ServerText(const ServerAddress& server)
{
    // Host holds an IPv6 address without brackets, so they are put back here.
    const bool v6 = server.Host.contains(QLatin1Char(':'));
    return (v6 ? QStringLiteral("[%1]:%2") : QStringLiteral("%1:%2")).arg(server.Host).arg(server.Port);
}

TServerInUse& TServerInUse::Instance()
{
    static TServerInUse instance;
    return instance;
}

void TServerInUse::Set(const QString& server)
{
    if (server == m_current) {
        return;
    }
    m_current = server;
    emit Changed(server);
}

} // namespace kvl
