/*
 * Writes packets, deltas and variants as JSON text and reads them back. Encoding appends to a
 * single string: the field list goes out first and has its text sizes checked there, and the rows
 * after it are measured against those sizes. Decoding parses the text into a temporary JSON tree,
 * which a Decoder walks in the same order, fields before rows. Stored text columns are
 * Windows-1252 bytes while the JSON is UTF-8, so their contents change encoding on the way. A
 * refusal while encoding is an EDatabaseError, one while decoding an EDecodeError, and row errors
 * give the row or change counted from one.
 */
#include "platform/data/codec.h"

#include "platform/data/cp1252.h"
#include "platform/data/exceptions.h"
#include "platform/data/jsonexact.h"
#include "platform/data/variantwalk.h"

#include <boost/json.hpp>
#include <charconv>
#include <cmath>
#include <cstring>
#include <set>

namespace kvl::codec {

namespace json = boost::json;

namespace {

// Text fields are varchar columns; anything larger is a malformed packet.
constexpr std::int64_t kMaxTextSize = 1000000;

// ---------------------------------------------------------------- encoding

void writeEscapedAscii(std::string& out, char c)
{
    switch (c) {
    case '"':
        out += "\\\"";
        return;
    case '\\':
        out += "\\\\";
        return;
    case '\n':
        out += "\\n";
        return;
    case '\r':
        out += "\\r";
        return;
    case '\t':
        out += "\\t";
        return;
    default:
        break;
    }
    // The cast matters where char is signed: a byte from 0x80 up would be negative and pass for a
    // control character.
    if (static_cast<unsigned char>(c) < 0x20) {
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\u00";
        out.push_back(kHex[(c >> 4) & 0xF]);
        out.push_back(kHex[c & 0xF]);
        return;
    }
    out.push_back(c);
}

// True for bytes that can stand in a JSON string as they are, in ASCII, UTF-8 and Windows-1252
// alike. 0x7F counts as plain, since JSON requires escapes just for the quote, the backslash and
// codes below 0x20.
bool plainAscii(unsigned char c)
{
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

// Expects text that is UTF-8 already. Bytes from 0x80 up are parts of multi-byte sequences and are
// copied untouched; escaping them one by one would break the characters.
void writeUtf8String(std::string& out, std::string_view utf8)
{
    out.push_back('"');
    for (const char c : utf8) {
        if (plainAscii(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80) {
            out.push_back(c);
        } else {
            writeEscapedAscii(out, c);
        }
    }
    out.push_back('"');
}

void writeQString(std::string& out, const QString& text)
{
    writeUtf8String(out, text.toUtf8().toStdString());
}

void writeCp1252String(std::string& out, std::string_view bytes)
{
    static constexpr char kHex[] = "0123456789abcdef";
    const std::size_t base = out.size();
    // This bound is what keeps the pointer writes below inside the string. A new escape longer
    // than six bytes would need a larger factor here.
    out.resize(base + 2 + bytes.size() * 6); // worst case: every byte as \u00XX
    char* o = out.data() + base;
    *o++ = '"';
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (plainAscii(c)) {
            *o++ = ch;
        } else if (c >= 0x80) {
            // A Windows-1252 byte becomes a character of two or three UTF-8 bytes, within the six
            // set aside for it.
            o = cp1252::WriteUtf8(cp1252::CodePointOf(c), o);
        } else if (c == '"' || c == '\\') {
            *o++ = '\\';
            *o++ = ch;
        } else {
            *o++ = '\\';
            *o++ = 'u';
            *o++ = '0';
            *o++ = '0';
            *o++ = kHex[c >> 4];
            *o++ = kHex[c & 0xF];
        }
    }
    *o++ = '"';
    // Cuts off the unused part of the worst-case space; without this the text would end in zero
    // bytes.
    out.resize(std::size_t(o - out.data()));
}

// Shortest form that reads back as the same double. A whole number is written without
// a point, which reads back as an integer of the same value, except minus zero.
bool writeNumber(std::string& out, double v)
{
    // JSON has no notation for infinity or NaN. Nothing has been appended when false is returned,
    // so the caller can raise an error that names the place.
    if (!std::isfinite(v)) {
        return false;
    }
    // The comparison is true for both zeros, and signbit tells them apart. Written as "-0" the
    // value could be read back as the integer 0 and lose its sign; the point makes it a double.
    if (v == 0 && std::signbit(v)) {
        out += "-0.0";
        return true;
    }
    // The longest shortest-form double takes 24 characters, as in -2.2250738585072014e-308, so
    // to_chars can't run out of room and its error code needs no check.
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
    return true;
}

void writeInt(std::string& out, long long v)
{
    // A 64-bit integer needs at most 20 characters, sign included.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Must run before the rows of the same packet or delta: writeRow casts Size to an unsigned type
// and relies on the range checked here. A type other than ftString is written as "float".
void writeFields(std::string& out, const std::vector<FieldDef>& fields)
{
    out += "\"fields\":[";
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const FieldDef& f = fields[i];
        if (i) {
            out.push_back(',');
        }
        out += "{\"name\":";
        writeQString(out, f.Name);
        if (f.Type == TFieldType::ftString) {
            // The same range the decoder accepts, so a size that passes here is not refused by
            // Decoder::fields.
            if (f.Size < 1 || f.Size > kMaxTextSize) {
                throw EDatabaseError(
                    QStringLiteral("O campo %1 tem o tamanho inválido %2.").arg(f.Name).arg(f.Size));
            }
            out += ",\"type\":\"string\",\"size\":";
            writeInt(out, f.Size);
        } else {
            // No size is written, because the decoder refuses a numeric field that carries one.
            out += ",\"type\":\"float\"";
        }
        out.push_back('}');
    }
    out.push_back(']');
}

// where() names the row for a refusal; only called on failure.
template <typename Where>
void writeRow(std::string& out, const std::vector<FieldDef>& fields, const Record& row, Where where)
{
    // Kept between calls so that its capacity is reused from row to row. The views point to bytes
    // held elsewhere and are used just within this call.
    thread_local std::vector<std::string_view> values;
    row.Views(values);
    // Values are matched to fields by position, so a differing count would shift them under the
    // wrong names or read past the end of the views.
    if (values.size() != fields.size()) {
        throw EDatabaseError(QStringLiteral("Pacote não pode ser enviado: %1 tem %2 valores, esperados %3.")
                                 .arg(where())
                                 .arg(row.Count())
                                 .arg(fields.size()));
    }
    out.push_back('[');
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) {
            out.push_back(',');
        }
        const std::string_view bytes = values[i];
        // Null is told from empty text by the data pointer, not by the length: a view of length
        // zero with a non-null pointer goes out as "".
        if (!bytes.data()) {
            out += "null";
            continue;
        }
        const FieldDef& f = fields[i];
        if (f.Type == TFieldType::ftString) {
            // Windows-1252 has one byte per character, so the byte count is the character count.
            // "ação" has length 4 and fits a Size of 4, although it takes 6 bytes as UTF-8 in the
            // JSON.
            if (bytes.size() > std::size_t(f.Size)) {
                throw EDatabaseError(QStringLiteral("Pacote não pode ser enviado: %1, campo %2: o texto tem "
                                                    "%3 caracteres, o máximo é %4.")
                                         .arg(where(), f.Name)
                                         .arg(bytes.size())
                                         .arg(f.Size));
            }
            writeCp1252String(out, bytes);
        } else {
            // A number is held as the raw bytes of a double. The length is tested before the copy,
            // and memcpy is used because the view need not be aligned for a double. A wrong length
            // and a non-finite value end in the same message.
            double number = 0;
            if (bytes.size() == sizeof(double)) {
                std::memcpy(&number, bytes.data(), sizeof number);
            }
            if (bytes.size() != sizeof(double) || !writeNumber(out, number)) {
                throw EDatabaseError(
                    QStringLiteral(
                        "Pacote não pode ser enviado: %1, campo %2: o valor não é um número finito.")
                        .arg(where(), f.Name));
            }
        }
    }
    out.push_back(']');
}

void writePacket(std::string& out, const Packet& packet)
{
    // An estimate to save reallocations, not a limit: 100 rows of 3 fields reserve 64 + 100 * 16 *
    // 4 = 6464 bytes beyond the text already there. Longer rows make the string grow as usual.
    out.reserve(out.size() + 64 + packet.Rows.size() * 16 * (packet.Fields.size() + 1));
    out.push_back('{');
    writeFields(out, packet.Fields);
    out += ",\"rows\":[";
    for (std::size_t r = 0; r < packet.Rows.size(); ++r) {
        if (r) {
            out.push_back(',');
        }
        // The label is a callable, so its QString is built for a row that fails and not for the
        // others.
        writeRow(out, packet.Fields, packet.Rows[r], [r] { return QStringLiteral("a linha %1").arg(r + 1); });
    }
    out += "]}";
}

// These names are part of the format: Decoder::delta compares against the same three words, so a
// change here needs the same change there.
const char* opName(ChangeOp op)
{
    switch (op) {
    case ChangeOp::Insert:
        return "insert";
    case ChangeOp::Update:
        return "update";
    case ChangeOp::Delete:
        return "delete";
    }
    return "";
}

// Old and new rows share the one field list written at the top. An insert carries just "new", a
// delete just "old" and an update both, which is also what the decoder demands.
void writeDelta(std::string& out, const Delta& delta)
{
    out.push_back('{');
    writeFields(out, delta.Fields);
    out += ",\"changes\":[";
    for (std::size_t c = 0; c < delta.Changes.size(); ++c) {
        const Change& change = delta.Changes[c];
        if (c) {
            out.push_back(',');
        }
        out += "{\"op\":\"";
        out += opName(change.Op);
        out.push_back('"');
        if (change.Op != ChangeOp::Insert) {
            out += ",\"old\":";
            writeRow(out, delta.Fields, change.Old,
                     [c] { return QStringLiteral("a alteração %1 (\"old\")").arg(c + 1); });
        }
        if (change.Op != ChangeOp::Delete) {
            out += ",\"new\":";
            writeRow(out, delta.Fields, change.New,
                     [c] { return QStringLiteral("a alteração %1 (\"new\")").arg(c + 1); });
        }
        out.push_back('}');
    }
    out += "]}";
}

// Calls itself for the elements of arrays and objects. Packets and deltas go out as plain JSON
// objects with no mark of their kind, so a reader has their members to go by.
void writeVariant(std::string& out, const Variant& v)
{
    switch (v.GetType()) {
    case Variant::Type::Null:
        out += "null";
        return;
    case Variant::Type::Bool:
        out += v.AsBool() ? "true" : "false";
        return;
    case Variant::Type::Number:
        if (!writeNumber(out, v.AsNumber())) {
            throw EDatabaseError(QStringLiteral("Um número não finito não pode ser enviado."));
        }
        return;
    // Variant strings are QStrings and go out as UTF-8 directly, without the Windows-1252 step or
    // the size check that text columns get.
    case Variant::Type::String:
        writeQString(out, v.AsString());
        return;
    case Variant::Type::Array: {
        out.push_back('[');
        bool first = true;
        for (const Variant& e : v.AsArray()) {
            if (!first) {
                out.push_back(',');
            }
            first = false;
            writeVariant(out, e);
        }
        out.push_back(']');
        return;
    }
    case Variant::Type::Object: {
        out.push_back('{');
        bool first = true;
        for (const auto& [key, e] : v.AsObject()) {
            if (!first) {
                out.push_back(',');
            }
            first = false;
            writeQString(out, key);
            out.push_back(':');
            writeVariant(out, e);
        }
        out.push_back('}');
        return;
    }
    case Variant::Type::Packet:
        writePacket(out, v.AsPacket());
        return;
    case Variant::Type::Delta:
        writeDelta(out, v.AsDelta());
        return;
    }
}

// ---------------------------------------------------------------- decoding

QString jsonTypeName(const json::value& v)
{
    switch (v.kind()) {
    case json::kind::null:
        return QStringLiteral("null");
    case json::kind::bool_:
        return QStringLiteral("lógico");
    // The three JSON number kinds share one word, because the difference between them comes from
    // how a number was spelled and says nothing useful in an error message.
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
        return QStringLiteral("número");
    case json::kind::string:
        return QStringLiteral("texto");
    case json::kind::array:
        return QStringLiteral("lista");
    case json::kind::object:
        return QStringLiteral("objeto");
    }
    return QStringLiteral("valor");
}

// Lower-cases the first letter of a message that continues a sentence.
QString continued(const QString& message)
{
    QString m = message;
    if (!m.isEmpty()) {
        m[0] = m[0].toLower();
    }
    // Decoder::fail adds a full stop of its own, so one at the end of the embedded message is
    // dropped to avoid two.
    if (m.endsWith(QLatin1Char('.'))) {
        m.chop(1);
    }
    return m;
}

QString packetPrefix()
{
    return QStringLiteral("Pacote inválido: ");
}

QString deltaPrefix()
{
    return QStringLiteral("Pacote de alterações inválido: ");
}

// Checks a parsed JSON tree against the expected shape and builds the data from it. The helpers
// object, array and member return references into that tree, so it has to outlive their use.
// Checks go through fail, which throws; the code after a failed check relies on not being reached.
class Decoder {
public:
    explicit Decoder(QString prefix) : m_prefix(std::move(prefix)) {}

    [[noreturn]] void fail(const QString& what) const
    {
        throw EDecodeError(m_prefix + what + QLatin1Char('.'));
    }

    const json::object& object(const json::value& v, const QString& what) const
    {
        if (!v.is_object()) {
            fail(QStringLiteral("%1 não é um objeto").arg(what));
        }
        return v.get_object();
    }

    const json::array& array(const json::value& v, const QString& what) const
    {
        if (!v.is_array()) {
            fail(QStringLiteral("%1 não é uma lista").arg(what));
        }
        return v.get_array();
    }

    // Makes the format strict: a misspelled or additional member is an error instead of being
    // ignored, so adding a member to the format means extending the key lists passed here.
    void onlyKeys(const json::object& o, std::initializer_list<json::string_view> keys,
                  const QString& what) const
    {
        for (const auto& kv : o) {
            bool known = false;
            for (const auto k : keys) {
                known = known || kv.key() == k;
            }
            if (!known) {
                fail(QStringLiteral("%1 tem o membro desconhecido \"%2\"")
                         .arg(what, kvl::variantwalk::Text(kv.key())));
            }
        }
    }

    // A member that is present but null counts as found; it is the type check made on the result
    // that refuses it.
    const json::value& member(const json::object& o, json::string_view key, const QString& what) const
    {
        const json::value* v = o.if_contains(key);
        if (!v) {
            fail(QStringLiteral("%1 não tem o membro \"%2\"").arg(what, kvl::variantwalk::Text(key)));
        }
        return *v;
    }

    // Reads the definitions in order, and that order is the one row values follow. An empty list
    // is accepted, and rows must then be empty lists too.
    std::vector<FieldDef> fields(const json::value& v) const
    {
        const json::array& a = array(v, QStringLiteral("\"fields\""));
        std::vector<FieldDef> out;
        out.reserve(a.size());
        std::set<QString> seen;
        for (std::size_t i = 0; i < a.size(); ++i) {
            const QString what = QStringLiteral("o campo %1").arg(i + 1);
            const json::object& o = object(a[i], what);
            onlyKeys(o, {"name", "type", "size"}, what);
            const json::value* name = o.if_contains("name");
            if (!name || !name->is_string() || name->get_string().empty()) {
                fail(QStringLiteral("%1 não tem nome").arg(what));
            }
            FieldDef f;
            f.Name = kvl::variantwalk::Text(name->get_string());
            const QString named = QStringLiteral("o campo \"%1\"").arg(f.Name);
            // Names are compared in upper case, so "Nome" and "NOME" in one packet are duplicates.
            // A lookup that ignores case would otherwise have two candidates.
            if (!seen.insert(f.Name.toUpper()).second) {
                fail(QStringLiteral("%1 aparece mais de uma vez").arg(named));
            }
            const json::value* type = o.if_contains("type");
            if (!type || !type->is_string()) {
                fail(QStringLiteral("%1 não tem tipo").arg(named));
            }
            const json::value* size = o.if_contains("size");
            if (type->get_string() == "string") {
                f.Type = TFieldType::ftString;
                // A size spelled with a point or an exponent, such as 10.0, is parsed as a double
                // and refused here.
                if (!size || !(size->is_int64() || size->is_uint64())) {
                    fail(QStringLiteral("%1 não tem um tamanho inteiro").arg(named));
                }
                // Boost.JSON parses an integer to uint64 when it is too large for int64, so an
                // unsigned size is far beyond the maximum. It is not converted, and the message
                // shows it from its unsigned form.
                const bool fits = size->is_int64();
                const std::int64_t n = fits ? size->get_int64() : 0;
                if (!fits || n < 1 || n > kMaxTextSize) {
                    const QString shown = fits ? QString::number(n) : QString::number(size->get_uint64());
                    fail(QStringLiteral("%1 tem o tamanho %2; o tamanho vai de 1 a %3")
                             .arg(named, shown)
                             .arg(kMaxTextSize));
                }
                // The range check above makes the narrowing to int lossless.
                f.Size = int(n);
            } else if (type->get_string() == "float") {
                f.Type = TFieldType::ftFloat;
                if (size) {
                    fail(QStringLiteral("%1 é numérico e não leva tamanho").arg(named));
                }
            } else {
                fail(QStringLiteral("%1 tem o tipo desconhecido \"%2\"")
                         .arg(named, kvl::variantwalk::Text(type->get_string())));
            }
            out.push_back(std::move(f));
        }
        return out;
    }

    // where() names the row (e.g. "a linha 3"); only called on failure.
    template <typename Where>
    Record row(const json::value& v, const std::vector<FieldDef>& fields, RecordBuilder& b, Where where)
    {
        if (!v.is_array()) {
            fail(QStringLiteral("%1 não é uma lista").arg(where()));
        }
        const json::array& a = v.get_array();
        // The builder was created for this number of fields and is fed one value per field in the
        // loop below, so the count has to be right before the first value is added.
        if (a.size() != fields.size()) {
            fail(QStringLiteral("%1 tem %2 valores, esperados %3")
                     .arg(where())
                     .arg(a.size())
                     .arg(fields.size()));
        }
        for (std::size_t i = 0; i < a.size(); ++i) {
            const json::value& e = a[i];
            const FieldDef& f = fields[i];
            if (e.is_null()) {
                b.AddNull();
                continue;
            }
            if (f.Type == TFieldType::ftString) {
                if (!e.is_string()) {
                    fail(QStringLiteral("%1, campo %2: esperado texto, recebido %3")
                             .arg(where(), f.Name, jsonTypeName(e)));
                }
                const json::string& s = e.get_string();
                std::size_t chars;
                try {
                    // The text goes into the builder before its length is judged, since the count
                    // comes from that call. A refusal leaves a half-filled builder, which is
                    // dropped with packet() or delta() when the exception leaves them.
                    chars = b.AddUtf8Text(std::string_view(s.data(), s.size()));
                } catch (const EDecodeError& ex) {
                    // Replaces the builder's message with one that also tells the row and the
                    // field, which the builder is not given.
                    fail(QStringLiteral("%1, campo %2: %3").arg(where(), f.Name, continued(ex.Message())));
                }
                // Size is compared with the count the builder returned, not with the length of the
                // UTF-8 bytes, which is larger for accented text.
                if (chars > std::size_t(f.Size)) {
                    fail(QStringLiteral("%1, campo %2: o texto tem %3 caracteres, o máximo é %4")
                             .arg(where(), f.Name)
                             .arg(chars)
                             .arg(f.Size));
                }
            } else {
                double d;
                // Integer kinds are normal in a numeric column: writeNumber writes 5.0 as "5",
                // which arrives as int64 and becomes 5.0 again. Above 2^53 the conversion rounds
                // to the nearest double, so 9007199254740993 becomes 9007199254740992.
                if (e.is_double()) {
                    d = e.get_double();
                } else if (e.is_int64()) {
                    d = double(e.get_int64());
                } else if (e.is_uint64()) {
                    d = double(e.get_uint64());
                } else {
                    fail(QStringLiteral("%1, campo %2: esperado número, recebido %3")
                             .arg(where(), f.Name, jsonTypeName(e)));
                }
                // Keeps out infinity, which a literal too large for a double may turn into and
                // which writeNumber would refuse when the data is sent on.
                if (!std::isfinite(d)) {
                    fail(QStringLiteral("%1, campo %2: o número não é finito").arg(where(), f.Name));
                }
                b.AddNumber(d);
            }
        }
        // Ends this row; the same builder then takes the values of the next one.
        return b.Finish();
    }

    Packet packet(const json::value& v)
    {
        const json::object& o = object(v, QStringLiteral("o JSON"));
        onlyKeys(o, {"fields", "rows"}, QStringLiteral("o objeto"));
        Packet p;
        // Read before the rows because they are checked against it. Members are looked up by name,
        // so the JSON may hold "rows" ahead of "fields".
        p.Fields = fields(member(o, "fields", QStringLiteral("o objeto")));
        const json::array& rows =
            array(member(o, "rows", QStringLiteral("o objeto")), QStringLiteral("\"rows\""));
        p.Rows.reserve(rows.size());
        RecordBuilder b(int(p.Fields.size()));
        for (std::size_t r = 0; r < rows.size(); ++r) {
            p.Rows.push_back(
                row(rows[r], p.Fields, b, [r] { return QStringLiteral("a linha %1").arg(r + 1); }));
        }
        return p;
    }

    Delta delta(const json::value& v)
    {
        const json::object& o = object(v, QStringLiteral("o JSON"));
        onlyKeys(o, {"fields", "changes"}, QStringLiteral("o objeto"));
        Delta d;
        d.Fields = fields(member(o, "fields", QStringLiteral("o objeto")));
        const json::array& changes =
            array(member(o, "changes", QStringLiteral("o objeto")), QStringLiteral("\"changes\""));
        d.Changes.reserve(changes.size());
        RecordBuilder b(int(d.Fields.size()));
        for (std::size_t c = 0; c < changes.size(); ++c) {
            const QString what = QStringLiteral("a alteração %1").arg(c + 1);
            const json::object& co = object(changes[c], what);
            const json::value* op = co.if_contains("op");
            if (!op || !op->is_string()) {
                fail(QStringLiteral("%1 não tem \"op\"").arg(what));
            }
            // The operation is settled before the rows are looked at, since it decides which of
            // "old" and "new" must be there and which is refused.
            Change change;
            const json::string& name = op->get_string();
            if (name == "insert") {
                change.Op = ChangeOp::Insert;
            } else if (name == "update") {
                change.Op = ChangeOp::Update;
            } else if (name == "delete") {
                change.Op = ChangeOp::Delete;
            } else {
                fail(QStringLiteral("%1 tem a operação desconhecida \"%2\"")
                         .arg(what, kvl::variantwalk::Text(name)));
            }
            const QString withOp = QStringLiteral("%1 (%2)").arg(what, kvl::variantwalk::Text(name));
            const bool wantsOld = change.Op != ChangeOp::Insert;
            const bool wantsNew = change.Op != ChangeOp::Delete;
            // onlyKeys doesn't serve here, because the permitted members depend on the operation:
            // "old" in an insert or "new" in a delete is an error, not ignored data.
            for (const auto& kv : co) {
                const bool ok =
                    kv.key() == "op" || (kv.key() == "old" && wantsOld) || (kv.key() == "new" && wantsNew);
                if (!ok) {
                    fail(QStringLiteral("%1 não leva o membro \"%2\"")
                             .arg(withOp, kvl::variantwalk::Text(kv.key())));
                }
            }
            if (wantsOld) {
                change.Old = row(member(co, "old", withOp), d.Fields, b,
                                 [&] { return QStringLiteral("%1 em \"old\"").arg(withOp); });
            }
            if (wantsNew) {
                change.New = row(member(co, "new", withOp), d.Fields, b,
                                 [&] { return QStringLiteral("%1 em \"new\"").arg(withOp); });
            }
            d.Changes.push_back(std::move(change));
        }
        return d;
    }

    // Leaves the walk to VariantOf and supplies what it needs for packets, deltas and non-finite
    // numbers. The inner decoders carry their own prefixes, so an error inside an embedded packet
    // reads like one from DecodePacket, while a bad plain number keeps the prefix of this decoder.
    Variant variant(const json::value& v)
    {
        return kvl::variantwalk::VariantOf(
            v,
            [](const json::value& p) {
                Decoder inner(packetPrefix());
                return Variant(std::make_shared<const Packet>(inner.packet(p)));
            },
            [](const json::value& d) {
                Decoder inner(deltaPrefix());
                return Variant(std::make_shared<const Delta>(inner.delta(d)));
            },
            [this] { fail(QStringLiteral("um número não é finito")); });
    }

private:
    // Start of each message thrown by fail; it tells the user which kind of data was being read.
    QString m_prefix;
};

// Parses into a monotonic arena that lives as long as the walk over the value.
template <typename Walk> auto parsed(std::string_view text, const QString& prefix, Walk walk)
{
    // Small texts can be parsed within this stack buffer; the arena turns to the heap when it is
    // full. The buffer and the arena are declared before the value so that they are destroyed
    // after it. What walk returns must not refer to the value, which is gone once this function
    // returns.
    unsigned char buffer[4096];
    json::monotonic_resource arena(buffer, sizeof buffer);
    json::parse_options options;
    // Counts nested arrays and objects. A packet uses three levels (object, "rows", row) and a
    // delta four (object, "changes", change, row), and the levels of a variant around them add to
    // that.
    options.max_depth = 64;
    boost::system::error_code ec;
    std::size_t used = 0;
    const json::value value = kvl::jsonexact::Parse(text, ec, &arena, options, &used);
    if (ec) {
        // Adds one so that the position counts from one: a used count of 0 is reported as byte 1.
        throw EDecodeError(
            QStringLiteral("%1o texto não é JSON válido (perto do byte %2).").arg(prefix).arg(used + 1));
    }
    Decoder decoder(prefix);
    return walk(decoder, value);
}

} // namespace

// The string is local, so if a row is refused halfway the exception discards the partial text and
// the caller gets none of it.
std::string EncodePacket(const Packet& packet)
{
    std::string out;
    writePacket(out, packet);
    return out;
}

std::string EncodeDelta(const Delta& delta)
{
    std::string out;
    writeDelta(out, delta);
    return out;
}

std::string EncodeVariant(const Variant& value)
{
    std::string out;
    writeVariant(out, value);
    return out;
}

Packet DecodePacket(std::string_view text)
{
    return parsed(text, packetPrefix(), [](Decoder& d, const json::value& v) { return d.packet(v); });
}

Delta DecodeDelta(std::string_view text)
{
    return parsed(text, deltaPrefix(), [](Decoder& d, const json::value& v) { return d.delta(v); });
}

// For a packet that is already part of a parsed JSON tree. It makes the same checks and messages
// as DecodePacket, without the parsing step and its depth limit. The tree must stay alive during
// the call.
Packet DecodePacketValue(const json::value& v)
{
    return Decoder(packetPrefix()).packet(v);
}

Delta DecodeDeltaValue(const json::value& v)
{
    return Decoder(deltaPrefix()).delta(v);
}

// The prefix given here is for syntax errors and for faults in plain values; faults inside an
// embedded packet or delta are reported under the prefix of their own kind.
Variant DecodeVariant(std::string_view text)
{
    return parsed(text, QStringLiteral("Valor inválido: "),
                  [](Decoder& d, const json::value& v) { return d.variant(v); });
}

} // namespace kvl::codec
