#pragma once

#include "platform/data/platform_data_export.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kvl {

// One row of values, stored compactly in a single allocation: a small header of
// end offsets and null bits, then the values (text as Windows-1252 bytes, floats
// as 8 raw bytes). Which field is text and which is float is the caller's
// knowledge (the field definitions); the record only keeps bytes.
class KVL_PLATFORM_DATA_EXPORT Record {
public:
    Record() = default;
    explicit Record(int fieldCount); // every value null
    Record(const Record& other);
    Record& operator=(const Record& other);
    Record(Record&&) noexcept = default;
    Record& operator=(Record&&) noexcept = default;

    int Count() const noexcept;
    bool IsNull(int index) const;
    std::string_view Text(int index) const; // empty view for null
    double Number(int index) const;         // 0 for null

    void SetNull(int index);
    void SetText(int index, std::string_view cp1252Bytes);
    void SetNumber(int index, double value);

    // Every value's bytes at once (Count() of them), a null one as a view
    // whose data() is nullptr: for code that reads whole rows.
    void Views(std::vector<std::string_view>& out) const;

    // Exact comparison: same nulls, same bytes.
    bool operator==(const Record& other) const;
    bool SameValue(int index, const Record& other, int otherIndex) const;

    // Heap bytes held, for the memory benchmark.
    std::size_t HeapSize() const noexcept;

private:
    friend class RecordBuilder;
    std::unique_ptr<unsigned char[]> m_data;
};

// Builds a record value by value, in field order, in one allocation.
class KVL_PLATFORM_DATA_EXPORT RecordBuilder {
public:
    explicit RecordBuilder(int fieldCount);
    void AddNull();
    void AddText(std::string_view cp1252Bytes);
    void AddNumber(double value);
    // Converts UTF-8 straight into the record (the wire codec's path); returns the
    // number of characters. Throws EDecodeError as cp1252::FromUtf8 does.
    std::size_t AddUtf8Text(std::string_view utf8);
    Record Finish(); // the builder can be used again after Finish

private:
    void checkRoom() const;
    int m_count;
    std::string m_payload;
    std::vector<std::uint32_t> m_ends; // end offset; the top bit marks a null value
};

} // namespace kvl
