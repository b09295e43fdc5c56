/*
 * Cuts a strip of side-by-side images into an icon's normal and disabled looks, and builds a
 * button that shows it with or without a caption. A user's click reaches Click() through
 * ui::Guard, while a direct call lets failures pass to the caller. Caption and glyph can be set in
 * either order, since each setter picks the style from what the other has left.
 */
#include "platform/ui/button.h"

#include "platform/ui/guard.h"

#include <QIcon>

namespace kvl {

QIcon GlyphIcon(const QPixmap& glyph, int numGlyphs)
{
    QIcon icon;
    if (glyph.isNull())
        return icon;
    // A strip 32 wide with 2 glyphs gives images 16 wide; a count below 1 is taken as 1.
    const int count = std::max(1, numGlyphs);
    const int width = glyph.width() / count;
    icon.addPixmap(glyph.copy(0, 0, width, glyph.height()), QIcon::Normal);
    if (count >= 2)
        icon.addPixmap(glyph.copy(width, 0, width, glyph.height()), QIcon::Disabled);
    return icon;
}

TSpeedButton::TSpeedButton(QWidget* parent) : QToolButton(parent), TControl(this)
{
    setFocusPolicy(Qt::NoFocus);
    setAutoRaise(true);
    setToolButtonStyle(Qt::ToolButtonIconOnly);
    connect(this, &QToolButton::clicked, this, [this] { ui::Guard([this] { Click(); }); });
}

void TSpeedButton::SetCaption(const QString& caption)
{
    setText(caption);
    setToolButtonStyle(icon().isNull() ? Qt::ToolButtonTextOnly : Qt::ToolButtonTextBesideIcon);
    if (accessibleName().isEmpty())
        setAccessibleName(caption);
}

void TSpeedButton::SetGlyph(const QPixmap& glyph, int numGlyphs)
{
    const QIcon icon = GlyphIcon(glyph, numGlyphs);
    setIcon(icon);
    if (!glyph.isNull())
        setIconSize(QSize(glyph.width() / std::max(1, numGlyphs), glyph.height()));
    setToolButtonStyle(text().isEmpty() ? Qt::ToolButtonIconOnly : Qt::ToolButtonTextBesideIcon);
}

void TSpeedButton::SetIcon(const QIcon& icon, QSize size)
{
    setIcon(icon);
    setIconSize(size);
    setToolButtonStyle(text().isEmpty() ? Qt::ToolButtonIconOnly : Qt::ToolButtonTextBesideIcon);
}

void TSpeedButton::Click()
{
    if (OnClick && isEnabled())
        OnClick(this);
}

} // namespace kvl
