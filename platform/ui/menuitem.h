#pragma once

#include "platform/ui/platform_ui_export.h"

#include <QAction>
#include <functional>

namespace kvl {

// A menu entry (also usable in a tool bar) that can be disabled.
class KVL_PLATFORM_UI_EXPORT TMenuItem : public QAction {
    Q_OBJECT
public:
    explicit TMenuItem(const QString& caption, QObject* parent = nullptr);

    QString Caption() const { return text(); }
    void SetCaption(const QString& caption) { setText(caption); }
    bool Enabled() const { return isEnabled(); }
    void SetEnabled(bool enabled) { setEnabled(enabled); }
    QString Hint() const { return statusTip(); }
    void SetHint(const QString& hint);

    // Runs OnClick, guarded, when the entry is chosen.
    std::function<void(QObject* Sender)> OnClick;
};

} // namespace kvl
