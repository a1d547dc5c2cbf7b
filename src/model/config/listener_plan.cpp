/*
 * Reduces the listener declarations of a document to the sockets that have to be opened.
 * listener_plan gathers candidates from the enabled named listeners and then, through
 * resolve_frontend, from the enabled hosts. plan_candidate takes them one at a time: it validates,
 * normalises, compares with the plan built so far, and then adds, merges or refuses. The first
 * error ends the planning, and its text names the listeners involved by searching the document
 * again. The plan is counted and sorted only once it is complete.
 */
#include "model/config/listener_plan.h"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include <fmt/format.h>

#include "model/vhost/socket_overlap.h"

namespace config {
namespace {

::vhost::Listener normalized(::vhost::Listener listener) {
    // Clears the HTTP version flag that has no meaning for the socket, so that two declarations
    // differing only in that flag compare as equal. With TLS on, h2c=true and h2c=false give the
    // same socket.
    if (listener.tls) {
        listener.h2c = false;
    } else {
        listener.http2 = false;
    }
    return listener;
}

// The address is left out on purpose, since a wildcard and a specific address may share a socket.
// Comparing http3 covers both its presence and its limits.
bool same_protocols(const ::vhost::Listener& a, const ::vhost::Listener& b) {
    return a.tls == b.tls && a.http2 == b.http2 && a.h2c == b.h2c && a.http3 == b.http3;
}

std::string_view flag(bool value) { return value ? "true" : "false"; }

std::string http3_text(const std::optional<::http3::Settings>& settings) {
    if (!settings) return "None";
    return fmt::format(
        "Some(Settings {{ alt_svc_max_age: {}, max_concurrent_connections: {}, max_concurrent_bidistream: {}, "
        "max_concurrent_unistream: {}, max_idle_timeout: {} }})",
        settings->alt_svc_max_age, settings->max_concurrent_connections, settings->max_concurrent_bidistream,
        settings->max_concurrent_unistream, settings->max_idle_timeout);
}

// The named listeners that declare exactly this (normalised) socket, or its address.
std::string describe(const ::vhost::Listener& socket, const Config& config) {
    // The argument must already be normalised, because each declared binding is normalised before
    // the comparison. When several enabled listeners declare the socket they are all listed,
    // separated by commas.
    std::string out;
    for (const ::settings::NamedListener& listener : config.listeners.endpoints) {
        if (!listener.enabled) continue;
        const auto bindings = listener.bindings();
        const bool declares = std::any_of(bindings.begin(), bindings.end(),
                                          [&](const ::vhost::Listener& b) { return normalized(b) == socket; });
        if (!declares) continue;
        if (!out.empty()) out += ", ";
        out += fmt::format("listener '{}' ({})", listener.id, listener.name);
    }
    return out.empty() ? net::to_string(socket.address) : out;
}

std::string conflict_head(const ::vhost::Listener& existing, const ::vhost::Listener& requested, const Config& config) {
    return fmt::format("Listener conflict: {} [{}] overlaps {} [{}]", net::to_string(existing.address),
                       describe(existing, config), net::to_string(requested.address), describe(requested, config));
}

base::Error wildcard_conflict(const ::vhost::Listener& existing, const ::vhost::Listener& requested,
                              const Config& config) {
    return base::Error(conflict_head(existing, requested, config) +
                       ". IPv4/IPv6 wildcard sockets cannot be merged; use explicit IP addresses or a different port.");
}

base::Error protocol_conflict(const ::vhost::Listener& existing, const ::vhost::Listener& requested,
                              const Config& config) {
    return base::Error(fmt::format(
        "{}. Existing: TLS={}, HTTP/2={}, h2c={}, HTTP/3={}; requested: TLS={}, HTTP/2={}, h2c={}, HTTP/3={}. "
        "A shared IP/port (including wildcard bindings) must use the same protocols AND H3 limits. Select the same "
        "named listener in the vhost, align these settings, or use another IP/port.",
        conflict_head(existing, requested, config), flag(existing.tls), flag(existing.http2), flag(existing.h2c),
        http3_text(existing.http3), flag(requested.tls), flag(requested.http2), flag(requested.h2c),
        http3_text(requested.http3)));
}

// IPv4 before IPv6; IPv4 by address then port; IPv6 by address, port, flow label, scope id;
// then TLS, HTTP/2 and h2c, false first.
bool plan_order(const ::vhost::Listener& a, const ::vhost::Listener& b) {
    const auto key = [](const ::vhost::Listener& l) {
        const net::SocketAddress& s = l.address;
        return std::tuple(s.ip.is_v6(), s.ip.bytes, s.port, s.flow_label, s.scope_id, l.tls, l.http2, l.h2c);
    };
    return key(a) < key(b);
}

// Adds one candidate to the plan, or refuses it.
base::Status plan_candidate(std::vector<::vhost::Listener>& plan, ::vhost::Listener candidate,
                            const net::SocketAddress& admin_listen, const Config& config) {
    // Validation sees the candidate as declared, before normalisation clears any flag.
    ZG_TRY_STATUS(::vhost::validate_listener(candidate));
    candidate = normalized(std::move(candidate));
    if (candidate.address.port == admin_listen.port) {
        return base::fail("frontend cannot share the administration port");
    }
    bool covered = false;
    for (const ::vhost::Listener& planned : plan) {
        if (!::vhost::socket_overlap(planned.address, candidate.address)) continue;
        // Overlapping sockets of different families cannot stand for each other, so this is
        // refused even when their protocols agree.
        if (planned.address.ip.family != candidate.address.ip.family) {
            return base::fail(wildcard_conflict(planned, candidate, config));
        }
        if (!same_protocols(planned, candidate)) return base::fail(protocol_conflict(planned, candidate, config));
        // A planned wildcard already serves the candidate, and so does an identical address. The
        // loop goes on after a match, so that a conflict with a later planned socket is still
        // found.
        if (planned.address.ip.is_unspecified() || planned.address == candidate.address) covered = true;
    }
    if (covered) return {};
    if (candidate.address.ip.is_unspecified()) {
        std::erase_if(plan, [&](const ::vhost::Listener& planned) {
            return ::vhost::socket_overlap(planned.address, candidate.address);
        });
    }
    plan.push_back(std::move(candidate));
    return {};
}

template <class Host>
base::Status add_host_candidates(std::vector<::vhost::Listener>& candidates, const std::vector<Host>& hosts,
                                 const Config& config) {
    for (const Host& host : hosts) {
        // References of a disabled host are not resolved, so an unknown listener id there raises
        // no error.
        if (!host.enabled) continue;
        auto bindings = ZG_TRY(resolve_frontend(host.frontend, config.listeners.endpoints));
        candidates.insert(candidates.end(), bindings.begin(), bindings.end());
    }
    return {};
}

}  // namespace

base::Result<std::vector<::vhost::Listener>> resolve_frontend(const ::vhost::Frontend& frontend,
                                                              const std::vector<::settings::NamedListener>& listeners) {
    std::vector<::vhost::Listener> out;
    // The views point into frontend.listener_ids, which outlives the set.
    std::set<std::string_view> seen;
    for (const std::string& id : frontend.listener_ids) {
        if (!seen.insert(id).second) return base::fail("duplicate named listener reference");
        const auto found = std::find_if(listeners.begin(), listeners.end(),
                                        [&](const ::settings::NamedListener& l) { return l.id == id; });
        if (found == listeners.end()) return base::fail("unknown named listener: " + id);
        // Tested after the lookup, so a disabled listener is a valid reference that adds no
        // binding, while an unknown id is an error. If every selected listener is disabled, the
        // result is empty and still a success.
        if (!found->enabled) continue;
        for (::vhost::Listener& binding : found->bindings()) out.push_back(std::move(binding));
    }
    // Different ids can lead to the same address, which the id check above cannot see. Only equal
    // addresses count here; a wildcard beside a specific address passes and is left to the
    // planning.
    for (std::size_t i = 0; i < out.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (out[i].address == out[j].address) return base::fail("duplicate resolved frontend binding");
        }
    }
    return out;
}

base::Result<std::vector<::vhost::Listener>> listener_plan(const Config& config, const ValidationPolicy& policy) {
    std::vector<::vhost::Listener> candidates;
    for (const ::settings::NamedListener& listener : config.listeners.endpoints) {
        if (!listener.enabled) continue;
        for (::vhost::Listener& binding : listener.bindings()) candidates.push_back(std::move(binding));
    }
    // These bindings come from the same named listeners, so planning merges them with the
    // candidates above. Resolving them still matters, because it reports duplicate and unknown
    // references in the hosts.
    ZG_TRY_STATUS(add_host_candidates(candidates, config.vhosts, config));
    ZG_TRY_STATUS(add_host_candidates(candidates, config.redirects, config));
    ZG_TRY_STATUS(add_host_candidates(candidates, config.not_found_hosts, config));

    std::vector<::vhost::Listener> plan;
    for (::vhost::Listener& candidate : candidates) {
        ZG_TRY_STATUS(plan_candidate(plan, std::move(candidate), policy.admin_listen, config));
    }
    // The limit applies after merging: any number of declarations may share a socket, and 130
    // distinct sockets pass while 131 fail.
    if (plan.size() > kMaxFrontendSockets) return base::fail("too many distinct frontend sockets (maximum 130)");
    // Sorting waits until the end because planning depends on candidate order: the earlier
    // declaration is the "existing" one in a conflict message.
    std::stable_sort(plan.begin(), plan.end(), plan_order);
    return plan;
}

}  // namespace config
