#pragma once

#include "platform/ui/control.h"
#include "platform/ui/platform_ui_export.h"

#include <QLabel>

namespace kvl {

// A caption; it never takes the focus. Its accessible name is its caption.
class KVL_PLATFORM_UI_EXPORT TLabel : public QLabel, public TControl {
    Q_OBJECT
public:
    explicit TLabel(QWidget* parent = nullptr);

    QString Caption() const { return text(); }
    void SetCaption(const QString& caption);
    const TFont& Font() const noexcept { return m_font; }
    void SetFont(const TFont& font);
    // The control the label names (its accelerator and accessible relation).
    void SetFocusControl(TControl* control);
    // Grows the label to its text when the caption or the font changes.
    bool AutoSize = true;
    void FitText();

private:
    TFont m_font;
};

} // namespace kvl
