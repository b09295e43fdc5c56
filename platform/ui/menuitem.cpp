/*
 * Runs whatever OnClick holds at the moment of the trigger, so a handler may be set or replaced
 * after construction.
 */
#include "platform/ui/menuitem.h"

#include "platform/ui/guard.h"

namespace kvl {

TMenuItem::TMenuItem(const QString& caption, QObject* parent) : QAction(caption, parent)
{
    connect(this, &QAction::triggered, this, [this] {
        ui::Guard([this] {
            if (OnClick)
                OnClick(this);
        });
    });
}

void TMenuItem::SetHint(const QString& hint)
{
    setStatusTip(hint);
    setToolTip(hint);
}

} // namespace kvl
