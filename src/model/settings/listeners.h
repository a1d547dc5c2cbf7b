#pragma once
// The proxy's named listeners: each an id that frontends select, a display name, a label, a
// switch and one socket binding, optionally repeated on further addresses with the same
// protocol switches.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "json/schema.h"
#include "model/vhost/listener.h"
#include "net/address.h"
#include "net/json.h"

namespace settings {

// A label for the panel; nothing else reads it.
enum class ListenerScope : std::uint8_t { internal, public_ };

struct NamedListener {
    std::string id;
    std::string name;
    ListenerScope scope = ListenerScope::internal;
    bool enabled = true;
    vhost::Listener binding;
    // Served with exactly the switches and HTTP/3 record of `binding`; at most 15.
    std::vector<net::SocketAddress> additional_addresses;

    // `binding`, then one copy of it per additional address with only the address replaced.
    // Neither filtered nor deduplicated; `enabled` is not consulted.
    std::vector<vhost::Listener> bindings() const;

    friend bool operator==(const NamedListener&, const NamedListener&) = default;
};

struct Listeners {
    std::vector<NamedListener> endpoints;

    // The first rule the section breaks, disabled listeners included. `admin_listen` is the
    // administration listener's address in force; only its port is compared.
    base::Status validate(const net::SocketAddress& admin_listen) const;

    // The section start-up uses when the store holds no document: "http" on the HTTP address
    // and, when one is given, "https" on the HTTPS address with the default HTTP/3 record.
    static Listeners from_startup(const net::SocketAddress& http, const std::optional<net::SocketAddress>& https);

    friend bool operator==(const Listeners&, const Listeners&) = default;
};

}  // namespace settings

template <>
inline constexpr auto json::schema<settings::ListenerScope> = json::enumeration<settings::ListenerScope>({
    {settings::ListenerScope::internal, "internal"},
    {settings::ListenerScope::public_, "public"},
});

template <>
inline constexpr auto json::schema<settings::NamedListener> = json::record<settings::NamedListener>(
    "NamedListener", json::field<&settings::NamedListener::id>("id", json::required),
    json::field<&settings::NamedListener::name>("name"), json::field<&settings::NamedListener::scope>("scope"),
    json::field<&settings::NamedListener::enabled>("enabled"),
    json::field<&settings::NamedListener::binding>("binding", json::required),
    json::field<&settings::NamedListener::additional_addresses>("additional_addresses", json::omit_if_empty));

template <>
inline constexpr auto json::schema<settings::Listeners> =
    json::record<settings::Listeners>("Listeners", json::field<&settings::Listeners::endpoints>("endpoints"));
