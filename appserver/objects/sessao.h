#pragma once

#include "appserver/rpc/registry.h"

namespace kvl::appserver {

// "KVL.rdmSessao": GetUsuario() tells a desk who the server takes it for
// ({"usuario":..,"direito":..,"instancia":..}).
inline constexpr char kSessionServerName[] = "KVL.rdmSessao";
ModuleDef SessionModule();

} // namespace kvl::appserver
