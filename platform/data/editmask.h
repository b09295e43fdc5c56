#pragma once

#include "platform/data/platform_data_export.h"

#include <QString>
#include <vector>

namespace kvl {

// An edit mask in the platform's own notation: "mask;saveLiterals;blank",
// e.g. "!99999999999999999999;1; " or "000.000.000-00;0;_".
class KVL_PLATFORM_DATA_EXPORT TEditMask {
public:
    enum class Slot {
        Literal,     // shown; kept in the value only when literals are saved
        Digit,       // 0 required / 9 optional
        DigitOrSign, // # optional
        Letter,      // L required / l optional
        Alnum,       // A required / a optional
        Any,         // C required / c optional
    };
    enum class Case { None, Upper, Lower };
    struct Position {
        Slot Kind = Slot::Literal;
        bool Required = false;
        Case Casing = Case::None;
        QChar Literal; // for Literal positions
    };

    TEditMask() = default;
    explicit TEditMask(const QString& mask);

    bool IsEmpty() const noexcept { return m_positions.empty(); }
    const std::vector<Position>& Positions() const noexcept { return m_positions; }
    bool SaveLiterals() const noexcept { return m_saveLiterals; }
    QChar Blank() const noexcept { return m_blank; }
    bool LeadingBlanks() const noexcept { return m_leadingBlanks; } // the '!' flag

    // c can be stored at position: a digit for 0/9, a letter for L/l...; at a
    // literal position only the literal itself. Blanks are never accepted:
    // an empty position is the edit's business.
    bool Accepts(int position, QChar c) const;
    QChar Cased(int position, QChar c) const; // c after the slot's > / < rule

    // The stored value as the edit shows it: literals back in their places,
    // empty positions as the blank character; with '!' a short value is
    // right-aligned. FormatMaskText uses the same with blanks shown as spaces.
    // A value the mask cannot hold comes back unchanged.
    QString EditText(const QString& value) const;

    // Text as typed or shown in the edit (literals and blanks in place, or a
    // plain run of characters) to the stored value: literals kept or dropped as
    // the mask says, blanks trimmed, letters cased. Text with a character that
    // fits no position, or too many characters, throws EDatabaseError.
    QString ValueFromText(const QString& text) const;

    // True when every required position holds a character.
    bool IsComplete(const QString& editText) const;

private:
    std::vector<Position> m_positions;
    bool m_saveLiterals = true;
    QChar m_blank = u'_';
    bool m_leadingBlanks = false;
};

// The shown form of a stored value under a mask (see TEditMask::EditText);
// an empty value shows as the empty text.
KVL_PLATFORM_DATA_EXPORT QString FormatMaskText(const QString& editMask, const QString& value);

} // namespace kvl
