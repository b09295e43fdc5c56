#pragma once

// Compressed bodies on the desk's side of the link: answers are asked for in
// zstd and expanded within the answer limit; a large request body goes
// compressed once the server has said it takes zstd, unless the server is on
// a loopback address (there compressing costs more than the bytes it saves).
// Internal to platform_net.

#include <boost/beast/http.hpp>
#include <cstddef>
#include <string>

namespace kvl::net {

// A request body below this goes as it is: it fits a few packets anyway.
constexpr std::size_t kCompressRequestMin = 16u * 1024u;

struct BodyCodingState {
    bool serverTakesZstd = false; // its last answer named zstd in Accept-Encoding
    bool loopbackPeer = true;
};

// Sets Accept-Encoding, and compresses the body when it is worth it.
void EncodeRequest(boost::beast::http::request<boost::beast::http::string_body>& request,
                   const BodyCodingState& state);

// Expands the answer's body in place as its Content-Encoding says, at most
// limit bytes, and notes what the server takes. False for a coding we did not
// ask for or bytes that are not of it.
bool DecodeAnswer(boost::beast::http::response<boost::beast::http::string_body>& response, std::size_t limit,
                  BodyCodingState& state);

} // namespace kvl::net
