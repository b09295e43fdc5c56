#pragma once

#include "appserver/rpc/registry.h"

namespace kvl::appserver {

// Every server object this server hosts.
Registry MakeRegistry();

} // namespace kvl::appserver
