#pragma once

// The walk from a parsed JSON value to a Variant that the codec and the
// packet reader share. Include it only from .cpp files that use Boost.JSON
// already; nothing of it is exported.

#include "platform/data/packet.h"

#include <QString>
#include <boost/json/value.hpp>
#include <cmath>
#include <utility>

namespace kvl::variantwalk {

inline QString Text(boost::json::string_view s)
{
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

// The Variant of `v`: null, bool, numbers (as doubles), texts, lists and
// objects as they are. An object with "fields" and "rows" is what
// packet(object) gives, one with "fields" and "changes" what delta(object)
// gives; a number that is not finite is what notFinite() gives (it throws).
template <typename Packet, typename Delta, typename NotFinite>
Variant VariantOf(const boost::json::value& v, Packet&& packet, Delta&& delta, NotFinite&& notFinite)
{
    namespace json = boost::json;
    switch (v.kind()) {
    case json::kind::null:
        return {};
    case json::kind::bool_:
        return Variant(v.get_bool());
    case json::kind::int64:
        return Variant(double(v.get_int64()));
    case json::kind::uint64:
        return Variant(double(v.get_uint64()));
    case json::kind::double_:
        if (!std::isfinite(v.get_double())) {
            notFinite();
        }
        return Variant(v.get_double());
    case json::kind::string:
        return Variant(Text(v.get_string()));
    case json::kind::array: {
        Variant::ArrayType a;
        a.reserve(v.get_array().size());
        for (const json::value& e : v.get_array()) {
            a.push_back(VariantOf(e, packet, delta, notFinite));
        }
        return Variant(std::move(a));
    }
    case json::kind::object: {
        const json::object& o = v.get_object();
        if (o.contains("fields") && o.contains("rows")) {
            return packet(v);
        }
        if (o.contains("fields") && o.contains("changes")) {
            return delta(v);
        }
        Variant::ObjectType m;
        for (const auto& kv : o) {
            m[Text(kv.key())] = VariantOf(kv.value(), packet, delta, notFinite);
        }
        return Variant(std::move(m));
    }
    }
    return {};
}

} // namespace kvl::variantwalk
