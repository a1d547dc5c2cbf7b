/*
 * Checks one socket binding and converts it between its in-memory and JSON forms. The JSON form
 * keeps `http3` in two nested optionals, the outer for whether the member was given and the inner
 * for its value, and the read, write and conversion functions must agree on that.
 */
#include "model/vhost/listener.h"

namespace vhost {

base::Status validate_listener(const Listener& listener) {
    if (listener.tls) {
        if (listener.h2c) return base::fail("h2c is available only on cleartext listeners");
        if (listener.http3) ZG_TRY_STATUS(listener.http3->validate());
    } else if (listener.http3) {
        return base::fail("HTTP/3 requires TLS on the frontend");
    }
    const net::IpAddress& ip = listener.address.ip;
    if (listener.address.port == 0 || ip.is_multicast()) {
        return base::fail("listener needs a unicast/wildcard IP and port 1..65535");
    }
    if (ip == net::IpAddress::v4(255, 255, 255, 255)) return base::fail("broadcast address cannot be a frontend");
    if (ip.to_ipv4_mapped()) return base::fail("use native IPv4 rather than a mapped IPv6 bind address");
    return {};
}

}  // namespace vhost

namespace vhost {

Listener from_wire(const ListenerWire& wire) {
    Listener out;
    out.address = wire.address;
    out.tls = wire.tls;
    out.http2 = wire.http2;
    out.h2c = wire.h2c;
    // A null takes this branch too: the outer level is set, the inner none is copied, and HTTP/3
    // stays off despite TLS.
    if (wire.http3) {
        out.http3 = *wire.http3;
    } else if (wire.tls) {
        out.http3 = http3::Settings{};
    }
    return out;
}

ListenerWire to_wire(const Listener& listener) {
    // std::in_place sets the outer level even when `listener.http3` is none.
    return ListenerWire{listener.address, listener.tls, listener.http2, listener.h2c,
                        std::optional<std::optional<http3::Settings>>(std::in_place, listener.http3)};
}

bool read_wire_http3(json::Reader& reader, std::optional<std::optional<http3::Settings>>& out) {
    std::optional<http3::Settings> settings;
    if (!reader.read(settings)) return false;
    // Sets the outer level whatever value was read, so a given member is not taken for an absent
    // one.
    out.emplace(std::move(settings));
    return true;
}

void write_wire_http3(json::Writer& writer, const std::optional<std::optional<http3::Settings>>& value) {
    if (value && *value) {
        writer.write(**value);
    } else {
        writer.null();
    }
}

}  // namespace vhost
