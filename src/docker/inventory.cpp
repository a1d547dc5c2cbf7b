/*
 * Turns an agent's JSON reply into an `Inventory` and decides whether it is acceptable. Reading
 * settles the shape, normalising leaves one form of port binding, and validation stops at the
 * first broken rule without changing anything. `service_bindings` understands both binding forms,
 * so validation gives the same verdict before and after normalising. Duplicate checks work on
 * views and sets that live only for the duration of one call.
 */
#include "docker/inventory.h"

#include <set>
#include <unordered_set>
#include <utility>

#include "model/docker/settings.h"
#include "json/read.h"
#include "model/config/host_names.h"
#include "model/config/text.h"
#include "net/address.h"

namespace docker {
namespace {

// These limits are inclusive. The text limits count bytes, not characters, while those for
// addresses, services and bindings count entries.
constexpr std::size_t kMaxAgentVersion = 64;
constexpr std::size_t kMaxHostname = 255;
constexpr std::size_t kMaxIpSource = 64;
constexpr std::size_t kMaxObservedAt = 64;
constexpr std::size_t kMaxAddresses = 64;
constexpr std::size_t kMaxAddressSource = 96;
constexpr std::size_t kMaxInterface = 64;
constexpr std::size_t kMaxScope = 32;
constexpr std::size_t kMaxServices = 512;
constexpr std::size_t kMaxServiceKey = 256;
// 63 bytes is the longest DNS label, and a technical name has to be a single label.
constexpr std::size_t kMaxTechnicalName = 63;
constexpr std::size_t kMaxContainerId = 128;
constexpr std::size_t kMaxContainerName = 255;
constexpr std::size_t kMaxImage = 512;
constexpr std::size_t kMaxBindings = 32;

// Empty text passes, so a caller that needs a value tests for emptiness itself.
bool short_text(std::string_view text, std::size_t max) {
    return text.size() <= max && !config::has_control_character(text);
}

// The caller's `context` tells which field was bad, since the syntax error alone does not.
base::Result<net::IpAddress> ip_literal(std::string_view text, std::string_view context) {
    auto parsed = net::parse_ip_address(text);
    if (!parsed) return base::fail(base::Error("invalid IP address syntax").context(std::string(context)));
    return *parsed;
}

// Not unspecified, loopback or multicast.
bool usable(const net::IpAddress& address) {
    // Stricter than the rule for a binding's address, where unspecified is allowed because it
    // means every address.
    return !address.is_unspecified() && !address.is_loopback() && !address.is_multicast();
}

base::Status validate_addresses(const Inventory& inventory) {
    if (inventory.addresses.size() > kMaxAddresses) return base::fail("Docker agent returned too many host addresses");
    // The family is part of the key so that an IPv4 and an IPv6 address with equal bytes stay
    // distinct.
    std::set<std::pair<net::IpAddress::Family, decltype(net::IpAddress::bytes)>> seen;
    for (const auto& entry : inventory.addresses) {
        const auto address = ZG_TRY(ip_literal(entry.ip, "Docker agent returned invalid host address"));
        if (!usable(address)) return base::fail("Docker agent returned unusable host address");
        // Parsed bytes are compared, not text: "2001:db8::1" and "2001:0db8::1" count as the same
        // address.
        if (!seen.emplace(address.family, address.bytes).second) {
            return base::fail("Docker agent returned duplicate host address");
        }
        if (entry.source.size() > kMaxAddressSource || entry.interface.size() > kMaxInterface ||
            entry.scope.size() > kMaxScope) {
            return base::fail("Docker host address metadata is too long");
        }
        if (config::has_control_character(entry.source) || config::has_control_character(entry.interface) ||
            config::has_control_character(entry.scope)) {
            return base::fail("invalid Docker host address metadata");
        }
    }
    return {};
}

base::Status validate_bindings(const Service& service) {
    // This is a local copy, and `seen` below holds views into its strings, so it must outlive the
    // set and stay unmodified.
    const auto bindings = service_bindings(service);
    // A service with an empty list and an older `public_port` of 0 yields no binding and is
    // refused here.
    if (bindings.empty() || bindings.size() > kMaxBindings) {
        return base::fail("Docker service returned invalid binding count");
    }
    std::set<std::pair<std::string_view, std::uint16_t>> seen;
    for (const auto& binding : bindings) {
        if (binding.public_port == 0) return base::fail("Docker service returned invalid public port");
        if (!binding.bind_ip.empty()) {
            const auto address = ZG_TRY(ip_literal(binding.bind_ip, "Docker agent returned invalid bind IP"));
            if (address.is_loopback() || address.is_multicast()) {
                return base::fail("Docker agent returned unusable bind IP");
            }
        }
        // The same port may appear under several addresses, and one address may carry several
        // ports; only a repeated pair fails.
        if (!seen.emplace(binding.bind_ip, binding.public_port).second) {
            return base::fail("Docker service returned duplicate binding");
        }
    }
    return {};
}

// `keys` is shared by the calls for one inventory and stores views of the service keys, so the
// services must not change or move while it is in use.
base::Status validate_service(const Service& service, std::unordered_set<std::string_view>& keys) {
    // The insertion comes last in the condition, so only a key of acceptable form enters the set.
    if (service.key.empty() || !short_text(service.key, kMaxServiceKey) || !keys.insert(service.key).second) {
        return base::fail("invalid/duplicate Docker service key");
    }
    const std::string& name = service.technical_name;
    // A dot would make the name more than one label: "web" may pass, "web.local" may not.
    if (name.empty() || name.size() > kMaxTechnicalName || name.find('.') != std::string::npos) {
        return base::fail("invalid Docker technical name");
    }
    // Only the verdict is used. The normalised name is dropped and the service keeps the one
    // reported.
    if (auto host = config::normalize_host(name); !host) {
        return base::fail(std::move(host.error()).context("invalid Docker technical name"));
    }
    // The protocol is compared exactly, so "udp" and also "TCP" are refused.
    if (service.private_port == 0 || service.protocol != "tcp") return base::fail("invalid Docker published port");
    if (service.container_id.size() > kMaxContainerId || service.container_name.size() > kMaxContainerName ||
        service.image.size() > kMaxImage) {
        return base::fail("Docker service metadata is too long");
    }
    return validate_bindings(service);
}

}  // namespace

base::Result<Inventory> read_inventory(std::string_view body) {
    auto read = json::parse<Inventory>(body, json::Input::bytes);
    // The reader's own error is rewrapped as a `base::Error` to carry the context.
    if (!read) return base::fail(base::Error(read.error().text()).context("invalid Docker agent inventory"));
    return std::move(*read);
}

// Running this twice has no further effect, because the first pass empties the older pair.
void normalize_inventory(Inventory& inventory) {
    for (auto& service : inventory.services) {
        // A `public_port` of 8080 with an empty `bind_ip` becomes the one binding {"", 8080}. When
        // `bindings` already has entries they win and the older pair is discarded.
        if (service.bindings.empty() && service.public_port != 0) {
            service.bindings.push_back(Binding{service.bind_ip, service.public_port});
        }
        // Cleared even when nothing was folded, so the pair is left out when the inventory is
        // written as JSON.
        service.public_port = 0;
        service.bind_ip.clear();
    }
}

std::vector<Binding> service_bindings(const Service& service) {
    if (!service.bindings.empty()) return service.bindings;
    if (service.public_port != 0) return {Binding{service.bind_ip, service.public_port}};
    return {};
}

base::Status validate_inventory(const Inventory& inventory) {
    if (inventory.agent_version.size() > kMaxAgentVersion) return base::fail("Docker agent version is too long");
    if (!short_text(inventory.hostname, kMaxHostname)) return base::fail("invalid Docker agent hostname");
    if (!short_text(inventory.public_ip_source, kMaxIpSource)) return base::fail("invalid Docker public IP source");
    // The fingerprint is optional. Its canonical form only proves that it is well formed and is
    // not stored.
    if (!inventory.certificate_sha256.empty()) {
        if (auto canonical = normalize_fingerprint(inventory.certificate_sha256); !canonical) {
            return base::fail(std::move(canonical.error()).context("invalid Docker agent certificate fingerprint"));
        }
    }
    if (!short_text(inventory.observed_at, kMaxObservedAt)) return base::fail("invalid Docker observation timestamp");
    // An empty primary address is accepted; one that is given must be usable as a host address.
    if (!inventory.public_ip.empty()) {
        const auto primary = ZG_TRY(ip_literal(inventory.public_ip, "Docker agent returned invalid primary IP"));
        if (!usable(primary)) return base::fail("Docker agent returned unusable primary IP");
    }
    ZG_TRY_STATUS(validate_addresses(inventory));
    // Checked before the loop: 512 services go on to be examined, 513 fail at once.
    if (inventory.services.size() > kMaxServices) return base::fail("Docker agent returned too many services");
    // One set for the whole inventory makes a key unique across its services.
    std::unordered_set<std::string_view> keys;
    for (const auto& service : inventory.services) ZG_TRY_STATUS(validate_service(service, keys));
    return {};
}

}  // namespace docker
