/*
 * Finds server objects and their methods by exact, case-sensitive name, scanning in the order
 * added: the first match wins, and no match gives nullptr.
 */
#include "appserver/rpc/registry.h"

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

const ModuleDef* Registry::Find(QStringView name) const
{
    for (const ModuleDef& m : m_modules) {
        if (m.Name == name) {
            // Points into m_modules, so a later Add may leave it dangling.
            return &m;
        }
    }
    return nullptr;
}

} // namespace kvl::appserver
