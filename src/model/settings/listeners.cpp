/*
 * Expands a named listener into its socket bindings, checks the listener section, and builds the
 * section used at start-up. validate works on the expanded bindings, so the main address and the
 * additional ones obey the same rules. It checks each listener on its own except for the id, which
 * must be unique across the section.
 */
#include "model/settings/listeners.h"

#include <set>
#include <string_view>

#include "model/config/ids.h"
#include "model/config/text.h"

namespace settings {
std::vector<vhost::Listener> NamedListener::bindings() const {
    std::vector<vhost::Listener> out;
    out.reserve(1 + additional_addresses.size());
    out.push_back(binding);
    for (const net::SocketAddress& address : additional_addresses) {
        vhost::Listener copy = binding;
        copy.address = address;
        out.push_back(std::move(copy));
    }
    return out;
}

base::Status Listeners::validate(const net::SocketAddress& admin_listen) const {
    if (endpoints.size() > 64) return base::fail("at most 64 named listeners");
    // The views point into the ids of `endpoints`, which this const method leaves unchanged while
    // the set lives.
    std::set<std::string_view> ids;
    for (const NamedListener& listener : endpoints) {
        if (!config::valid_id(listener.id) || !ids.insert(listener.id).second) {
            return base::fail("invalid/duplicate listener id");
        }
        if (listener.name.size() > 96 || config::has_control_character(listener.name)) {
            return base::fail("listener name must be at most 96 bytes without controls");
        }
        // The main binding counts towards the limit: 15 additional addresses plus `binding` give
        // 16.
        if (listener.additional_addresses.size() > 15) return base::fail("listener allows at most 16 bind addresses");
        const std::vector<vhost::Listener> bindings = listener.bindings();
        bool any_wildcard = false;
        for (std::size_t i = 0; i < bindings.size(); ++i) {
            const vhost::Listener& binding = bindings[i];
            ZG_TRY_STATUS(vhost::validate_listener(binding));
            if (binding.address.port == admin_listen.port) {
                return base::fail("listener cannot share administration port");
            }
            // Compares with the earlier bindings of this listener only; the main address repeated
            // among the additional ones fails here.
            for (std::size_t j = 0; j < i; ++j) {
                if (bindings[j].address == binding.address) {
                    return base::fail("duplicate address in named listener");
                }
            }
            any_wildcard = any_wildcard || binding.address.ip.is_unspecified();
        }
        if (bindings.size() >= 2 && any_wildcard) {
            return base::fail(
                "multi-address listeners require explicit IPs; do not combine 0.0.0.0/:: with selected addresses");
        }
    }
    return {};
}

Listeners Listeners::from_startup(const net::SocketAddress& http, const std::optional<net::SocketAddress>& https) {
    Listeners out;
    NamedListener plain;
    plain.id = "http";
    plain.name = "HTTP";
    plain.binding.address = http;
    plain.binding.http2 = false;
    out.endpoints.push_back(std::move(plain));
    if (https) {
        NamedListener secure;
        secure.id = "https";
        secure.name = "HTTPS";
        secure.binding.address = *https;
        secure.binding.tls = true;
        secure.binding.http2 = true;
        secure.binding.http3 = http3::Settings{};
        out.endpoints.push_back(std::move(secure));
    }
    return out;
}

}  // namespace settings
