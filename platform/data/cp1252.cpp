/*
 * Converts text between Unicode, as UTF-16 or UTF-8, and single-byte Windows-1252. The directions
 * share one pair of mappings, ByteOf and CodePointOf, which are inverses of each other over all
 * 256 bytes. Conversion to bytes never substitutes a character: the first one without a byte stops
 * it with an exception giving its code and its place in the text. The UTF-8 reader checks
 * well-formedness as it goes and takes plain ASCII eight bytes at a time.
 */
#include "platform/data/cp1252.h"

#include "platform/data/exceptions.h"

#include <cstdint>
#include <cstring>

namespace kvl::cp1252 {

namespace {

// 0x80..0x9F; the five unassigned bytes keep their own value (C1 controls).
constexpr char16_t kHigh[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

QString refusal(char32_t cp, qsizetype position)
{
    // Padded to four hex digits: the euro sign would show as U+20AC.
    const QString code = QStringLiteral("U+%1").arg(uint(cp), 4, 16, QLatin1Char('0')).toUpper();
    const QString what =
        QChar::isPrint(cp) && !QChar::isSpace(cp)
            ? QStringLiteral("'%1' (%2, posição %3)").arg(QString::fromUcs4(&cp, 1), code).arg(position)
            : QStringLiteral("%1 (posição %2)").arg(code).arg(position);
    return QStringLiteral("O caractere %1 não é aceito: use apenas caracteres do alfabeto latino.").arg(what);
}

// Decodes one UTF-16 character at text[i]; advances i. Lone surrogates come back as
// themselves, which have no byte.
char32_t nextUtf16(QStringView text, qsizetype& i)
{
    const char16_t u = text[i].unicode();
    ++i;
    // The bounds test comes before text[i] is read, so a high surrogate at the very end is
    // returned alone.
    if (QChar::isHighSurrogate(u) && i < text.size() && QChar::isLowSurrogate(text[i].unicode())) {
        return QChar::surrogateToUcs4(u, text[i++].unicode());
    }
    return u;
}

[[noreturn]] void invalidUtf8(std::size_t offset)
{
    throw EDecodeError(QStringLiteral("Texto UTF-8 inválido (byte %1).").arg(offset + 1));
}

} // namespace

int ByteOf(char32_t cp) noexcept
{
    // ASCII and 0xA0 to 0xFF have the same value in both sets.
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
        return int(cp);
    }
    // The five unassigned bytes stand for themselves. Other code points from 0x80 to 0x9F have no
    // byte and fall to the range test below.
    if (cp == 0x81 || cp == 0x8D || cp == 0x8F || cp == 0x90 || cp == 0x9D) {
        return int(cp);
    }
    // Apart from those five, the table's smallest entry is 0x152 and its largest 0x2122, so most
    // foreign characters are turned away without a search.
    if (cp < 0x152 || cp > 0x2122) {
        return -1;
    }
    // The index gives the byte: U+2122 is entry 25, so its byte is 0x80 + 25 = 0x99.
    for (int i = 0; i < 32; ++i) {
        if (kHigh[i] == cp) {
            return 0x80 + i;
        }
    }
    return -1;
}

char32_t CodePointOf(unsigned char byte) noexcept
{
    return (byte >= 0x80 && byte < 0xA0) ? char32_t(kHigh[byte - 0x80]) : char32_t(byte);
}

qsizetype FirstUnrepresentable(QStringView text)
{
    qsizetype i = 0;
    while (i < text.size()) {
        // Keeps the start of the character, because nextUtf16 moves i past both halves of a
        // surrogate pair.
        const qsizetype at = i;
        if (ByteOf(nextUtf16(text, i)) < 0) {
            return at;
        }
    }
    return -1;
}

bool IsRepresentable(QStringView text)
{
    return FirstUnrepresentable(text) < 0;
}

std::string FromUnicode(QStringView text)
{
    std::string out;
    out.reserve(std::size_t(text.size()));
    qsizetype i = 0;
    // Counts characters from 1 for the message, while i counts UTF-16 units; a surrogate pair
    // advances them differently.
    qsizetype position = 0;
    while (i < text.size()) {
        const char32_t cp = nextUtf16(text, i);
        ++position;
        const int b = ByteOf(cp);
        if (b < 0) {
            throw EDatabaseError(refusal(cp, position));
        }
        out.push_back(char(b));
    }
    return out;
}

QString ToUnicode(std::string_view bytes)
{
    // Every byte maps to a code point below 0x10000, so one UTF-16 unit per byte is exact and the
    // loop fills the whole string.
    QString out(qsizetype(bytes.size()), Qt::Uninitialized);
    char16_t* p = reinterpret_cast<char16_t*>(out.data());
    for (const char c : bytes) {
        *p++ = char16_t(CodePointOf(static_cast<unsigned char>(c)));
    }
    return out;
}

void AppendFromUtf8(std::string& out, std::string_view utf8)
{
    const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
    const std::size_t n = utf8.size();
    // Plain ASCII, the most of it (codes, most names), is the same bytes in both.
    {
        std::size_t i = 0;
        // Gathers the top bit of every byte. If none is set the text is all ASCII and is appended
        // in one go.
        std::uint64_t high = 0;
        for (; i + 8 <= n; i += 8) {
            std::uint64_t word;
            std::memcpy(&word, s + i, 8);
            high |= word;
        }
        for (; i < n; ++i) {
            high |= s[i];
        }
        if ((high & 0x8080808080808080ull) == 0) {
            out.append(utf8);
            return;
        }
    }
    // What the caller had in out ends here. Each refusal below cuts back to this point before
    // throwing, so a failed call leaves no partial text.
    const std::size_t base = out.size();
    // Never more bytes than the UTF-8 had; written through a pointer, trimmed at the end.
    out.resize(base + n);
    char* o = out.data() + base;
    std::size_t i = 0;
    qsizetype position = 0;
    while (i < n) {
        // Runs of ASCII eight bytes at a time: most text is plain.
        while (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, s + i, 8);
            if (word & 0x8080808080808080ull) {
                break;
            }
            std::memcpy(o, &word, 8);
            o += 8;
            i += 8;
            position += 8;
        }
        // The eight-byte loop may stop exactly at the end, where s[i] would read past the input.
        if (i == n) {
            break;
        }
        const unsigned char c = s[i];
        ++position;
        if (c < 0x80) {
            *o++ = char(c);
            ++i;
            continue;
        }
        // The lead byte gives the length, its payload bits and the smallest code point that length
        // may carry. For the euro sign, E2 82 AC, cp goes 0x2, 0x82, 0x20AC, and the three bytes
        // become the single byte 0x80.
        char32_t cp;
        std::size_t len;
        char32_t min;
        if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            len = 2;
            min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            len = 3;
            min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            len = 4;
            min = 0x10000;
        } else {
            // A continuation byte with no lead, or a lead of 0xF8 and above.
            out.resize(base);
            invalidUtf8(i);
        }
        if (i + len > n) {
            out.resize(base);
            invalidUtf8(i);
        }
        for (std::size_t k = 1; k < len; ++k) {
            const unsigned char cc = s[i + k];
            if ((cc & 0xC0) != 0x80) {
                out.resize(base);
                invalidUtf8(i + k);
            }
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Refuses overlong forms, such as C0 80 for zero, values past Unicode's end, and
        // surrogates, which UTF-8 may not encode.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.resize(base);
            invalidUtf8(i);
        }
        const int b = ByteOf(cp);
        if (b < 0) {
            out.resize(base);
            throw EDecodeError(refusal(cp, position));
        }
        *o++ = char(b);
        i += len;
    }
    out.resize(std::size_t(o - out.data()));
}

std::string FromUtf8(std::string_view utf8)
{
    std::string out;
    AppendFromUtf8(out, utf8);
    return out;
}

void AppendUtf8(std::string& out, std::string_view bytes)
{
    const std::size_t base = out.size();
    // Three bytes is the most one Windows-1252 character needs, as with the euro sign; the excess
    // is trimmed at the end.
    out.resize(base + bytes.size() * 3);
    char* o = out.data() + base;
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80)
            *o++ = ch;
        else
            o = WriteUtf8(CodePointOf(c), o);
    }
    out.resize(std::size_t(o - out.data()));
}

std::size_t FirstInvalidUtf8(std::string_view bytes) noexcept
{
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        // Narrowing the second byte's range is enough to shut out overlong forms (E0 followed by
        // less than A0), surrogates (ED followed by more than 9F) and values past U+10FFFF,
        // without building the code point.
        unsigned char lo = 0x80, hi = 0xBF; // the second byte's range
        // C0 and C1 could only start overlong forms, so two-byte leads begin at C2.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            lo = c == 0xE0 ? 0xA0 : 0x80;
            hi = c == 0xED ? 0x9F : 0xBF;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            lo = c == 0xF0 ? 0x90 : 0x80;
            hi = c == 0xF4 ? 0x8F : 0xBF;
        } else {
            return i;
        }
        // The length test must come first, as it keeps p[i + 1] inside the input. The offset
        // returned is the lead byte's, even when a later byte is the bad one.
        if (i + len > n || p[i + 1] < lo || p[i + 1] > hi) {
            return i;
        }
        for (std::size_t k = 2; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) {
                return i;
            }
        }
        i += len;
    }
    return std::string_view::npos;
}

} // namespace kvl::cp1252
