/*
 * Runs a request through a fixed table of synchronous steps and hands it to the backend stage if
 * none of them answers. Steps communicate only through the Flow: forwarding_context sets the
 * effective client that the country, access-list and authentication steps read, and a step that
 * has to wait leaves a function in flow.awaited. run_steps then stops and notes where to go on,
 * and resume_awaited awaits that function and runs the rest of the table. The first response ends
 * the walk, so a step's place in the table decides which refusal a client sees.
 */
#include "proxy/forward.h"

#include <array>
#include <utility>

#include "auth/admin_cookie.h"
#include "base/ascii.h"
#include "base/tokens.h"
#include "http/connect_protocol.h"
#include "http/target.h"
#include "model/config/host_names.h"
#include "model/forwarding/cloudflare.h"
#include "proxy/error.h"
#include "proxy/facts.h"
#include "proxy/forward_auth.h"
#include "proxy/websocket/handshake.h"
#include "proxy/local.h"

namespace proxy {

namespace {

// HTTP/2 and HTTP/3 CONNECT go on to websocket_form. This has to precede fact_refusals:
// effective_host takes only origin-form and asterisk targets over HTTP/1.x, so a CONNECT naming a
// host and port would otherwise get the 400 for its authority instead of the 501.
Verdict connect_guard(Flow& flow) {
    if (flow.request.method == http::MethodKind::connect && flow.request.version.major < 2) {
        return flow.refuse(Reason::connect_unsupported);
    }
    return std::nullopt;
}

// Steps 2, 3, 6 and 7 ran in the observation layer (learn_facts); here they answer their refusals.
Verdict fact_refusals(Flow& flow) {
    switch (flow.refusal) {
        case Refusal::none:
        // Passed over here and answered by path_refusal, after websocket_form, so a malformed
        // handshake is reported before an ambiguous path.
        case Refusal::path: return std::nullopt;
        case Refusal::authority: return flow.refuse(Reason::invalid_authority);
        case Refusal::hostname: return flow.refuse(Reason::invalid_hostname);
    }
    return std::nullopt;
}

Verdict path_refusal(Flow& flow) {
    if (flow.refusal == Refusal::path) return flow.refuse(Reason::ambiguous_path);
    return std::nullopt;
}

// No control character other than tab, no DEL (other bytes, UTF-8 included, pass).
bool free_of_controls(std::string_view text) {
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
    }
    return true;
}

bool asks_for_upgrade(const http::Request& request) {
    if (request.headers.contains(http::Token::upgrade)) return true;
    for (const std::string_view value : request.headers.get_all(http::Token::connection)) {
        // Connection may be repeated and each value is a comma-separated list, so
        // "keep-alive,Upgrade" counts through its second piece.
        if (base::any_piece(value, ',', [](std::string_view token) { return base::iequals_ascii(token, "upgrade"); })) {
            return true;
        }
    }
    return false;
}

// The WebSocket handshake forms: an Extended CONNECT must name "websocket" and pass its
// version's validation; any other request asking for an upgrade must be an HTTP/1.1 handshake.
Verdict websocket_form(Flow& flow) {
    const http::Request& request = flow.request;
    if (request.method != http::MethodKind::connect && !asks_for_upgrade(request)) return std::nullopt;
    // The result needs some initial value; each path that reaches the end of the function has
    // replaced this failure with a validated handshake.
    base::Result<websocket::Handshake> handshake = base::fail("no handshake");
    if (request.method == http::MethodKind::connect) {
        // Anything that is not HTTP/3 can be handled as HTTP/2 here, since connect_guard has
        // already answered CONNECT over HTTP/1.x.
        const bool h3 = request.version == http::kHttp3;
        const auto protocol = h3 ? websocket::h3_protocol(request) : websocket::h2_protocol(request);
        // A CONNECT that names no protocol asks for a plain tunnel, which gets the same reason as
        // CONNECT over HTTP/1.x.
        if (!protocol) return flow.refuse(Reason::connect_unsupported);
        if (*protocol != "websocket") return flow.refuse(Reason::unsupported_connect_protocol);
        handshake = h3 ? websocket::validate_h3(request) : websocket::validate_h2(request);
        if (!handshake) {
            return flow.refuse(h3 ? Reason::invalid_h3_websocket : Reason::invalid_h2_websocket);
        }
    } else if (asks_for_upgrade(request)) {
        handshake = websocket::validate(request);
        if (!handshake) return flow.refuse(Reason::invalid_websocket_upgrade);
    } else {
        return std::nullopt;
    }
    flow.websocket = true;
    flow.handshake.emplace(std::move(*handshake));
    return std::nullopt;
}

bool websocket_connect(const http::Request& request) {
    if (request.method != http::MethodKind::connect) return false;
    const auto* protocol = request.extensions.get<http::ConnectProtocol>();
    return protocol != nullptr && protocol->name == "websocket";
}

// The vhost's protocol switches: 421.
Verdict protocol_gates(Flow& flow) {
    const config::CompiledFrontend* frontend = flow.frontend();
    const http::Version version = flow.request.version;
    if (version == http::kHttp2) {
        if (frontend != nullptr && !frontend->http2_enabled) return flow.refuse(Reason::http2_disabled);
        // Without a vhost ordinary HTTP/2 requests pass, but a WebSocket CONNECT is refused,
        // because it needs a vhost that has switched it on. The HTTP/3 branch follows the same
        // rule.
        if (websocket_connect(flow.request) && (frontend == nullptr || !frontend->websocket_rfc8441)) {
            return flow.refuse(Reason::rfc8441_disabled);
        }
    } else if (version == http::kHttp3) {
        if (frontend != nullptr && !frontend->http3_enabled) return flow.refuse(Reason::http3_disabled);
        if (websocket_connect(flow.request) && (frontend == nullptr || !frontend->websocket_rfc9220)) {
            return flow.refuse(Reason::rfc9220_disabled);
        }
    }
    return std::nullopt;
}

Verdict forced_https(Flow& flow) {
    // Judged by the connection's own TLS flag, not by forwarding headers, which are first read in
    // the next step. A request redirected here never reaches the rate limiter.
    if (flow.tls || flow.frontend() == nullptr) return std::nullopt;
    Verdict redirect = force_ssl_redirect(*flow.frontend(), flow.host, flow.request.target);
    if (redirect) flow.origin = Origin::answer;
    return redirect;
}

Verdict country_and_rate(Flow& flow) {
    const config::CompiledFrontend* frontend = flow.frontend();
    if (frontend == nullptr || !flow.forwarding) return std::nullopt;
    const net::IpAddress& client = flow.forwarding->client_ip;
    if (flow.services.geoip) flow.country = flow.services.geoip->country(client);
    // A view into flow.country, which must stay unchanged while it is in use. An unknown country
    // is passed on as none, and the policies decide what that means.
    const std::optional<std::string_view> country =
        flow.country ? std::optional<std::string_view>(*flow.country) : std::nullopt;
    if (!frontend->profile_country_access.allows(country) || !frontend->rate_limit.country_access.allows(country)) {
        return flow.refuse(Reason::country_denied);
    }
    // The country policies come first, so a request they deny is not put to the limiter.
    if (!flow.services.limiter) return std::nullopt;
    const auto decision = flow.services.limiter->check(static_cast<std::uint64_t>(flow.snapshot->revision),
                                                       frontend->id, client, country, frontend->rate_limit);
    if (!decision.limited) return std::nullopt;
    http::Response response = flow.refuse(Reason::rate_limited);
    // Uses set so that the limiter's own wait replaces any fixed retry-after the refusal already
    // carries.
    response.headers.set(http::Token::retry_after, std::to_string(decision.retry_after));
    return response;
}

// Both lists must admit the client; a list that is not configured admits everyone.
bool vhost_acls_allow(const config::CompiledFrontend& frontend, const net::IpAddress& client) {
    if (frontend.acl && !frontend.acl->allows(client)) return false;
    if (frontend.profile_acl && !frontend.profile_acl->allows(client)) return false;
    return true;
}

Verdict host_policy_and_acls(Flow& flow) {
    const config::CompiledFrontend* frontend = flow.frontend();
    // host_allowed counts even without a vhost. By now it holds for the effective client, because
    // forwarding_context recomputed it where that client is not the peer.
    if (!flow.hosts.host_allowed ||
        (frontend != nullptr && flow.forwarding && !vhost_acls_allow(*frontend, flow.forwarding->client_ip))) {
        return flow.refuse(Reason::access_denied);
    }
    return std::nullopt;
}

Verdict route_selection(Flow& flow) {
    const config::CompiledRoute* route = flow.route();
    // Recorded before the access list is checked, so the record of a refused request still names
    // its route.
    if (route != nullptr && flow.exchange) flow.exchange->route.set(route->id);
    if (route != nullptr && route->acl && flow.forwarding && !route->acl->allows(flow.forwarding->client_ip)) {
        return flow.refuse(Reason::access_denied);
    }
    return std::nullopt;
}

Verdict admin_cookie(Flow& flow) {
    // The pairs leave the request's headers here, so the later steps and the backend stage see the
    // request without them.
    if (flow.request.headers.contains(http::Token::cookie))
        flow.admin_cookies = auth::strip_admin_cookie(flow.request.headers);
    return std::nullopt;
}

// The Basic-auth verification, awaited only when no earlier answer decided the request.
asio::awaitable<Verdict> basic_auth_verify(Flow& flow) {
    const Services& services = flow.services;
    // Dereferences services that basic_auth_gate has checked; this coroutine must only be started
    // through that gate. The struct lives in the coroutine's frame and so outlasts the wait below.
    const basic_auth::Shared shared{*services.basic_auth_limits, services.basic_auth_remembered.get(),
                                    *services.basic_auth_permits, *services.blocking};
    basic_auth::Pending pending = std::move(*flow.basic_auth_pending);
    flow.basic_auth_pending.reset();
    basic_auth::Outcome outcome = co_await basic_auth::finish(*flow.frontend()->basic_auth, shared, std::move(pending),
                                                              flow.forwarding->client_ip);
    if (auto* response = std::get_if<http::Response>(&outcome)) {
        co_return flow.answer(Origin::authentication_failure, std::move(*response));
    }
    // The other alternative was handled above; std::get throws if the outcome is not Admitted.
    flow.basic_auth_authorization = std::move(std::get<basic_auth::Admitted>(outcome).authorization);
    co_return std::nullopt;
}

Verdict basic_auth_gate(Flow& flow) {
    const config::CompiledFrontend* frontend = flow.frontend();
    if (frontend == nullptr || !frontend->basic_auth || !flow.forwarding) return std::nullopt;
    const Services& services = flow.services;
    // Without these services no password can be verified, so the gate answers 503 rather than
    // letting the request through. basic_auth_remembered is not required and is passed on as a
    // pointer that may be null.
    if (!services.basic_auth_limits || !services.basic_auth_permits || services.blocking == nullptr) {
        return flow.answer(Origin::authentication_failure, basic_auth::denied(503, std::nullopt));
    }
    const basic_auth::Shared shared{*services.basic_auth_limits, services.basic_auth_remembered.get(),
                                    *services.basic_auth_permits, *services.blocking};
    basic_auth::Started started =
        basic_auth::start(*frontend->basic_auth, shared, flow.request.headers, flow.forwarding->client_ip, flow.tls,
                          static_cast<std::uint64_t>(flow.snapshot->revision), frontend->id);
    // start has three outcomes: a refusal answered at once, an admission that needs no waiting, or
    // a pending check.
    if (auto* response = std::get_if<http::Response>(&started)) {
        return flow.answer(Origin::authentication_failure, std::move(*response));
    }
    if (auto* admitted = std::get_if<basic_auth::Admitted>(&started)) {
        flow.basic_auth_authorization = std::move(admitted->authorization);
        return std::nullopt;
    }
    flow.basic_auth_pending.emplace(std::move(std::get<basic_auth::Pending>(started)));
    // Returning nothing does not admit the request yet: run_steps sees this pointer and stops, and
    // basic_auth_verify then takes the pending check stored above.
    flow.awaited = &basic_auth_verify;
    return std::nullopt;
}

Verdict websocket_switch(Flow& flow) {
    // Comes after basic_auth, so a client refused there gets the gate's answer and not this 403.
    if (flow.websocket && flow.frontend() != nullptr && !flow.frontend()->websockets) {
        return flow.refuse(Reason::websocket_disabled);
    }
    return std::nullopt;
}

// A vhost with a forward-authentication gate waits for the authentication server's verdict.
Verdict forward_auth_gate(Flow& flow) {
    const config::CompiledFrontend* frontend = flow.frontend();
    // Only requests the gate asks for; run_steps stops after this step, and the answer or identity
    // comes from the awaited function.
    if (frontend != nullptr && frontend->tinyauth && flow.forwarding) flow.awaited = &forward_auth;
    return std::nullopt;
}

// The routed request's access lists again (host policy, the route's, its vhost's), then the
// route's location response.
Verdict route_gates(Flow& flow) {
    const config::CompiledRoute* route = flow.route();
    if (route == nullptr) return std::nullopt;
    // forwarding_context normally has set the client by now; the peer's address is the fallback.
    const net::IpAddress& client = flow.forwarding ? flow.forwarding->client_ip : flow.peer.ip;
    const bool allowed = flow.hosts.host_allowed && (!route->acl || route->acl->allows(client)) &&
                         (!route->frontend || vhost_acls_allow(*route->frontend, client));
    if (!allowed) return flow.refuse(Reason::access_denied);
    if (route->response)
        return flow.answer(Origin::answer, local_location_response(*route->response, flow.request.method));
    return std::nullopt;
}

// A synchronous step: the phase it is and the function that runs it.
struct Step {
    // Read only at compile time, by steps_in_phase_order; run_steps uses the function alone.
    Phase phase;
    Verdict (*run)(Flow&);
};

// The synchronous steps in their order (the backend stage follows them, awaited).
constexpr std::array kSteps = {
    Step{Phase::connect_guard, &connect_guard},       Step{Phase::fact_refusals, &fact_refusals},
    Step{Phase::websocket_form, &websocket_form},     Step{Phase::path_refusal, &path_refusal},
    Step{Phase::protocol_gates, &protocol_gates},     Step{Phase::local_host_gates, &local_host_protocol_gates},
    Step{Phase::forced_https, &forced_https},         Step{Phase::forwarding_context, &forwarding_context},
    Step{Phase::country_and_rate, &country_and_rate}, Step{Phase::host_policy_and_acls, &host_policy_and_acls},
    Step{Phase::redirect_host, &redirect_host},       Step{Phase::not_found_host, &not_found_host},
    Step{Phase::route_selection, &route_selection},   Step{Phase::admin_cookie, &admin_cookie},
    Step{Phase::basic_auth, &basic_auth_gate},        Step{Phase::websocket_switch, &websocket_switch},
    Step{Phase::forward_auth, &forward_auth_gate},    Step{Phase::local_answers, &local_answers},
    Step{Phase::route_gates, &route_gates},
};

// The table is the order of the phases: every phase but the backend stage, each in its place.
constexpr bool steps_in_phase_order() {
    for (std::size_t i = 0; i < kSteps.size(); ++i) {
        if (kSteps[i].phase != static_cast<Phase>(i)) return false;
    }
    // With 19 steps and 20 phases, index 19 must be backend_stage, so the one phase without an
    // entry has to be the last.
    return kSteps.size() + 1 == kPhaseCount && static_cast<Phase>(kSteps.size()) == Phase::backend_stage;
}
// Adding or moving a phase in only one of the two lists stops the build here.
static_assert(steps_in_phase_order());

}  // namespace

std::string_view name(Phase phase) {
#define ZG_PROXY_PHASE_NAME_(phase) std::string_view(#phase),
    static constexpr std::array<std::string_view, kPhaseCount> kNames = {ZG_PROXY_PHASES(ZG_PROXY_PHASE_NAME_)};
#undef ZG_PROXY_PHASE_NAME_
    // Indexed by the enumerator's value without a bounds check, so the argument must be a declared
    // phase.
    return kNames[static_cast<std::size_t>(phase)];
}

std::optional<http::Response> force_ssl_redirect(const config::CompiledFrontend& frontend, std::string_view host,
                                                 std::string_view target) {
    // Both are needed: the port is an optional that is dereferenced below.
    if (!frontend.force_ssl || !frontend.force_ssl_port) return std::nullopt;
    std::string location = "https://";
    // The request host carries an IPv6 address without brackets; the URL needs them.
    if (host.find(':') != std::string_view::npos) {
        location.append("[").append(host).append("]");
    } else {
        location.append(host);
    }
    if (*frontend.force_ssl_port != 443) location.append(":").append(std::to_string(*frontend.force_ssl_port));
    const http::TargetParts parts = http::parse_target(target);
    location.append(parts.path.empty() ? std::string_view("/") : parts.path);
    // Tests has_query and not the text, so a query that is present but empty still gets its "?".
    if (parts.has_query) location.append("?").append(parts.query);
    // Path and query come from the client, and a control character such as a line break must not
    // end up in a header value.
    if (!free_of_controls(location)) return std::nullopt;
    http::Response response;
    // Unlike 301 or 302, a 308 makes the client repeat the request with the same method and body.
    response.status = 308;
    response.headers.set(http::Token::location, location);
    response.headers.set(http::Token::cache_control, "no-store");
    return response;
}

http::Response local_location_response(const vhost::LocationResponse& configured, const http::Method& method) {
    http::Response response;
    // For example 99 and 1000 both become 500, while 100 and 999 are kept.
    const std::uint16_t status = configured.status >= 100 && configured.status <= 999 ? configured.status : 500;
    response.status = status;
    // HTTP allows no body in these cases; the content type is still added below.
    const bool empty = status < 200 || status == 204 || status == 304 || method == http::MethodKind::head;
    if (!empty) response.body = http::Body::from_string(configured.body);
    if (free_of_controls(configured.content_type))
        response.headers.append(http::Token::content_type, configured.content_type);
    return response;
}

Verdict forwarding_context(Flow& flow) {
    const config::Snapshot& snapshot = *flow.snapshot;
    // The facts step accepted the authority as a request host (it refuses before this step).
    auto context = snapshot.forwarding.context(flow.request.headers, flow.peer, flow.local, flow.tls, flow.authority,
                                               flow.request.target, nullptr);
    // Nothing has been written to the flow's forwarding yet, so later steps that test it never see
    // a half-built context.
    if (!context) return flow.refuse(Reason::invalid_forwarding_context);
    const config::CompiledFrontend* frontend = flow.frontend();
    if (frontend != nullptr && frontend->cloudflare_client_ip) {
        // Has to come before the client is recorded and the host policy recomputed, as both use
        // the overridden address. When no address is found, the client from the forwarding headers
        // stands.
        if (const auto address = forwarding::cloudflare_client_ip(flow.request.headers, flow.peer)) {
            if (!context->override_client_ip(*address)) return flow.refuse(Reason::invalid_cloudflare_address);
        }
    }
    // The record starts with the peer's address; only another client needs writing.
    if (flow.exchange && context->client_ip != flow.peer.ip)
        flow.exchange->client_ip.set(net::to_string(context->client_ip));
    // learn_facts resolved the host policy for the peer in this canonical form, so the result
    // still holds unless the client differs from it.
    if (context->client_ip != forwarding::canonical(flow.peer.ip)) {
        flow.hosts.host_allowed = snapshot.host_allowed(flow.host, context->client_ip);
    }
    // Moved last, because the lines above still read the context.
    flow.forwarding.emplace(std::move(*context));
    return std::nullopt;
}

namespace {

// The synchronous steps from `first` on, until one answers or asks for an awaited step.
Verdict run_steps(Flow& flow, std::size_t first) {
    // resume_at is one byte and can be as large as kSteps.size(), when the last step is the one
    // that waits.
    static_assert(kSteps.size() < 256);
    for (std::size_t i = first; i < kSteps.size(); ++i) {
        // A response wins over a wait: flow.awaited is looked at only when the step answered
        // nothing.
        if (Verdict verdict = kSteps[i].run(flow)) return verdict;
        if (flow.awaited != nullptr) {
            flow.resume_at = static_cast<std::uint8_t>(i + 1);
            return std::nullopt;
        }
    }
    return std::nullopt;
}

asio::awaitable<http::Response> resume_awaited(Flow& flow) {
    // A loop, because the steps after one wait can ask for another: basic_auth at index 14 resumes
    // at 15, and forward_auth at index 16 may then stop the walk again and resume at 17.
    while (flow.awaited != nullptr) {
        // Cleared before the steps run again; otherwise run_steps would find the old pointer after
        // its first step and stop there.
        const AwaitedStep step = std::exchange(flow.awaited, nullptr);
        if (Verdict verdict = co_await step(flow)) co_return std::move(*verdict);
        if (Verdict verdict = run_steps(flow, flow.resume_at)) co_return std::move(*verdict);
    }
    co_return co_await flow.services.backend->exchange(flow);
}

}  // namespace

// An empty result means either that all steps passed or that one is waiting; forward_rest tells
// the two apart by flow.awaited.
Verdict forward_local(Flow& flow) { return run_steps(flow, 0); }

// The returned awaitable works on the flow by reference, so the flow must live until it has
// finished. Call it only after forward_local answered nothing, or the backend would be asked for a
// request that already has its response.
asio::awaitable<http::Response> forward_rest(Flow& flow) {
    if (flow.awaited != nullptr) return resume_awaited(flow);
    return flow.services.backend->exchange(flow);
}

asio::awaitable<http::Response> forward(Flow& flow) {
    if (Verdict verdict = forward_local(flow)) co_return std::move(*verdict);
    co_return co_await forward_rest(flow);
}

}  // namespace proxy
