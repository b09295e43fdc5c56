#include "platform/ui/icons.h"

#include <QFile>

namespace kvl::ui {

QIcon AppIcon(const QString& name)
{
    const QString path = QStringLiteral(":/kvl/icons/%1.svg").arg(name);
    // QIcon(path) would make a non-null icon of a missing file.
    return QFile::exists(path) ? QIcon(path) : QIcon();
}

} // namespace kvl::ui
