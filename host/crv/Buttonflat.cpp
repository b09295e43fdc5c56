/*
 * Keeps a button's layout and accessible name in step with its content. Each setter hands its
 * value to the base class first and then calls updateStyle, which reads icon, caption and hint
 * back, so the setters may come in whatever order.
 */
#include "host/crv/Buttonflat.h"

namespace crv {

TButtonFlat::TButtonFlat(QWidget* parent) : kvl::TSpeedButton(parent)
{
    SetFlat(true);
    setIconSize(QSize(16, 16));
    updateStyle();
}

void TButtonFlat::SetCaption(const QString& caption)
{
    kvl::TSpeedButton::SetCaption(caption);
    updateStyle();
}

void TButtonFlat::SetGlyph(const QPixmap& glyph, int numGlyphs)
{
    kvl::TSpeedButton::SetGlyph(glyph, numGlyphs);
    updateStyle();
}

void TButtonFlat::SetIcon(const QIcon& icon, QSize size)
{
    kvl::TSpeedButton::SetIcon(icon, size);
    updateStyle();
}

void TButtonFlat::SetHint(const QString& hint)
{
    TControl::SetHint(hint);
    setAccessibleDescription(hint);
    updateStyle();
}

void TButtonFlat::updateStyle()
{
    const bool hasGlyph = !icon().isNull();
    const bool hasCaption = !Caption().isEmpty();
    setToolButtonStyle(hasGlyph && hasCaption ? Qt::ToolButtonTextUnderIcon
                       : hasGlyph             ? Qt::ToolButtonIconOnly
                                              : Qt::ToolButtonTextOnly);
    // The caption wins: with caption "Sair" and hint "Fechar" the name is "Sair"; without a
    // caption it is "Fechar".
    SetAccessibleName(hasCaption ? Caption() : Hint());
}

} // namespace crv
