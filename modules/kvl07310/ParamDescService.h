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

// Framed runs body inside the frame: the busy animation of the frame's kind
// (none for kNoAvi) while it runs. On a failure the animation is closed
// first, so that the frame's repair (the focus put back on a field, for one)
// runs in front of the user; then the failure passes on. Nothing is retried:
// a call that may have reached the server must not be made twice. Framed
// alone serves a body that makes its call itself, or none when its own check
// says so.
void Framed(const TCallFrame& frame, const std::function<void()>& body);

// The one way the screen calls the server: within Framed, call() reads its
// arguments at that moment and invokes the operation on the server object
// taken afresh from the connection; its result goes through
// CheckResultServ(result, true, 0), which shows the server's failure message
// and aborts; then steps(data) loads the data set and runs the caller's own
// steps, still under the animation.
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
    kvl::Variant GetProduto(const QString& cdSubGrProd, const QString& ttNiveis,
                            const QString& cdGrupProd) const;
    kvl::Variant GetValidaProduto(const QString& cdGrupProd, const QString& cdSubGrProd,
                                  const QString& cdArvProd) const;
    kvl::Variant GetGeral(const QString& cdCliente, const QString& cdSubGrProd, const QString& cdArvProd,
                          const QString& idPaDescApre, const QString& cdPaDescKvlv) const;

private:
    kvl::Variant Call(const char* method, kvl::Variant::ArrayType params) const;
    crv::TNetConnection& m_net;
};

} // namespace kvl07310
