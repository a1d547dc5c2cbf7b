/*
 * Works out in advance which host entries can take part in the connections of each socket, giving
 * every distinct socket its own table by host pattern. Sockets come from the bound listeners and
 * the snapshot's frontend sockets; each table is then filled by walking the snapshot's host maps
 * and testing every entry's bindings. The tables point into those maps instead of copying, so the
 * maps must be complete beforehand and their entries must stay in place afterwards.
 */
#include "config/listener_tables.h"

#include <algorithm>

#include "model/vhost/socket_overlap.h"

namespace config {
namespace {

bool same_socket(const vhost::Listener& a, const vhost::Listener& b) {
    return a.address == b.address && a.tls == b.tls;
}

// How an entry with `bindings` takes part in the connections of `socket`: every one of them,
// some of them (a specific address under a wildcard socket), or none.
enum class Reach { none, some, all };

Reach reach(const std::vector<vhost::Listener>& bindings, const vhost::Listener& socket) {
    Reach best = Reach::none;
    for (const vhost::Listener& binding : bindings) {
        if (binding.tls != socket.tls || !vhost::socket_overlap(binding.address, socket.address)) continue;
        const bool covers = !socket.address.ip.is_unspecified() || binding.address.ip.is_unspecified();
        if (covers && vhost::listener_matches(binding, socket.address, socket.tls)) return Reach::all;
        best = Reach::some;
    }
    return best;
}

// Stores the address of `item`, so callers must pass the snapshot's own element, not a temporary.
template <typename T>
void add(std::vector<ListenerCandidate<T>>& list, const T& item, const std::vector<vhost::Listener>& bindings,
         const vhost::Listener& socket) {
    const Reach r = reach(bindings, socket);
    if (r != Reach::none) list.push_back(ListenerCandidate<T>{&item, r == Reach::all});
}

ListenerHosts table_for(const Snapshot& snapshot, const vhost::Listener& socket) {
    ListenerHosts out{.socket = socket, .hosts = {}};
    auto& hosts = out.hosts;
    for (const auto& [pattern, list] : snapshot.frontends) {
        for (const auto& frontend : list) add(hosts[pattern].frontends, *frontend, frontend->bindings, socket);
    }
    for (const auto& [pattern, list] : snapshot.default_routes) {
        for (const auto& route : list) add(hosts[pattern].default_routes, route, route.bindings, socket);
    }
    for (const auto& [pattern, list] : snapshot.locations) {
        for (const auto& route : list) add(hosts[pattern].locations, route, route.bindings, socket);
    }
    for (const auto& [pattern, list] : snapshot.redirects) {
        for (const auto& host : list) add(hosts[pattern].redirects, *host, host->bindings, socket);
    }
    for (const auto& [pattern, list] : snapshot.not_found_hosts) {
        for (const auto& host : list) add(hosts[pattern].not_found_hosts, *host, host->bindings, socket);
    }
    // Policies are not tied to a socket, so a pattern with one stays in every table even without
    // any other entry.
    for (const auto& [pattern, policy] : snapshot.host_policies) {
        ListenerHostEntry& entry = hosts[pattern];
        entry.has_policy = true;
        entry.policy = policy.get();
    }
    // Patterns with nothing for this socket only cost a probe.
    std::erase_if(hosts, [](const auto& item) {
        const ListenerHostEntry& e = item.second;
        return e.frontends.empty() && e.default_routes.empty() && e.locations.empty() && e.redirects.empty() &&
               e.not_found_hosts.empty() && !e.has_policy;
    });
    return out;
}

}  // namespace

void build_listener_tables(Snapshot& out, std::span<const vhost::Listener> bound) {
    std::vector<vhost::Listener> sockets;
    // Bound listeners go first: when address and TLS flag match, their remaining fields are the
    // ones kept.
    for (const vhost::Listener& socket : bound) {
        if (std::none_of(sockets.begin(), sockets.end(), [&](const auto& s) { return same_socket(s, socket); })) {
            sockets.push_back(socket);
        }
    }
    for (const vhost::Listener& socket : out.frontend_sockets) {
        if (std::none_of(sockets.begin(), sockets.end(), [&](const auto& s) { return same_socket(s, socket); })) {
            sockets.push_back(socket);
        }
    }
    out.listeners.clear();
    out.listeners.reserve(sockets.size());
    for (const vhost::Listener& socket : sockets) out.listeners.push_back(table_for(out, socket));
}

}  // namespace config
