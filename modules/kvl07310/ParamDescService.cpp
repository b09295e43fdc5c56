/*
 * Carries the screen's operations to the application server and frames the calls made to it. The
 * Get and Set methods pack their arguments into one array and pass it, with the operation's name,
 * to Call. ServiceCall runs such a method inside Framed, checks the result and hands the data on.
 */
#include "modules/kvl07310/ParamDescService.h"

#include "host/crv/Consiste.h"
#include "host/crv/Netconnection.h"
#include "host/crv/Showavi.h"

#include <optional>

namespace kvl07310 {

void Framed(const TCallFrame& frame, const std::function<void()>& body)
{
    try {
        std::optional<crv::TShowAviScope> avi;
        if (frame.AviKind != kNoAvi)
            avi.emplace(frame.AviKind);
        body();
    } catch (...) {
        // The scope above is gone: the animation is closed before the repair.
        if (frame.Repair)
            frame.Repair();
        // Rethrows the original exception with its type intact; if Repair itself throws, that
        // exception leaves instead.
        throw;
    }
}

void ServiceCall(const TCallFrame& frame, const std::function<kvl::Variant()>& call,
                 const std::function<void(const kvl::Variant& data)>& steps)
{
    // call() runs within the lambda, so a failure while its arguments are read also leads to
    // Repair.
    Framed(frame, [&] { steps(crv::CheckResultServ(call(), true, 0)); });
}

kvl::Variant TParamDescService::Call(const char* method, kvl::Variant::ArrayType params) const
{
    return m_net.AppServer().Call(QString::fromLatin1(method), params);
}

kvl::Variant TParamDescService::GetParamDesc() const
{
    return Call("GetParamDesc", {});
}

kvl::Variant TParamDescService::GetParamDescCli(const QString& cdCliente) const
{
    return Call("GetParamDescCli", {cdCliente});
}

kvl::Variant TParamDescService::SetParamDesc(const kvl::Variant& delta) const
{
    return Call("SetParamDesc", {delta});
}

kvl::Variant TParamDescService::GetProduto(const QString& cdSubGrProd, const QString& ttNiveis,
                                           const QString& cdGrupProd) const
{
    // cdSubGrProd leads here, cdGrupProd in GetValidaProduto; as both are QString, a swap would
    // compile unnoticed.
    return Call("GetProduto", {cdSubGrProd, ttNiveis, cdGrupProd});
}

kvl::Variant TParamDescService::GetValidaProduto(const QString& cdGrupProd, const QString& cdSubGrProd,
                                                 const QString& cdArvProd) const
{
    return Call("GetValidaProduto", {cdGrupProd, cdSubGrProd, cdArvProd});
}

kvl::Variant TParamDescService::GetGeral(const QString& cdCliente, const QString& cdSubGrProd,
                                         const QString& cdArvProd, const QString& idPaDescApre,
                                         const QString& cdPaDescKvlv) const
{
    return Call("GetGeral", {cdCliente, cdSubGrProd, cdArvProd, idPaDescApre, cdPaDescKvlv});
}

} // namespace kvl07310
