/*
 * Decides whether a backend may be reached at an address it resolved to. create takes the limits
 * from the backend's settings, with_listeners and with_bindings return copies that also know the
 * gateway's own sockets, and check applies the address rules, the listener test and the allowlist
 * in that order. The listener test depends on the machine's interface addresses, with a trial bind
 * when they could not be read.
 */
#include "upstream/address_policy.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <tuple>

#include <fmt/format.h>

#include "model/config/ip_policy.h"
#include "url/url.h"

namespace upstream {
namespace {

// Orders sockets by family, address bytes and port (a total order for sorting and uniqueness).
bool socket_less(const net::SocketAddress& a, const net::SocketAddress& b) {
    // Flow label and scope id take part too, so IPv6 sockets that differ only in scope still have
    // a fixed order.
    return std::tie(a.ip.family, a.ip.bytes, a.port, a.flow_label, a.scope_id) <
           std::tie(b.ip.family, b.ip.bytes, b.port, b.flow_label, b.scope_id);
}

net::IpAddress unmapped(const net::IpAddress& address) {
    if (auto v4 = address.to_ipv4_mapped()) return *v4;
    return address;
}

// Whether `address` can be bound on this machine (a datagram socket, port 0).
bool bindable(const net::IpAddress& address) {
    const int family = address.is_v4() ? AF_INET : AF_INET6;
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int result = -1;
    if (address.is_v4()) {
        // The structure starts zeroed, so the port is 0 and the system picks a free one; a port
        // already in use cannot make a local address look foreign.
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        std::memcpy(&sa.sin_addr, address.bytes.data(), 4);
        result = ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    } else {
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        std::memcpy(&sa.sin6_addr, address.bytes.data(), 16);
        result = ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    }
    ::close(fd);
    return result == 0;
}

}  // namespace

std::optional<std::vector<net::IpAddress>> read_interface_addresses() {
    ifaddrs* list = nullptr;
    // A failed read gives nullopt and not an empty list, because is_local falls back to the trial
    // bind only when the read failed.
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::vector<net::IpAddress> out;
    for (ifaddrs* at = list; at != nullptr; at = at->ifa_next) {
        // An interface without an address is listed with a null pointer here.
        if (at->ifa_addr == nullptr) continue;
        net::IpAddress address;
        if (at->ifa_addr->sa_family == AF_INET) {
            address.family = net::IpAddress::Family::v4;
            std::memcpy(address.bytes.data(), &reinterpret_cast<const sockaddr_in*>(at->ifa_addr)->sin_addr, 4);
        } else if (at->ifa_addr->sa_family == AF_INET6) {
            address.family = net::IpAddress::Family::v6;
            std::memcpy(address.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(at->ifa_addr)->sin6_addr, 16);
        } else {
            continue;
        }
        out.push_back(address);
    }
    ::freeifaddrs(list);
    return out;
}

base::Result<AddressPolicy> AddressPolicy::create(const vhost::Backend& backend) {
    AddressPolicy policy;
    // The count and the length of each entry are tested before parsing, which bounds the work an
    // oversized list can cause.
    if (backend.address_allowlist.size() > kMaxAllowlistEntries) {
        return base::fail("at most 32 backend CIDR allowlist entries");
    }
    for (const auto& entry : backend.address_allowlist) {
        if (entry.size() > kMaxCidrBytes) return base::fail("CIDR is too long");
        auto cidr = net::parse_cidr(entry);
        if (!cidr) return base::fail(std::move(cidr.error()).context("invalid backend CIDR allowlist entry"));
        policy.allowlist_.push_back(*cidr);
    }
    auto url = url::parse(backend.url);
    if (!url) return std::unexpected(std::move(url.error()));
    policy.port_ = url->port ? *url->port : (url->scheme == "https" ? 443 : 80);
    policy.allow_private_ = backend.allow_private;
    policy.accept_risk_ = backend.accept_local_listener_risk;
    return policy;
}

AddressPolicy AddressPolicy::unrestricted() {
    AddressPolicy policy;
    // This flag makes check return at once, so the other members do not matter, and copies made by
    // the with_ methods keep it.
    policy.unrestricted_ = true;
    return policy;
}

AddressPolicy AddressPolicy::with_listeners(const config::ValidationPolicy& policy,
                                            std::optional<std::vector<net::IpAddress>> interfaces) const {
    AddressPolicy out = *this;
    // The list is replaced here, while with_bindings adds to it, so with_bindings has to come
    // second: in the other order its sockets would be lost.
    out.listeners_ = {policy.proxy_listen, policy.admin_listen};
    if (policy.tls_listen) out.listeners_.push_back(*policy.tls_listen);
    // Kept apart from the list, since an empty list that was read and a failed read must lead to
    // different answers in is_local.
    out.interfaces_read_ = interfaces.has_value();
    out.interfaces_ = interfaces ? std::move(*interfaces) : std::vector<net::IpAddress>{};
    return out;
}

AddressPolicy AddressPolicy::with_listeners(const config::ValidationPolicy& policy) const {
    return with_listeners(policy, read_interface_addresses());
}

AddressPolicy AddressPolicy::with_bindings(std::span<const net::SocketAddress> sockets) const {
    AddressPolicy out = *this;
    out.listeners_.insert(out.listeners_.end(), sockets.begin(), sockets.end());
    // std::unique drops only equal neighbours, so the list has to be sorted first.
    std::sort(out.listeners_.begin(), out.listeners_.end(), socket_less);
    out.listeners_.erase(std::unique(out.listeners_.begin(), out.listeners_.end()), out.listeners_.end());
    return out;
}

bool AddressPolicy::is_local(const net::IpAddress& address) const {
    if (std::find(interfaces_.begin(), interfaces_.end(), address) != interfaces_.end()) return true;
    // The trial bind opens a socket for each question, so it is used only when there is no
    // interface list to ask.
    if (interfaces_.empty() && !interfaces_read_) return bindable(address);
    return false;
}

base::Status AddressPolicy::check(const net::IpAddress& given) const {
    if (unrestricted_) return {};
    // All later tests use the unmapped form, including the allowlist, so an IPv4 network there
    // also covers a mapped address.
    const net::IpAddress address = unmapped(given);
    ZG_TRY_STATUS(config::ip_policy(address, allow_private_));
    for (const auto& listener : listeners_) {
        // A connection can come back to a listener only on the same port, so one on 8080 does not
        // matter to a backend on 443.
        if (listener.port != port_) continue;
        const net::IpAddress bound = unmapped(listener.ip);
        bool refused = false;
        if (address == bound) {
            refused = true;
        } else if (address.is_loopback() && bound.is_loopback()) {
            refused = true;
        } else if (bound.is_unspecified()) {
            refused = address.is_loopback() || is_local(address);
        }
        // An accepted risk lifts only this refusal: the loop goes on, and the allowlist below
        // still applies.
        if (refused && !accept_risk_) {
            return base::fail(
                "backend resolves to a local ZelGate listener ({}:{} via {}); set allow_private=true and "
                "accept_local_listener_risk=true only after accepting proxy-loop/control-plane exposure risk",
                net::to_string(address), port_, net::to_string(listener));
        }
    }
    // An empty allowlist means no restriction. Once it has entries, one matching network is
    // enough, and an address outside all of them is refused.
    if (allowlist_.empty()) return {};
    for (const auto& network : allowlist_) {
        if (network.contains(address)) return {};
    }
    return base::fail("backend address is outside its CIDR allowlist");
}

}  // namespace upstream
