#pragma once

#include "platform/data/packet.h"

#include <QString>
#include <functional>

namespace crv {
class TNetConnection;
}

namespace kvl07310 {

// The name under which the application server knows the remote data module.
inline constexpr const char* kServerName = "KVL07310.rdmParamDesc";

// How a call site frames its call: the busy animation kind shown around it
// (kNoAvi: none) and the repair run when the call fails.
inline constexpr int kNoAvi = -1;
struct TCallFrame {
    int AviKind = kNoAvi;
    std::function<void()> Repair;
};

// The one way every call is made:
//   1. the animation of the frame's kind, where it has one;
//   2.-3. call(): reads its arguments now and invokes the operation on the
//         server object taken afresh from the connection;
//   4. CheckResultServ(result, true, 0);
//   5.-6. steps(data): the load into the data set and the caller's own steps;
//   7. the animation closed;
//   8. on any failure: the animation closed, the frame's repair, and the
//      failure passed on. Nothing is retried.
// Steps 1, 7 and 8 alone, around a body that makes its call itself (or, when
// its own test says so, none).
void Framed(const TCallFrame& frame, const std::function<void()>& body);

void ServiceCall(const TCallFrame& frame, const std::function<kvl::Variant()>& call,
                 const std::function<void(const kvl::Variant& data)>& steps);

// The six operations of the remote data module, arguments in the server's
// order. Each returns the server's raw result, for ServiceCall to check.
class TParamDescService {
public:
    explicit TParamDescService(crv::TNetConnection& netParamDesc) : m_net(netParamDesc) {}

    kvl::Variant GetParamDesc() const;
    kvl::Variant GetParamDescCli(const QString& cdCliente) const;
    kvl::Variant SetParamDesc(const kvl::Variant& delta) const;
    kvl::Variant GetProduto(const QString& cdSubGrProd, const QString& ttNiveis, const QString& cdGrupProd) const;
    kvl::Variant GetValidaProduto(const QString& cdGrupProd, const QString& cdSubGrProd,
                                  const QString& cdArvProd) const;
    kvl::Variant GetGeral(const QString& cdCliente, const QString& cdSubGrProd, const QString& cdArvProd,
                          const QString& idPaDescApre, const QString& cdPaDescKvlv) const;

private:
    kvl::Variant Call(const char* method, kvl::Variant::ArrayType params) const;
    crv::TNetConnection& m_net;
};

} // namespace kvl07310
