/*
 * Holds the values of a statement's named parameters and turns SQL text with ":NAME" markers into
 * the form one engine accepts. ParseSql cuts the text into pieces, with a parallel entry in param
 * that is -1 for plain text or an index into names for a marker. RenderSql walks both in step and
 * writes each marker in the engine's own syntax. A TParams filled from ParseParamNames has its
 * items in that same index order. Rendering takes types and text sizes but no values, so those
 * have to be bound separately.
 */
#include "platform/db/params.h"

#include "platform/data/cp1252.h"
#include "platform/data/exceptions.h"
#include "platform/db/sqltext.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

namespace kvl::db {

TParam::TParam(QString name) : m_name(std::move(name)) {}

void TParam::SetAsString(const QString& value)
{
    // The text setters replace the type along with the value but leave m_number and m_integer as
    // they were, so those two mean something only while the type is numeric.
    m_type = TParamType::ptString;
    m_null = false;
    m_text = value.toStdString();
}

void TParam::SetAsCp1252(std::string_view bytes)
{
    m_type = TParamType::ptString;
    m_null = false;
    // The conversion appends to the string, so the former text has to go first or the two values
    // would be joined.
    m_text.clear();
    cp1252::AppendUtf8(m_text, bytes);
}

void TParam::SetAsUtf8(std::string_view utf8)
{
    m_type = TParamType::ptString;
    m_null = false;
    m_text.assign(utf8);
}

void TParam::SetAsFloat(double value)
{
    // NaN and the infinities are refused before any member changes, so a failed call leaves the
    // former value in place.
    if (!std::isfinite(value))
        throw EDatabaseError(QStringLiteral("O parâmetro %1 recebeu um número inválido.").arg(m_name));
    m_type = TParamType::ptFloat;
    m_null = false;
    m_number = value;
    m_text.clear();
}

void TParam::SetAsInteger(long long value)
{
    m_type = TParamType::ptInteger;
    m_null = false;
    // The double copy lets AsFloat and Value serve integers without a case of their own. Beyond
    // 2^53 it may be rounded (9007199254740993 becomes 9007199254740992), while m_integer stays
    // exact.
    m_number = double(value);
    m_integer = value;
    m_text.clear();
}

void TParam::SetValue(const kvl::Variant& value)
{
    switch (value.GetType()) {
    case Variant::Type::Null:
        // A null keeps the type set earlier: a parameter last given a float stays a null float,
        // not a null text.
        Clear();
        return;
    case Variant::Type::String:
        SetAsString(value.AsString());
        return;
    case Variant::Type::Number:
        SetAsFloat(value.AsNumber());
        return;
    case Variant::Type::Bool:
        // The value becomes one letter of text, so Value() later returns a string variant, not a
        // boolean one.
        SetAsString(value.AsBool() ? QStringLiteral("T") : QStringLiteral("F"));
        return;
    default:
        throw EDatabaseError(
            QStringLiteral("O parâmetro %1 não aceita um valor do tipo %2.").arg(m_name, value.TypeName()));
    }
}

void TParam::Clear()
{
    m_null = true;
    m_text.clear();
    m_number = 0;
    m_integer = 0;
}

QString TParam::AsString() const
{
    if (m_null)
        return {};
    switch (m_type) {
    case TParamType::ptString:
        return QString::fromStdString(m_text);
    case TParamType::ptInteger:
        return QString::number(m_integer);
    case TParamType::ptFloat:
        break;
    }
    // Seventeen significant digits let any double be read back unchanged, at the price that 0.1
    // appears as 0.10000000000000001.
    return QString::number(m_number, 'g', 17);
}

double TParam::AsFloat() const
{
    if (m_null)
        return 0;
    if (m_type != TParamType::ptString)
        return m_number;
    // from_chars ignores the locale and must use up the whole text: "12.5" gives 12.5, while
    // "12,5" stops at the comma and " 5" fails at the blank, so both give 0.
    double out = 0;
    const auto* end = m_text.data() + m_text.size();
    const auto result = std::from_chars(m_text.data(), end, out);
    return result.ec == std::errc() && result.ptr == end ? out : 0;
}

kvl::Variant TParam::Value() const
{
    if (m_null)
        return {};
    if (m_type == TParamType::ptString)
        return Variant(QString::fromStdString(m_text));
    // An integer parameter also leaves as a double here; Integer() is the way to its exact value.
    return Variant(m_number);
}

TParams::TParams(const TParams& other)
{
    *this = other;
}

TParams& TParams::operator=(const TParams& other)
{
    // Without this test, assigning a list to itself would clear the items before they could be
    // copied.
    if (this == &other)
        return *this;
    m_items.clear();
    m_items.reserve(other.m_items.size());
    // Each parameter is cloned, so the two lists share no objects and a later change to one does
    // not show in the other.
    for (const auto& item : other.m_items)
        m_items.push_back(std::make_unique<TParam>(*item));
    return *this;
}

TParam* TParams::FindParam(const QString& name) const
{
    // The list keeps ownership of what is returned. The pointer survives later calls to Add,
    // because growing the vector moves only the unique_ptrs, but not the removal of that parameter
    // by Assign, Clear or a copy assignment.
    for (const auto& item : m_items)
        if (item->Name().compare(name, Qt::CaseInsensitive) == 0)
            return item.get();
    return nullptr;
}

TParam& TParams::ParamByName(const QString& name) const
{
    if (TParam* param = FindParam(name))
        return *param;
    throw EDatabaseError(QStringLiteral("Parâmetro %1 não encontrado.").arg(name));
}

TParam& TParams::Add(const QString& name)
{
    if (TParam* param = FindParam(name))
        return *param;
    m_items.push_back(std::make_unique<TParam>(name));
    return *m_items.back();
}

void TParams::Assign(const QStringList& names)
{
    // With A and B held and the names b and C given, the result is the old B object with its value
    // and its old spelling, then a new null C. A is destroyed when the new list replaces the old
    // one.
    std::vector<std::unique_ptr<TParam>> next;
    next.reserve(std::size_t(names.size()));
    for (const QString& name : names) {
        std::unique_ptr<TParam> kept;
        for (auto& item : m_items) {
            // Slots already moved from are null and must be skipped. A name repeated in the list
            // therefore gets a fresh null parameter the second time.
            if (item && item->Name().compare(name, Qt::CaseInsensitive) == 0) {
                kept = std::move(item);
                break;
            }
        }
        next.push_back(kept ? std::move(kept) : std::make_unique<TParam>(name));
    }
    m_items = std::move(next);
}

QStringList TParams::Names() const
{
    QStringList names;
    for (const auto& item : m_items)
        names << item->Name();
    return names;
}

QStringList ParseParamNames(std::string_view sql)
{
    const detail::ParsedSql parsed = detail::ParseSql(sql);
    return QStringList(parsed.names.begin(), parsed.names.end());
}

namespace detail {
namespace {

bool isNameStart(char c)
{
    // Plain ASCII ranges keep the answer independent of the locale and of whether char is signed,
    // which the isalpha family does not.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool isNameChar(char c)
{
    return isNameStart(c) || (c >= '0' && c <= '9');
}

// A trigger's body (or a Firebird procedure's) holds statements of its own,
// each ended by ";", up to the END that closes the one statement.
bool isTriggerDefinition(std::string_view sql)
{
    // Only the opening characters are upper-cased, enough for the prefixes tested below. Each tab
    // or line break becomes one space, but runs of blanks are not merged.
    std::string words;
    for (char c : sql) {
        if (words.size() > 40) {
            break;
        }
        words.push_back(c >= 'a' && c <= 'z'                    ? char(c - 32)
                        : (c == '\t' || c == '\r' || c == '\n') ? ' '
                                                                : c);
    }
    const std::size_t start = words.find_first_not_of(' ');
    if (start == std::string::npos) {
        return false;
    }
    words.erase(0, start);
    if (words.rfind("CREATE TRIGGER ", 0) != 0 && words.rfind("CREATE TEMP TRIGGER ", 0) != 0 &&
        words.rfind("CREATE OR ALTER TRIGGER ", 0) != 0 &&
        words.rfind("CREATE OR ALTER PROCEDURE ", 0) != 0) {
        return false;
    }
    // Trailing blanks and semicolons are passed over, so that "END;" followed by a line break
    // still ends on its D.
    std::size_t end = sql.find_last_not_of(" \t\r\n;");
    if (end == std::string_view::npos || end < 3) {
        return false;
    }
    std::string last(sql.substr(end - 2, 3));
    for (char& c : last) {
        c = c >= 'a' && c <= 'z' ? char(c - 32) : c;
    }
    return last == "END";
}

} // namespace

ParsedSql ParseSql(std::string_view sql)
{
    ParsedSql out;
    const bool trigger = isTriggerDefinition(sql);
    std::string text;
    const std::size_t n = sql.size();
    std::size_t i = 0;
    // Closes the pending plain text as one piece. Empty text is skipped, so two adjacent markers
    // have nothing between them, and the clear puts the moved-from string back into a known state.
    auto flushText = [&] {
        if (!text.empty()) {
            out.pieces.push_back(std::move(text));
            out.param.push_back(-1);
            text.clear();
        }
    };
    // Copies a quoted run (quote doubled inside) and returns past its end.
    auto copyQuoted = [&](char quote) {
        text.push_back(sql[i++]);
        while (i < n) {
            const char c = sql[i++];
            text.push_back(c);
            if (c == quote) {
                // A doubled quote belongs to the literal, so 'it''s :X' is copied whole and yields
                // no parameter. An unclosed quote runs to the end of the text.
                if (i < n && sql[i] == quote) {
                    text.push_back(sql[i++]);
                    continue;
                }
                return;
            }
        }
    };
    while (i < n) {
        const char c = sql[i];
        // Quotes and comments are tested before the colon and the semicolon, which is what keeps
        // those characters from having any effect inside them.
        if (c == '\'' || c == '"') {
            copyQuoted(c);
        } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
            while (i < n && sql[i] != '\n')
                text.push_back(sql[i++]);
        } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
            const std::size_t end = sql.find("*/", i + 2);
            // An unclosed block comment takes the rest of the text.
            const std::size_t stop = end == std::string_view::npos ? n : end + 2;
            text.append(sql.substr(i, stop - i));
            i = stop;
        } else if (c == ':' && i + 1 < n && (sql[i + 1] == ':' || sql[i + 1] == '=')) {
            // Both characters go in one step. If only the first colon of "::TEXT" were taken, the
            // second would start a parameter named TEXT.
            text.append(sql.substr(i, 2)); // a cast or an assignment
            i += 2;
        } else if (c == ':' && i + 1 < n && isNameStart(sql[i + 1])) {
            std::size_t end = i + 1;
            while (end < n && isNameChar(sql[end]))
                ++end;
            const QString name = QString::fromLatin1(sql.data() + i + 1, qsizetype(end - i - 1));
            int index = -1;
            for (std::size_t k = 0; k < out.names.size(); ++k) {
                if (out.names[k].compare(name, Qt::CaseInsensitive) == 0) {
                    index = int(k);
                    break;
                }
            }
            // For "A = :X OR B = :x AND C = :Y" the names are X and Y, and param reads -1, 0, -1,
            // 0, -1, 1. The first spelling is the one kept.
            if (index < 0) {
                index = int(out.names.size());
                out.names.push_back(name);
            }
            flushText();
            // The empty piece stands in for the marker and keeps pieces and param the same length,
            // which RenderSql relies on.
            out.pieces.emplace_back();
            out.param.push_back(index);
            i = end;
        } else if (c == ';') {
            // A semicolon followed only by blanks ends the single statement: "SELECT 1; " passes,
            // while "SELECT 1; SELECT 2" sets the flag unless the text is a trigger or procedure
            // body.
            std::size_t k = i + 1;
            while (k < n && (sql[k] == ' ' || sql[k] == '\t' || sql[k] == '\r' || sql[k] == '\n'))
                ++k;
            if (k < n && !trigger)
                out.severalStatements = true;
            text.push_back(c);
            ++i;
        } else {
            text.push_back(c);
            ++i;
        }
    }
    flushText();
    return out;
}

namespace {

// Firebird 3 has neither RTRIM(x) nor LENGTH(x): the same are
// TRIM(TRAILING FROM x) and CHAR_LENGTH(x), written in place outside quotes,
// so that one statement text serves every engine.
void appendFirebirdText(std::string& out, const std::string& text)
{
    struct Word {
        std::string_view from, to;
    };
    static constexpr Word kWords[] = {{"RTRIM(", "TRIM(TRAILING FROM "}, {"LENGTH(", "CHAR_LENGTH("}};
    // Starting unquoted for each piece is right because ParseSql never cuts inside a quoted run.
    char quote = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quote) {
            // A doubled quote closes and reopens at once, so the rest of the literal is still
            // copied untouched.
            quote = c == quote ? 0 : quote;
            out += c;
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
            out += c;
            continue;
        }
        // Without the word test, CHAR_LENGTH(x) would have its tail matched and become
        // CHAR_CHAR_LENGTH(x).
        const bool wordStart = i == 0 || (!isNameChar(text[i - 1]) && text[i - 1] != '$');
        const Word* found = nullptr;
        for (const Word& w : kWords) {
            if (!wordStart || text.size() - i < w.from.size())
                continue;
            bool match = true;
            // The pattern includes the parenthesis, so a column called LENGTH is left alone.
            for (std::size_t j = 0; j < w.from.size() && match; ++j)
                match = char(std::toupper(static_cast<unsigned char>(text[i + j]))) == w.from[j];
            if (match) {
                found = &w;
                break;
            }
        }
        if (found) {
            out += found->to;
            // The loop's own increment takes the last character: for "LENGTH(" this adds 6 and the
            // loop adds 1.
            i += found->from.size() - 1;
            continue;
        }
        out += c;
    }
}

} // namespace

std::string RenderSql(const ParsedSql& parsed, Dialect dialect, const std::vector<TParamType>& types,
                      const std::vector<int>& textSizes)
{
    std::string out;
    std::size_t size = 0;
    for (const auto& piece : parsed.pieces)
        size += piece.size() + 32;
    out.reserve(size);
    int occurrence = 0;
    for (std::size_t k = 0; k < parsed.pieces.size(); ++k) {
        const int p = parsed.param[k];
        if (p < 0 && dialect == Dialect::Firebird) {
            appendFirebirdText(out, parsed.pieces[k]);
            continue;
        }
        if (p < 0) {
            out += parsed.pieces[k];
            continue;
        }
        // SQLite's numbered markers can repeat, so :X, :x, :Y become ?1, ?1, ?2 and each parameter
        // is bound once.
        if (dialect == Dialect::Sqlite3) {
            out += '?';
            out += std::to_string(p + 1);
            continue;
        }
        const TParamType type = std::size_t(p) < types.size() ? types[std::size_t(p)] : TParamType::ptString;
        // Here each occurrence gets its own number: :X, :x, :Y become :p1, :p2, :p3, so the
        // binding must supply X twice. A parameter with no entry in types is cast as text.
        out += "CAST(:p";
        out += std::to_string(++occurrence);
        switch (type) {
        case TParamType::ptString:
            if (dialect == Dialect::Firebird) {
                // A missing or zero size still gives VARCHAR(1), since Firebird rejects a length
                // of 0.
                const int n = std::size_t(p) < textSizes.size() ? textSizes[std::size_t(p)] : 0;
                out += " AS VARCHAR(" + std::to_string(std::max(1, n)) + "))";
            } else {
                out += " AS TEXT)";
            }
            break;
        case TParamType::ptFloat:
            out += " AS DOUBLE PRECISION)";
            break;
        case TParamType::ptInteger:
            out += " AS BIGINT)";
            break;
        }
    }
    return out;
}

} // namespace detail
} // namespace kvl::db
