/*
 * Connects a screen to the application server with the link settings of the process. The
 * constructor and every connect apply these settings through the same helper, and Open leads to
 * SetConnected, where a failure is either passed on or shown.
 */
#include "host/crv/Netconnection.h"

#include "host/crv/Consiste.h"
#include "host/crv/Corvane.h"
#include "platform/data/exceptions.h"
#include "platform/data/settings.h"
#include "platform/ui/busyindicator.h"

#include <QApplication>

namespace crv {

namespace {

bool g_waitInstalled = false;

void applyLinkSettings(kvl::TSocketConnection& connection, const kvl::AppServerSettings& settings)
{
    connection.ConnectTimeoutMs = settings.ConnectTimeoutMs;
    connection.ReadTimeoutMs = settings.ReadTimeoutMs;
    connection.ApplyTlsSettings(settings);
    connection.SetToken(settings.Token());
}

} // namespace

void InstallUiWaitStrategy()
{
    if (g_waitInstalled)
        return;
    kvl::TSocketConnection::SetWaitStrategy(&kvl::ui::WaitPumpingPaint);
    g_waitInstalled = true;
}

TNetConnection::TNetConnection(QObject* owner) : kvl::TSocketConnection(owner)
{
    const kvl::AppServerSettings& settings = crv::Settings().AppServer;
    Host = settings.Host;
    Port = settings.Port;
    try {
        applyLinkSettings(*this, settings);
    } catch (const kvl::Exception&) {
        // An unreadable token file is reported by Open, where the user sees it.
    }
    // The cast gives null without an application object or with a console one, so the painting
    // wait is installed only where there are windows.
    if (qobject_cast<QApplication*>(QCoreApplication::instance()))
        InstallUiWaitStrategy();
}

void TNetConnection::SetConnected(bool value)
{
    if (!value) {
        kvl::TSocketConnection::SetConnected(false);
        return;
    }
    if (Connected())
        return;
    // The settings are applied inside the try, so a token that cannot be read is handled just like
    // a failed connect.
    try {
        applyLinkSettings(*this, crv::Settings().AppServer);
        kvl::TSocketConnection::SetConnected(true);
    } catch (const kvl::EAbort&) {
        // A silent abort is caught apart from other failures, so no box is shown for it.
        if (ThrowException)
            throw;
    } catch (const kvl::Exception& e) {
        if (ThrowException)
            throw;
        MensErro(e.Message(), false);
    }
}

void TNetConnection::UseAppServer(const QString& serverName)
{
    ServerName = serverName;
    ThrowException = false;
    // Runs at connect time, so settings replaced after the set-up still count.
    BeforeConnect = [this](QObject*) {
        Host = WebURL();
        Port = WebPort();
    };
}

void TNetConnection::Open()
{
    SetConnected(true);
}

} // namespace crv
