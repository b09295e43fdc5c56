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
#include <string_view>

namespace kvl::jsonexact {

// As boost::json::parser::write followed by release: the whole text must be
// one JSON value, built in storage. On failure ec is set, the value is null
// and *used (when given) says how many bytes were read.
KVL_PLATFORM_DATA_EXPORT boost::json::value Parse(std::string_view text, boost::system::error_code& ec,
                                                  boost::json::storage_ptr storage = {},
                                                  const boost::json::parse_options& options = {},
                                                  std::size_t* used = nullptr);

} // namespace kvl::jsonexact
