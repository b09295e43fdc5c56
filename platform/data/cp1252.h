#pragma once

#include "platform/data/platform_data_export.h"

#include <QString>
#include <string>
#include <string_view>

// Text of data sets is single-byte Windows-1252: one byte per character, so a
// field's size in characters is its size in bytes.
namespace kvl::cp1252 {

// True when every character of text has a Windows-1252 byte.
KVL_PLATFORM_DATA_EXPORT bool IsRepresentable(QStringView text);

// Index of the first character without a Windows-1252 byte, or -1.
KVL_PLATFORM_DATA_EXPORT qsizetype FirstUnrepresentable(QStringView text);

// Unicode to Windows-1252 bytes. Throws EDatabaseError naming the character
// when one has no byte.
KVL_PLATFORM_DATA_EXPORT std::string FromUnicode(QStringView text);

// Windows-1252 bytes to Unicode. Every byte maps (the five unassigned bytes
// map to the C1 controls of the same value).
KVL_PLATFORM_DATA_EXPORT QString ToUnicode(std::string_view bytes);

// The offset of the first byte that is not part of well-formed UTF-8 (overlong
// forms, surrogates and code points past U+10FFFF included), or npos.
KVL_PLATFORM_DATA_EXPORT std::size_t FirstInvalidUtf8(std::string_view bytes) noexcept;

// UTF-8 straight to Windows-1252 bytes and back, for the wire codec. FromUtf8
// throws EDecodeError on invalid UTF-8 or a character outside the repertoire.
KVL_PLATFORM_DATA_EXPORT std::string FromUtf8(std::string_view utf8);
KVL_PLATFORM_DATA_EXPORT void AppendFromUtf8(std::string& out,
                                             std::string_view utf8); // same, appending to out
KVL_PLATFORM_DATA_EXPORT void AppendUtf8(std::string& out, std::string_view cp1252Bytes);

// Writes the UTF-8 bytes of one code point at out, which has room for four,
// and returns the position after them. The one UTF-8 writer of the tree: the
// conversions here, the wire codec and the search list's folded keys.
inline char* WriteUtf8(char32_t cp, char* out) noexcept
{
    if (cp < 0x80) {
        *out++ = char(cp);
    } else if (cp < 0x800) {
        *out++ = char(0xC0 | (cp >> 6));
        *out++ = char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *out++ = char(0xE0 | (cp >> 12));
        *out++ = char(0x80 | ((cp >> 6) & 0x3F));
        *out++ = char(0x80 | (cp & 0x3F));
    } else {
        *out++ = char(0xF0 | (cp >> 18));
        *out++ = char(0x80 | ((cp >> 12) & 0x3F));
        *out++ = char(0x80 | ((cp >> 6) & 0x3F));
        *out++ = char(0x80 | (cp & 0x3F));
    }
    return out;
}

// The byte of one code point, or -1 when it has none.
KVL_PLATFORM_DATA_EXPORT int ByteOf(char32_t codePoint) noexcept;
// The code point of one byte.
KVL_PLATFORM_DATA_EXPORT char32_t CodePointOf(unsigned char byte) noexcept;

} // namespace kvl::cp1252
