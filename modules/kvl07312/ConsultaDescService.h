#pragma once

#include "platform/data/packet.h"

#include <QString>

namespace crv {
class TNetConnection;
}

namespace kvl07312 {

// The name under which the application server knows the remote data module.
inline constexpr const char* kServerName = "KVL07312.rdmConsultaDesc";

// The discount that applies to each line of an order, for one client.
class TConsultaDescService {
public:
    explicit TConsultaDescService(crv::TNetConnection& net) : m_net(net) {}

    // The server's answer, checked: the answer packet per line, or the
    // server's refusal in the error box and the silent abort. The busy
    // animation shows while the call runs.
    kvl::Variant GetDescontoPedido(const QString& cdCliente, const kvl::Packet& linhas) const;

private:
    crv::TNetConnection& m_net;
};

} // namespace kvl07312
