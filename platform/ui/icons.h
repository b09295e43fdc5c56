#pragma once

#include "platform/ui/platform_ui_export.h"

#include <QIcon>
#include <QString>

namespace kvl::ui {

// An icon of the application's set (the SVG files of platform/ui/icons, in
// the resource file icons.qrc): drawn from its vector image at whatever scale
// the screen has, its disabled look made by QIcon. Names: first, prior, next,
// last, add, remove, edit, post, cancel, refresh, delete, print, exit, search,
// hand. An unknown name is a null icon.
KVL_PLATFORM_UI_EXPORT QIcon AppIcon(const QString& name);

} // namespace kvl::ui
