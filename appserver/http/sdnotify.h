#pragma once

namespace kvl::appserver {

// Tells the service manager the server is ready (Type=notify). Does nothing
// when not started by systemd ($NOTIFY_SOCKET unset).
void NotifyReady();

} // namespace kvl::appserver
