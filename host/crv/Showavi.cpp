/*
 * Forwards each call to kvl::BusyScope and keeps no state here, so code using BusyScope directly
 * shares the indicator.
 */
#include "host/crv/Showavi.h"

namespace crv {

QString ShowAviText(int kind)
{
    return kvl::BusyText(kind);
}

void ActiveShowAvi(QWidget* owner, int kind)
{
    kvl::BusyScope::Show(kind, owner);
}

void DeactiveShowAvi()
{
    kvl::BusyScope::Hide();
}

bool ShowAviActive()
{
    return kvl::BusyScope::Active();
}

int ShowAviKind()
{
    return kvl::BusyScope::Kind();
}

} // namespace crv
