#pragma once

#include "platform/data/packet.h"
#include "platform/data/platform_data_export.h"

#include <string_view>

// The desk's reader of server answers: as codec::DecodeVariant and
// codec::DecodePacket, with the same values and the same refusals, but the
// rows of a packet go from the text straight into its records, without a JSON
// document in between. Whatever the fast path does not take as it stands (a
// refusal, a delta, members in another order) is handed to the codec, so that
// every message is the codec's own.
namespace kvl::packetreader {

KVL_PLATFORM_DATA_EXPORT Variant DecodeVariant(std::string_view json);
KVL_PLATFORM_DATA_EXPORT Packet DecodePacket(std::string_view json);

// Whether DecodeVariant takes the text without handing it to the codec (for
// tests and benchmarks).
KVL_PLATFORM_DATA_EXPORT bool ReadsDirectly(std::string_view json);

} // namespace kvl::packetreader
