#pragma once

#include "host/crv/crv_export.h"
#include "platform/ui/busyindicator.h"

#include <QString>

class QWidget;

// The host library's names for the platform's busy indicator
// (kvl::BusyScope): one indicator, one kind-to-text table.
namespace crv {

// Busy animation kinds and their texts.
inline constexpr int kAviDescontos = kvl::kBusyLoadingDiscounts; // "Carregando descontos do cliente..."
inline constexpr int kAviServidor = kvl::kBusyServer;            // "Consultando o servidor..."
inline constexpr int kAviProdutos = kvl::kBusyProducts;          // "Buscando produtos..."

// The text shown with an animation kind; other kinds show "Aguarde...".
KVL_CRV_EXPORT QString ShowAviText(int kind);

// Shows the busy animation of kind over owner (the application's main form
// when owner is null), with the hourglass cursor, until DeactiveShowAvi.
// Never nested: while one shows, a second call replaces it by the new kind,
// and one DeactiveShowAvi closes it.
KVL_CRV_EXPORT void ActiveShowAvi(QWidget* owner, int kind);
// Closes the animation and puts the cursor back; nothing when none shows.
KVL_CRV_EXPORT void DeactiveShowAvi();
// True while an animation shows; its kind (-1 when none).
KVL_CRV_EXPORT bool ShowAviActive();
KVL_CRV_EXPORT int ShowAviKind();

// The animation for a scope, closed on every path. While one already shows
// (someone else's), the scope leaves it alone and closes nothing.
using TShowAviScope = kvl::BusyScope;

} // namespace crv
