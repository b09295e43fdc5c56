#include "platform/data/packetreader.h"

#include "platform/data/codec.h"
#include "platform/data/cp1252.h"
#include "platform/data/exceptions.h"
#include "platform/data/jsonexact.h"
#include "platform/data/variantwalk.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kvl::packetreader {

namespace {

namespace json = boost::json;
using boost::system::error_code;

// As the codec: text fields are varchar columns.
constexpr std::int64_t kMaxTextSize = 1000000;

// What the walk over the document does not take: the codec decodes instead.
struct Fallback {};

// Well-formed UTF-8 as the parser's own check takes it. The parser leaves the
// check to us: row texts get it from their conversion to the code page,
// everything else here.
bool validUtf8(std::string_view text)
{
    return kvl::cp1252::FirstInvalidUtf8(text) == std::string_view::npos;
}

// Builds the document as jsonexact does (numbers read exactly), except the
// rows of a packet whose "fields" came first: those go into its records and
// the document keeps an empty list in their place. Anything the codec might
// refuse, or read otherwise, stops the parse and leaves the text to it.
class Handler : public kvl::jsonexact::HandlerLimits {
public:
    explicit Handler(json::storage_ptr sp) : Stack(std::move(sp)) {}

    json::value_stack Stack;
    std::vector<Packet> Packets; // in the order their objects ended

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_comment_part(json::string_view, error_code&) { return true; }
    bool on_comment(json::string_view, error_code&) { return true; }

    bool on_object_begin(error_code& ec)
    {
        Frame f;
        f.Type = Frame::Object;
        if (Frame* parent = top()) {
            if (parent->Role == Frame::Row || parent->Role == Frame::Field ||
                parent->Role == Frame::RowList) {
                return giveUp(ec); // values, and rows, are scalars and lists
            }
            if (parent->Role == Frame::FieldList) {
                f.Role = Frame::Field;
            }
        }
        m_frames.push_back(std::move(f));
        return true;
    }

    bool on_object_end(std::size_t n, error_code& ec)
    {
        Frame f = std::move(m_frames.back());
        m_frames.pop_back();
        Stack.push_object(n);
        if (f.Role == Frame::Field) {
            endField(f);
            return true;
        }
        if ((f.HasFields && f.HasRows) || (f.HasFields && f.HasChanges)) {
            // Taken only as read whole: "fields", then "rows", nothing else.
            if (!f.Streamed || n != 2 || f.Keys != 2) {
                return giveUp(ec);
            }
            Packets.push_back(Packet{std::move(f.Fields), std::move(f.Rows)});
        }
        return true;
    }

    bool on_array_begin(error_code& ec)
    {
        if (!m_frames.empty() && m_frames.back().Role == Frame::RowList) {
            Frame& row = m_frames.emplace_back(); // one per row: built in place
            row.Type = Frame::Array;
            row.Role = Frame::Row;
            return true;
        }
        Frame f;
        f.Type = Frame::Array;
        if (Frame* parent = top()) {
            if (parent->Role == Frame::Row || parent->Role == Frame::Field) {
                return giveUp(ec);
            }
            if (parent->Type == Frame::Object && parent->Key == "fields" && parent->Keys == 1) {
                f.Role = Frame::FieldList;
                parent->FieldsOk = true;
            } else if (parent->Type == Frame::Object && parent->Key == "rows" && parent->Keys == 2 &&
                       parent->HasFields && parent->FieldsOk) {
                f.Role = Frame::RowList;
                parent->Streamed = true;
                m_builder.emplace(int(parent->Fields.size()));
            }
        }
        m_frames.push_back(std::move(f));
        return true;
    }

    bool on_array_end(std::size_t n, error_code& ec)
    {
        if (m_frames.back().Role == Frame::Row) {
            const std::size_t values = m_frames.back().Index;
            m_frames.pop_back();
            Frame& packet = m_frames[m_frames.size() - 2];
            if (values != packet.Fields.size()) {
                return giveUp(ec);
            }
            packet.Rows.push_back(m_builder->Finish());
            return true;
        }
        const Frame f = std::move(m_frames.back());
        m_frames.pop_back();
        if (f.Role == Frame::RowList) {
            m_builder.reset();
            Stack.push_array(0); // the rows live in the packet
            return true;
        }
        Stack.push_array(n);
        return true;
    }

    bool on_key_part(json::string_view s, std::size_t, error_code&)
    {
        Stack.push_chars(s);
        m_text.append(s.data(), s.size());
        return true;
    }

    bool on_key(json::string_view s, std::size_t, error_code& ec)
    {
        Stack.push_key(s);
        m_text.append(s.data(), s.size());
        if (!validUtf8(m_text)) {
            return giveUp(ec);
        }
        Frame& f = m_frames.back();
        f.Key = std::move(m_text);
        m_text.clear();
        ++f.Keys;
        if (f.Role == Frame::Field) {
            const bool known = f.Key == "name" || f.Key == "type" || f.Key == "size";
            if (!known || !f.FieldKeys.insert(f.Key).second) {
                f.FieldBad = true;
            }
        } else {
            f.HasFields = f.HasFields || f.Key == "fields";
            f.HasRows = f.HasRows || f.Key == "rows";
            f.HasChanges = f.HasChanges || f.Key == "changes";
        }
        return true;
    }

    bool on_string_part(json::string_view s, std::size_t, error_code&)
    {
        if (!inRow()) {
            Stack.push_chars(s);
        }
        m_text.append(s.data(), s.size());
        return true;
    }

    bool on_string(json::string_view s, std::size_t, error_code& ec)
    {
        if (inRow()) {
            // A text in one piece is converted where it lies.
            std::string_view whole(s.data(), s.size());
            if (!m_text.empty()) {
                m_text.append(s.data(), s.size());
                whole = m_text;
            }
            const FieldDef* field = nextField();
            if (!field || field->Type != TFieldType::ftString) {
                return giveUp(ec);
            }
            std::size_t chars = 0;
            try {
                chars = m_builder->AddUtf8Text(whole); // refuses malformed UTF-8
            } catch (const EDecodeError&) {
                return giveUp(ec);
            }
            m_text.clear();
            return chars <= std::size_t(field->Size) || giveUp(ec);
        }
        m_text.append(s.data(), s.size());
        if (!validUtf8(m_text)) {
            return giveUp(ec);
        }
        Stack.push_string(s);
        if (!scalar(Scalar::String)) {
            return giveUp(ec);
        }
        m_text.clear();
        return true;
    }

    bool on_number_part(json::string_view s, error_code&)
    {
        m_number.append(s.data(), s.size());
        return true;
    }

    bool on_int64(std::int64_t i, json::string_view, error_code& ec)
    {
        m_number.clear();
        if (inRow()) {
            return rowNumber(double(i), ec);
        }
        Stack.push_int64(i);
        m_int = i;
        return scalar(Scalar::Int64) || giveUp(ec);
    }

    bool on_uint64(std::uint64_t u, json::string_view, error_code& ec)
    {
        m_number.clear();
        if (inRow()) {
            return rowNumber(double(u), ec);
        }
        Stack.push_uint64(u);
        return scalar(Scalar::Other) || giveUp(ec);
    }

    bool on_double(double d, json::string_view s, error_code& ec)
    {
        m_number.append(s.data(), s.size());
        double exact = 0;
        const auto r = std::from_chars(m_number.data(), m_number.data() + m_number.size(), exact);
        m_number.clear();
        // Out of range (an overflow to infinity): Boost's value stands, as in jsonexact.
        const double v = r.ec == std::errc() ? exact : d;
        if (inRow()) {
            return rowNumber(v, ec);
        }
        Stack.push_double(v);
        return scalar(Scalar::Other) || giveUp(ec);
    }

    bool on_bool(bool b, error_code& ec)
    {
        if (inRow()) {
            return giveUp(ec);
        }
        Stack.push_bool(b);
        return scalar(Scalar::Other) || giveUp(ec);
    }

    bool on_null(error_code& ec)
    {
        if (inRow()) {
            if (!nextField()) {
                return giveUp(ec);
            }
            m_builder->AddNull();
            return true;
        }
        Stack.push_null();
        return scalar(Scalar::Other) || giveUp(ec);
    }

private:
    enum class Scalar { String, Int64, Other };

    struct Frame {
        enum Kind { Object, Array } Type = Object;
        enum Roles { Plain, FieldList, Field, RowList, Row } Role = Plain;
        std::string Key; // an object's latest key
        std::size_t Keys = 0;
        // A packet's object.
        bool HasFields = false, HasRows = false, HasChanges = false;
        bool FieldsOk = false, Streamed = false;
        std::vector<FieldDef> Fields;
        std::vector<Record> Rows;
        std::set<QString> Seen; // field names, upper-cased
        // A row: its next value.
        std::size_t Index = 0;
        // A field's object.
        bool FieldBad = false;
        std::set<std::string> FieldKeys;
        std::optional<std::string> Name, TypeName;
        std::optional<Scalar> SizeKind;
        std::int64_t Size = 0;
    };

    Frame* top() { return m_frames.empty() ? nullptr : &m_frames.back(); }
    bool inRow() const { return !m_frames.empty() && m_frames.back().Role == Frame::Row; }

    // The field of a row's next value; the packet's object is two frames down.
    const FieldDef* nextField()
    {
        Frame& row = m_frames.back();
        const std::vector<FieldDef>& fields = m_frames[m_frames.size() - 3].Fields;
        return row.Index < fields.size() ? &fields[row.Index++] : nullptr;
    }

    bool rowNumber(double v, error_code& ec)
    {
        const FieldDef* field = nextField();
        if (!field || field->Type != TFieldType::ftFloat || !std::isfinite(v)) {
            return giveUp(ec);
        }
        m_builder->AddNumber(v);
        return true;
    }

    // A scalar outside the rows; false when the fast path cannot go on.
    bool scalar(Scalar kind)
    {
        Frame* f = top();
        if (!f) {
            return true;
        }
        if (f->Role == Frame::RowList) {
            return false; // a row that is not a list
        }
        if (f->Role == Frame::FieldList) {
            m_frames[m_frames.size() - 2].FieldsOk = false; // a field that is not an object
            return true;
        }
        if (f->Role != Frame::Field) {
            return true;
        }
        if (f->Key == "name" || f->Key == "type") {
            if (kind != Scalar::String) {
                f->FieldBad = true;
            } else {
                (f->Key == "name" ? f->Name : f->TypeName) = m_text;
            }
        } else if (f->Key == "size") {
            f->SizeKind = kind;
            f->Size = m_int;
        }
        return true;
    }

    // A field's object ended: the list is on top, the packet's object below it.
    void endField(const Frame& field)
    {
        Frame& packet = m_frames[m_frames.size() - 2];
        bool ok = !field.FieldBad && field.Name && !field.Name->empty() && field.TypeName;
        FieldDef f;
        if (ok) {
            f.Name = QString::fromUtf8(field.Name->data(), qsizetype(field.Name->size()));
            ok = packet.Seen.insert(f.Name.toUpper()).second;
        }
        if (ok && *field.TypeName == "string") {
            f.Type = TFieldType::ftString;
            ok = field.SizeKind == Scalar::Int64 && field.Size >= 1 && field.Size <= kMaxTextSize;
            f.Size = int(field.Size);
        } else if (ok && *field.TypeName == "float") {
            f.Type = TFieldType::ftFloat;
            ok = !field.SizeKind;
        } else {
            ok = false;
        }
        if (ok) {
            packet.Fields.push_back(std::move(f));
        } else {
            packet.FieldsOk = false;
        }
    }

    bool giveUp(error_code& ec)
    {
        ec = json::error::syntax;
        return false;
    }

    std::vector<Frame> m_frames;
    std::optional<RecordBuilder> m_builder;
    std::string m_text;   // a string's or a key's text so far
    std::string m_number; // a number's text so far
    std::int64_t m_int = 0;
};

// As the codec's walk from a document to a Variant, the packets taken from
// the handler in the order they appear.
class Walk {
public:
    explicit Walk(std::vector<Packet>& packets) : m_packets(packets) {}

    Variant operator()(const json::value& v)
    {
        return kvl::variantwalk::VariantOf(
            v,
            [this](const json::value&) {
                if (m_next >= m_packets.size()) {
                    throw Fallback{};
                }
                return Variant(std::make_shared<const Packet>(std::move(m_packets[m_next++])));
            },
            [](const json::value&) -> Variant { throw Fallback{}; }, [] { throw Fallback{}; });
    }

    bool AllTaken() const { return m_next == m_packets.size(); }

private:
    std::vector<Packet>& m_packets;
    std::size_t m_next = 0;
};

// Parses the text; false when the codec is to decode it.
template <typename Use> bool read(std::string_view text, Use use)
{
    unsigned char buffer[4096];
    json::monotonic_resource arena(buffer, sizeof buffer);
    json::parse_options options;
    options.max_depth = 64;            // as the codec
    options.allow_invalid_utf8 = true; // checked by the handler, once per text
    json::basic_parser<Handler> parser(options, json::storage_ptr());
    parser.handler().Stack.reset(&arena);
    error_code ec;
    const std::size_t n = parser.write_some(false, text.data(), text.size(), ec);
    if (ec || n < text.size()) {
        return false;
    }
    const json::value value = parser.handler().Stack.release();
    try {
        return use(value, parser.handler().Packets);
    } catch (const Fallback&) {
        return false;
    }
}

} // namespace

Variant DecodeVariant(std::string_view text)
{
    Variant out;
    const bool done = read(text, [&](const json::value& v, std::vector<Packet>& packets) {
        Walk walk(packets);
        out = walk(v);
        return walk.AllTaken();
    });
    return done ? out : codec::DecodeVariant(text);
}

bool ReadsDirectly(std::string_view text)
{
    return read(text, [](const json::value& v, std::vector<Packet>& packets) {
        Walk walk(packets);
        walk(v);
        return walk.AllTaken();
    });
}

Packet DecodePacket(std::string_view text)
{
    Packet out;
    const bool done = read(text, [&](const json::value& v, std::vector<Packet>& packets) {
        if (!v.is_object() || packets.size() != 1 || !v.get_object().contains("fields") ||
            !v.get_object().contains("rows")) {
            return false;
        }
        out = std::move(packets.front());
        return true;
    });
    return done ? out : codec::DecodePacket(text);
}

} // namespace kvl::packetreader
