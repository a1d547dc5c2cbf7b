// The per-request lookups of a snapshot.

#include <algorithm>

#include "config/host_patterns.h"
#include "config/snapshot.h"
#include "model/vhost/socket_overlap.h"

namespace config {
namespace {

bool any_binding_accepts(const std::vector<vhost::Listener>& bindings, const net::SocketAddress& local, bool tls) {
    return std::any_of(bindings.begin(), bindings.end(),
                       [&](const vhost::Listener& binding) { return vhost::listener_matches(binding, local, tls); });
}

// A prefix location's path matches at a segment boundary: "/" matches everything, "/api"
// matches "/api" and "/api/x" but not "/apix".
bool prefix_matches(std::string_view prefix, std::string_view path) {
    if (prefix == "/") return true;
    if (!path.starts_with(prefix)) return false;
    return path.size() == prefix.size() || path[prefix.size()] == '/';
}

bool is_prefix(vhost::PathMatch match) {
    return match == vhost::PathMatch::prefix || match == vhost::PathMatch::prefix_priority;
}

bool is_regex(vhost::PathMatch match) {
    return match == vhost::PathMatch::regex || match == vhost::PathMatch::regex_insensitive;
}

// Whether a location route accepts the connection. The routes of one vhost share their
// bindings, so the answer is kept per frontend while scanning a list.
class Acceptance {
public:
    Acceptance(const net::SocketAddress& local, bool tls) : local_(local), tls_(tls) {}

    bool operator()(const CompiledRoute& route) {
        const CompiledFrontend* frontend = route.frontend.get();
        if (frontend == nullptr || frontend != last_) {
            answer_ = route.accepts(local_, tls_);
            last_ = frontend;
        }
        return answer_;
    }

private:
    const net::SocketAddress& local_;
    bool tls_;
    const CompiledFrontend* last_ = nullptr;
    bool answer_ = false;
};

const CompiledRoute* choose_location(const std::vector<CompiledRoute>& routes, std::string_view path,
                                     const net::SocketAddress& local, bool tls, const CompiledRoute* fallback) {
    Acceptance considered(local, tls);
    const CompiledRoute* best_prefix = nullptr;
    std::size_t best_length = 0;
    bool has_regex = false;
    for (const CompiledRoute& route : routes) {
        if (!considered(route)) continue;
        if (route.match_type == vhost::PathMatch::exact) {
            if (route.path == path) return &route;
        } else if (is_prefix(route.match_type)) {
            // On equal length the later route wins.
            if (prefix_matches(route.path, path) && route.path.size() >= best_length) {
                best_prefix = &route;
                best_length = route.path.size();
            }
        } else {
            has_regex = true;
        }
    }
    if (best_prefix != nullptr && best_prefix->match_type == vhost::PathMatch::prefix_priority) return best_prefix;
    if (has_regex) {
        for (const CompiledRoute& route : routes) {
            if (!is_regex(route.match_type) || !route.regex || !considered(route)) continue;
            if (route.regex->find(path)) return &route;
        }
    }
    return best_prefix != nullptr ? best_prefix : fallback;
}

}  // namespace

bool CompiledFrontend::accepts(const net::SocketAddress& local, bool tls) const {
    return any_binding_accepts(bindings, local, tls);
}

bool CompiledRoute::accepts(const net::SocketAddress& local, bool tls) const {
    return any_binding_accepts(bindings, local, tls);
}

std::vector<std::string> Snapshot::host_patterns(std::string_view host) {
    // Built directly rather than through for_each_host_pattern, which skips candidates too long
    // to be a key; this list is the full answer.
    std::vector<std::string> out{std::string(host)};
    for (std::size_t dot = host.find('.'); dot != std::string_view::npos; dot = host.find('.', dot + 1)) {
        const std::string_view rest = host.substr(dot + 1);
        if (rest.find('.') == std::string_view::npos) break;
        out.push_back("*." + std::string(rest));
    }
    return out;
}

const CompiledFrontend* Snapshot::frontend(std::string_view host, const net::SocketAddress& local, bool tls) const {
    const CompiledFrontend* found = nullptr;
    for_each_host_pattern(host, [&](std::string_view candidate) {
        const auto entry = frontends.find(candidate);
        if (entry == frontends.end()) return false;
        for (const auto& frontend : entry->second) {
            if (frontend->accepts(local, tls)) {
                found = frontend.get();
                return true;
            }
        }
        return false;
    });
    return found;
}

const not_found::CompiledHost* Snapshot::not_found_host_on(std::string_view host, const net::SocketAddress& local,
                                                           bool tls) const {
    const not_found::CompiledHost* found = nullptr;
    for_each_host_pattern(host, [&](std::string_view candidate) {
        const auto entry = not_found_hosts.find(candidate);
        if (entry == not_found_hosts.end()) return false;
        for (const auto& compiled : entry->second) {
            if (any_binding_accepts(compiled->bindings, local, tls)) {
                found = compiled.get();
                return true;
            }
        }
        return false;
    });
    return found;
}

std::optional<RedirectMatch> Snapshot::redirect_on(std::string_view host, std::string_view path,
                                                   const net::SocketAddress& local, bool tls) const {
    std::optional<RedirectMatch> found;
    for_each_host_pattern(host, [&](std::string_view candidate) {
        const auto entry = redirects.find(candidate);
        if (entry == redirects.end()) return false;
        for (const auto& compiled : entry->second) {
            if (!any_binding_accepts(compiled->bindings, local, tls)) continue;
            if (const redirect::CompiledRule* rule = compiled->match(path, tls)) {
                found = RedirectMatch{compiled.get(), rule};
                return true;
            }
        }
        return false;
    });
    return found;
}

const CompiledRoute* Snapshot::select_on(std::string_view host, std::string_view path,
                                         const net::SocketAddress& local, bool tls) const {
    const CompiledRoute* selected = nullptr;
    for_each_host_pattern(host, [&](std::string_view candidate) {
        const auto defaults = default_routes.find(candidate);
        if (defaults == default_routes.end()) return false;
        const auto fallback = std::find_if(defaults->second.begin(), defaults->second.end(),
                                           [&](const CompiledRoute& route) { return route.accepts(local, tls); });
        if (fallback == defaults->second.end()) return false;
        // The first candidate with a default route decides; its locations are the only ones looked at.
        const auto routes = locations.find(candidate);
        selected = routes == locations.end() ? &*fallback
                                             : choose_location(routes->second, path, local, tls, &*fallback);
        return true;
    });
    return selected;
}

bool Snapshot::host_allowed(std::string_view host, const net::IpAddress& client) const {
    if (host_policies.empty()) return true;
    bool allowed = true;
    for_each_host_pattern(host, [&](std::string_view candidate) {
        const auto policy = host_policies.find(candidate);
        if (policy == host_policies.end()) return false;
        allowed = policy->second == nullptr || policy->second->allows(client);
        return true;
    });
    return allowed;
}

bool Snapshot::websocket_rfc8441_on(const net::SocketAddress& local, bool tls) const {
    for (const auto& frontend : vhost_frontends) {
        if (!frontend->websockets || !frontend->websocket_rfc8441 || !frontend->http2_enabled) continue;
        for (const auto& binding : frontend->bindings) {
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
            if (binding.tls && binding.http3 && vhost::listener_matches(binding, local, true)) return true;
        }
    }
    return false;
}

const std::shared_ptr<PoolHandle>* Snapshot::pool_of(std::string_view vhost_id) const {
    std::size_t index = 0;
    for (const auto& vhost : config.vhosts) {
        if (!vhost.enabled) continue;
        if (vhost.id == vhost_id) return index < pools.size() ? &pools[index] : nullptr;
        ++index;
    }
    return nullptr;
}

}  // namespace config
