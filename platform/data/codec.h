#pragma once

#include "packet.h"
#include "platform/data/platform_data_export.h"

#include <string>
#include <string_view>

namespace boost::json {
class value;
}

// JSON forms of packets, deltas and variants, shared by the desk and the server.
// Decoding is strict: every refusal is an EDecodeError with a clear message.
// Encoding refuses what decoding would refuse (a non-finite number, text over its
// field's size, a row of the wrong length) with an EDatabaseError, before anything is sent.
// Text values travel as UTF-8 and live in records as Windows-1252 bytes.
//
// Packet: {"fields":[{"name":"CDCLIENTE","type":"string","size":21},
//                     {"name":"VRPEPADESKVL","type":"float"}],
//          "rows":[["0000000001",12.5],["0000000001",null]]}
// Delta:  {"fields":[...],"changes":[{"op":"insert","new":[...]},
//                                   {"op":"update","old":[...],"new":[...]},
//                                   {"op":"delete","old":[...]}]}
// A JSON object with "fields" and "rows" decodes as a Packet, with "fields" and
// "changes" as a Delta; other objects stay objects.
namespace kvl::codec {

KVL_PLATFORM_DATA_EXPORT std::string EncodePacket(const Packet& packet);
KVL_PLATFORM_DATA_EXPORT std::string EncodeDelta(const Delta& delta);
KVL_PLATFORM_DATA_EXPORT std::string EncodeVariant(const Variant& value);

KVL_PLATFORM_DATA_EXPORT Packet DecodePacket(std::string_view json);
KVL_PLATFORM_DATA_EXPORT Delta DecodeDelta(std::string_view json);
KVL_PLATFORM_DATA_EXPORT Variant DecodeVariant(std::string_view json);

// The same from a value parsed already (by kvl::jsonexact, so its numbers are
// exact): a request's parameter is decoded where it lies, not written out
// and read again.
KVL_PLATFORM_DATA_EXPORT Packet DecodePacketValue(const boost::json::value& parsed);
KVL_PLATFORM_DATA_EXPORT Delta DecodeDeltaValue(const boost::json::value& parsed);

} // namespace kvl::codec
