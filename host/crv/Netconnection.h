#pragma once

#include "host/crv/crv_export.h"
#include "platform/net/socketconnection.h"

namespace crv {

// The socket connection of a screen to the application server.
//
// At creation it takes the token and the time-outs from the process's
// settings, and host and port as defaults (a BeforeConnect handler usually
// sets them again from WebURL and WebPort); Open takes the token and the
// time-outs again, so a token file that changed is read at the next Open.
//
// ThrowException says what Open does when it cannot connect: true lets the
// failure pass on; false shows it once in the error box and returns with the
// connection closed. A later call on the closed connection tries to connect
// again and, when it still cannot, fails with the platform's message.
//
// Its calls wait the UI's way: windows stay painted and the busy indicator
// turns, and no input or screen logic runs until the answer is in.
class KVL_CRV_EXPORT TNetConnection : public kvl::TSocketConnection {
    Q_OBJECT
public:
    explicit TNetConnection(QObject* owner = nullptr);

    bool ThrowException = true;

    // The usual set-up for a screen: the server object serverName on the
    // application server of the settings (WebURL, WebPort, read again before
    // every connect), a failure to connect shown once (ThrowException false).
    void UseAppServer(const QString& serverName);

    void Open();
    void Close() { kvl::TSocketConnection::Close(); }
    void SetConnected(bool value);
};

// Makes every socket connection of the process wait the UI's way. Done once
// by the first TNetConnection created while a GUI application runs; the desk
// may call it at start. Safe to call again.
KVL_CRV_EXPORT void InstallUiWaitStrategy();

} // namespace crv
