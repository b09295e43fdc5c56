/*
 * Sends the lines of an order for one client to the application server and returns the answer once
 * the host's check has accepted it.
 */
#include "modules/kvl07312/ConsultaDescService.h"

#include "host/crv/Consiste.h"
#include "host/crv/Netconnection.h"
#include "host/crv/Showavi.h"
#include "platform/ui/application.h"
#include "platform/ui/form.h"

#include <memory>

namespace kvl07312 {

kvl::Variant TConsultaDescService::GetDescontoPedido(const QString& cdCliente,
                                                     const kvl::Packet& linhas) const
{
    const crv::TShowAviScope avi(crv::kAviServidor, kvl::Application().MainForm());
    // The packet is copied into shared storage for the call, so the caller's lines stay its own.
    const kvl::Variant answer =
        m_net.AppServer().Call(QStringLiteral("GetDescontoPedido"),
                               {cdCliente, kvl::Variant(std::make_shared<const kvl::Packet>(linhas))});
    return crv::CheckResultServ(answer, true, 0);
}

} // namespace kvl07312
