#pragma once

#include "platform/data/platform_data_export.h"
#include "record.h"

#include <QString>
#include <map>
#include <memory>
#include <vector>

namespace kvl {

enum class TFieldType { ftString, ftFloat };

struct KVL_PLATFORM_DATA_EXPORT FieldDef {
    QString Name;
    TFieldType Type = TFieldType::ftString;
    int Size = 0; // characters, text fields only
    bool operator==(const FieldDef&) const = default;
};

// A data set's whole contents: field definitions and rows in their order.
struct KVL_PLATFORM_DATA_EXPORT Packet {
    std::vector<FieldDef> Fields;
    std::vector<Record> Rows;
    int IndexOf(const QString& name) const; // -1 when absent; exact name
};

enum class ChangeOp { Insert, Update, Delete };

struct KVL_PLATFORM_DATA_EXPORT Change {
    ChangeOp Op = ChangeOp::Insert;
    Record Old; // Update, Delete
    Record New; // Insert, Update
};

// The pending changes of a data set, each row once with its net change, in the
// order the rows were first changed.
struct KVL_PLATFORM_DATA_EXPORT Delta {
    std::vector<FieldDef> Fields;
    std::vector<Change> Changes;
    int IndexOf(const QString& name) const;
};

// A value that crosses the wire: the arguments of a late-bound call and the
// results the server gives back.
class KVL_PLATFORM_DATA_EXPORT Variant {
public:
    enum class Type { Null, Bool, Number, String, Array, Object, Packet, Delta };
    using ArrayType = std::vector<Variant>;
    using ObjectType = std::map<QString, Variant>;

    Variant() = default; // Null
    Variant(bool value);
    Variant(double value);
    Variant(int value);
    Variant(const QString& value);
    Variant(const char* utf8);
    Variant(ArrayType value);
    Variant(ObjectType value);
    Variant(std::shared_ptr<const kvl::Packet> value);
    Variant(std::shared_ptr<const kvl::Delta> value);

    Type GetType() const noexcept { return m_type; }
    bool IsNull() const noexcept { return m_type == Type::Null; }

    // Each throws EDecodeError naming what was expected when the type differs.
    bool AsBool() const;
    double AsNumber() const;
    const QString& AsString() const;
    const ArrayType& AsArray() const;
    const ObjectType& AsObject() const;
    const kvl::Packet& AsPacket() const;
    std::shared_ptr<const kvl::Packet> PacketPtr() const;
    const kvl::Delta& AsDelta() const;
    std::shared_ptr<const kvl::Delta> DeltaPtr() const;

    // Object member, or a null Variant when absent (or not an object).
    const Variant& operator[](const QString& key) const;
    // Array element; throws EDecodeError when out of range or not an array.
    const Variant& operator[](std::size_t index) const;

    QString TypeName() const;

private:
    Type m_type = Type::Null;
    bool m_bool = false;
    double m_number = 0;
    QString m_string;
    std::shared_ptr<const ArrayType> m_array;
    std::shared_ptr<const ObjectType> m_object;
    std::shared_ptr<const kvl::Packet> m_packet;
    std::shared_ptr<const kvl::Delta> m_delta;
};

} // namespace kvl
