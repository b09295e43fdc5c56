/*
 * Both ways of an HTTP body's coding share one BodyCodingState: DecodeAnswer notes from an
 * answer's Accept-Encoding whether the server takes zstd, and EncodeRequest goes by that for the
 * requests that follow.
 */
#include "platform/net/linkcoding.h"

#include "platform/data/contentcoding.h"

namespace kvl::net {

namespace http = boost::beast::http;

void EncodeRequest(http::request<http::string_body>& request, const BodyCodingState& state)
{
    request.set(http::field::accept_encoding, "zstd");
    std::string& body = request.body();
    if (!state.serverTakesZstd || state.loopbackPeer || body.size() < kCompressRequestMin)
        return;
    std::string packed = coding::Compress(body, coding::Coding::Zstd);
    // Bytes that do not shrink go plain, with no Content-Encoding.
    if (packed.size() >= body.size())
        return;
    body = std::move(packed);
    request.set(http::field::content_encoding, "zstd");
}

bool DecodeAnswer(http::response<http::string_body>& response, std::size_t limit, BodyCodingState& state)
{
    // An answer without this header leaves the earlier finding as it was.
    if (const auto it = response.find(http::field::accept_encoding); it != response.end()) {
        const std::string_view takes(it->value());
        state.serverTakesZstd = coding::Preferred(takes) == coding::Coding::Zstd;
    }
    const auto it = response.find(http::field::content_encoding);
    if (it == response.end())
        return true;
    const auto c = coding::FromName(std::string_view(it->value()));
    // An unknown name leaves c empty, which is not equal to Identity, so it returns false just as
    // gzip does.
    if (!c || *c == coding::Coding::Gzip) // only zstd was asked for
        return c == coding::Coding::Identity;
    if (*c == coding::Coding::Identity)
        return true;
    std::string plain;
    if (coding::Decompress(response.body(), *c, limit, plain) != coding::Expanded::Ok)
        return false;
    response.body() = std::move(plain);
    // The body is plain now, so the header must not go on naming a coding.
    response.erase(http::field::content_encoding);
    return true;
}

} // namespace kvl::net
