/*
 * Builds the registry that lists the hosted server objects: each module is added once, in a fixed
 * order, and the finished registry is returned by value.
 */
#include "appserver/objects/objects.h"

#include "appserver/objects/consultadesc.h"
#include "appserver/objects/histdesc.h"
#include "appserver/objects/lotedesc.h"
#include "appserver/objects/paramdesc.h"
#include "appserver/objects/sessao.h"

namespace kvl::appserver {

Registry MakeRegistry()
{
    Registry registry;
    registry.Add(paramdesc::Module());
    registry.Add(consultadesc::Module());
    registry.Add(histdesc::Module());
    registry.Add(lotedesc::Module());
    registry.Add(SessionModule());
    return registry;
}

} // namespace kvl::appserver
