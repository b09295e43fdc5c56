/*
 * Implements Variant, a tagged value, and the lookup of packet and delta fields by name. Each
 * constructor sets the tag together with the one member it stands for, and the typed accessors
 * check the tag before they touch that member, throwing EDecodeError on a mismatch. Arrays,
 * objects, packets and deltas are held through shared pointers to const data, so their contents
 * cannot be changed through a Variant.
 */
#include "platform/data/packet.h"

#include "platform/data/exceptions.h"

namespace kvl {

namespace {

// Names must match exactly, case included. With duplicate names the first position wins, and -1
// means there is none.
int indexOf(const std::vector<FieldDef>& fields, const QString& name)
{
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].Name == name) {
            return int(i);
        }
    }
    return -1;
}

QString typeName(Variant::Type type)
{
    switch (type) {
    case Variant::Type::Null:
        return QStringLiteral("nulo");
    case Variant::Type::Bool:
        return QStringLiteral("lógico");
    case Variant::Type::Number:
        return QStringLiteral("número");
    case Variant::Type::String:
        return QStringLiteral("texto");
    case Variant::Type::Array:
        return QStringLiteral("lista");
    case Variant::Type::Object:
        return QStringLiteral("objeto");
    case Variant::Type::Packet:
        return QStringLiteral("pacote de dados");
    case Variant::Type::Delta:
        return QStringLiteral("pacote de alterações");
    }
    // The switch has no default, so a compiler can warn when a new Type lacks a name; this line
    // catches values outside the enum.
    return QStringLiteral("desconhecido");
}

// Being noreturn, it lets the accessors read their member straight after the check.
[[noreturn]] void wrongType(Variant::Type expected, Variant::Type got)
{
    throw EDecodeError(
        QStringLiteral("Valor inesperado: esperado %1, recebido %2.").arg(typeName(expected), typeName(got)));
}

} // namespace

int Packet::IndexOf(const QString& name) const
{
    return indexOf(Fields, name);
}

int Delta::IndexOf(const QString& name) const
{
    return indexOf(Fields, name);
}

Variant::Variant(bool value) : m_type(Type::Bool), m_bool(value) {}

Variant::Variant(double value) : m_type(Type::Number), m_number(value) {}

Variant::Variant(int value) : m_type(Type::Number), m_number(value) {}

Variant::Variant(const QString& value) : m_type(Type::String), m_string(value) {}

// Without this overload a string literal would become a Bool, since a pointer converts to bool in
// preference to a QString.
Variant::Variant(const char* utf8) : m_type(Type::String), m_string(QString::fromUtf8(utf8)) {}

Variant::Variant(ArrayType value)
    : m_type(Type::Array), m_array(std::make_shared<const ArrayType>(std::move(value)))
{
}

Variant::Variant(ObjectType value)
    : m_type(Type::Object), m_object(std::make_shared<const ObjectType>(std::move(value)))
{
}

// The tag is read from value before the move empties it, so m_type has to be initialised before
// m_packet. A null pointer gives a Null variant, which means a Packet tag guarantees a pointer
// that can be dereferenced.
Variant::Variant(std::shared_ptr<const kvl::Packet> value)
    : m_type(value ? Type::Packet : Type::Null), m_packet(std::move(value))
{
}

Variant::Variant(std::shared_ptr<const kvl::Delta> value)
    : m_type(value ? Type::Delta : Type::Null), m_delta(std::move(value))
{
}

// Nothing is converted: a Number 1 throws here and does not count as true.
bool Variant::AsBool() const
{
    if (m_type != Type::Bool) {
        wrongType(Type::Bool, m_type);
    }
    return m_bool;
}

double Variant::AsNumber() const
{
    if (m_type != Type::Number) {
        wrongType(Type::Number, m_type);
    }
    return m_number;
}

const QString& Variant::AsString() const
{
    if (m_type != Type::String) {
        wrongType(Type::String, m_type);
    }
    return m_string;
}

const Variant::ArrayType& Variant::AsArray() const
{
    if (m_type != Type::Array) {
        wrongType(Type::Array, m_type);
    }
    return *m_array;
}

const Variant::ObjectType& Variant::AsObject() const
{
    if (m_type != Type::Object) {
        wrongType(Type::Object, m_type);
    }
    return *m_object;
}

const kvl::Packet& Variant::AsPacket() const
{
    // The temporary pointer ends with this statement, but m_packet still owns the packet; the
    // reference is good while this Variant keeps it.
    return *PacketPtr();
}

std::shared_ptr<const kvl::Packet> Variant::PacketPtr() const
{
    if (m_type != Type::Packet) {
        wrongType(Type::Packet, m_type);
    }
    return m_packet;
}

const kvl::Delta& Variant::AsDelta() const
{
    return *DeltaPtr();
}

std::shared_ptr<const kvl::Delta> Variant::DeltaPtr() const
{
    if (m_type != Type::Delta) {
        wrongType(Type::Delta, m_type);
    }
    return m_delta;
}

// A missing key and a value that is not an object both give the shared null, so v["a"]["b"] can be
// chained without checks. A member that holds null looks the same as an absent one.
const Variant& Variant::operator[](const QString& key) const
{
    static const Variant kNull;
    if (m_type != Type::Object) {
        return kNull;
    }
    const auto it = m_object->find(key);
    return it == m_object->end() ? kNull : it->second;
}

// Unlike the lookup by key, this throws both for a value that is not an array and for an index
// past the end: with 2 values, only 0 and 1 are valid.
const Variant& Variant::operator[](std::size_t index) const
{
    const ArrayType& a = AsArray();
    if (index >= a.size()) {
        throw EDecodeError(
            QStringLiteral("Posição %1 fora de uma lista de %2 valores.").arg(index).arg(a.size()));
    }
    return a[index];
}

QString Variant::TypeName() const
{
    return typeName(m_type);
}

} // namespace kvl
