// The wire codec of packets, deltas and values. What it decodes it must
// encode again, and the encoding must decode to the same value: the desk and
// the server meet only through it.
#include "platform/data/codec.h"
#include "platform/data/exceptions.h"
#include "platform/data/packetreader.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void fault(const char* what, std::string_view input)
{
    // The view carries no terminating NUL, so its length goes in as the precision; %s still stops
    // at a NUL byte inside the input, and the printed text may then be shorter than what was fed.
    std::fprintf(stderr, "codec fault: %s\ninput: %.*s\n", what, int(input.size()), input.data());
    std::abort();
}

bool samePacket(const kvl::Packet& a, const kvl::Packet& b)
{
    return a.Fields == b.Fields && a.Rows == b.Rows;
}

bool sameDelta(const kvl::Delta& a, const kvl::Delta& b)
{
    // Equal sizes are settled first because the loop indexes both lists with one counter. Order
    // counts: the same changes in another sequence are a different delta.
    if (!(a.Fields == b.Fields) || a.Changes.size() != b.Changes.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.Changes.size(); ++i) {
        const kvl::Change& x = a.Changes[i];
        const kvl::Change& y = b.Changes[i];
        if (x.Op != y.Op || !(x.Old == y.Old) || !(x.New == y.New)) {
            return false;
        }
    }
    return true;
}

// Only the first decode may refuse. The input is never compared with the encoding, so a second
// spelling of a value is fine as long as its encoding is stable.
template <typename Decode, typename Encode, typename Same>
void roundTrip(std::string_view input, Decode decode, Encode encode, Same same, const char* kind)
{
    // Holds the value beyond the try block without needing a default constructor for the decoded
    // type.
    std::optional<decltype(decode(input))> first;
    try {
        first.emplace(decode(input));
    } catch (const kvl::Exception&) {
        return; // refused, as it may be
    }
    std::string text;
    try {
        text = encode(*first);
    } catch (const kvl::Exception&) {
        fault(kind, input); // decoded, yet cannot be sent on
    }
    try {
        const auto second = decode(text);
        // Checks the value, then the text byte for byte. If encoding the second value throws, the
        // catch below reports it too.
        if (!same(*first, second) || encode(second) != text) {
            fault(kind, input);
        }
    } catch (const kvl::Exception&) {
        fault(kind, input); // its own encoding refused
    }
}

// The desk's streaming reader gives what the codec gives, refusals included.
void sameAsReader(std::string_view input)
{
    // Folds either result into one string; the prefixes keep a value from matching a refusal with
    // the same text. Refusals must agree in message as well.
    auto outcome = [&](auto decode) {
        try {
            return "value " + kvl::codec::EncodeVariant(decode(input));
        } catch (const kvl::Exception& e) {
            return "refused " + e.Message().toStdString();
        }
    };
    if (outcome([](std::string_view s) { return kvl::codec::DecodeVariant(s); }) !=
        outcome([](std::string_view s) { return kvl::packetreader::DecodeVariant(s); })) {
        fault("reader", input);
    }
}

} // namespace

// Every input goes through all four checks, since a refusal only ends its own. An exception not
// derived from kvl::Exception escapes and counts as a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    roundTrip(
        input, [](std::string_view s) { return kvl::codec::DecodePacket(s); },
        [](const kvl::Packet& p) { return kvl::codec::EncodePacket(p); }, samePacket, "packet");
    roundTrip(
        input, [](std::string_view s) { return kvl::codec::DecodeDelta(s); },
        [](const kvl::Delta& d) { return kvl::codec::EncodeDelta(d); }, sameDelta, "delta");
    roundTrip(
        input, [](std::string_view s) { return kvl::codec::DecodeVariant(s); },
        [](const kvl::Variant& v) { return kvl::codec::EncodeVariant(v); },
        [](const kvl::Variant& a, const kvl::Variant& b) {
            // Variants count as the same when their encodings are equal.
            return kvl::codec::EncodeVariant(a) == kvl::codec::EncodeVariant(b);
        },
        "value");
    sameAsReader(input);
    return 0;
}
