#pragma once

#include "platform/ui/control.h"
#include "platform/ui/platform_ui_export.h"

#include <QPixmap>
#include <QToolButton>

namespace kvl {

// A glyph as forms give it: NumGlyphs images of equal width side by side,
// the first for the normal state, the second for the disabled one.
KVL_PLATFORM_UI_EXPORT QIcon GlyphIcon(const QPixmap& glyph, int numGlyphs = 2);

// A speed button: flat or raised, with a glyph and/or a caption. It never
// takes the focus, so a click leaves the focus (and its steps) where it is.
class KVL_PLATFORM_UI_EXPORT TSpeedButton : public QToolButton, public TControl {
    Q_OBJECT
public:
    explicit TSpeedButton(QWidget* parent = nullptr);

    QString Caption() const { return text(); }
    void SetCaption(const QString& caption);
    void SetGlyph(const QPixmap& glyph, int numGlyphs = 2);
    // A scalable icon (AppIcon) instead of a glyph, shown at size (at 96 dpi);
    // QIcon draws its disabled look.
    void SetIcon(const QIcon& icon, QSize size = QSize(16, 16));
    bool Flat() const { return autoRaise(); }
    void SetFlat(bool flat) { setAutoRaise(flat); }

    // Runs OnClick (guarded when the user clicked; failures pass on from Click()).
    TNotifyEvent OnClick;
    void Click();

protected:
    QPalette::ColorRole ColorRole() const override { return QPalette::Button; }
};

} // namespace kvl
