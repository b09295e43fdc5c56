#pragma once

// Compressed bodies on the server's side of HTTP: which coding an answer
// gets, and a request body expanded within the body limit. The answer
// budget (CallLimits) is spent on the JSON before it is compressed.

#include "appserver/rpc/dispatcher.h"
#include "platform/data/contentcoding.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kvl::appserver {

// When answers are compressed for a client that accepts it.
enum class Compression {
    Auto, // not for a peer on a loopback address: there it costs more time than the bytes it saves
    On,
    Off,
};

std::optional<Compression> CompressionFromName(std::string_view name);

// The coding of the answers to a request with that Accept-Encoding.
coding::Coding AnswerCoding(std::string_view acceptEncoding, Compression policy, bool loopbackPeer);

// The body compressed in place when it is at least minBytes long and shrinks
// by a tenth or more; the coding it ended in.
coding::Coding EncodeBody(std::string& body, coding::Coding wanted, std::size_t minBytes);

// The request body expanded in place, or the refusal to answer instead: 413
// past limit (a frame that declares more is refused unexpanded), 400 for
// bytes that are not of the coding.
std::optional<Reply> DecodeBody(std::string& body, coding::Coding coding, std::size_t limit);

} // namespace kvl::appserver
