#pragma once

#include "platform/data/platform_data_export.h"

// JSON parsing for the codec and the server's dispatcher, with every number
// read exactly. Boost.JSON 1.81 may land one unit off in the last place for
// numbers of sixteen or more significant digits, so a value read from the
// database and sent back as a delta's old value would no longer equal the
// stored one: a row that looks changed by another desk, for ever. Include it
// only from .cpp files that use Boost.JSON already.

#include <boost/json/parse_options.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace kvl::jsonexact {

// The size limits a boost::json::basic_parser handler declares: Boost's own,
// for every handler of the tree.
struct HandlerLimits {
    static constexpr std::size_t max_object_size = boost::json::object::max_size();
    static constexpr std::size_t max_array_size = boost::json::array::max_size();
    static constexpr std::size_t max_key_size = boost::json::string::max_size();
    static constexpr std::size_t max_string_size = boost::json::string::max_size();
};

// The text of a number as it was sent, for one member of each request of a
// JSON-RPC body (the top value, or each member of a top array): echoed from
// its parsed value, an id could come back as another number (beyond 2^53,
// or written with an exponent).
struct MemberNumbers {
    std::string Key;                // the member, e.g. "id"
    std::vector<std::string> Texts; // one per request; "" where it is not a number
};

// As boost::json::parser::write followed by release: the whole text must be
// one JSON value, built in storage. On failure ec is set, the value is null
// and *used (when given) says how many bytes were read. numbers, when given,
// is filled in the same pass.
KVL_PLATFORM_DATA_EXPORT boost::json::value Parse(std::string_view text, boost::system::error_code& ec,
                                                  boost::json::storage_ptr storage = {},
                                                  const boost::json::parse_options& options = {},
                                                  std::size_t* used = nullptr,
                                                  MemberNumbers* numbers = nullptr);

} // namespace kvl::jsonexact
