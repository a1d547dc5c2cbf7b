#pragma once
// The compiled, immutable form of one accepted revision and the lookups every request makes on
// it: which vhost and route serve a host and path on a listener socket, which redirect or 404
// host answers instead, whether the host policies admit a client, and whether a socket offers
// WebSocket over HTTP/2 or HTTP/3. Built only by `compile_with_active`; read by any number of
// threads without locking. The lookups allocate nothing.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/backend.h"
#include "config/handles.h"
#include "config/path_regex.h"
#include "model/acl/acl.h"
#include "model/basic_auth/settings.h"
#include "model/cache/settings.h"
#include "model/forwarding/compiled.h"
#include "model/headers/rules.h"
#include "model/not_found/host.h"
#include "model/pages/page.h"
#include "model/rate_limit/country_access.h"
#include "model/rate_limit/settings.h"
#include "model/redirect/compiled.h"
#include "model/security/security_headers.h"
#include "model/settings/server_header.h"
#include "model/tinyauth/settings.h"
#include "model/tls/protocol_policy.h"
#include "model/transform/settings.h"
#include "model/vhost/listener.h"
#include "model/vhost/location.h"
#include "model/vhost/proxy_timeouts.h"
#include "net/address.h"

namespace config {

struct Config;

// Hashing for tables keyed by host pattern that are probed with string views.
struct HostKeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
};

// Host pattern (a normalised name or "*." pattern) to the entries under it, in document order.
template <typename V>
using HostTable = std::unordered_map<std::string, std::vector<V>, HostKeyHash, std::equal_to<>>;

// A vhost's forward-authentication gate with the pooled client to its Tinyauth server.
struct TinyauthGate : ::tinyauth::Compiled {
    std::shared_ptr<const CompiledBackend> backend;
};

// One vhost as compiled; shared by its table entries and routes.
struct CompiledFrontend {
    ::tls::ProtocolPolicy tls_policy;
    std::shared_ptr<const TlsServerConfigHandle> tls;
    std::shared_ptr<const TlsServerConfigHandle> tls_http1;
    ::rate_limit::Settings rate_limit;
    std::optional<::basic_auth::Compiled> basic_auth;
    std::shared_ptr<VhostMetricsHandle> metrics;
    ::settings::ServerHeader server_header;
    std::optional<TinyauthGate> tinyauth;
    std::string id;
    std::vector<::vhost::Listener> bindings;
    std::optional<std::string> acl_profile_id;
    std::shared_ptr<const ::acl::CompiledAcl> profile_acl;
    ::rate_limit::CountryAccess profile_country_access;
    std::shared_ptr<const ::acl::CompiledAcl> acl;
    ::headers::CompiledHeaders headers;
    ::security::CompiledSecurity security_headers;
    ::cache::Settings cache;
    ::transform::Settings transform;
    ::pages::VhostPages pages;
    ::vhost::ProxyTimeouts proxy_timeouts;
    // The HTTPS port forced redirects name; set exactly when `force_ssl` is on.
    std::optional<std::uint16_t> force_ssl_port;
    bool websockets = true;
    bool websocket_legacy_support = false;
    bool websocket_rfc8441 = false;
    bool websocket_rfc9220 = false;
    bool force_ssl = false;
    bool forward_client_ip = true;
    bool http2_enabled = true;
    bool http3_enabled = true;
    bool cloudflare_client_ip = false;
    bool timing_headers = false;
    bool backend_header = false;
    bool backend_timing_header = false;
    // x-request-id on responses: the vhost's switch when it sets one, else the document's.
    bool diagnostic_headers = false;

    // Some binding serves a connection on `local` with or without TLS.
    bool accepts(const net::SocketAddress& local, bool tls) const;
};

// A location, or a vhost's catch-all default route.
struct CompiledRoute {
    // A member of the vhost's pool that the location names; none on default routes.
    std::optional<std::string> backend_id;
    std::vector<::vhost::Listener> bindings;
    std::shared_ptr<const CompiledFrontend> frontend;
    std::shared_ptr<PoolHandle> pool;
    // "vhost/location", or "vhost/main" for the default route.
    std::string id;
    std::optional<bool> cache;
    // The normalised prefix, the exact path in routing form, or the pattern; "/" on default routes.
    std::string path;
    ::vhost::PathMatch match_type = ::vhost::PathMatch::prefix;
    // Present exactly for the two regular-expression match types.
    std::optional<PathRegex> regex;
    ::vhost::PathRewrite rewrite;
    std::optional<::vhost::LocationResponse> response;
    // The compiled backend of the pool's first member.
    std::shared_ptr<const CompiledBackend> backend;
    std::shared_ptr<const ::acl::CompiledAcl> acl;
    ::headers::CompiledHeaders headers;

    // The path to forward after the route's rewrite: none when it is forwarded unchanged.
    // Fails with "invalid rewritten location path" when the result is not a clean routing path.
    base::Result<std::optional<std::string>> rewritten_path(std::string_view request_path) const;

    // A copy; the frontend, pool, backend, expression and ACL are shared again.
    CompiledRoute clone() const { return *this; }

    // Some binding serves a connection on `local` with or without TLS.
    bool accepts(const net::SocketAddress& local, bool tls) const;
};

// A redirect host and the rule of it that applies; both live as long as the snapshot.
struct RedirectMatch {
    const ::redirect::CompiledHost* host = nullptr;
    const ::redirect::CompiledRule* rule = nullptr;
};

// What a request's host and path resolve to on one listener socket, each answer as the
// snapshot's single-question lookups give it.
struct HostResolution {
    // The vhost serving the host (`frontend`).
    const CompiledFrontend* frontend = nullptr;
    // The route for the path (`select_on`).
    const CompiledRoute* route = nullptr;
    // The redirect host and rule (`redirect_on`).
    std::optional<RedirectMatch> redirect;
    // The 404 host (`not_found_host_on`).
    const ::not_found::CompiledHost* not_found = nullptr;
    // The host policies admit the client (`host_allowed`).
    bool host_allowed = true;
};

// An entry of a listener's host table that may serve a connection of that listener: it serves
// every connection when `always`, else only those whose local address one of its bindings names
// (a specific address under a wildcard socket).
template <typename T>
struct ListenerCandidate {
    const T* item = nullptr;
    bool always = false;
};

// Everything under one host pattern that may serve connections of one listener socket, in
// document order.
struct ListenerHostEntry {
    std::vector<ListenerCandidate<CompiledFrontend>> frontends;
    std::vector<ListenerCandidate<CompiledRoute>> default_routes;
    std::vector<ListenerCandidate<CompiledRoute>> locations;
    std::vector<ListenerCandidate<::redirect::CompiledHost>> redirects;
    std::vector<ListenerCandidate<::not_found::CompiledHost>> not_found_hosts;
    // The pattern has a host policy; a null one admits everyone.
    bool has_policy = false;
    const ::acl::CompiledAcl* policy = nullptr;
};

// The host table of one listener socket.
struct ListenerHosts {
    ::vhost::Listener socket;
    std::unordered_map<std::string, ListenerHostEntry, HostKeyHash, std::equal_to<>> hosts;
};

struct Snapshot {
    // Every vhost of the document, enabled or not; the objects carry over between revisions
    // while the id stays.
    std::map<std::string, std::shared_ptr<VhostMetricsHandle>, std::less<>> vhost_metrics;
    ::forwarding::Compiled forwarding;
    // Present exactly when `tls` is.
    std::shared_ptr<const Http3CryptoHandle> http3_tls;
    // The distinct frontend sockets (the listener plan).
    std::vector<::vhost::Listener> frontend_sockets;
    // One per enabled vhost, in vhost order.
    std::vector<std::shared_ptr<PoolHandle>> pools;
    // The global policy offering only HTTP/1.1.
    std::shared_ptr<const TlsServerConfigHandle> tls_http1;
    HostTable<std::shared_ptr<const CompiledFrontend>> frontends;
    // Each enabled vhost's frontend once, in vhost order (the objects `frontends` holds), for
    // the questions asked of every vhost at once.
    std::vector<std::shared_ptr<const CompiledFrontend>> vhost_frontends;
    // The TLS state: the global configuration with the SNI certificate resolver, offering HTTP/2
    // and HTTP/1.1. Absent when the revision needs no certificate and has no directory.
    std::shared_ptr<const TlsStateHandle> tls;
    // The normalised source document.
    std::shared_ptr<const Config> config;
    HostTable<CompiledRoute> locations;
    HostTable<CompiledRoute> default_routes;
    HostTable<std::shared_ptr<const ::redirect::CompiledHost>> redirects;
    HostTable<std::shared_ptr<const ::not_found::CompiledHost>> not_found_hosts;
    std::unordered_map<std::string, std::shared_ptr<const ::acl::CompiledAcl>, HostKeyHash, std::equal_to<>>
        host_policies;
    ::headers::CompiledHeaders headers;
    // The stored revision this snapshot was compiled for; 0 when only validated.
    std::int64_t revision = 0;
    // The digest of the sections cached responses depend on; set before the snapshot is
    // published. Cache tickets of requests pinned to it carry it.
    std::uint64_t cache_revision = 0;

    // One host table per listener socket, indexed by the listener's id: the sockets bound by
    // the process (`bound` at compilation) first, in their order, then the sockets of this
    // revision's plan that they do not hold.
    std::vector<ListenerHosts> listeners;

    // The id of the listener socket a connection accepted on `local` arrived on.
    std::optional<std::uint32_t> listener_id(const net::SocketAddress& local, bool tls) const;

    // Answers every host question of a request in one walk of the host's patterns, on the
    // listener `listener` (a connection accepted on `local`). An unknown id answers nothing
    // and admits as the host policies say.
    HostResolution resolve(std::uint32_t listener, std::string_view host, std::string_view path,
                           const net::SocketAddress& local, const net::IpAddress& client) const;

    // The vhost serving `host` on a connection accepted on `local`; null when none does.
    const CompiledFrontend* frontend(std::string_view host, const net::SocketAddress& local, bool tls) const;
    const ::not_found::CompiledHost* not_found_host_on(std::string_view host, const net::SocketAddress& local,
                                                       bool tls) const;
    std::optional<RedirectMatch> redirect_on(std::string_view host, std::string_view path,
                                             const net::SocketAddress& local, bool tls) const;
    // The route for `path`: exact, then a priority prefix, then the first matching expression,
    // then the longest prefix, then the vhost's default route. Null when no vhost serves the host.
    const CompiledRoute* select_on(std::string_view host, std::string_view path, const net::SocketAddress& local,
                                   bool tls) const;
    // The first host pattern with a policy decides; no policy admits.
    bool host_allowed(std::string_view host, const net::IpAddress& client) const;
    // Some vhost serving the socket announces WebSocket over HTTP/2 extended CONNECT there.
    bool websocket_rfc8441_on(const net::SocketAddress& local, bool tls) const;
    // Some vhost with HTTP/3 on the socket announces WebSocket over HTTP/3 extended CONNECT.
    bool websocket_rfc9220_on(const net::SocketAddress& local) const;

    // The pool of an enabled vhost; null when the id names none.
    const std::shared_ptr<PoolHandle>* pool_of(std::string_view vhost_id) const;
};

}  // namespace config
