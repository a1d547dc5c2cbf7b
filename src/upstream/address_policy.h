#pragma once
// The acceptance rule for every address dialled on behalf of a backend: the general address
// classes, a guard against looping back into this proxy's own listeners, and the backend's own
// CIDR allowlist. A plain value: copies are independent and read-only once built.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "model/config/validation_policy.h"
#include "model/vhost/pool_member.h"
#include "net/address.h"
#include "net/cidr.h"

namespace upstream {

inline constexpr std::size_t kMaxAllowlistEntries = 32;
inline constexpr std::size_t kMaxCidrBytes = 64;

// The machine's IPv4 and IPv6 interface addresses, or nothing when they cannot be read.
std::optional<std::vector<net::IpAddress>> read_interface_addresses();

class AddressPolicy {
public:
    // From the backend's allowlist, address permissions and URL port. The listener and interface
    // lists start empty.
    static base::Result<AddressPolicy> create(const vhost::Backend& backend);
    // Accepts every address: for peers the administrator names outside the backend rules.
    static AddressPolicy unrestricted();

    // The listener list becomes the proxy, administration and (when set) TLS listener sockets of
    // `policy`; the interface addresses are `interfaces`, nothing meaning they could not be read
    // (a bind test then stands in for the list).
    AddressPolicy with_listeners(const config::ValidationPolicy& policy,
                                 std::optional<std::vector<net::IpAddress>> interfaces) const;
    // The same with the machine's interface addresses read now.
    AddressPolicy with_listeners(const config::ValidationPolicy& policy) const;
    // Adds further listener sockets (the configured bindings); the list stays sorted and unique.
    AddressPolicy with_bindings(std::span<const net::SocketAddress> sockets) const;

    // Success when `address` may be dialled; else the reason.
    base::Status check(const net::IpAddress& address) const;

    std::uint16_t backend_port() const { return port_; }
    bool allow_private() const { return allow_private_; }
    bool accept_local_listener_risk() const { return accept_risk_; }
    const std::vector<net::SocketAddress>& listeners() const { return listeners_; }

    friend bool operator==(const AddressPolicy&, const AddressPolicy&) = default;

private:
    bool is_local(const net::IpAddress& address) const;

    std::vector<net::Cidr> allowlist_;
    std::vector<net::SocketAddress> listeners_;
    std::vector<net::IpAddress> interfaces_;
    bool interfaces_read_ = true;
    std::uint16_t port_ = 0;
    bool allow_private_ = false;
    bool accept_risk_ = false;
    bool unrestricted_ = false;
};

}  // namespace upstream
