#include "appserver/http/sdnotify.h"

#include <systemd/sd-daemon.h>

namespace kvl::appserver {

void NotifyReady()
{
    // A manager that cannot be told only delays the unit's start; the server serves on.
    sd_notify(0, "READY=1\nSTATUS=listening");
}

} // namespace kvl::appserver
