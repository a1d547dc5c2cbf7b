/*
 * Validates the stream hosts in three passes: the limits of every host, then listen conflicts,
 * then upstreams that lead back to one of the proxy's own sockets. The last two passes cover
 * enabled hosts only and rely on the first for nonzero ports and usable addresses. TCP and UDP are
 * kept apart throughout, so a TCP and a UDP stream may share an address. The first failure ends
 * the check, with the names trimmed so far left trimmed.
 */
#include "model/stream/validate.h"

#include <algorithm>

#include "model/config/ids.h"
#include "model/config/text.h"
#include "model/vhost/socket_overlap.h"

namespace stream {
namespace {

constexpr std::size_t kMaxNameBytes = 96;

// `earlier` holds the hosts before this one, so a repeated id is reported at its second
// appearance. Disabled hosts take part, which means that ids stay unique when one is switched on.
base::Status validate_host(Host& host, std::span<const Host> earlier) {
    const bool repeated = std::any_of(earlier.begin(), earlier.end(), [&](const Host& h) { return h.id == host.id; });
    if (!config::valid_id(host.id) || repeated) return base::fail("invalid/duplicate stream host id");
    // Trimming comes before the length test, so 96 bytes of text with spaces around them pass. An
    // empty name passes too.
    host.name = std::string(config::trim_unicode_whitespace(host.name));
    if (host.name.size() > kMaxNameBytes || config::has_control_character(host.name)) {
        return base::fail("stream host name must be at most 96 bytes without controls");
    }
    if (host.listen.port == 0 || host.upstream.port == 0) {
        return base::fail("stream listener/upstream ports must be nonzero");
    }
    if (host.listen.ip.is_multicast() || host.upstream.ip.is_multicast()) {
        return base::fail("stream listener/upstream must not use multicast addresses");
    }
    // Only the upstream is held to this: a wildcard is a valid address to listen on but names no
    // destination.
    if (host.upstream.ip.is_unspecified()) return base::fail("stream upstream must use a concrete IP address");
    if (host.connect_timeout_seconds < 1 || host.connect_timeout_seconds > 300) {
        return base::fail("stream connect timeout must be 1..300 seconds");
    }
    if (host.idle_timeout_seconds < 1 || host.idle_timeout_seconds > 86400) {
        return base::fail("stream idle timeout must be 1..86400 seconds");
    }
    if (host.max_connections < 1 || host.max_connections > 65535) {
        return base::fail("stream connection/session limit must be 1..65535");
    }
    return {};
}

// With `http3_only` set, listeners without an HTTP/3 record are skipped, because only HTTP/3 makes
// a frontend use UDP.
bool overlaps_any_frontend(const net::SocketAddress& address, std::span<const vhost::Listener> listeners,
                           bool http3_only) {
    return std::any_of(listeners.begin(), listeners.end(), [&](const vhost::Listener& listener) {
        return (!http3_only || listener.http3.has_value()) && vhost::socket_overlap(address, listener.address);
    });
}

bool overlaps_enabled_listen(const net::SocketAddress& address, std::span<const Host> hosts, Protocol protocol) {
    return std::any_of(hosts.begin(), hosts.end(), [&](const Host& host) {
        return host.enabled && host.protocol == protocol && vhost::socket_overlap(address, host.listen);
    });
}

base::Status check_listen(std::span<const Host> hosts, std::size_t index, std::span<const vhost::Listener> listeners,
                          const net::SocketAddress& admin, const std::optional<net::SocketAddress>& exporter) {
    const Host& host = hosts[index];
    // Looking only at later hosts compares each pair once: with three enabled hosts, 0 meets 1 and
    // 2, then 1 meets 2. The message therefore names the earlier host first.
    for (std::size_t j = index + 1; j < hosts.size(); ++j) {
        const Host& other = hosts[j];
        if (other.enabled && other.protocol == host.protocol && vhost::socket_overlap(host.listen, other.listen)) {
            return base::fail("stream listeners {} and {} overlap", host.id, other.id);
        }
    }
    // UDP streams finish here; the administration and exporter addresses are compared with TCP
    // streams only, since a TCP and a UDP socket can hold the same port.
    if (host.protocol == Protocol::udp) {
        if (overlaps_any_frontend(host.listen, listeners, true)) {
            return base::fail("UDP stream {} overlaps HTTP/3 listener", host.id);
        }
        return {};
    }
    if (vhost::socket_overlap(host.listen, admin)) {
        return base::fail("TCP stream {} overlaps administration listener", host.id);
    }
    if (exporter && vhost::socket_overlap(host.listen, *exporter)) {
        return base::fail("TCP stream {} overlaps Prometheus listener", host.id);
    }
    if (overlaps_any_frontend(host.listen, listeners, false)) {
        return base::fail("TCP stream {} overlaps HTTP/TLS listener", host.id);
    }
    return {};
}

// `hosts` includes `host` itself, so a stream whose upstream is its own listen address is refused
// as a loop. Only streams of the same protocol are considered.
base::Status check_upstream(std::span<const Host> hosts, const Host& host, std::span<const vhost::Listener> listeners,
                            const net::SocketAddress& admin, const std::optional<net::SocketAddress>& exporter) {
    const net::SocketAddress& upstream = host.upstream;
    if (host.protocol == Protocol::udp) {
        if (overlaps_any_frontend(upstream, listeners, true) ||
            overlaps_enabled_listen(upstream, hosts, Protocol::udp)) {
            return base::fail("UDP stream {} upstream points at a ZelGate UDP listener", host.id);
        }
        return {};
    }
    // Every TCP socket passed in counts as a loop target, including the administration listener
    // and, when present, the exporter.
    if (vhost::socket_overlap(upstream, admin) || (exporter && vhost::socket_overlap(upstream, *exporter)) ||
        overlaps_any_frontend(upstream, listeners, false) || overlaps_enabled_listen(upstream, hosts, Protocol::tcp)) {
        return base::fail("TCP stream {} upstream points at a ZelGate listener", host.id);
    }
    return {};
}

}  // namespace

base::Status validate(std::vector<Host>& hosts, std::span<const vhost::Listener> listeners,
                      const net::SocketAddress& admin, const std::optional<net::SocketAddress>& exporter) {
    if (hosts.size() > kMaxHosts) return base::fail("at most 128 stream hosts");
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        // The span covers the first i hosts and so leaves out the one being changed; for i = 0 it
        // is empty.
        ZG_TRY_STATUS(validate_host(hosts[i], std::span<const Host>(hosts.data(), i)));
    }
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        if (hosts[i].enabled) ZG_TRY_STATUS(check_listen(hosts, i, listeners, admin, exporter));
    }
    // A separate pass, so any listen conflict is reported before any upstream loop: a conflict at
    // host 5 wins over a loop at host 0.
    for (const Host& host : hosts) {
        if (host.enabled) ZG_TRY_STATUS(check_upstream(hosts, host, listeners, admin, exporter));
    }
    return {};
}

}  // namespace stream
