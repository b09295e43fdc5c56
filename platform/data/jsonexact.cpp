/*
 * Parses a complete JSON text with Boost's basic_parser and a handler that rereads doubles from
 * their text. The parser calls the handler in document order; each value is pushed on a
 * value_stack, and the end of an array or object folds its members into one value. When a
 * MemberNumbers is given, the handler also tracks the open containers to collect one number text
 * per request. Parse sets the result's storage before parsing and releases the value only if no
 * error was set.
 */
#include "platform/data/jsonexact.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <string>

namespace kvl::jsonexact {

namespace json = boost::json;
using boost::system::error_code;

namespace {

// Builds the value as boost::json::parser does, but reads doubles from their
// text with std::from_chars, which rounds correctly.
class Handler : public HandlerLimits {
public:
    explicit Handler(json::storage_ptr sp) : Stack(std::move(sp)) {}

    json::value_stack Stack;
    MemberNumbers* Numbers = nullptr;

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_array_begin(error_code&)
    {
        enter(false);
        return true;
    }
    bool on_array_end(std::size_t n, error_code&)
    {
        leave();
        Stack.push_array(n);
        return true;
    }
    bool on_object_begin(error_code&)
    {
        enter(true);
        return true;
    }
    bool on_object_end(std::size_t n, error_code&)
    {
        leave();
        Stack.push_object(n);
        return true;
    }
    bool on_string_part(json::string_view s, std::size_t, error_code&)
    {
        Stack.push_chars(s);
        return true;
    }
    bool on_string(json::string_view s, std::size_t, error_code&)
    {
        value(true);
        Stack.push_string(s);
        return true;
    }
    bool on_key_part(json::string_view s, std::size_t, error_code&)
    {
        if (Numbers) {
            m_key.append(s.data(), s.size());
        }
        Stack.push_chars(s);
        return true;
    }
    bool on_key(json::string_view s, std::size_t, error_code&)
    {
        if (Numbers) {
            m_key.append(s.data(), s.size());
            // The key may have come in pieces, so it is compared only now that it is whole, then
            // cleared for the next one.
            m_memberNext = requestLevel() && m_key == Numbers->Key;
            m_key.clear();
        }
        Stack.push_key(s);
        return true;
    }
    bool on_number_part(json::string_view s, error_code&)
    {
        m_number.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t i, json::string_view s, error_code&)
    {
        number(s);
        Stack.push_int64(i);
        return true;
    }
    bool on_uint64(std::uint64_t u, json::string_view s, error_code&)
    {
        number(s);
        Stack.push_uint64(u);
        return true;
    }
    bool on_double(double d, json::string_view s, error_code&)
    {
        // s is only the last piece of the number; from_chars needs the joined text, before
        // number() clears it.
        m_number.append(s.data(), s.size());
        double exact = 0;
        const auto r = std::from_chars(m_number.data(), m_number.data() + m_number.size(), exact);
        // Out of range (an overflow to infinity): Boost's value stands.
        Stack.push_double(r.ec == std::errc() ? exact : d);
        // The last piece is already in m_number, so an empty one is passed to avoid adding it
        // twice.
        number({});
        return true;
    }
    bool on_bool(bool b, error_code&)
    {
        value(true);
        Stack.push_bool(b);
        return true;
    }
    bool on_null(error_code&)
    {
        value(true);
        Stack.push_null();
        return true;
    }
    bool on_comment_part(json::string_view, error_code&) { return true; }
    bool on_comment(json::string_view, error_code&) { return true; }

private:
    // Inside a request object: the top object, or an object member of the top array.
    bool requestLevel() const
    {
        // In [{"id":7}] m_open is {false, true} at the key, which matches; in {"a":{"id":7}} the
        // inner key sees {true, true}, which does not.
        return (m_open.size() == 1 && m_open[0]) || (m_open.size() == 2 && !m_open[0] && m_open[1]);
    }
    // At the start of every value: one entry per request (the top value
    // unless it is an array, or a member of the top array).
    void value(bool notArray)
    {
        // For [{"id":7},5] the outer array adds nothing, the object adds an entry that later
        // becomes "7", and the 5 adds one that stays empty.
        if (Numbers && ((m_open.empty() && notArray) || (m_open.size() == 1 && !m_open[0]))) {
            Numbers->Texts.emplace_back();
        }
        // Whatever value follows the key ends the wait, so in {"id":[7]} the array clears the flag
        // and the 7 is not taken.
        m_memberNext = false;
    }
    void enter(bool object)
    {
        // This must come before the push: value() judges the container by the level it sits in,
        // not by the one it opens.
        value(object);
        if (Numbers) {
            m_open.push_back(object);
        }
    }
    void leave()
    {
        if (Numbers) {
            m_open.pop_back();
        }
    }
    void number(json::string_view last)
    {
        // The entry was added when the request object opened. The text is stored before value()
        // runs, because value() clears m_memberNext. If the member is repeated with numbers, the
        // last one wins.
        if (m_memberNext && !Numbers->Texts.empty()) {
            m_number.append(last.data(), last.size());
            Numbers->Texts.back() = m_number;
        }
        m_number.clear();
        value(true);
    }

    std::string m_number; // a number's text so far
    // Only while numbers are asked for:
    std::vector<bool> m_open; // the arrays and objects open, true: object
    std::string m_key;
    bool m_memberNext = false;
};

} // namespace

json::value Parse(std::string_view text, error_code& ec, json::storage_ptr storage,
                  const json::parse_options& options, std::size_t* used, MemberNumbers* numbers)
{
    json::basic_parser<Handler> parser(options, json::storage_ptr());
    // The constructor argument above serves only the stack's working memory; reset() names the
    // storage the result is built in and has to precede the first push.
    parser.handler().Stack.reset(std::move(storage));
    // Texts is only appended to, so entries from an earlier call would remain, and after an error
    // it keeps what was gathered until then.
    parser.handler().Numbers = numbers;
    // The false says that no more input follows, so a text cut off in the middle is an error and
    // not a pause.
    const std::size_t n = parser.write_some(false, text.data(), text.size(), ec);
    if (used) {
        *used = n;
    }
    // The parser stops after the first complete value without an error, so "{} {}" is caught by
    // its unread rest.
    if (!ec && n < text.size()) {
        ec = json::error::extra_data;
    }
    if (ec) {
        return nullptr;
    }
    return parser.handler().Stack.release();
}

} // namespace kvl::jsonexact
