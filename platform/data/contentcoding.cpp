/*
 * Compresses and expands bodies with zstd or gzip and reads the HTTP header values that choose
 * between them. Header parsing works on views into the caller's text, trimming blanks and ignoring
 * case. Both decoders grow the output in bounded steps and test it against the limit after each
 * step, so a small body cannot swell far past it before being refused. On a refusal the output may
 * hold a partial expansion, so it means something only when the result is Ok.
 */
#include "platform/data/contentcoding.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <zlib.h>
#include <zstd.h>

namespace kvl::coding {

namespace {

// zstd's fastest levels: at 1 a 1.7 MB answer compresses in about 4 ms to
// an eighth; higher levels gain a few percent for twice the time.
constexpr int kZstdLevel = 1;
constexpr int kGzipLevel = 1;
// A window beyond this is refused: our own frames use 2^19 at level 1, and a
// frame asking for the decoder's default maximum (128 MiB) would make it
// allocate that much before its first byte.
constexpr int kZstdWindowLogMax = 24;
// Output grows by at most 256 KiB per decoder call, so memory follows what was really produced.
constexpr std::size_t kStep = 256 * 1024;

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

bool same(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // tolower needs a value in the unsigned char range; a negative char would be
               // undefined behaviour.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The q value of one Accept-Encoding member: 1 without one, 0 for "q=0".
bool acceptable(std::string_view params)
{
    // Takes one parameter per turn, split at ';', and stops at the first q; other parameters are
    // skipped.
    while (!params.empty()) {
        const std::size_t semi = params.find(';');
        const std::string_view p = trim(params.substr(0, semi));
        params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
        if (p.size() >= 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
            const std::string_view q = trim(p.substr(2));
            // Only zero or not zero matters: "0.5" holds a '5' and is accepted, while "0.00" has
            // nothing but zeros and dots. An empty "q=" is refused too.
            return q.find_first_not_of("0.") != std::string_view::npos; // "0", "0.0", "0.000": refused
        }
    }
    return true;
}

// Lets unique_ptr release the context on every return path.
struct DCtxFree {
    void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

Expanded unzstd(std::string_view data, std::size_t limit, std::string& out)
{
    // Reads only the frame header. A size that is not declared is no error; the limit is then
    // enforced while expanding.
    const unsigned long long declared = ZSTD_getFrameContentSize(data.data(), data.size());
    if (declared == ZSTD_CONTENTSIZE_ERROR)
        return Expanded::Malformed;
    if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared > limit)
        return Expanded::TooLarge;
    std::unique_ptr<ZSTD_DCtx, DCtxFree> ctx(ZSTD_createDCtx());
    if (!ctx)
        return Expanded::Malformed;
    // Must be set before the first decompress call, since the window is allocated when the frame
    // header is read.
    ZSTD_DCtx_setParameter(ctx.get(), ZSTD_d_windowLogMax, kZstdWindowLogMax);
    out.clear();
    if (declared != ZSTD_CONTENTSIZE_UNKNOWN)
        out.reserve(static_cast<std::size_t>(declared));
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    // Zero means a frame is complete and flushed, so it starts at 1 to count as unfinished. The
    // loop goes on after the input is used up because the decoder may still hold output that did
    // not fit.
    std::size_t last = 1;
    while (in.pos < in.size || last != 0) {
        const std::size_t room = std::min(kStep, limit - out.size() + 1); // one byte more: over the limit
        if (room == 0)
            return Expanded::TooLarge;
        const std::size_t had = out.size();
        // The string is widened for the decoder to write into, then cut back to the o.pos bytes it
        // filled.
        out.resize(had + room);
        ZSTD_outBuffer o{out.data() + had, room, 0};
        last = ZSTD_decompressStream(ctx.get(), &o, &in);
        out.resize(had + o.pos);
        if (ZSTD_isError(last))
            return Expanded::Malformed;
        // With a limit of 10 the room is 11 bytes: a body of exactly 10 ends normally, and an
        // eleventh byte proves it too large.
        if (out.size() > limit)
            return Expanded::TooLarge;
        if (in.pos == in.size && last != 0 && o.pos < room)
            return Expanded::Malformed; // cut short: the frame wants more input
    }
    return Expanded::Ok;
}

Expanded gunzip(std::string_view data, std::size_t limit, std::string& out)
{
    z_stream z{};
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer, so a bare zlib or
    // deflate stream is refused.
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK)
        return Expanded::Malformed;
    // Declared after a successful init, so inflateEnd runs on every return below.
    struct End {
        z_stream& z;
        ~End() { inflateEnd(&z); }
    } end{z};
    out.clear();
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    // zlib counts input in a uInt; a body whose size does not survive the narrowing is refused
    // before any of it is read.
    if (data.size() != z.avail_in)
        return Expanded::TooLarge;
    for (;;) {
        const std::size_t room = std::min(kStep, limit - out.size() + 1);
        const std::size_t had = out.size();
        out.resize(had + room);
        z.next_out = reinterpret_cast<Bytef*>(out.data() + had);
        z.avail_out = static_cast<uInt>(room);
        const int r = inflate(&z, Z_NO_FLUSH);
        out.resize(had + room - z.avail_out);
        if (out.size() > limit)
            return Expanded::TooLarge;
        // The stream must end exactly where the body does; bytes left after the gzip trailer make
        // it malformed.
        if (r == Z_STREAM_END)
            return z.avail_in == 0 ? Expanded::Ok : Expanded::Malformed;
        // Z_BUF_ERROR with a full output buffer only means more room is needed, so the loop goes
        // round again.
        if (r != Z_OK && !(r == Z_BUF_ERROR && z.avail_out == 0))
            return Expanded::Malformed;
        if (z.avail_in == 0 && z.avail_out != 0)
            return Expanded::Malformed; // cut short
    }
}

std::string gzip(std::string_view data)
{
    z_stream z{};
    deflateInit2(&z, kGzipLevel, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // deflateBound is the worst case for these settings, so one Z_FINISH call has room for the
    // whole result, trimmed afterwards to what was written.
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
}

} // namespace

std::optional<Coding> FromName(std::string_view value)
{
    value = trim(value);
    // A missing or blank value means the body was sent as it is.
    if (value.empty() || same(value, "identity"))
        return Coding::Identity;
    if (same(value, "zstd"))
        return Coding::Zstd;
    if (same(value, "gzip") || same(value, "x-gzip"))
        return Coding::Gzip;
    return std::nullopt;
}

const char* Name(Coding coding)
{
    switch (coding) {
    case Coding::Zstd:
        return "zstd";
    case Coding::Gzip:
        return "gzip";
    case Coding::Identity:
        break;
    }
    return "identity";
}

Coding Preferred(std::string_view accept)
{
    // The Named flags keep "refused" apart from "not mentioned". In "zstd;q=0, *" zstd is named
    // and refused, so the star cannot bring it back, and it falls to gzip.
    bool zstd = false, gzip = false, zstdNamed = false, gzipNamed = false, any = false;
    while (!accept.empty()) {
        const std::size_t comma = accept.find(',');
        const std::string_view member = accept.substr(0, comma);
        accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
        const std::size_t semi = member.find(';');
        const std::string_view name = trim(member.substr(0, semi));
        const bool ok =
            acceptable(semi == std::string_view::npos ? std::string_view() : member.substr(semi + 1));
        if (same(name, "zstd")) {
            zstdNamed = true;
            zstd = ok;
        } else if (same(name, "gzip") || same(name, "x-gzip")) {
            gzipNamed = true;
            gzip = ok;
        } else if (name == "*") {
            any = ok;
        }
    }
    // q values do not rank the codings: "gzip, zstd;q=0.1" still gives zstd.
    if (zstd || (!zstdNamed && any))
        return Coding::Zstd;
    if (gzip || (!gzipNamed && any))
        return Coding::Gzip;
    return Coding::Identity;
}

std::string Compress(std::string_view data, Coding coding)
{
    switch (coding) {
    case Coding::Zstd: {
        // Sized for the worst case, since incompressible data can come out slightly larger than it
        // went in.
        std::string out(ZSTD_compressBound(data.size()), '\0');
        const std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), kZstdLevel);
        if (ZSTD_isError(n))
            return std::string(data);
        out.resize(n);
        return out;
    }
    case Coding::Gzip:
        return gzip(data);
    case Coding::Identity:
        break;
    }
    return std::string(data);
}

Expanded Decompress(std::string_view data, Coding coding, std::size_t limit, std::string& out)
{
    switch (coding) {
    case Coding::Zstd:
        return unzstd(data, limit, out);
    case Coding::Gzip:
        return gunzip(data, limit, out);
    case Coding::Identity:
        break;
    }
    // Nothing is expanded here, but the limit holds for plain bodies as well.
    if (data.size() > limit)
        return Expanded::TooLarge;
    out.assign(data);
    return Expanded::Ok;
}

} // namespace kvl::coding
