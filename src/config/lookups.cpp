// The per-request lookups of a snapshot.

#include <algorithm>

#include "config/host_patterns.h"
#include "config/snapshot.h"
#include "model/vhost/socket_overlap.h"

namespace config {
namespace {

// A linear scan that stops at the first binding `vhost::listener_matches` accepts. An empty list
// accepts no connection at all.
bool any_binding_accepts(const std::vector<vhost::Listener>& bindings, const net::SocketAddress& local, bool tls) {
    return std::any_of(bindings.begin(), bindings.end(),
                       [&](const vhost::Listener& binding) { return vhost::listener_matches(binding, local, tls); });
}

// A prefix location's path matches at a segment boundary: "/" matches everything, "/api"
// matches "/api" and "/api/x" but not "/apix".
bool prefix_matches(std::string_view prefix, std::string_view path) {
    if (prefix == "/") return true;
    if (!path.starts_with(prefix)) return false;
    // `starts_with` has shown that the path is at least as long as the prefix, so when the sizes
    // differ the index is in range. For "/api" against "/apix", `path[4]` is 'x' and the match is
    // refused.
    return path.size() == prefix.size() || path[prefix.size()] == '/';
}

bool is_prefix(vhost::PathMatch match) {
    return match == vhost::PathMatch::prefix || match == vhost::PathMatch::prefix_priority;
}

bool is_regex(vhost::PathMatch match) {
    return match == vhost::PathMatch::regex || match == vhost::PathMatch::regex_insensitive;
}

// These overloads give `accepts` one name for the four item types, so the candidate templates
// below need no case for each type.
bool accepts_item(const CompiledFrontend& frontend, const net::SocketAddress& local, bool tls) {
    return frontend.accepts(local, tls);
}
bool accepts_item(const CompiledRoute& route, const net::SocketAddress& local, bool tls) {
    return route.accepts(local, tls);
}
bool accepts_item(const redirect::CompiledHost& host, const net::SocketAddress& local, bool tls) {
    return any_binding_accepts(host.bindings, local, tls);
}
bool accepts_item(const not_found::CompiledHost& host, const net::SocketAddress& local, bool tls) {
    return any_binding_accepts(host.bindings, local, tls);
}

template <typename T>
bool accepts(const ListenerCandidate<T>& candidate, const net::SocketAddress& local, bool tls) {
    // `always` is tested first, so the item's bindings are scanned only for entries that serve
    // just part of the socket's connections.
    return candidate.always || accepts_item(*candidate.item, local, tls);
}

// Lists are in document order, so the earliest accepting entry wins. Null means that no entry
// accepts, and `walk` then leaves the question to a broader pattern.
template <typename T>
const T* first_accepting(const std::vector<ListenerCandidate<T>>& list, const net::SocketAddress& local, bool tls) {
    for (const auto& candidate : list) {
        if (accepts(candidate, local, tls)) return candidate.item;
    }
    return nullptr;
}

// Picks the location in up to two passes. The first looks for an exact path and remembers the
// longest matching prefix; the second runs the expressions, and only if the first pass has not
// settled the answer. The result is `fallback` when nothing matches.
const CompiledRoute* choose_location(const std::vector<ListenerCandidate<CompiledRoute>>& routes, std::string_view path,
                                     const net::SocketAddress& local, bool tls, const CompiledRoute* fallback) {
    const CompiledRoute* best_prefix = nullptr;
    std::size_t best_length = 0;
    bool has_regex = false;
    for (const auto& candidate : routes) {
        const CompiledRoute& route = *candidate.item;
        if (!accepts(candidate, local, tls)) continue;
        if (route.match_type == vhost::PathMatch::exact) {
            // An exact match returns at once, whatever prefixes were seen before it. A different
            // exact path is simply passed over.
            if (route.path == path) return &route;
        } else if (is_prefix(route.match_type)) {
            // On equal length the later route wins.
            if (prefix_matches(route.path, path) && route.path.size() >= best_length) {
                best_prefix = &route;
                best_length = route.path.size();
            }
        } else {
            // Expressions are only noted here, not run: a later exact route or a priority prefix
            // would still beat them.
            has_regex = true;
        }
    }
    // Only the longest prefix's type counts. With a priority prefix "/a" and a plain prefix
    // "/a/b", the path "/a/b/c" selects "/a/b", so the expressions are still tried; for "/a/x" the
    // priority prefix "/a" wins and they are skipped.
    if (best_prefix != nullptr && best_prefix->match_type == vhost::PathMatch::prefix_priority) return best_prefix;
    if (has_regex) {
        for (const auto& candidate : routes) {
            const CompiledRoute& route = *candidate.item;
            if (!is_regex(route.match_type) || !route.regex || !accepts(candidate, local, tls)) continue;
            // The first expression that matches in document order wins; the length of the match
            // plays no part. The test above has already ruled out an absent `regex`.
            if (route.regex->find(path)) return &route;
        }
    }
    return best_prefix != nullptr ? best_prefix : fallback;
}

// The questions one walk answers.
enum Question : unsigned {
    // One bit per question, so that a caller can combine them and `walk` can clear each as it is
    // answered.
    kFrontend = 1,
    kRoute = 2,
    kRedirect = 4,
    kNotFound = 8,
    kPolicy = 16,
};

// Walks the host's patterns, most specific first, once: each question is answered by the first
// pattern that can answer it, and the walk ends when every question asked has its answer.
HostResolution walk(const ListenerHosts& table, std::string_view host, std::string_view path,
                    const net::SocketAddress& local, unsigned open, const net::IpAddress* client) {
    HostResolution out;
    const bool tls = table.socket.tls;
    for_each_host_pattern(host, [&](std::string_view candidate) {
        const auto found = table.hosts.find(candidate);
        // Returning false moves on to the next, broader pattern.
        if (found == table.hosts.end()) return false;
        const ListenerHostEntry& entry = found->second;
        if ((open & kFrontend) && !entry.frontends.empty()) {
            // A null result leaves the bit set, so entries that refuse this connection do not hide
            // a broader pattern's frontend.
            if ((out.frontend = first_accepting(entry.frontends, local, tls))) open &= ~kFrontend;
        }
        if ((open & kRoute) && !entry.default_routes.empty()) {
            // The first pattern with a default route decides; its locations are the only ones
            // looked at.
            if (const CompiledRoute* fallback = first_accepting(entry.default_routes, local, tls)) {
                // `fallback` is not null here, so a route always comes back and the question can
                // be closed. A location listed only under a broader pattern is therefore not
                // reached once a more specific pattern has an accepting default route.
                out.route = choose_location(entry.locations, path, local, tls, fallback);
                open &= ~kRoute;
            }
        }
        if ((open & kRedirect) && !entry.redirects.empty()) {
            for (const auto& redirect : entry.redirects) {
                // Unlike the route question, an accepting host does not decide by itself. If none
                // of its rules match the path, the next host and then the broader patterns are
                // tried.
                if (!accepts(redirect, local, tls)) continue;
                if (const redirect::CompiledRule* rule = redirect.item->match(path, tls)) {
                    out.redirect = RedirectMatch{redirect.item, rule};
                    open &= ~kRedirect;
                    break;
                }
            }
        }
        if ((open & kNotFound) && !entry.not_found_hosts.empty()) {
            if ((out.not_found = first_accepting(entry.not_found_hosts, local, tls))) open &= ~kNotFound;
        }
        if ((open & kPolicy) && entry.has_policy) {
            // A null policy admits the client and still closes the question, so it overrides a
            // policy on a broader pattern. `client` is dereferenced only under `kPolicy`; callers
            // that pass null must not ask that question.
            out.host_allowed = entry.policy == nullptr || entry.policy->allows(*client);
            open &= ~kPolicy;
        }
        // True ends the walk, once no bit is left open.
        return open == 0;
    });
    return out;
}

}  // namespace

bool CompiledFrontend::accepts(const net::SocketAddress& local, bool tls) const {
    return any_binding_accepts(bindings, local, tls);
}

bool CompiledRoute::accepts(const net::SocketAddress& local, bool tls) const {
    return any_binding_accepts(bindings, local, tls);
}

std::optional<std::uint32_t> Snapshot::listener_id(const net::SocketAddress& local, bool tls) const {
    for (std::size_t i = 0; i < listeners.size(); ++i) {
        // The index is the id, and the first matching socket wins, so the order of `listeners`
        // matters when several match.
        if (vhost::listener_matches(listeners[i].socket, local, tls)) return static_cast<std::uint32_t>(i);
    }
    return std::nullopt;
}

HostResolution Snapshot::resolve(std::uint32_t listener, std::string_view host, std::string_view path,
                                 const net::SocketAddress& local, const net::IpAddress& client) const {
    // Without a listener table the policies are read from the snapshot-wide `host_policies`, so an
    // unknown id does not bypass them. The other answers stay empty.
    if (listener >= listeners.size()) {
        HostResolution out;
        out.host_allowed = host_allowed(host, client);
        return out;
    }
    // With no policies at all, no pattern could clear `kPolicy`, and the walk would run through
    // every pattern even after the other answers were found. Leaving the bit out keeps
    // `host_allowed` at its default of true.
    const unsigned questions = kFrontend | kRoute | kRedirect | kNotFound | (host_policies.empty() ? 0u : kPolicy);
    return walk(listeners[listener], host, path, local, questions, &client);
}

const CompiledFrontend* Snapshot::frontend(std::string_view host, const net::SocketAddress& local, bool tls) const {
    const auto id = listener_id(local, tls);
    // The path is left empty because the frontend question does not read it, and the client is
    // null because no policy is asked for. Each single-question lookup finds the listener again,
    // which `resolve` avoids by taking the id.
    return id ? walk(listeners[*id], host, {}, local, kFrontend, nullptr).frontend : nullptr;
}

const not_found::CompiledHost* Snapshot::not_found_host_on(std::string_view host, const net::SocketAddress& local,
                                                           bool tls) const {
    const auto id = listener_id(local, tls);
    return id ? walk(listeners[*id], host, {}, local, kNotFound, nullptr).not_found : nullptr;
}

std::optional<RedirectMatch> Snapshot::redirect_on(std::string_view host, std::string_view path,
                                                   const net::SocketAddress& local, bool tls) const {
    const auto id = listener_id(local, tls);
    return id ? walk(listeners[*id], host, path, local, kRedirect, nullptr).redirect : std::nullopt;
}

const CompiledRoute* Snapshot::select_on(std::string_view host, std::string_view path, const net::SocketAddress& local,
                                         bool tls) const {
    const auto id = listener_id(local, tls);
    return id ? walk(listeners[*id], host, path, local, kRoute, nullptr).route : nullptr;
}

// The same rule as the policy step of `walk`, but over the whole snapshot and without regard to
// the listener.
bool Snapshot::host_allowed(std::string_view host, const net::IpAddress& client) const {
    if (host_policies.empty()) return true;
    bool allowed = true;
    for_each_host_pattern(host, [&](std::string_view candidate) {
        const auto policy = host_policies.find(candidate);
        if (policy == host_policies.end()) return false;
        allowed = policy->second == nullptr || policy->second->allows(client);
        // Stops at the first pattern with a policy, even one that refuses, so a broader pattern
        // cannot admit the client again.
        return true;
    });
    return allowed;
}

bool Snapshot::websocket_rfc8441_on(const net::SocketAddress& local, bool tls) const {
    for (const auto& frontend : vhost_frontends) {
        // All three switches must be on for the same vhost; one vhost's WebSocket setting does not
        // combine with another's HTTP/2.
        if (!frontend->websockets || !frontend->websocket_rfc8441 || !frontend->http2_enabled) continue;
        for (const auto& binding : frontend->bindings) {
            // HTTP/2 has a separate switch for cleartext connections, so the binding's flag is
            // chosen by whether the connection uses TLS.
            const bool offers_http2 = tls ? binding.http2 : binding.h2c;
            if (offers_http2 && vhost::listener_matches(binding, local, tls)) return true;
        }
    }
    return false;
}

bool Snapshot::websocket_rfc9220_on(const net::SocketAddress& local) const {
    for (const auto& frontend : vhost_frontends) {
        if (!frontend->websockets || !frontend->websocket_rfc9220 || !frontend->http3_enabled) continue;
        for (const auto& binding : frontend->bindings) {
            // HTTP/3 runs only over QUIC, which includes TLS, so there is no `tls` parameter and
            // the socket is matched as a TLS one.
            if (binding.tls && binding.http3 && vhost::listener_matches(binding, local, true)) return true;
        }
    }
    return false;
}

const std::shared_ptr<PoolHandle>* Snapshot::pool_of(std::string_view vhost_id) const {
    // `pools` and `vhost_frontends` both hold the enabled vhosts in document order.
    for (std::size_t i = 0; i < vhost_frontends.size() && i < pools.size(); ++i) {
        // The shared order makes the index of the vhost the index of its pool. The pointer refers
        // into this snapshot's `pools`, so it must not outlive the snapshot.
        if (vhost_frontends[i]->id == vhost_id) return &pools[i];
    }
    return nullptr;
}

}  // namespace config
