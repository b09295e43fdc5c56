/*
 * Picks the coding of an answer and packs or expands bodies in place; Identity means there is
 * nothing to do in either direction, and a body that cannot be expanded comes back as a finished
 * Reply, not an exception.
 */
#include "appserver/http/bodycoding.h"

namespace kvl::appserver {

// The match is exact and case-sensitive; another spelling, or an empty name, gives nullopt for the
// caller to handle.
std::optional<Compression> CompressionFromName(std::string_view name)
{
    if (name == "auto")
        return Compression::Auto;
    if (name == "on")
        return Compression::On;
    if (name == "off")
        return Compression::Off;
    return std::nullopt;
}

coding::Coding AnswerCoding(std::string_view acceptEncoding, Compression policy, bool loopbackPeer)
{
    if (policy == Compression::Off || (policy == Compression::Auto && loopbackPeer) || acceptEncoding.empty())
        return coding::Coding::Identity;
    return coding::Preferred(acceptEncoding);
}

coding::Coding EncodeBody(std::string& body, coding::Coding wanted, std::size_t minBytes)
{
    if (wanted == coding::Coding::Identity || body.size() < minBytes)
        return coding::Coding::Identity;
    std::string packed = coding::Compress(body, wanted);
    // The tenth is rounded down: for 1005 bytes the bound is 1005 - 100 = 905, so 905 packed bytes
    // are kept and 906 leave the body as it was.
    if (packed.size() > body.size() - body.size() / 10)
        return coding::Coding::Identity;
    body = std::move(packed);
    return wanted;
}

std::optional<Reply> DecodeBody(std::string& body, coding::Coding coding, std::size_t limit)
{
    if (coding == coding::Coding::Identity)
        return std::nullopt;
    std::string plain;
    switch (coding::Decompress(body, coding, limit, plain)) {
    case coding::Expanded::Ok:
        // The body is replaced on full success alone; the refusals below answer without using it.
        body = std::move(plain);
        return std::nullopt;
    case coding::Expanded::TooLarge:
        return Reply{413, Dispatcher::MessageBody("Corpo do pedido grande demais depois de descomprimido."),
                     "-"};
    case coding::Expanded::Malformed:
        break;
    }
    return Reply{
        400,
        Dispatcher::MessageBody(std::string("Corpo do pedido não está em ") + coding::Name(coding) + "."),
        "-"};
}

} // namespace kvl::appserver
