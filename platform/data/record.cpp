/*
 * Keeps a row's values in one packed heap block and reads, edits and compares them there. A
 * builder gathers values in field order in its own buffers, and its finish step lays them out as
 * the block a record then owns. Reads go through a short-lived, non-owning view that works out
 * offsets from the block's header. Edits overwrite bytes in place when the length allows it, and
 * otherwise run the values through a new builder. The block stores no field types, so callers must
 * know which fields hold text and which hold numbers. A record of zero fields has no block.
 */
#include "platform/data/record.h"

#include "platform/data/cp1252.h"
#include "platform/data/exceptions.h"

#include <cstring>

namespace kvl {

// Layout of the one allocation:
//   [u16 count][u8 flags][null bits, (count+7)/8 bytes][ends, count x u16 or u32][payload]
// Ends are 16-bit unless the payload passes 64 KiB (flag bit 0). Null values take no
// payload bytes and unused null bits are zero, so equal records are equal bytes.
namespace {

constexpr std::size_t kFixed = 3;
constexpr int kMaxFields = 0xFFFF;
constexpr unsigned char kWide = 1;
// Marks a null in the builder's list of ends. The payload limit below keeps real ends under bit
// 31, so the mark cannot collide with an offset.
constexpr std::uint32_t kNullMark = 0x80000000u;
constexpr std::size_t kMaxPayload = 0x7FFFFFFFu;

// Rounds up to whole bytes: 8 fields need 1 byte, 9 need 2.
std::size_t nullBytes(std::size_t count)
{
    return (count + 7) / 8;
}

struct View {
    const unsigned char* data;
    std::size_t count;
    bool wide;

    // Null data gives a count of zero, so an empty record can be viewed and measured; the other
    // accessors need a real block.
    explicit View(const unsigned char* d) : data(d)
    {
        std::uint16_t c = 0;
        if (d) {
            std::memcpy(&c, d, 2);
        }
        count = c;
        wide = d && (d[2] & kWide);
    }
    const unsigned char* ends() const { return data + kFixed + nullBytes(count); }
    const unsigned char* payload() const { return ends() + count * (wide ? 4 : 2); }
    // Offset just past value i, counted from the payload's start. The values "AB", null, "C" have
    // ends 2, 2, 3. The ends may lie at an odd address (offset 5 with 9 fields), hence memcpy
    // rather than a cast.
    std::size_t end(std::size_t i) const
    {
        if (wide) {
            std::uint32_t v;
            std::memcpy(&v, ends() + i * 4, 4);
            return v;
        }
        std::uint16_t v;
        std::memcpy(&v, ends() + i * 2, 2);
        return v;
    }
    std::size_t begin(std::size_t i) const { return i == 0 ? 0 : end(i - 1); }
    bool isNull(std::size_t i) const { return (data[kFixed + i / 8] >> (i % 8)) & 1; }
    std::string_view bytes(std::size_t i) const
    {
        const std::size_t b = begin(i);
        return {reinterpret_cast<const char*>(payload()) + b, end(i) - b};
    }
    // The last end is also the payload's length, so the block's size need not be stored.
    std::size_t size() const
    {
        return data ? std::size_t(payload() - data) + (count ? end(count - 1) : 0) : 0;
    }
};

// Also refuses every index on an empty record, so callers that pass this check may dereference the
// block.
void checkIndex(const View& v, int index)
{
    if (index < 0 || std::size_t(index) >= v.count) {
        throw EDatabaseError(
            QStringLiteral("Índice de campo %1 fora do registro de %2 campos.").arg(index).arg(v.count));
    }
}

} // namespace

Record::Record(int fieldCount)
{
    if (fieldCount < 0 || fieldCount > kMaxFields) {
        throw EDatabaseError(
            QStringLiteral("Número de campos inválido para um registro: %1.").arg(fieldCount));
    }
    if (fieldCount == 0) {
        return;
    }
    RecordBuilder b(fieldCount);
    for (int i = 0; i < fieldCount; ++i) {
        b.AddNull();
    }
    *this = b.Finish();
}

Record::Record(const Record& other)
{
    *this = other;
}

Record& Record::operator=(const Record& other)
{
    if (this == &other) {
        return *this;
    }
    const std::size_t n = View(other.m_data.get()).size();
    if (n == 0) {
        m_data.reset();
        return *this;
    }
    // The new block is filled before the old one is released, so a failed allocation leaves this
    // record unchanged.
    auto copy = std::make_unique_for_overwrite<unsigned char[]>(n);
    std::memcpy(copy.get(), other.m_data.get(), n);
    m_data = std::move(copy);
    return *this;
}

int Record::Count() const noexcept
{
    return int(View(m_data.get()).count);
}

bool Record::IsNull(int index) const
{
    const View v(m_data.get());
    checkIndex(v, index);
    return v.isNull(std::size_t(index));
}

// The result points into the record's block and must not be used after that block is replaced. A
// null reads as an empty view; only IsNull tells it from an empty text.
std::string_view Record::Text(int index) const
{
    const View v(m_data.get());
    checkIndex(v, index);
    return v.bytes(std::size_t(index));
}

double Record::Number(int index) const
{
    const View v(m_data.get());
    checkIndex(v, index);
    if (v.isNull(std::size_t(index))) {
        return 0;
    }
    const std::string_view b = v.bytes(std::size_t(index));
    // Length is the only check possible here: an eight-byte text would pass and be read as a
    // double.
    if (b.size() != sizeof(double)) {
        throw EDatabaseError(QStringLiteral("O valor %1 do registro não é numérico.").arg(index));
    }
    double d;
    std::memcpy(&d, b.data(), sizeof d);
    return d;
}

namespace {

// Edits are rare: a changed length rebuilds the allocation.
Record rebuilt(const unsigned char* data, int index, bool null, std::string_view bytes)
{
    // The builder copies each value while the old block is still alive, so the new bytes may
    // themselves point into this record. Numbers are carried over as raw bytes, like text.
    const View v(data);
    RecordBuilder b(int(v.count));
    for (std::size_t i = 0; i < v.count; ++i) {
        if (i == std::size_t(index)) {
            null ? b.AddNull() : b.AddText(bytes);
        } else if (v.isNull(i)) {
            b.AddNull();
        } else {
            b.AddText(v.bytes(i));
        }
    }
    return b.Finish();
}

} // namespace

void Record::SetNull(int index)
{
    const View v(m_data.get());
    checkIndex(v, index);
    if (v.isNull(std::size_t(index))) {
        return;
    }
    *this = rebuilt(m_data.get(), index, true, {});
}

void Record::SetText(int index, std::string_view bytes)
{
    const View v(m_data.get());
    checkIndex(v, index);
    const std::string_view old = v.bytes(std::size_t(index));
    // A null has length 0 too, so without the null test setting an empty text would leave the null
    // bit set.
    if (!v.isNull(std::size_t(index)) && old.size() == bytes.size()) {
        // The source may overlap this record's own bytes, which memcpy would not allow.
        std::memmove(const_cast<char*>(old.data()), bytes.data(), bytes.size());
        return;
    }
    *this = rebuilt(m_data.get(), index, false, bytes);
}

void Record::SetNumber(int index, double value)
{
    char raw[sizeof(double)];
    std::memcpy(raw, &value, sizeof raw);
    // Replacing a number by a number keeps the length at eight bytes and so writes in place;
    // replacing a null rebuilds the block.
    SetText(index, std::string_view(raw, sizeof raw));
}

// Reads each end once and carries it over as the next begin. Nulls come out as views with a null
// data pointer, while empty texts point into the payload. The views last only as long as the
// block.
void Record::Views(std::vector<std::string_view>& out) const
{
    const View v(m_data.get());
    out.resize(v.count);
    const char* payload = v.count ? reinterpret_cast<const char*>(v.payload()) : nullptr;
    std::size_t begin = 0;
    for (std::size_t i = 0; i < v.count; ++i) {
        const std::size_t end = v.end(i);
        out[i] = v.isNull(i) ? std::string_view() : std::string_view(payload + begin, end - begin);
        begin = end;
    }
}

bool Record::operator==(const Record& other) const
{
    // Numbers compare by their bits: 0.0 and -0.0 differ, and a NaN equals an identical NaN.
    const std::size_t n = View(m_data.get()).size();
    return n == View(other.m_data.get()).size() &&
           (n == 0 || std::memcmp(m_data.get(), other.m_data.get(), n) == 0);
}

bool Record::SameValue(int index, const Record& other, int otherIndex) const
{
    const View a(m_data.get());
    const View b(other.m_data.get());
    checkIndex(a, index);
    checkIndex(b, otherIndex);
    const bool an = a.isNull(std::size_t(index));
    if (an != b.isNull(std::size_t(otherIndex))) {
        return false;
    }
    // Two nulls are the same value, but a null and an empty text are not.
    return an || a.bytes(std::size_t(index)) == b.bytes(std::size_t(otherIndex));
}

std::size_t Record::HeapSize() const noexcept
{
    return View(m_data.get()).size();
}

RecordBuilder::RecordBuilder(int fieldCount) : m_count(fieldCount)
{
    if (fieldCount < 0 || fieldCount > kMaxFields) {
        throw EDatabaseError(
            QStringLiteral("Número de campos inválido para um registro: %1.").arg(fieldCount));
    }
    m_ends.reserve(std::size_t(fieldCount));
}

void RecordBuilder::checkRoom() const
{
    if (m_ends.size() >= std::size_t(m_count)) {
        throw EDatabaseError(QStringLiteral("Valores demais para um registro de %1 campos.").arg(m_count));
    }
}

void RecordBuilder::AddNull()
{
    checkRoom();
    // A null repeats the current end, which gives it zero length.
    m_ends.push_back(std::uint32_t(m_payload.size()) | kNullMark);
}

void RecordBuilder::AddText(std::string_view bytes)
{
    checkRoom();
    if (m_payload.size() + bytes.size() > kMaxPayload) {
        throw EDatabaseError(QStringLiteral("Registro grande demais."));
    }
    m_payload.append(bytes);
    m_ends.push_back(std::uint32_t(m_payload.size()));
}

std::size_t RecordBuilder::AddUtf8Text(std::string_view utf8)
{
    checkRoom();
    const std::size_t before = m_payload.size();
    if (before + utf8.size() > kMaxPayload) {
        throw EDatabaseError(QStringLiteral("Registro grande demais."));
    }
    cp1252::AppendFromUtf8(m_payload, utf8);
    m_ends.push_back(std::uint32_t(m_payload.size()));
    // Counts bytes after conversion, one per character in the code page: "é" takes two bytes in
    // UTF-8 but adds 1. The packet reader compares this with the field's size.
    return m_payload.size() - before;
}

void RecordBuilder::AddNumber(double value)
{
    char raw[sizeof(double)];
    std::memcpy(raw, &value, sizeof raw);
    AddText(std::string_view(raw, sizeof raw));
}

Record RecordBuilder::Finish()
{
    const std::size_t count = std::size_t(m_count);
    if (m_ends.size() != count) {
        const std::size_t have = m_ends.size();
        // Dropping the partial row before throwing lets the builder start afresh.
        m_payload.clear();
        m_ends.clear();
        throw EDatabaseError(QStringLiteral("Registro incompleto: %1 de %2 valores.").arg(have).arg(count));
    }
    Record r;
    if (count == 0) {
        return r;
    }
    // An end of 65535 still fits 16 bits; 65536 needs the wide form. With 10 fields the header is
    // 3 + 2 + 20 = 25 bytes, or 45 when wide.
    const bool wide = m_payload.size() > 0xFFFF;
    const std::size_t header = kFixed + nullBytes(count) + count * (wide ? 4 : 2);
    const std::size_t total = header + m_payload.size();
    auto data = std::make_unique_for_overwrite<unsigned char[]>(total);
    unsigned char* p = data.get();
    const auto c16 = std::uint16_t(count);
    std::memcpy(p, &c16, 2);
    p[2] = wide ? kWide : 0;
    unsigned char* bits = p + kFixed;
    // The block starts uninitialised, and stray bits past the last field would break the bytewise
    // comparison.
    std::memset(bits, 0, nullBytes(count));
    unsigned char* ends = bits + nullBytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t e = m_ends[i] & ~kNullMark;
        if (m_ends[i] & kNullMark) {
            bits[i / 8] |= static_cast<unsigned char>(1u << (i % 8));
        }
        if (wide) {
            std::memcpy(ends + i * 4, &e, 4);
        } else {
            const auto e16 = std::uint16_t(e);
            std::memcpy(ends + i * 2, &e16, 2);
        }
    }
    if (!m_payload.empty()) {
        std::memcpy(p + header, m_payload.data(), m_payload.size());
    }
    r.m_data = std::move(data);
    // Leaves the builder ready for the next row; the packet reader uses one builder for a whole
    // list of rows.
    m_payload.clear();
    m_ends.clear();
    return r;
}

} // namespace kvl
