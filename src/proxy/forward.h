#pragma once
// The forwarder: the steps between an admitted request and its one response, in their binding
// order. Each step reads what earlier steps left in the flow and either lets the request go on
// or answers it. The steps up to the backend choice run without suspending and are plain calls;
// the backend stage (choice, cache, send, tunnel, response processing) is the one awaited.

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/message.h"
#include "proxy/flow.h"

namespace proxy {

namespace asio = boost::asio;

// Every step of the forwarder, in order.
enum class Phase : std::uint8_t {
    connect_guard,         // CONNECT over HTTP/1.x: 501
    authority,             // no usable authority: 400
    request_host,          // not a host: 400
    websocket_form,        // WebSocket handshake forms
    snapshot,              // the pinned revision
    routing_path,          // ambiguous path: 400
    host_lookups,          // frontend, redirect host, not-found host
    protocol_gates,        // HTTP/2, HTTP/3 and extended CONNECT switches: 421
    forced_https,          // 308 to HTTPS
    forwarding_context,    // effective client, scheme, forwarding headers: 400
    country_and_rate,      // country policies and the rate limiter: 403, 429
    host_policy_and_acls,  // 403
    redirect_host,         // the redirect rule's answer
    not_found_host,        // the 404 host's page
    route_selection,       // the route and its ACL
    admin_cookie,          // the administration cookie set aside
    basic_auth,            // 401, 403, 429, 503
    websocket_switch,      // WebSockets off: 403
    forward_auth,          // the authentication server's verdict
    local_answers,         // direct-IP, response and fallback pages; no route: 404
    route_gates,           // the routed request's ACLs, location responses
    backend_stage,         // backend choice through response processing
};

inline constexpr std::size_t kPhaseCount = static_cast<std::size_t>(Phase::backend_stage) + 1;

std::string_view name(Phase phase);

// A step's verdict: nothing lets the request go on, a response answers it.
using Verdict = std::optional<http::Response>;

// The synchronous steps before the backend stage; a response when one of them answered. Stops
// early, answering nothing, when a step set `flow.awaited`: forward_rest goes on from there.
Verdict forward_local(Flow& flow);

// What follows a forward_local that answered nothing: the pending awaited step and the steps
// after it (in one extra coroutine frame), then the backend stage. Not a coroutine itself: a
// request without an awaited step goes straight into the backend stage's frame.
asio::awaitable<http::Response> forward_rest(Flow& flow);

// The whole forwarder: forward_local, then forward_rest.
asio::awaitable<http::Response> forward(Flow& flow);

// The 308 to HTTPS of a vhost with `force_ssl` and an HTTPS port: "https://", the request host,
// ":port" unless 443, the request's path ("/" when it has none) and query; nothing when the vhost
// does not force TLS or the location would not be a valid header value.
std::optional<http::Response> force_ssl_redirect(const config::CompiledFrontend& frontend, std::string_view host,
                                                 std::string_view target);

// A route's local response: the configured status (500 unless 100..999), the body unless the
// status or a HEAD request forbids one, the content type when it is a valid header value.
http::Response local_location_response(const vhost::LocationResponse& response, const http::Method& method);

// Fills the forwarding context (the effective client on the exchange record and the host policy
// for it); the 400 of an unusable chain or Cloudflare address.
Verdict forwarding_context(Flow& flow);

}  // namespace proxy
