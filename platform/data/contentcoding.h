#pragma once

// HTTP content codings of request and answer bodies (RFC 9110 8.4), shared
// by the server and the desk's link: zstd first, gzip for any other client.
// Expansion is bounded: a body that would grow past its limit is refused,
// where its frame says so before any byte is expanded.

#include "platform/data/platform_data_export.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kvl::coding {

enum class Coding { Identity, Zstd, Gzip };

// The coding a Content-Encoding value names; nullopt for one we do not
// speak (or a list of several).
KVL_PLATFORM_DATA_EXPORT std::optional<Coding> FromName(std::string_view value);
KVL_PLATFORM_DATA_EXPORT const char* Name(Coding coding);

// The best coding an Accept-Encoding value allows: zstd, else gzip, else
// identity ("q=0" refuses a coding, "*" stands for those not named).
KVL_PLATFORM_DATA_EXPORT Coding Preferred(std::string_view acceptEncoding);

KVL_PLATFORM_DATA_EXPORT std::string Compress(std::string_view data, Coding coding);

enum class Expanded { Ok, TooLarge, Malformed };

// Into out, at most limit bytes. TooLarge as soon as it is known the body
// grows beyond limit (before expanding anything when a zstd frame declares
// its size); Malformed for bytes that are not one whole body of the coding.
KVL_PLATFORM_DATA_EXPORT Expanded Decompress(std::string_view data, Coding coding, std::size_t limit,
                                             std::string& out);

} // namespace kvl::coding
