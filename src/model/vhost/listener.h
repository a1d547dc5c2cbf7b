#pragma once
// One socket binding of the proxy: an address with its TLS, HTTP/2, h2c and HTTP/3 switches.

#include <optional>

#include "base/error.h"
#include "json/schema.h"
#include "model/http3/settings.h"
#include "net/address.h"
#include "net/json.h"

namespace vhost {

struct Listener {
    net::SocketAddress address;
    bool tls = false;
    bool http2 = true;   // offered over TLS only; a cleartext socket ignores it
    bool h2c = false;    // cleartext HTTP/2, never with TLS
    std::optional<http3::Settings> http3;  // HTTP/3 on the same address (UDP); needs TLS

    friend bool operator==(const Listener&, const Listener&) = default;
};

// The first rule the binding breaks: protocol switches, its HTTP/3 limits, then the address.
base::Status validate_listener(const Listener& listener);

// A binding as JSON holds it. Its `http3` has three states: absent (outer none), null (inner
// none) and a record. Reading converts it into a Listener: an absent `http3` gives the default
// record on a TLS binding and none otherwise.
struct ListenerWire {
    net::SocketAddress address;
    bool tls = false;
    bool http2 = true;
    bool h2c = false;
    std::optional<std::optional<http3::Settings>> http3;

    friend bool operator==(const ListenerWire&, const ListenerWire&) = default;
};

Listener from_wire(const ListenerWire& wire);
// Every member given, `http3` as null when the binding has none, so that reading it back
// cannot turn HTTP/3 on.
ListenerWire to_wire(const Listener& listener);

bool read_wire_http3(json::Reader& reader, std::optional<std::optional<http3::Settings>>& out);
void write_wire_http3(json::Writer& writer, const std::optional<std::optional<http3::Settings>>& value);

}  // namespace vhost

template <>
inline constexpr auto json::schema<vhost::ListenerWire> = json::record<vhost::ListenerWire>(
    "Wire", json::field<&vhost::ListenerWire::address>("address", json::required),
    json::field<&vhost::ListenerWire::tls>("tls"), json::field<&vhost::ListenerWire::http2>("http2"),
    json::field<&vhost::ListenerWire::h2c>("h2c"),
    json::field<&vhost::ListenerWire::http3>("http3", json::read_with<&vhost::read_wire_http3>,
                                             json::write_with<&vhost::write_wire_http3>));

template <>
struct json::Traits<vhost::Listener> {
    using Wire = vhost::ListenerWire;
    static bool read(json::Reader& reader, vhost::Listener& value) {
        vhost::ListenerWire wire;
        if (!reader.read(wire)) return false;
        value = vhost::from_wire(wire);
        return true;
    }
    static void write(json::Writer& writer, const vhost::Listener& value) { writer.write(vhost::to_wire(value)); }
};
