// The per-host half of compiling a revision: host-name claims, redirect and 404 hosts, and each
// vhost's listener rules, pool, compiled frontend, default route and locations.

#include "config/compile_hosts.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "config/backend.h"
#include "model/acl/routing_path.h"
#include "model/config/ids.h"
#include "model/config/listener_plan.h"
#include "model/config/location_rules.h"
#include "model/config/path_prefix.h"
#include "model/config/text.h"
#include "model/vhost/socket_overlap.h"

namespace config {
namespace {

// Applies to a vhost that leaves its connect timeout unset; the tinyauth gate passes its own value
// instead.
constexpr std::uint64_t kDefaultConnectTimeoutSeconds = 10;
// Counted in bytes, not characters: a pattern of 1024 bytes is accepted, one of 1025 is refused.
constexpr std::size_t kMaxRegexBytes = 1024;

using Bindings = std::vector<vhost::Listener>;

// Host name to the socket bindings already claimed for it, shared by every kind of host.
class Claims {
public:
    // Refuses a name whose new bindings overlap one already recorded for it, so a redirect and a
    // vhost may share a name only on disjoint sockets. Names are compared as plain strings:
    // "*.example.com" and "a.example.com" are separate keys and do not conflict here. A name
    // listed twice in `hosts` meets its own bindings the second time round and is refused.
    base::Status claim(const std::vector<std::string>& hosts, const Bindings& bindings) {
        for (const auto& host : hosts) {
            Bindings& claimed = claims_[host];
            for (const auto& existing : claimed) {
                for (const auto& binding : bindings) {
                    if (vhost::socket_overlap(existing.address, binding.address)) {
                        return base::fail("overlapping frontend bindings for hostname {}", host);
                    }
                }
            }
            // Recorded only after the comparison, so the bindings of one host are not checked
            // against each other.
            claimed.insert(claimed.end(), bindings.begin(), bindings.end());
        }
        return {};
    }

private:
    std::unordered_map<std::string, Bindings> claims_;
};

// Resolves and claims a redirect or 404 host; its bindings when it is enabled.
template <typename Host>
base::Result<std::optional<Bindings>> claim_local_host(const Host& host, const Config& config, Claims& claims) {
    Bindings bindings = ZG_TRY(resolve_frontend(host.frontend, config.listeners.endpoints));
    // Claimed before the enabled test, so a disabled host still reserves its names and a conflict
    // shows up now rather than when the host is switched on.
    ZG_TRY_STATUS(claims.claim(host.frontend.hosts, bindings));
    // An empty optional means "valid but disabled"; callers skip the host, while a real failure
    // travels as the error.
    if (!host.enabled) return std::optional<Bindings>();
    return std::optional<Bindings>(std::move(bindings));
}

base::Status compile_redirects(const Config& config, Claims& claims, Snapshot& out) {
    for (const auto& host : config.redirects) {
        auto bindings = ZG_TRY(claim_local_host(host, config, claims));
        if (!bindings) continue;
        auto compiled =
            std::make_shared<const redirect::CompiledHost>(ZG_TRY(redirect::compile(host, std::move(*bindings))));
        // All names of the host share one compiled object. Each name maps to a list because
        // several hosts may hold it on disjoint bindings.
        for (const auto& name : host.frontend.hosts) out.redirects[name].push_back(compiled);
    }
    return {};
}

// Uses the claims already filled by the redirects, so an overlap between a redirect and a 404 host
// is found here.
base::Status compile_not_found_hosts(const Config& config, Claims& claims, Snapshot& out) {
    for (const auto& host : config.not_found_hosts) {
        auto bindings = ZG_TRY(claim_local_host(host, config, claims));
        if (!bindings) continue;
        auto compiled = std::make_shared<const not_found::CompiledHost>(not_found::compile(host, std::move(*bindings)));
        for (const auto& name : host.frontend.hosts) out.not_found_hosts[name].push_back(compiled);
    }
    return {};
}

// TLS and plain listeners have separate switches: `http2` is ignored on a plain listener and `h2c`
// on a TLS one.
bool offers_http2(const vhost::Listener& binding) { return binding.tls ? binding.http2 : binding.h2c; }

bool serves_http3(const vhost::Listener& binding) { return binding.tls && binding.http3.has_value(); }

// The listener rules of one vhost; returns the port forced-HTTPS redirects name.
base::Result<std::optional<std::uint16_t>> check_listener_rules(const vhost::Vhost& vhost, const Bindings& bindings) {
    // One capable listener is enough, here and for HTTP/3 below. A vhost with no bindings at all
    // fails, because none_of is true for an empty list.
    if (vhost.websocket_rfc8441 && std::none_of(bindings.begin(), bindings.end(), offers_http2)) {
        return base::fail("vhost {} RFC 8441 requires at least one selected HTTP/2-capable listener", vhost.id);
    }
    if (vhost.websocket_rfc9220 && std::none_of(bindings.begin(), bindings.end(), serves_http3)) {
        return base::fail("vhost {} RFC 9220 requires at least one selected HTTP/3 listener", vhost.id);
    }
    std::optional<std::uint16_t> force_ssl_port;
    if (vhost.force_ssl) {
        // A set, so that the same port on several addresses counts once: TLS on two addresses at
        // 8443 still leaves a single possible target.
        std::set<std::uint16_t> tls_ports;
        bool plain = false;
        for (const auto& binding : bindings) {
            if (binding.tls) {
                tls_ports.insert(binding.address.port);
            } else {
                plain = true;
            }
        }
        // The redirect answers requests that arrive unencrypted; without a plain listener there
        // would be none to redirect.
        if (!plain)
            return base::fail("vhost {} Force SSL requires at least one selected plain HTTP listener", vhost.id);
        if (tls_ports.empty()) {
            return base::fail("vhost {} Force SSL requires at least one selected TLS listener", vhost.id);
        }
        // Port 443 wins whenever it is present, otherwise the choice must be unambiguous: {443,
        // 8443} gives 443, {8443} gives 8443, and {8443, 9443} is refused.
        if (tls_ports.contains(443)) {
            force_ssl_port = 443;
        } else if (tls_ports.size() == 1) {
            force_ssl_port = *tls_ports.begin();
        } else {
            return base::fail(
                "vhost {} Force SSL cannot choose an HTTPS target: select one TLS port or include port 443", vhost.id);
        }
    }
    // Browsers accept cookies with these prefixes only with the Secure attribute and from a secure
    // origin, so a single plain binding is enough to refuse the name.
    if (const auto& cookie = vhost.load_balancing.sticky.cookie_name;
        cookie && (cookie->starts_with("__Host-") || cookie->starts_with("__Secure-")) &&
        !std::all_of(bindings.begin(), bindings.end(), [](const vhost::Listener& b) { return b.tls; })) {
        return base::fail("prefixed affinity cookies require TLS on every resolved frontend");
    }
    return force_ssl_port;
}

// Appends one compiled backend per member to `backends`, in member order. The pool builder relies
// on that order and length to pair the two lists, and compile_vhost takes the front element as the
// vhost's first backend.
base::Result<std::shared_ptr<PoolHandle>> compile_pool(const vhost::Vhost& vhost, const HostCompileContext& context,
                                                       std::vector<std::shared_ptr<const CompiledBackend>>& backends) {
    const std::uint64_t connect_timeout =
        vhost.proxy_timeouts.connect_timeout_seconds.value_or(kDefaultConnectTimeoutSeconds);
    for (const auto& member : vhost.backends) {
        auto compiled =
            compile_backend_with_timeout(backend_of(member), context.effective_policy, context.local_addresses,
                                         vhost.load_balancing.keepalive, connect_timeout, *context.services.upstream);
        if (!compiled) {
            return base::fail(
                std::move(compiled.error()).context(fmt::format("vhost {} backend {}", vhost.id, member.id)));
        }
        // Member ids are qualified by the vhost: member "b1" of vhost "web" becomes "web/b1". It
        // has to be set before the move below, which makes the backend const.
        compiled->name = vhost.id + "/" + member.id;
        backends.push_back(std::make_shared<const CompiledBackend>(std::move(*compiled)));
    }
    auto pool = ZG_TRY(context.services.pools->build(vhost.id, vhost.load_balancing, vhost.backends, backends));
    if (context.active && pool) {
        // pool_of returns a pointer to a shared pointer, so both levels are tested: the vhost may
        // be absent from the active snapshot, or its handle may be null. The lookup is by vhost
        // id, so a vhost given a new id starts without observations.
        if (const auto* active_pool = context.active->pool_of(vhost.id); active_pool && *active_pool) {
            context.services.pools->reuse_observations(*pool, **active_pool);
        }
    }
    return pool;
}

// Returns the active snapshot's own handle when the id is known there, not a copy, so counts
// continue across revisions and both snapshots add to the same set while they coexist. An unknown
// id, or no active snapshot, gets fresh counters.
std::shared_ptr<VhostMetricsHandle> vhost_metrics(const std::string& id, const HostCompileContext& context) {
    if (context.active) {
        if (auto found = context.active->vhost_metrics.find(id); found != context.active->vhost_metrics.end()) {
            return found->second;
        }
    }
    return context.services.metrics->vhost_metrics();
}

// A null pointer in a successful result means that no ACL is configured; an ACL that does not
// compile is an error.
base::Result<std::shared_ptr<const acl::CompiledAcl>> compile_acl(const std::optional<acl::Acl>& acl) {
    if (!acl) return std::shared_ptr<const acl::CompiledAcl>();
    return std::make_shared<const acl::CompiledAcl>(ZG_TRY(acl->compile()));
}

// Gathers what holds for the whole vhost whatever the path, with document-wide defaults already
// applied. It runs for disabled vhosts too, so their settings must also compile.
base::Result<std::shared_ptr<const CompiledFrontend>> compile_frontend(const Config& config, const vhost::Vhost& vhost,
                                                                       const Bindings& bindings,
                                                                       std::optional<std::uint16_t> force_ssl_port,
                                                                       std::shared_ptr<VhostMetricsHandle> metrics,
                                                                       const HostCompileContext& context) {
    CompiledFrontend out;
    if (vhost.tls_policy) {
        // An override may only tighten the global policy; one that is not narrower refuses the
        // revision.
        ZG_TRY_STATUS(vhost.tls_policy->validate_narrower_than(context.global_tls_policy));
        out.tls_policy = *vhost.tls_policy;
    } else {
        out.tls_policy = context.global_tls_policy;
    }
    // Compares the policies themselves, not the presence of an override, so an override equal to
    // the global policy passes. A stricter one passes too when HTTP/3 is off for the vhost or no
    // selected binding serves it.
    if (vhost.http3_enabled && std::any_of(bindings.begin(), bindings.end(), serves_http3) &&
        out.tls_policy != context.global_tls_policy) {
        return base::fail(
            "vhost {} uses HTTP/3, so its TLS policy must match the global TLS policy; disable HTTP/3 to use a "
            "per-vhost TLS override",
            vhost.id);
    }
    // Tests the optional, not the pointer inside, which may be null under validation-only
    // services. The two configurations differ only in the protocols offered: the first adds "h2"
    // to "http/1.1". Without a TLS state both stay unset.
    if (context.tls_state) {
        out.tls = ZG_TRY(context.services.tls->server_config(*context.tls_state, out.tls_policy, true));
        out.tls_http1 = ZG_TRY(context.services.tls->server_config(*context.tls_state, out.tls_policy, false));
    }
    if (vhost.acl_profile_id) {
        const auto profile = context.profiles.find(*vhost.acl_profile_id);
        if (profile == context.profiles.end()) {
            return base::fail("vhost {} references unknown ACL profile {}", vhost.id, *vhost.acl_profile_id);
        }
        // The profile's ACL is shared with other vhosts naming it and kept beside the vhost's own
        // ACL, not merged into it.
        out.profile_acl = profile->second.acl;
        out.profile_country_access = profile->second.country_access;
    }
    out.rate_limit = vhost.rate_limit;
    out.basic_auth = ZG_TRY(vhost.basic_auth.compile());
    out.server_header = vhost.server_header ? *vhost.server_header : config.server_header;
    // A vhost record replaces the global one even when it says false: global on with a vhost
    // record set to off gives off.
    out.diagnostic_headers =
        vhost.diagnostic_headers ? vhost.diagnostic_headers->request_id : config.diagnostic_headers.request_id;
    out.tinyauth = ZG_TRY(compile_tinyauth(vhost.tinyauth, context));
    out.id = vhost.id;
    out.acl_profile_id = vhost.acl_profile_id;
    out.acl = ZG_TRY(compile_acl(vhost.acl));
    out.headers = ZG_TRY(vhost.headers.compile());
    out.security_headers = ZG_TRY(vhost.security_headers.compile());
    // Cache and transform are resolved against the document-wide sections here, whereas a
    // location's cache setting is carried into its route as written.
    out.cache = ZG_TRY(vhost.cache.resolve(config.cache));
    out.transform = ZG_TRY(vhost.transform.resolve(config.transform));
    out.pages = vhost.pages.clone();
    out.proxy_timeouts = vhost.proxy_timeouts;
    // A copy of the bindings; the listener tables later read it to decide which sockets this
    // frontend belongs to.
    out.bindings = bindings;
    out.metrics = std::move(metrics);
    out.force_ssl_port = force_ssl_port;
    out.websockets = vhost.websockets;
    out.websocket_legacy_support = vhost.websocket_legacy_support;
    out.websocket_rfc8441 = vhost.websocket_rfc8441;
    out.websocket_rfc9220 = vhost.websocket_rfc9220;
    out.http2_enabled = vhost.http2_enabled;
    out.http3_enabled = vhost.http3_enabled;
    out.cloudflare_client_ip = vhost.cloudflare_client_ip;
    out.timing_headers = vhost.timing_headers;
    out.backend_header = vhost.backend_header;
    out.backend_timing_header = vhost.backend_timing_header;
    out.force_ssl = vhost.force_ssl;
    out.forward_client_ip = vhost.forward_client_ip;
    return std::make_shared<const CompiledFrontend>(std::move(out));
}

// The location's path in its compared form (normalised in the document) and its expression.
base::Result<std::optional<PathRegex>> compile_matcher(vhost::PathRoute& route) {
    switch (route.match_type) {
        case vhost::PathMatch::prefix:
        case vhost::PathMatch::prefix_priority:
            // Rewritten in place, so the document kept by the snapshot, the compiled route and the
            // duplicate check in compile_locations all see the same spelling.
            ZG_TRY_STATUS(normalize_prefix(route.path_prefix));
            return std::optional<PathRegex>();
        case vhost::PathMatch::regex:
        case vhost::PathMatch::regex_insensitive: {
            const std::string& pattern = route.path_prefix;
            // A regex is kept exactly as written, so two patterns count as duplicates only when
            // their text and match type are equal.
            if (pattern.empty() || pattern.size() > kMaxRegexBytes || has_control_character(pattern)) {
                return base::fail("invalid vhost location regex");
            }
            auto compiled = PathRegex::compile(pattern, route.match_type == vhost::PathMatch::regex_insensitive);
            if (!compiled) return base::fail(std::move(compiled.error()).context("invalid vhost location regex"));
            return std::optional<PathRegex>(std::move(*compiled));
        }
        case vhost::PathMatch::exact: {
            // Accepts bytes above 0x20 except 0x7f, '?' and '#', the last two because they end the
            // path in a URL. The unsigned cast matters where char is signed: byte 0xC3 is 195 with
            // it but -61 without, which would refuse every non-ASCII path. An empty path passes
            // this test and is left to routing_path.
            const bool clean = std::all_of(route.path_prefix.begin(), route.path_prefix.end(), [](char c) {
                const auto byte = static_cast<unsigned char>(c);
                return byte > 0x20 && byte != 0x7f && c != '?' && c != '#';
            });
            if (!clean) return base::fail("invalid exact location path");
            auto routing = acl::routing_path(route.path_prefix);
            if (!routing) return base::fail(std::move(routing.error()).context("invalid exact location path"));
            route.path_prefix = std::move(*routing);
            return std::optional<PathRegex>();
        }
    }
    return std::optional<PathRegex>();
}

// `bindings` refers to a local of compile_vhost, so this must not outlive that call; the other
// fields share ownership. `first_backend` is null for a vhost without members.
struct VhostShared {
    const Bindings& bindings;
    std::shared_ptr<const CompiledFrontend> frontend;
    std::shared_ptr<PoolHandle> pool;
    std::shared_ptr<const CompiledBackend> first_backend;
};

// Checks every location, including disabled ones and those of a disabled vhost, and adds only the
// enabled ones to the snapshot, in document order under each host name.
base::Status compile_locations(vhost::Vhost& vhost, const VhostShared& shared, Snapshot& out) {
    std::unordered_set<std::string> ids;
    // Keyed by match type and path together: "/api" may exist once as a prefix and once as an
    // exact match, but not twice as either.
    std::set<std::pair<vhost::PathMatch, std::string>> matchers;
    for (auto& route : vhost.routes) {
        if (!valid_id(route.id) || !ids.insert(route.id).second) return base::fail("invalid/duplicate vhost path id");
        auto matcher = compile_matcher(route);
        if (!matcher) return base::fail(std::move(matcher.error()));
        std::optional<PathRegex>& regex = *matcher;
        // Has to follow compile_matcher, which normalises the path; before that, two spellings of
        // one path would look different.
        if (!matchers.emplace(route.match_type, route.path_prefix).second) {
            return base::fail("duplicate vhost location matcher");
        }
        ZG_TRY_STATUS(validate_route_rewrite(route, regex.has_value()));
        ZG_TRY_STATUS(validate_location_response(route.response));
        auto acl = ZG_TRY(compile_acl(route.acl));
        auto headers = ZG_TRY(route.headers.compile());
        if (route.backend_id &&
            std::none_of(vhost.backends.begin(), vhost.backends.end(),
                         [&](const vhost::PoolMember& member) { return member.id == *route.backend_id; })) {
            return base::fail("vhost path references unknown backend {}", *route.backend_id);
        }
        // Placed after all checks, so a mistake in a disabled location still refuses the revision.
        if (!vhost.enabled || !route.enabled) continue;
        // Takes the regex and the compiled ACL and headers by move, so nothing after this may read
        // them. `backend` is the vhost's first backend whichever member `backend_id` names.
        CompiledRoute compiled{
            .backend_id = route.backend_id,
            .bindings = shared.bindings,
            .frontend = shared.frontend,
            .pool = shared.pool,
            .id = vhost.id + "/" + route.id,
            .cache = route.cache,
            .path = route.path_prefix,
            .match_type = route.match_type,
            .regex = std::move(regex),
            .rewrite = route.rewrite,
            .response = route.response,
            .backend = shared.first_backend,
            .acl = std::move(acl),
            .headers = std::move(headers),
        };
        for (const auto& name : vhost.frontend.hosts) out.locations[name].push_back(compiled.clone());
    }
    return {};
}

// Everything is compiled whether or not the vhost is enabled; the flag only decides what reaches
// the routing tables.
base::Status compile_vhost(Config& config, vhost::Vhost& vhost, Claims& claims, const HostCompileContext& context,
                           Snapshot& out) {
    const Bindings bindings = ZG_TRY(resolve_frontend(vhost.frontend, config.listeners.endpoints));
    // Runs before the claim, so a vhost that breaks its own listener rules reports that rather
    // than a host-name overlap.
    const auto force_ssl_port = ZG_TRY(check_listener_rules(vhost, bindings));
    ZG_TRY_STATUS(claims.claim(vhost.frontend.hosts, bindings));

    std::vector<std::shared_ptr<const CompiledBackend>> backends;
    auto pool = ZG_TRY(compile_pool(vhost, context, backends));
    auto metrics = vhost_metrics(vhost.id, context);
    // Recorded for disabled vhosts as well, so the next revision finds the counters and they
    // survive a period of being switched off.
    out.vhost_metrics[vhost.id] = metrics;
    auto frontend = ZG_TRY(compile_frontend(config, vhost, bindings, force_ssl_port, std::move(metrics), context));

    const VhostShared shared{bindings, frontend, pool, backends.empty() ? nullptr : backends.front()};
    if (vhost.enabled) {
        // The vhost's catch-all, with no ACL, headers, rewrite or cache setting of its own. For
        // vhost "web" its id is "web/main".
        const CompiledRoute fallback{
            .backend_id = std::nullopt,
            .bindings = bindings,
            .frontend = frontend,
            .pool = pool,
            .id = vhost.id + "/main",
            .cache = std::nullopt,
            .path = "/",
            .match_type = vhost::PathMatch::prefix,
            .regex = std::nullopt,
            .rewrite = {},
            .response = std::nullopt,
            .backend = shared.first_backend,
            .acl = nullptr,
            .headers = {},
        };
        for (const auto& name : vhost.frontend.hosts) out.default_routes[name].push_back(fallback.clone());
    }
    ZG_TRY_STATUS(compile_locations(vhost, shared, out));
    if (vhost.enabled) {
        for (const auto& name : vhost.frontend.hosts) out.frontends[name].push_back(frontend);
        // The moves come last because the loop above still copies `frontend` for each name.
        out.vhost_frontends.push_back(std::move(frontend));
        out.pools.push_back(std::move(pool));
    }
    return {};
}

}  // namespace

// Describes the authentication server as an ordinary backend, so it passes through the same
// compile step and address policy as a vhost's members. Certificate verification is fixed on and
// the local-listener exception fixed off; the settings cannot change either.
base::Result<std::optional<TinyauthGate>> compile_tinyauth(const tinyauth::Settings& settings,
                                                           const HostCompileContext& context) {
    auto gate = ZG_TRY(settings.compile());
    if (!gate) return std::nullopt;
    // The backend pointer stays null until the compile below succeeds; on failure the half-built
    // gate is dropped.
    std::optional<TinyauthGate> compiled{TinyauthGate{std::move(*gate), nullptr}};
    const Backend backend{
        .protocol = UpstreamProtocol::http1,
        .address_allowlist = settings.address_allowlist,
        .tls_ca_pem = settings.tls_ca_pem,
        .tls_server_name = std::nullopt,
        .tls_verify = true,
        .id = "tinyauth",
        .url = compiled->verify_uri.origin(),
        .allow_private = settings.allow_private,
        .accept_local_listener_risk = false,
        .preserve_host = false,
    };
    // Fixed values: the vhost's own keepalive settings do not reach the gate's client.
    const balance::Keepalive keepalive{
        .enabled = true, .idle_timeout_seconds = 30, .max_idle_per_host = 4, .tcp_keepalive_seconds = 30};
    // The gate's client connects under the record's own timeout; nothing else of the backend
    // depends on it.
    compiled->backend = std::make_shared<const CompiledBackend>(
        ZG_TRY(compile_backend_with_timeout(backend, context.effective_policy, context.local_addresses, keepalive,
                                            settings.connect_timeout_seconds, *context.services.upstream)));
    return compiled;
}

// One set of claims spans all three kinds of host, so a name and socket can belong to only one of
// them. `out` is filled along the way and is left partly filled on error, so the caller must
// discard it then.
base::Status compile_hosts(Config& config, const HostCompileContext& context, Snapshot& out) {
    Claims claims;
    ZG_TRY_STATUS(compile_redirects(config, claims, out));
    ZG_TRY_STATUS(compile_not_found_hosts(config, claims, out));
    for (auto& vhost : config.vhosts) ZG_TRY_STATUS(compile_vhost(config, vhost, claims, context, out));
    return {};
}

}  // namespace config
