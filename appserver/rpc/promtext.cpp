/*
 * Builds a Prometheus text page by appending to one string. A caller writes Family() once for a
 * metric and then its Sample() lines, in that order, since nothing here sorts or regroups what was
 * appended. Both Sample() overloads go through head(), which writes the name and labels, and then
 * add the value and the line feed.
 */
#include "appserver/rpc/promtext.h"

#include <charconv>
#include <cmath>

namespace kvl::appserver {

namespace {

// HELP text: backslash and line feed escaped; label values also the quote.
void escaped(std::string& out, std::string_view text, bool quote)
{
    for (const char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (quote && c == '"') {
            out += "\\\"";
        } else {
            out += c;
        }
    }
}

} // namespace

void PromText::Family(std::string_view name, std::string_view type, std::string_view help)
{
    m_text.append("# HELP ").append(name).push_back(' ');
    escaped(m_text, help, false);
    m_text.append("\n# TYPE ").append(name).push_back(' ');
    m_text.append(type).push_back('\n');
}

void PromText::head(std::string_view name, Labels labels)
{
    // The name, or the closing brace, is followed by the one space that separates it from the
    // value, so callers append the value directly.
    m_text.append(name);
    if (labels.size() == 0) {
        m_text.push_back(' ');
        return;
    }
    m_text.push_back('{');
    bool first = true;
    for (const auto& [key, value] : labels) {
        if (!first) {
            m_text.push_back(',');
        }
        first = false;
        m_text.append(key).append("=\"");
        escaped(m_text, value, true);
        m_text.push_back('"');
    }
    m_text.append("} ");
}

void PromText::Sample(std::string_view name, Labels labels, double value)
{
    head(name, labels);
    // std::to_chars would write "inf" and "nan", which are not the format's spellings.
    if (std::isinf(value)) {
        m_text.append(value > 0 ? "+Inf" : "-Inf");
    } else if (std::isnan(value)) {
        m_text.append("NaN");
    } else {
        // Shortest text that reads back as the same double; never the locale's comma.
        char buffer[32];
        // The longest shortest form of a double has 24 characters, so 32 suffice and r.ec needs no
        // check.
        const auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
        m_text.append(buffer, r.ptr);
    }
    m_text.push_back('\n');
}

void PromText::Sample(std::string_view name, Labels labels, unsigned long long value)
{
    head(name, labels);
    m_text.append(std::to_string(value)).push_back('\n');
}

} // namespace kvl::appserver
