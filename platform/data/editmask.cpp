#include "platform/data/editmask.h"

#include "platform/data/exceptions.h"

namespace kvl {

namespace {

bool isAsciiDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

} // namespace

TEditMask::TEditMask(const QString& mask)
{
    // The mask section ends at the first ';' that is not escaped; the two
    // sections after it are the save-literals flag and the blank character.
    Case casing = Case::None;
    qsizetype i = 0;
    const qsizetype n = mask.size();
    for (; i < n; ++i) {
        const QChar c = mask[i];
        if (c == u';') {
            break;
        }
        Position p;
        p.Casing = casing;
        switch (c.unicode()) {
        case u'!':
            m_leadingBlanks = true;
            continue;
        case u'>':
            casing = Case::Upper;
            continue;
        case u'<':
            if (i + 1 < n && mask[i + 1] == u'>') {
                ++i;
                casing = Case::None;
            } else {
                casing = Case::Lower;
            }
            continue;
        case u'\\':
            if (i + 1 >= n) {
                continue;
            }
            p.Literal = mask[++i];
            break;
        case u'0':
            p.Kind = Slot::Digit;
            p.Required = true;
            break;
        case u'9':
            p.Kind = Slot::Digit;
            break;
        case u'#':
            p.Kind = Slot::DigitOrSign;
            break;
        case u'L':
            p.Kind = Slot::Letter;
            p.Required = true;
            break;
        case u'l':
            p.Kind = Slot::Letter;
            break;
        case u'A':
            p.Kind = Slot::Alnum;
            p.Required = true;
            break;
        case u'a':
            p.Kind = Slot::Alnum;
            break;
        case u'C':
            p.Kind = Slot::Any;
            p.Required = true;
            break;
        case u'c':
            p.Kind = Slot::Any;
            break;
        case u'_':
            p.Literal = u' ';
            break;
        default: // ':' and '/' are the Brazilian separators themselves
            p.Literal = c;
            break;
        }
        m_positions.push_back(p);
    }
    if (i >= n) {
        return;
    }
    const qsizetype second = mask.indexOf(u';', i + 1);
    const QString save = mask.mid(i + 1, second < 0 ? -1 : second - i - 1);
    m_saveLiterals = !(save.size() == 1 && save[0] == u'0');
    if (second >= 0 && second + 1 < n) {
        m_blank = mask[second + 1];
    }
}

bool TEditMask::Accepts(int position, QChar c) const
{
    if (position < 0 || std::size_t(position) >= m_positions.size()) {
        return false;
    }
    const Position& p = m_positions[std::size_t(position)];
    switch (p.Kind) {
    case Slot::Literal:
        return c == p.Literal;
    case Slot::Digit:
        return isAsciiDigit(c);
    case Slot::DigitOrSign:
        return isAsciiDigit(c) || c == u'+' || c == u'-';
    case Slot::Letter:
        return c.isLetter();
    case Slot::Alnum:
        return c.isLetter() || isAsciiDigit(c);
    case Slot::Any:
        return !c.isNull() && c.category() != QChar::Other_Control;
    }
    return false;
}

QChar TEditMask::Cased(int position, QChar c) const
{
    if (position < 0 || std::size_t(position) >= m_positions.size()) {
        return c;
    }
    switch (m_positions[std::size_t(position)].Casing) {
    case Case::Upper:
        return c.toUpper();
    case Case::Lower:
        return c.toLower();
    case Case::None:
        break;
    }
    return c;
}

namespace {

// Places text into the positions of a mask. Literal positions take a matching
// character of the text (or none: a plain typed run has no literals); a blank
// or a space leaves a slot empty. With '!' the text is placed from the right,
// so a short value ends up right-aligned. Fails on a character that fits no
// position.
struct Fit {
    QString Chars;           // one per position; QChar() for an empty slot
    qsizetype BadIndex = -1; // index in the text of the first misfit, or -1
    bool TooLong = false;    // the misfit is a character beyond the last position
};

Fit fit(const TEditMask& mask, QStringView text)
{
    const auto& positions = mask.Positions();
    const qsizetype n = qsizetype(positions.size());
    Fit out;
    out.Chars = QString(n, QChar());
    const bool backward = mask.LeadingBlanks();
    const qsizetype len = text.size();
    qsizetype consumed = 0;
    for (qsizetype k = 0; k < n && consumed < len; ++k) {
        const qsizetype p = backward ? n - 1 - k : k;
        const qsizetype t = backward ? len - 1 - consumed : consumed;
        const QChar c = text[t];
        const auto& pos = positions[std::size_t(p)];
        if (pos.Kind == TEditMask::Slot::Literal) {
            out.Chars[p] = pos.Literal;
            if (c == pos.Literal) {
                ++consumed;
            }
            continue;
        }
        if (c == mask.Blank() || c == u' ') {
            ++consumed;
            continue;
        }
        if (!mask.Accepts(int(p), c)) {
            out.BadIndex = t;
            return out;
        }
        out.Chars[p] = mask.Cased(int(p), c);
        ++consumed;
    }
    // Whatever is left must be blanks (an edit text longer than the mask, or
    // padding); anything else does not fit.
    for (qsizetype r = consumed; r < len; ++r) {
        const qsizetype t = backward ? len - 1 - r : r;
        if (text[t] != mask.Blank() && text[t] != u' ') {
            out.BadIndex = t;
            out.TooLong = true;
            return out;
        }
    }
    for (qsizetype p = 0; p < n; ++p) {
        if (positions[std::size_t(p)].Kind == TEditMask::Slot::Literal) {
            out.Chars[p] = positions[std::size_t(p)].Literal;
        }
    }
    return out;
}

bool isSlot(const TEditMask::Position& p)
{
    return p.Kind != TEditMask::Slot::Literal;
}

QString shown(const TEditMask& mask, const QString& value, QChar blank)
{
    if (mask.IsEmpty()) {
        return value;
    }
    const Fit f = fit(mask, value);
    if (f.BadIndex >= 0) {
        return value; // a value the mask cannot hold is shown as it is
    }
    QString out = f.Chars;
    for (qsizetype i = 0; i < out.size(); ++i) {
        if (out[i].isNull()) {
            out[i] = blank;
        }
    }
    return out;
}

} // namespace

QString TEditMask::EditText(const QString& value) const
{
    return shown(*this, value, m_blank);
}

QString TEditMask::ValueFromText(const QString& text) const
{
    if (IsEmpty()) {
        return text;
    }
    const Fit f = fit(*this, text);
    if (f.TooLong) {
        throw EDatabaseError(QStringLiteral("'%1' tem caracteres demais para a máscara do campo.").arg(text));
    }
    if (f.BadIndex >= 0) {
        throw EDatabaseError(
            QStringLiteral("'%1' não corresponde à máscara do campo: '%2' não é aceito nessa posição.")
                .arg(text, text[f.BadIndex]));
    }
    // The value runs from the first to the last filled slot (blanks trimmed),
    // with the mask's leading or trailing literals when nothing but literals
    // lies beyond them; empty slots inside become spaces.
    const qsizetype n = f.Chars.size();
    qsizetype first = -1;
    qsizetype last = -1;
    for (qsizetype p = 0; p < n; ++p) {
        if (isSlot(m_positions[std::size_t(p)]) && !f.Chars[p].isNull()) {
            if (first < 0) {
                first = p;
            }
            last = p;
        }
    }
    if (first < 0) {
        return {};
    }
    qsizetype from = first;
    while (from > 0 && !isSlot(m_positions[std::size_t(from - 1)])) {
        --from;
    }
    if (from > 0) {
        from = first;
    }
    qsizetype to = last;
    while (to + 1 < n && !isSlot(m_positions[std::size_t(to + 1)])) {
        ++to;
    }
    if (to + 1 < n) {
        to = last;
    }
    QString value;
    value.reserve(to - from + 1);
    for (qsizetype p = from; p <= to; ++p) {
        const bool literal = !isSlot(m_positions[std::size_t(p)]);
        if (literal && !m_saveLiterals) {
            continue;
        }
        value.append(f.Chars[p].isNull() ? QChar(u' ') : f.Chars[p]);
    }
    return value;
}

bool TEditMask::IsComplete(const QString& editText) const
{
    const Fit f = fit(*this, editText);
    if (f.BadIndex >= 0) {
        return false;
    }
    for (std::size_t p = 0; p < m_positions.size(); ++p) {
        if (m_positions[p].Required && f.Chars[qsizetype(p)].isNull()) {
            return false;
        }
    }
    return true;
}

QString FormatMaskText(const QString& editMask, const QString& value)
{
    // An empty value shows as nothing rather than as a row of separators.
    if (value.isEmpty()) {
        return value;
    }
    const TEditMask mask(editMask);
    return shown(mask, value, u' ');
}

} // namespace kvl
