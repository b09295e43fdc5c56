#pragma once

#include "platform/ui/platform_ui_export.h"

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>

class QWidget;

namespace kvl {

// A colour as forms name it: a plain RGB value, a system colour that follows
// the palette, or the default (the control keeps its palette's colour).
class KVL_PLATFORM_UI_EXPORT TColor {
public:
    constexpr TColor() = default;
    static constexpr TColor Rgb(int r, int g, int b)
    {
        return TColor(Kind::Rgb, qRgb(r, g, b), QPalette::NoRole);
    }
    static constexpr TColor System(QPalette::ColorRole role) { return TColor(Kind::System, 0, role); }

    bool IsDefault() const noexcept { return m_kind == Kind::Default; }
    // The colour to paint with under palette.
    QColor Resolve(const QPalette& palette) const;

    friend constexpr bool operator==(const TColor&, const TColor&) = default;

private:
    enum class Kind { Default, Rgb, System };
    constexpr TColor(Kind kind, QRgb rgb, QPalette::ColorRole role) : m_kind(kind), m_rgb(rgb), m_role(role)
    {
    }
    Kind m_kind = Kind::Default;
    QRgb m_rgb = 0;
    QPalette::ColorRole m_role = QPalette::NoRole;
};

inline constexpr TColor clDefault{};
inline constexpr TColor clInfoBk = TColor::System(QPalette::ToolTipBase);
inline constexpr TColor clInfoText = TColor::System(QPalette::ToolTipText);
inline constexpr TColor clBtnFace = TColor::System(QPalette::Button);
inline constexpr TColor clBtnText = TColor::System(QPalette::ButtonText);
inline constexpr TColor clWindow = TColor::System(QPalette::Base);
inline constexpr TColor clWindowText = TColor::System(QPalette::WindowText);
inline constexpr TColor clHighlight = TColor::System(QPalette::Highlight);
inline constexpr TColor clHighlightText = TColor::System(QPalette::HighlightedText);
inline constexpr TColor clBlack = TColor::Rgb(0, 0, 0);
inline constexpr TColor clWhite = TColor::Rgb(255, 255, 255);
inline constexpr TColor clRed = TColor::Rgb(255, 0, 0);
inline constexpr TColor clGreen = TColor::Rgb(0, 128, 0);
inline constexpr TColor clBlue = TColor::Rgb(0, 0, 255);
inline constexpr TColor clNavy = TColor::Rgb(0, 0, 128);
inline constexpr TColor clMaroon = TColor::Rgb(128, 0, 0);
inline constexpr TColor clYellow = TColor::Rgb(255, 255, 0);
inline constexpr TColor clGray = TColor::Rgb(128, 128, 128);
inline constexpr TColor clSilver = TColor::Rgb(192, 192, 192);

// A font as forms give it. Height < 0 is the character height in pixels at
// 96 dpi (-11 is 8 points). A family the machine lacks falls back to a sans font.
struct KVL_PLATFORM_UI_EXPORT TFont {
    QString Name = QStringLiteral("MS Sans Serif");
    int Height = -11;
    bool Bold = false;
    bool Italic = false;
    bool Underline = false;
    TColor Color = clWindowText;

    int PointSize() const;
    QFont ToQFont() const;
};

// Applies a font (family, size, style) and its colour to a widget.
KVL_PLATFORM_UI_EXPORT void ApplyFont(QWidget& widget, const TFont& font);

enum class TAlign { alNone, alTop, alBottom, alLeft, alRight, alClient };

// Forms are designed at 96 dpi; positions and sizes scale by logical dpi / 96.
KVL_PLATFORM_UI_EXPORT double DesignScale();
KVL_PLATFORM_UI_EXPORT int Scaled(int designPixels);

} // namespace kvl
