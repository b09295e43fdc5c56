/*
 * Turns the colours, fonts and sizes that forms are designed with into Qt values for the current
 * palette and screen. ApplyFont puts the font and colour conversions together on one widget.
 * Scaled asks DesignScale at each call, so no scale is cached.
 */
#include "platform/ui/graphics.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <cmath>

namespace kvl {

QColor TColor::Resolve(const QPalette& palette) const
{
    switch (m_kind) {
    case Kind::Rgb:
        return QColor::fromRgb(m_rgb);
    case Kind::System:
        return palette.color(QPalette::Active, m_role);
    case Kind::Default:
        break;
    }
    return QColor();
}

int TFont::PointSize() const
{
    // Heights are pixels at 96 dpi; 72 points to the inch.
    const int pixels = Height < 0 ? -Height : Height;
    // Height -13 gives 9.75, so 10 points. Height 0 would give 0, a size QFont rejects, hence the
    // minimum of 1.
    return std::max(1, int(std::lround(pixels * 72.0 / 96.0)));
}

QFont TFont::ToQFont() const
{
    QFont font;
    font.setFamilies({Name, QStringLiteral("Microsoft Sans Serif"), QStringLiteral("Liberation Sans"),
                      QStringLiteral("DejaVu Sans")});
    font.setStyleHint(QFont::SansSerif);
    font.setPointSize(PointSize());
    font.setBold(Bold);
    font.setItalic(Italic);
    font.setUnderline(Underline);
    return font;
}

void ApplyFont(QWidget& widget, const TFont& font)
{
    widget.setFont(font.ToQFont());
    if (!font.Color.IsDefault()) {
        QPalette palette = widget.palette();
        // A system colour is fixed here from the widget's present palette; following a later
        // palette change takes another call.
        const QColor color = font.Color.Resolve(palette);
        palette.setColor(QPalette::WindowText, color);
        palette.setColor(QPalette::Text, color);
        palette.setColor(QPalette::ButtonText, color);
        widget.setPalette(palette);
    }
}

double DesignScale()
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return 1.0;
    const double dpi = screen->logicalDotsPerInch();
    return dpi > 0 ? dpi / 96.0 : 1.0;
}

int Scaled(int designPixels)
{
    // Halves round away from zero: at 144 dpi, 5 becomes 7.5 and then 8.
    return int(std::lround(designPixels * DesignScale()));
}

} // namespace kvl
