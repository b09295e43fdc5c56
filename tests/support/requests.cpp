/*
 * Builds a table of JSON-RPC requests, from broken JSON to well-formed calls with odd values, each
 * paired with the outcome a test should see. Small helpers write the JSON by hand, so that a
 * caller can slip in text no JSON library would produce. Most method and delta cases start from a
 * set of accepted values and spoil one of them, which ties the expected result to that one change.
 * The code sends nothing itself: CraftedRequests returns the table, and CodecSeeds returns bare
 * packets, deltas and answers without the call around them.
 */
#include "tests/support/requests.h"

#include <cstdio>
#include <utility>

namespace kvl::rel {

namespace {

const std::string kObject = "/rpc/KVL07310.rdmParamDesc";

// Only the method is quoted here; params and id go in as they are and must already be JSON, or
// deliberately not. call("GetParamDesc", "[]") gives
// {"jsonrpc":"2.0","id":1,"method":"GetParamDesc","params":[]}.
std::string call(const std::string& method, const std::string& params, const std::string& id = "1")
{
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":)" + JsonString(method) + R"(,"params":)" +
           params + "}";
}

// Quotes each text, unlike values() below, which joins pieces that are already JSON.
std::string list(const std::vector<std::string>& texts)
{
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        out += (i ? "," : "") + JsonString(texts[i]);
    }
    return out + "]";
}

// The thirteen fields of a discount row, as the desk sends them.
struct Field {
    const char* Name;
    int Size;  // 0: the percentage
    bool Code; // stored, so checked against the catalogue
};
// The order is shared by position with storedRow and newRow, and with the indexes used further
// down: 8 is CDSUBGRPROD, 10 the percentage and 11 CDPADESCKVLV. Moving a field means changing all
// of these.
const std::vector<Field>& rowFields()
{
    static const std::vector<Field> f{
        {"CDCLIENTE", 21, true},    {"NRINSJURCLIE", 20, false}, {"NMFANTCLIE", 50, false},
        {"NMSUBGRPROD", 40, false}, {"CDARVPROD", 20, false},    {"NMPRODUTO", 50, false},
        {"IDTPIJURCLIE", 1, false}, {"CDGRUPPROD", 10, true},    {"CDSUBGRPROD", 10, true},
        {"IDPADESCAPRE", 1, true},  {"VRPEPADESKVL", 0, true},   {"CDPADESCKVLV", 4, true},
        {"CDPRODUTO", 10, true},
    };
    return f;
}

std::string fieldsJson()
{
    std::string out = "[";
    bool first = true;
    for (const Field& f : rowFields()) {
        out += first ? "" : ",";
        first = false;
        // A size of 0 picks the float form, which carries no size:
        // {"name":"VRPEPADESKVL","type":"float"}. The others come out as
        // {"name":"CDCLIENTE","type":"string","size":21}.
        out += std::string(R"({"name":")") + f.Name + "\"," +
               (f.Size ? R"("type":"string","size":)" + std::to_string(f.Size)
                       : std::string(R"("type":"float")")) +
               "}";
    }
    return out + "]";
}

// Values in field order, each already JSON.
using Values = std::vector<std::string>;

// The fixture's row 0001 of client 0000000001.
Values storedRow()
{
    // Thirteen values in the order of rowFields; the percentage is a bare number, the rest are
    // quoted.
    return {JsonString("0000000001"),
            JsonString("11222333000181"),
            JsonString("Padaria Pão Dourado"),
            JsonString("Carnes Bovinas"),
            JsonString(""),
            JsonString(""),
            JsonString("J"),
            JsonString("0000000001"),
            JsonString("0000000001"),
            JsonString("P"),
            "10",
            JsonString("0001"),
            JsonString("*")};
}

// A new row the fixture takes: client 1, the subgroup without products, "C".
Values newRow()
{
    return {JsonString("0000000001"), JsonString(""),  JsonString(""), JsonString(""),
            JsonString(""),           JsonString(""),  JsonString(""), JsonString("0000000001"),
            JsonString("0000000004"), JsonString("C"), "7.5",          JsonString("*"),
            JsonString("*")};
}

// Nothing is checked or quoted, so a cell may hold 1e999 or -Infinity and reach the server
// unchanged.
std::string values(const Values& v)
{
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
        out += (i ? "," : "") + v[i];
    }
    return out + "]";
}

std::string insertDelta(const Values& row)
{
    return R"({"fields":)" + fieldsJson() + R"(,"changes":[{"op":"insert","new":)" + values(row) + "}]}";
}

// The old image comes first. Callers alter either side, to try a changed row or an old row that no
// longer matches.
std::string updateDelta(const Values& old, const Values& row)
{
    return R"({"fields":)" + fieldsJson() + R"(,"changes":[{"op":"update","old":)" + values(old) +
           R"(,"new":)" + values(row) + "}]}";
}

std::string setParamDesc(const std::string& delta, const std::string& id = "1")
{
    // The delta travels as a JSON object, the single element of the params array, not as quoted
    // text.
    return call("SetParamDesc", "[" + delta + "]", id);
}

// Texts a user or an attacker might type, cut to a parameter's size.
const std::vector<std::string>& sqlPayloads()
{
    // The position of an entry, counted from 1, becomes part of the case names ("holds SQL 3"), so
    // new entries at the end leave the existing names alone.
    static const std::vector<std::string> p{
        "' OR '1'='1",
        "'; DROP TABLE PADESCKVL; --",
        "\" OR \"\"=\"",
        "\\'; --",
        "0000000001' --",
        "%",
        "_",
        "*",
        "');--",
        "0000000001'||'",
    };
    return p;
}

bool meta(const std::string& s)
{
    // Tells whether a payload still has a special character after being cut. "0000000001' --" cut
    // to ten characters is just the valid code 0000000001, which would not behave as the table
    // expects.
    return s.find_first_of("'\";%_*\\-|") != std::string::npos;
}

// Params, Valid and RowsWithPayload run in parallel: index i means the same parameter in all
// three, so they must have equal length.
struct Method {
    const char* Name;
    std::vector<std::pair<const char*, int>> Params; // label, size
    std::vector<std::string> Valid;
    // Rows in all of the answer when parameter i holds a payload.
    std::vector<int> RowsWithPayload;
};

const std::vector<Method>& methods()
{
    // GetParamDesc has no parameters, so the only case the table derives from it is the one with a
    // parameter too many.
    static const std::vector<Method> m{
        {"GetParamDesc", {}, {}, {}},
        {"GetParamDescCli", {{"cliente", 21}}, {"0000000001"}, {0}},
        {"GetProduto",
         {{"grupo", 10}, {"niveis", 3}, {"grupo de produtos", 10}},
         {"0000000001", "4", "0000000001"},
         {0, -1, 0}}, // -1: levels must be digits
        {"GetValidaProduto",
         {{"grupo de produtos", 10}, {"grupo", 10}, {"codigo", 20}},
         {"0000000001", "0000000001", "1.01.001.0001"},
         {0, 0, 0}},
        // The discount code only takes a row out of element 1: both elements
        // keep the stored duplicate when the code is a stranger's.
        {"GetGeral",
         {{"cliente", 21}, {"grupo", 10}, {"codigo", 20}, {"apresentacao", 1}, {"codigo do desconto", 4}},
         {"0000000001", "0000000001", "1.01.001.0001", "C", "0002"},
         {0, 0, 0, 0, 2}},
    };
    return m;
}

std::string utf8Repeat(const std::string& s, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i) {
        out += s;
    }
    return out;
}

} // namespace

std::string JsonString(const std::string& utf8)
{
    std::string out = "\"";
    // As a signed char, a byte above 0x7F would be negative and fall into the control character
    // branch.
    for (unsigned char c : utf8) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

// Each case names its expected outcome as text: "E" with a JSON-RPC error code, "rows:" with a
// count, or "fail" for a refused delta. Cases are added in groups, from the outermost layer (JSON
// syntax) inwards to the contents of a delta.
std::vector<CraftedRequest> CraftedRequests()
{
    std::vector<CraftedRequest> t;
    // The defaults fit most cases: HTTP status 200 even for a JSON-RPC error, nothing stored, and
    // the usual object as target. The two cases with another target expect 404.
    auto row = [&t](std::string name, std::string body, std::string expect, int status = 200,
                    std::string stores = {}, std::string target = kObject) {
        // The flag comes from the case's name, so wording matters: a name containing "SQL" or
        // "delta", in exactly that case, sets it. It has to be worked out before name is moved
        // into the table.
        const bool database =
            name.find("SQL") != std::string::npos || name.find("delta") != std::string::npos;
        t.push_back({std::move(name), std::move(body), std::move(target), status, std::move(expect),
                     std::move(stores), database});
    };

    // Malformed JSON.
    row("empty body", "", "E-32700");
    row("only spaces", "   \r\n ", "E-32700");
    row("truncated", R"({"jsonrpc":"2.0","id":1,"method":"GetParamDesc","params":[)", "E-32700");
    row("trailing junk", call("GetParamDesc", "[]") + "xyz", "E-32700");
    row("two requests glued", call("GetParamDesc", "[]") + call("GetParamDesc", "[]"), "E-32700");
    row("single quotes", R"({'jsonrpc':'2.0','id':1,'method':'GetParamDesc'})", "E-32700");
    row("comment", R"({"jsonrpc":"2.0",/* x */"id":1,"method":"GetParamDesc"})", "E-32700");
    row("byte order mark", "\xEF\xBB\xBF" + call("GetParamDesc", "[]"), "E-32700");
    // The bytes FF and FE never occur in UTF-8, and they are placed in the text without
    // JsonString.
    row("invalid UTF-8", call("GetParamDescCli", "[\"\xFF\xFE\"]"), "E-32700");
    // In a raw literal the escape reaches the server's parser as six characters; it names the
    // first half of a surrogate pair with no second half.
    row("lone surrogate", call("GetParamDescCli", R"(["\ud800"])"), "E-32700");
    // The brackets balance, so depth is the only thing to refuse.
    row("nesting beyond the parser's depth", std::string(5000, '[') + std::string(5000, ']'), "E-32700");
    // The NUL is added as a char, because a literal converted to std::string would end at it.
    row("NUL byte in the body",
        std::string(R"({"jsonrpc":"2.0","id":1,"method":"GetParamDesc")") + '\0' + "}", "E-32700");

    // Wrong JSON-RPC shapes.
    row("null", "null", "E-32600");
    row("a text", R"("GetParamDesc")", "E-32600");
    row("an array of arrays", "[[]]", "E-32600");
    row("no method", R"({"jsonrpc":"2.0","id":1,"params":[]})", "E-32600");
    row("method null", R"({"jsonrpc":"2.0","id":1,"method":null})", "E-32600");
    row("version as a number", R"({"jsonrpc":2.0,"id":1,"method":"GetParamDesc"})", "E-32600");
    row("params a number", R"({"jsonrpc":"2.0","id":1,"method":"GetParamDesc","params":5})", "E-32600");
    row("params null", R"({"jsonrpc":"2.0","id":1,"method":"GetParamDesc","params":null})", "E-32600");
    row("id an array", R"({"jsonrpc":"2.0","id":[1],"method":"GetParamDesc"})", "E-32600");
    row("id true", R"({"jsonrpc":"2.0","id":true,"method":"GetParamDesc"})", "E-32600");
    row("id too large for a number", R"({"jsonrpc":"2.0","id":1e999,"method":"GetParamDesc"})", "E-32600");
    // Three elements give three outcomes in order: null is no request, GetTudo is no method, and
    // the last call is answered with four rows. One bad element must not spoil the others.
    row("batch of shapes",
        "[null," + call("GetTudo", "[]", "2") + "," + call("GetParamDescCli", R"(["0000000001"])", "3") + "]",
        "E-32600, E-32601, rows:4");

    // Unknown server object or method.
    row("unknown object", call("GetParamDesc", "[]"), "E-32601", 404, {}, "/rpc/KVL07310.rdmOutro");
    row("object name with a path", call("GetParamDesc", "[]"), "E-32601", 404, {},
        "/rpc/../KVL07310.rdmParamDesc");
    row("unknown method", call("DropTable", "[]"), "E-32601");
    row("method with SQL", call("GetParamDesc; DELETE FROM PADESCKVL", "[]"), "E-32601");
    row("method with a NUL", call(std::string("GetParamDesc") + '\0', "[]"), "E-32601");
    row("method of ten thousand letters", call(std::string(10000, 'G'), "[]"), "E-32601");

    // Wrong parameter count or types, for every method.
    for (const Method& m : methods()) {
        const std::string name = m.Name;
        std::vector<std::string> more = m.Valid;
        more.push_back("x");
        row(name + ": one parameter too many", call(name, list(more)), "E-32602");
        // With no parameters there is nothing to leave out, and end() - 1 would be out of range.
        if (!m.Valid.empty()) {
            std::vector<std::string> fewer(m.Valid.begin(), m.Valid.end() - 1);
            row(name + ": one parameter too few", call(name, list(fewer)), "E-32602");
        }
        for (std::size_t i = 0; i < m.Params.size(); ++i) {
            const std::string label = name + " " + m.Params[i].first;
            // Each of these is valid JSON of a type other than text, so the refusal concerns the
            // parameter and not the syntax. Even the levels, which are digits, must come as "4"
            // and not as 4.
            for (const char* wrong : {"12", "null", "true", "{}", "[\"0000000001\"]", "1e999"}) {
                std::string params = "[";
                for (std::size_t j = 0; j < m.Valid.size(); ++j) {
                    // Only parameter i gets the wrong value; its neighbours keep accepted ones.
                    params += (j ? "," : "") + (j == i ? std::string(wrong) : JsonString(m.Valid[j]));
                }
                row(label + " given " + wrong, call(name, params + "]"), "E-32602");
            }
            // Text over its size, and characters outside Windows-1252.
            std::vector<std::string> over = m.Valid;
            // One character past the limit: a size of 21 gives 22 zeros. Zeros also keep the
            // levels numeric, so their length alone is wrong.
            over[i] = std::string(std::size_t(m.Params[i].second) + 1, '0');
            row(label + " over its size", call(name, list(over)), "E-32602");
            over[i] = utf8Repeat("\xC4\x80", 1); // U+0100
            row(label + " with U+0100", call(name, list(over)), "E-32602");
            over[i] = "\xF0\x9F\x98\x80"; // an emoji, a surrogate pair in JSON's terms
            row(label + " with an emoji", call(name, list(over)), "E-32602");
            // SQL metacharacters: plain text, matching nothing.
            for (std::size_t k = 0; k < sqlPayloads().size(); ++k) {
                // The payloads are ASCII, so the cut cannot split a character. At size 1 several
                // of them shrink to the same quote and differ only in their case number.
                std::string payload = sqlPayloads()[k].substr(0, std::size_t(m.Params[i].second));
                if (!meta(payload)) {
                    continue;
                }
                std::vector<std::string> p = m.Valid;
                p[i] = payload;
                // A count of -1 means the parameter is refused before a search. For the last
                // parameter of GetGeral the value is 2, so the case expects "rows:2".
                const int rows = m.RowsWithPayload[i];
                row(label + " holds SQL " + std::to_string(k + 1), call(name, list(p)),
                    rows < 0 ? "E-32602" : "rows:" + std::to_string(rows));
            }
        }
    }

    // NaN and infinities are not JSON; a number past a double's range is refused.
    row("NaN", call("GetParamDescCli", "[NaN]"), "E-32700");
    row("Infinity", call("GetParamDescCli", "[Infinity]"), "E-32700");
    // The bare word is no JSON number and the whole body fails to parse. 1e999 below follows the
    // number grammar, so the body parses and the refusal comes as a parameter error.
    row("-Infinity in a delta", setParamDesc(insertDelta([] {
            Values v = newRow();
            v[10] = "-Infinity";
            return v;
        }())),
        "E-32700");
    row("1e999 in a delta", setParamDesc(insertDelta([] {
            Values v = newRow();
            v[10] = "1e999";
            return v;
        }())),
        "E-32602");
    // Here the new row is fine and the old one holds the number, so both images of a change are
    // covered.
    row("-1e999 in an old row",
        setParamDesc(updateDelta(
            [] {
                Values v = storedRow();
                v[10] = "-1e999";
                return v;
            }(),
            storedRow())),
        "E-32602");

    // The delta parameter's own type.
    for (const char* wrong : {"\"x\"", "12", "null", "[]", "true"}) {
        // Each value stands unquoted inside the array: valid JSON and the right number of
        // parameters, but no object.
        row(std::string("SetParamDesc given ") + wrong, call("SetParamDesc", std::string("[") + wrong + "]"),
            "E-32602");
    }

    // Deltas the server cannot take: refused whole, with a message.
    row("delta: a percentage as text", setParamDesc(insertDelta([] {
            Values v = newRow();
            v[10] = JsonString("7.5");
            return v;
        }())),
        "fail");
    // Just above the limit of 100, by one unit in the fourth decimal.
    row("delta: a percentage over 100", setParamDesc(insertDelta([] {
            Values v = newRow();
            v[10] = "100.0001";
            return v;
        }())),
        "fail");
    row("delta: a row shorter than its fields",
        setParamDesc(R"({"fields":)" + fieldsJson() +
                     R"(,"changes":[{"op":"insert","new":["0000000001"]}]})"),
        "fail");
    row("delta: an unknown change",
        setParamDesc(R"({"fields":)" + fieldsJson() + R"(,"changes":[{"op":"upsert","new":)" +
                     values(newRow()) + "}]}"),
        "fail");
    // Two fields and two values agree in number, so the repeated name is the only thing wrong.
    row("delta: a field declared twice",
        setParamDesc(R"({"fields":[{"name":"CDCLIENTE","type":"string","size":21},)"
                     R"({"name":"CDCLIENTE","type":"string","size":21}],)"
                     R"("changes":[{"op":"insert","new":["0000000001","0000000002"]}]})"),
        "fail");
    // The value is an ordinary ten-character code; only the declared size is out of bounds.
    row("delta: a size of two billion",
        setParamDesc(R"({"fields":[{"name":"CDCLIENTE","type":"string","size":2000000000}],)"
                     R"("changes":[{"op":"insert","new":["0000000001"]}]})"),
        "fail");
    for (std::size_t i = 0; i < rowFields().size(); ++i) {
        const Field& f = rowFields()[i];
        // The percentage has no length to exceed and holds no text; the cases above deal with it.
        if (!f.Size) {
            continue;
        }
        const std::string label = std::string("delta ") + f.Name;
        Values v = newRow();
        // Index i addresses the same field in rowFields and in the row. A name over its size is
        // refused just like a code, although it is not stored.
        v[i] = JsonString(std::string(std::size_t(f.Size) + 1, '0'));
        row(label + " over its size", setParamDesc(insertDelta(v)), "fail");
        v[i] = JsonString("\xC4\x80");
        row(label + " with U+0100", setParamDesc(insertDelta(v)), "fail");
        // SQL metacharacters in every field of a row: codes match nothing in
        // the catalogue and are refused; names travel and are never stored.
        for (std::size_t k = 0; k < sqlPayloads().size(); ++k) {
            const std::string payload = sqlPayloads()[k].substr(0, std::size_t(f.Size));
            // "*" is a value of the codes: a new code, or no product.
            if (!meta(payload) || (f.Code && payload == "*")) {
                continue;
            }
            // The update differs from the stored row in field i alone. An accepted one expects
            // "rows:0".
            Values changed = storedRow();
            changed[i] = JsonString(payload);
            row(label + " holds SQL " + std::to_string(k + 1),
                setParamDesc(updateDelta(storedRow(), changed)), f.Code ? "fail" : "rows:0");
            // With the payload in the old row, the new row is the stored one unchanged, so the
            // refusal can come only from the old image. Names are not tried this way.
            if (f.Code) {
                row(label + " of the old row holds SQL " + std::to_string(k + 1),
                    setParamDesc(updateDelta(changed, storedRow())), "fail");
            }
        }
    }
    // A code the desk gives is stored as the plain text it is.
    row("delta: a new row whose code holds quotes", setParamDesc(insertDelta([] {
            Values v = newRow();
            // Four characters, exactly the size of CDPADESCKVLV. The expected stored row below
            // lists code, subgroup, product, presentation and percentage, joined by bars.
            v[11] = JsonString("';\"-");
            return v;
        }())),
        "rows:0", 200, "';\"-|0000000004|*|C|7.5");
    row("delta: a code with U+0081, which Windows-1252 leaves unassigned", setParamDesc(insertDelta([] {
            Values v = newRow();
            // Nine zeros and one character make ten, the size of CDSUBGRPROD, so length is no
            // reason to refuse it. The tab in the next case fills the same place.
            v[8] = JsonString("000000000\xC2\x81");
            return v;
        }())),
        "fail");
    row("delta: control character in a code", setParamDesc(insertDelta([] {
            Values v = newRow();
            v[8] = JsonString("000000000\t");
            return v;
        }())),
        "fail");
    return t;
}

std::vector<std::string> CodecSeeds()
{
    // The seeds are well-formed JSON and cover the three kinds of change, packets with rows, a
    // null cell, and answers of both outcomes. The last is no packet at all, just numbers, an
    // exponent, literals and nesting.
    return {
        insertDelta(newRow()),
        updateDelta(storedRow(), newRow()),
        R"({"fields":)" + fieldsJson() + R"(,"changes":[{"op":"delete","old":)" + values(storedRow()) + "}]}",
        R"({"fields":)" + fieldsJson() + R"(,"rows":[)" + values(storedRow()) + "," + values(newRow()) + "]}",
        R"({"fields":[{"name":"CDGRPRODRELORCA","type":"string","size":10}],"rows":[["0000000001"],[null]]})",
        R"({"ok":true,"data":[{"fields":[],"rows":[]},{"fields":[],"rows":[]}]})",
        R"({"ok":false,"message":"O desconto foi alterado ou excluído por outro usuário."})",
        R"([1,-2.5e10,"x",null,true,{"a":{"b":[]}}])",
    };
}

} // namespace kvl::rel
