/*
 * Resolves a module and then a method by exact name with linear scans; MakeRegistry fills the list
 * in a fixed order. When a name occurs twice the first one added wins, and an unknown name gives
 * null.
 */
#include "appserver/registry.h"

#include "appserver/consultadesc.h"
#include "appserver/histdesc.h"
#include "appserver/lotedesc.h"
#include "appserver/paramdesc.h"
#include "appserver/users.h"

#include <utility>

namespace kvl::appserver {

const MethodDef* ModuleDef::FindMethod(QStringView name) const
{
    for (const MethodDef& m : Methods) {
        if (m.Name == name) {
            return &m;
        }
    }
    return nullptr;
}

void Registry::Add(ModuleDef module)
{
    m_modules.push_back(std::move(module));
}

// The result points into m_modules, and push_back may move its elements, so finish adding before
// lookups begin.
const ModuleDef* Registry::Find(QStringView name) const
{
    for (const ModuleDef& m : m_modules) {
        if (m.Name == name) {
            return &m;
        }
    }
    return nullptr;
}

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
