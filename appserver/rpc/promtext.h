#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace kvl::appserver {

// A writer of the Prometheus text exposition format, version 0.0.4: each
// family's HELP and TYPE lines, then its samples. Debian has no package of
// a Prometheus client library for C++, and the format is a few rules: this
// is the whole of them that the server's metrics need.
class PromText {
public:
    using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

    // type: counter | gauge | histogram
    void Family(std::string_view name, std::string_view type, std::string_view help);
    void Sample(std::string_view name, Labels labels, double value);
    void Sample(std::string_view name, Labels labels, unsigned long long value);

    const std::string& Text() const noexcept { return m_text; }
    std::string Take() { return std::move(m_text); }

private:
    void head(std::string_view name, Labels labels);
    std::string m_text;
};

} // namespace kvl::appserver
