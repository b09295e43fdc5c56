#pragma once

#include "host/crv/crv_export.h"
#include "platform/ui/button.h"

namespace crv {

// A toolbar button of the standard forms: flat until the pointer is over it,
// an icon (or a glyph: normal and greyed images side by side) over an optional caption,
// the hint as its tooltip and accessible description. Like every speed
// button it never takes the focus, so a click leaves the focus (and its exit
// steps) where it is; the form's keys reach its action instead.
class KVL_CRV_EXPORT TButtonFlat : public kvl::TSpeedButton {
    Q_OBJECT
public:
    explicit TButtonFlat(QWidget* parent = nullptr);

    // With a caption the glyph goes above it; without one the glyph alone shows.
    void SetCaption(const QString& caption);
    void SetGlyph(const QPixmap& glyph, int numGlyphs = 2);
    void SetIcon(const QIcon& icon, QSize size = QSize(16, 16));
    // The hint, shown as the tooltip; the accessible name is the caption, else the hint.
    void SetHint(const QString& hint);

private:
    void updateStyle();
};

} // namespace crv
