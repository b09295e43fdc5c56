#include "host/crv/Showavi.h"

#include "platform/ui/application.h"
#include "platform/ui/busyindicator.h"
#include "platform/ui/form.h"

#include <QPointer>
#include <optional>

namespace crv {

namespace {

struct Shown {
    QPointer<kvl::TBusyIndicator> indicator;
    int kind = -1;
    std::optional<kvl::TCursorScope> cursor;
};

Shown& shown()
{
    static Shown state;
    return state;
}

QWidget* defaultOwner()
{
    if (kvl::TApplication* app = kvl::TApplication::Instance())
        return app->MainForm();
    return nullptr;
}

} // namespace

QString ShowAviText(int kind)
{
    switch (kind) {
    case kAviDescontos:
        return QStringLiteral("Carregando descontos do cliente...");
    case kAviServidor:
        return QStringLiteral("Consultando o servidor...");
    case kAviProdutos:
        return QStringLiteral("Buscando produtos...");
    default:
        return QStringLiteral("Aguarde...");
    }
}

void ActiveShowAvi(QWidget* owner, int kind)
{
    Shown& state = shown();
    if (!owner)
        owner = defaultOwner();
    // A second call replaces the one showing: one Deactive closes whatever shows.
    // The window of the last one is shown again when it fits: making and
    // dropping a window at every server call costs more than some calls.
    kvl::TBusyIndicator* indicator = state.indicator.data();
    if (!indicator || indicator->Kind() != kind ||
        indicator->parentWidget() != (owner ? owner->window() : nullptr)) {
        delete indicator;
        indicator = new kvl::TBusyIndicator(kind, ShowAviText(kind), owner);
        state.indicator = indicator;
    }
    state.kind = kind;
    if (!state.cursor)
        state.cursor.emplace(kvl::crHourGlass);
    indicator->show();
    // Paint now: a database query that follows runs without pumping events.
    indicator->repaint();
}

void DeactiveShowAvi()
{
    Shown& state = shown();
    if (state.indicator)
        state.indicator->Dismiss(); // kept for the next showing
    state.kind = -1;
    state.cursor.reset();
}

bool ShowAviActive()
{
    return shown().kind >= 0;
}

int ShowAviKind()
{
    return shown().kind;
}

TShowAviScope::TShowAviScope(int kind, QWidget* owner) : m_owns(!ShowAviActive())
{
    if (m_owns)
        ActiveShowAvi(owner, kind);
}

TShowAviScope::~TShowAviScope()
{
    if (m_owns)
        DeactiveShowAvi();
}

} // namespace crv
