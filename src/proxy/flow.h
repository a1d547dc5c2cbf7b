#pragma once
// The state of one request on its way through the pipeline: what the fact steps learnt, the
// pinned snapshot and what it resolved, the forwarding context and the exchange record. It lives
// in the observation layer's frame while the request is handled; later steps read what earlier
// steps set.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "basic_auth/gate.h"
#include "config/snapshot.h"
#include "http/message.h"
#include "model/forwarding/context.h"
#include "net/address.h"
#include "proxy/body/exchange.h"
#include "proxy/reason.h"
#include "proxy/services.h"
#include "proxy/websocket/handshake.h"
#include "tinyauth/gate.h"

namespace proxy {

// Why the fact steps could not name the request's host or path; forward answers each with its
// 400 (in this order of the steps).
enum class Refusal : std::uint8_t {
    none,
    authority,  // no usable authority: "invalid or conflicting request authority"
    hostname,   // not visible text or not a host: "invalid hostname"
    path,       // the routing path refused: "ambiguous request path"
};

// Where a request's response came from. Set where the response is made; the response side
// (decorate) treats each origin its own way.
enum class Origin : std::uint8_t {
    answer,                  // another answer of the proxy's own: forced HTTPS, a location response
    local_error,             // proxy::error: no-store, its cache headers removed
    page,                    // a configured page, or an error page put in a response's place
    welcome,                 // the minimal welcome page: the decoration removed
    redirect_host,           // a redirect host's rule: Alt-Svc only where that host has HTTP/3 on
    not_found_host,          // a 404 host's page: cache headers removed, Alt-Svc as for redirects
    backend,                 // the member's response: header rules applied, backend headers
    tunnel,                  // an accepted WebSocket: the tunnel's streams, no body idle timer
    authentication_failure,  // a gate's refusal: no error page, no header rules
    cache,                   // an answer from the cache: annotated, header rules applied when stored
    only_if_cached,          // only-if-cached without a stored answer: the 504 keeps its annotation
};

struct Flow;

// A step that has to wait (a password check on the blocking pool, an exchange with an
// authentication server). A synchronous step that finds it needed sets `Flow::awaited`; the
// forwarder stops its plain loop there, awaits the step, then goes on with the next step.
using AwaitedStep = boost::asio::awaitable<std::optional<http::Response>> (*)(Flow&);

struct Flow {
    Flow(http::Request& request, const Services& services) : request(request), services(services) {}
    Flow(const Flow&) = delete;
    Flow& operator=(const Flow&) = delete;

    http::Request& request;
    const Services& services;

    // From the connection (the front end always inserts the addresses).
    net::SocketAddress peer;
    net::SocketAddress local;
    bool tls = false;

    // The revision of this request, pinned for its whole life.
    std::shared_ptr<const config::Snapshot> snapshot;

    // Fact steps.
    Refusal refusal = Refusal::none;
    std::string authority;     // the Host value or :authority, as received
    std::string host;          // normalised, without port
    std::string routing_path;  // the normalised path every path match uses
    // The host facts of the one resolve walk: frontend, route, redirect and not-found host,
    // host policy (for the peer; recomputed when the effective client differs).
    config::HostResolution hosts;

    // Forwarding context: the effective client, scheme and the facts of the forwarding headers.
    // It views `authority` and the request's target: apply it before the target is rewritten
    // for the member.
    std::optional<forwarding::Context> forwarding;

    // The identity the forward-authentication server vouched for, written into the upstream
    // request; none on a vhost without that gate.
    std::optional<tinyauth::Identity> identity;

    // WebSocket form: the request is a validated WebSocket handshake, carried to the backend stage.
    bool websocket = false;
    std::optional<websocket::Handshake> handshake;
    // The client's country (two letters), looked up for requests to a vhost.
    std::optional<std::string> country;
    // The administration cookie pairs taken out of the request.
    std::vector<std::string> admin_cookies;
    // Basic authentication: the verification waiting for its awaited step, then the client's
    // Authorization value to pass on (only when the vhost forwards credentials).
    std::optional<basic_auth::Pending> basic_auth_pending;
    std::optional<std::string> basic_auth_authorization;

    // The record of this exchange (absent only when the in-flight limit refused the request).
    std::shared_ptr<body::Exchange> exchange;
    std::uint64_t id = 0;

    // The response: where it came from, why the proxy answered itself (none while it did
    // not), and for a member's response the member's id (a view into the pinned snapshot) and
    // the time from the first attempt to the response head.
    Origin origin = Origin::answer;
    Reason reason = Reason::none;
    std::string_view backend_id;
    std::chrono::steady_clock::duration origin_latency{};
    // A cache answer given after a member was asked (stale or revalidated): `origin_latency` holds.
    bool origin_timed = false;

    // The awaited step the synchronous loop stopped for, and the index of the step after it.
    AwaitedStep awaited = nullptr;
    std::uint8_t resume_at = 0;

    // The local answer for `why` (proxy::error), noted as this request's origin and reason.
    http::Response refuse(Reason why);
    // `response` as the answer of `from`.
    http::Response answer(Origin from, http::Response response) {
        origin = from;
        return response;
    }

    const config::CompiledFrontend* frontend() const { return hosts.frontend; }
    const config::CompiledRoute* route() const { return hosts.route; }
};

}  // namespace proxy
