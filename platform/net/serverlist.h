#pragma once

#include "platform/net/platform_net_export.h"

#include <QObject>
#include <QString>
#include <vector>

namespace kvl {

// One application server of a list: "host", "host:port", "[v6]:port"; a
// bare IPv6 address takes the default port.
struct ServerAddress {
    QString Host;
    int Port = 0;
    bool operator==(const ServerAddress&) const = default;
};

// The servers a host setting names, comma-separated, in order; entries
// without a port take defaultPort. Empty entries are skipped.
KVL_PLATFORM_NET_EXPORT std::vector<ServerAddress> ParseServers(const QString& hosts, int defaultPort);

// "host:port", "[v6]:port": for the status bar and messages.
KVL_PLATFORM_NET_EXPORT QString ServerText(const ServerAddress& server);

// The application server the process's connections last opened, for the
// desk's status bar and kvl-ctl's progress line: changes when a connection
// moves to another server of its list. Used from the UI thread.
class KVL_PLATFORM_NET_EXPORT TServerInUse : public QObject {
    Q_OBJECT

public:
    static TServerInUse& Instance();
    QString Current() const { return m_current; }
    void Set(const QString& server);

signals:
    void Changed(const QString& server);

private:
    QString m_current;
};

} // namespace kvl
