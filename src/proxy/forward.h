#pragma once
// The forwarder: the steps between an admitted request and its one response, in their binding
// order. Each step reads what earlier steps left in the flow and either lets the request go on
// or answers it. The steps up to the backend choice run without suspending and are plain calls;
// the backend stage (choice, cache, send, tunnel, response processing) is the one awaited.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/message.h"
#include "proxy/flow.h"

namespace proxy {

namespace asio = boost::asio;

// Every step of the forwarder, in order, declared once: X(phase). The request's facts (its
// authority, host, routing path and host lookups) are learnt before the first step, by the
// observation layer; the steps answer their refusals in their places.
// clang-format off
#define ZG_PROXY_PHASES(X)                                                                          \
    X(connect_guard)          /* CONNECT over HTTP/1.x: 501 */                                     \
    X(fact_refusals)          /* no usable authority, not a host: 400 */                           \
    X(websocket_form)         /* WebSocket handshake forms: 400, 501 */                            \
    X(path_refusal)           /* ambiguous routing path: 400 */                                    \
    X(protocol_gates)         /* the vhost's HTTP/2, HTTP/3 and extended CONNECT switches: 421 */  \
    X(local_host_gates)       /* the same switches of redirect and 404 hosts: 421 */               \
    X(forced_https)           /* 308 to HTTPS */                                                   \
    X(forwarding_context)     /* effective client, scheme, forwarding headers: 400 */              \
    X(country_and_rate)       /* country policies and the rate limiter: 403, 429 */                \
    X(host_policy_and_acls)   /* 403 */                                                            \
    X(redirect_host)          /* the redirect rule's answer */                                     \
    X(not_found_host)         /* the 404 host's page */                                            \
    X(route_selection)        /* the route and its ACL: 403 */                                     \
    X(admin_cookie)           /* the administration cookie set aside */                            \
    X(basic_auth)             /* 401, 403, 429, 503; awaited when a password must be checked */    \
    X(websocket_switch)       /* WebSockets off: 403 */                                            \
    X(forward_auth)           /* the authentication server's verdict (awaited) */                  \
    X(local_answers)          /* direct-IP, response and fallback pages; no route: 404 */          \
    X(route_gates)            /* the routed request's ACLs, location responses */                  \
    X(backend_stage)          /* backend choice through response processing (awaited) */
// clang-format on

#define ZG_PROXY_PHASE_ENUMERATOR_(phase) phase,
enum class Phase : std::uint8_t { ZG_PROXY_PHASES(ZG_PROXY_PHASE_ENUMERATOR_) };
#undef ZG_PROXY_PHASE_ENUMERATOR_

#define ZG_PROXY_PHASE_ONE_(phase) +1
inline constexpr std::size_t kPhaseCount = 0 ZG_PROXY_PHASES(ZG_PROXY_PHASE_ONE_);
#undef ZG_PROXY_PHASE_ONE_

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
