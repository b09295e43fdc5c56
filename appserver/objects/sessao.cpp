/*
 * Builds the module whose one method, GetUsuario, answers with the caller's login, the name of
 * their access right and the instance. The caller is read inside the handler, so each call reports
 * its own caller, not one fixed when the module is built.
 */
#include "appserver/objects/sessao.h"

#include "appserver/auth/users.h"
#include "appserver/objects/histdesc.h"

namespace kvl::appserver {

ModuleDef SessionModule()
{
    ModuleDef m;
    m.Name = QString::fromLatin1(kSessionServerName);
    m.Methods.push_back(
        {QStringLiteral("GetUsuario"), Access::Read, {}, [](WorkerDatabase&, const kvl::Variant::ArrayType&) {
             const Caller& c = CurrentCaller();
             kvl::Variant::ObjectType o;
             o[QStringLiteral("usuario")] = kvl::Variant(QString::fromStdString(c.Login));
             o[QStringLiteral("direito")] = kvl::Variant(users::RightName(c.Access));
             o[QStringLiteral("instancia")] = kvl::Variant(histdesc::Instance());
             return kvl::Variant(std::move(o));
         }});
    return m;
}

} // namespace kvl::appserver
