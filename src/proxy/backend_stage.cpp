#include "proxy/backend_stage.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <variant>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "base/deadline.h"
#include "base/deadline_sweep.h"
#include "basic_auth/gate.h"
#include "base/logging.h"
#include "base/number_text.h"
#include "base/recycling.h"
#include "model/compression/policy.h"
#include "model/headers/rules.h"
#include "proxy/body/replay.h"
#include "proxy/cache_refresh.h"
#include "proxy/cache_road.h"
#include "proxy/error.h"
#include "proxy/flow.h"
#include "proxy/response_rules.h"
#include "proxy/response_transform.h"
#include "proxy/retry.h"
#include "proxy/upstream_failure.h"
#include "proxy/upstream_request.h"
#include "proxy/websocket/h2_tunnel.h"
#include "proxy/websocket/h3_tunnel.h"
#include "proxy/websocket/tunnel.h"
#include "proxy/websocket/upstream.h"
#include "auth/admin_cookie.h"
#include "http/hop_by_hop.h"
#include "tinyauth/gate.h"
#include "upstream/builder.h"
#include "server/extensions.h"
#include "upstream/client.h"

namespace proxy {

namespace {

using Clock = std::chrono::steady_clock;

const std::shared_ptr<spdlog::logger>& proxy_log() {
    static const auto logger = base::logging::get("zel_gate::proxy");
    return logger;
}

// Deadlines this far away are no deadline: no timer is armed.
constexpr Clock::duration kNoDeadline = std::chrono::hours(24 * 365);

constexpr std::size_t kProbeFrames = 8;

// What one send came to. A send that failed after its deadline passed timed out. (Built outside
// the sending coroutine, whose frame would otherwise hold the attempt beside the result.)
Attempt attempt_of(upstream::SendResult&& sent, bool expired) {
    Attempt attempt;
    if (expired && !sent) return attempt;
    if (sent) {
        attempt.kind = Attempt::Kind::response;
        attempt.response.emplace(std::move(*sent));
    } else {
        attempt.kind = Attempt::Kind::failure;
        attempt.failure.emplace(std::move(sent.error()));
    }
    return attempt;
}

// One send under the response-header deadline (the deadline covers the connection and the
// response head, never the body): the worker's deadline sweep cancels the exchange when it
// passes, counted from `attempt_start` (the caller's time of the attempt). The attempt is left in
// `out`: a caller awaiting nothing keeps no result of its own.
asio::awaitable<void> send_once(Attempt& out, upstream::Client& client, http::Request& head, Clock::duration timeout,
                                Clock::time_point attempt_start) {
    // One awaited send (each awaited result takes room in the frame).
    const bool timed = timeout < kNoDeadline;
    base::DeadlineSweep::Entry entry(timed ? base::deadline_after(timeout, attempt_start) : Clock::time_point::max());
    // Joined without a deadline too: the client going away still ends the send.
    entry.join(co_await asio::this_coro::executor, co_await asio::this_coro::cancellation_state);
    // The body goes with the head (a body argument would take room in the caller's frame).
    upstream::SendResult sent = co_await client.send(head, std::move(head.body), entry.slot());
    entry.leave();
    // The client went away: the exchange is dropped here, as at any other wait of the forwarder.
    // Nothing is held against the member; its connection closes with the abandoned send.
    if (entry.caller_cancelled()) throw boost::system::system_error(asio::error::operation_aborted);
    out = attempt_of(std::move(sent), entry.expired());
}

// Probes whether the request has a body: GETs not yet bypassing the cache read up to eight frames
// to know (the frame read is replayed first; a body found empty is dropped); other requests ask
// the body. The client's answer when the body failed (400 broken, 408 stalled), else none.
asio::awaitable<Reason> probe_body(http::Request& request, bool probe) {
    if (request.body.is_end_stream()) co_return Reason::none;
    if (!probe) co_return Reason::none;
    if (request.body.size_hint().lower > 0) co_return Reason::none;
    for (std::size_t i = 0; i < kProbeFrames; ++i) {
        auto frame = co_await request.body.next();
        if (!frame) co_return client_body_failure(frame.error());
        if (frame->is_end()) {
            request.body = http::Body();
            co_return Reason::none;
        }
        if (frame->is_data() && frame->data.empty()) continue;
        request.body = body::ReplayBody::make(std::move(*frame), std::move(request.body));
        co_return Reason::none;
    }
    co_return Reason::none;
}

std::string_view host_value(const config::CompiledBackend& backend, std::string_view client_host) {
    return backend.preserve_host ? client_host : std::string_view(backend.host_header);
}

http::Version upstream_version(const config::CompiledBackend& backend) {
    return backend.protocol == config::UpstreamProtocol::http2 ? http::kHttp2 : http::kHttp11;
}

void note_member_request(const std::shared_ptr<balance::Lease>& lease, body::Exchange* record) {
    if (!lease) return;
    lease->member().state->requests.fetch_add(1, std::memory_order_relaxed);
    if (record != nullptr) record->lease.set(std::allocate_shared<MemberLease>(base::Recycling<MemberLease>(), lease));
}

// The client's side of a WebSocket exchange, taken from its request before the send: its
// connection (or an HTTP/2 client's request stream, for the bridge) and, for an HTTP/2 client
// tunnelled to an HTTP/2 backend, the tunnel's session, open (not yet listed) from the send on
// and cancelled unless the backend accepts.
struct WebsocketParts {
    bool h2_backend = false;
    http::OnUpgrade client_upgrade;
    std::optional<http::Body> client_stream;
    std::shared_ptr<websocket::TunnelSession> h2_tunnel;
    http::OnUpgrade backend_upgrade;
    // Why the handshake cannot go to the backend.
    std::optional<Reason> refusal;

    ~WebsocketParts() {
        if (h2_tunnel && !h2_tunnel->active().established()) h2_tunnel->cancel.cancel();
    }
};

// The WebSocket handshake fields of the request to the backend, and the client's side taken for
// the tunnel. False with `parts.refusal` set when the handshake cannot be built.
asio::awaitable<bool> prepare_websocket(WebsocketParts& parts, Flow& flow, const websocket::Handshake& handshake,
                                        const config::CompiledBackend& backend, bool legacy) {
    http::Request& request = flow.request;
    body::Exchange* record = flow.exchange.get();
    parts.h2_backend =
        websocket::h2_backend_tunnel(handshake, backend.protocol == config::UpstreamProtocol::http2, legacy);
    if (record != nullptr) record->websocket_phase(websocket::Phase::upstream_handshake);
    if (handshake.client_transport == websocket::ClientTransport::Http1Upgrade) {
        if (auto taken = request.extensions.take<http::OnUpgrade>()) parts.client_upgrade = std::move(*taken);
        // A validated handshake has no body.
        request.body = http::Body();
    }
    if (handshake.client_transport == websocket::ClientTransport::Http2ExtendedConnect && !parts.h2_backend) {
        parts.client_stream.emplace(std::exchange(request.body, http::Body()));
    }
    if (!websocket::prepare_upstream(request, handshake, parts.h2_backend)) {
        parts.refusal = Reason::websocket_handshake_unbuilt;
        co_return false;
    }
    if (parts.h2_backend) {
        if (!flow.exchange) {
            parts.refusal = Reason::websocket_state_lost;
            co_return false;
        }
        parts.h2_tunnel = websocket::open_h2_backend_tunnel(flow.services, co_await asio::this_coro::executor, request,
                                                            flow.exchange, backend.origin);
    }
    co_return true;
}

// The hand-off of an accepted WebSocket: the 101 goes to the client only with its tunnel started;
// an HTTP/2 client gets a 200 whose streams are the tunnel. The answer is left in `response`;
// false when the backend's answer was not an upgrade (it goes on as a plain response).
asio::awaitable<bool> hand_off_websocket(WebsocketParts& parts, Flow& flow, const websocket::Handshake& handshake,
                                         const config::CompiledBackend& backend, http::Response& response) {
    body::Exchange* record = flow.exchange.get();
    if (parts.h2_tunnel && parts.h2_tunnel->active().established()) {
        websocket::hand_off_h2_backend(response, std::move(parts.h2_tunnel), flow.exchange);
        flow.origin = Origin::tunnel;
        co_return true;
    }
    if (response.status != 101) co_return false;
    if (handshake.client_transport == websocket::ClientTransport::Http3ExtendedConnect) {
        if (const auto refused =
                co_await websocket::hand_off_h3(flow.services, response, std::move(parts.backend_upgrade), flow.request,
                                                flow.exchange, backend.origin)) {
            response = flow.refuse(*refused);
        } else {
            flow.origin = Origin::tunnel;
        }
        co_return true;
    }
    if (handshake.client_transport == websocket::ClientTransport::Http2ExtendedConnect) {
        if (const auto refused = co_await websocket::hand_off_bridge(
                flow.services, response, std::move(parts.backend_upgrade), std::move(parts.client_stream), flow.request,
                flow.exchange, backend.origin)) {
            response = flow.refuse(*refused);
        } else {
            flow.origin = Origin::tunnel;
        }
        co_return true;
    }
    if (!flow.exchange) {
        response = flow.refuse(Reason::websocket_state_lost);
        co_return true;
    }
    if (!parts.client_upgrade || !parts.backend_upgrade) {
        response = flow.refuse(websocket::upgrade_failed(record));
        co_return true;
    }
    response.headers.set(http::Token::connection, "Upgrade");
    response.headers.set(http::Token::upgrade, "websocket");
    websocket::TunnelStart start;
    start.client = std::move(parts.client_upgrade);
    start.backend = std::move(parts.backend_upgrade);
    start.exchange = flow.exchange;
    start.upstream = backend.origin;
    const http::Request& request = flow.request;
    if (const auto* lease = request.extensions.get<server::SharedLease>()) start.connection_lease = *lease;
    if (const auto* shutdown = request.extensions.get<server::ServerShutdown>()) start.shutdown = shutdown->token;
    if (!websocket::spawn(co_await asio::this_coro::executor, std::move(start))) {
        record->body_error.store(true, std::memory_order_relaxed);
        record->websocket_error(websocket::Phase::upgrade_cancelled, websocket::TunnelError::shutdown);
        response = flow.refuse(Reason::upgrade_cancelled);
    } else {
        flow.origin = Origin::tunnel;
    }
    co_return true;
}

// Whether a WebSocket backend's answer ends the exchange before the response passes (then the
// answer to give is in `response`); an accepted HTTP/1.1 upgrade leaves its connection in the
// parts.
bool websocket_answer_ends(Flow& flow, http::Response& response, WebsocketParts& parts,
                           const websocket::Handshake& handshake, bool legacy, body::Exchange* record) {
    if (parts.h2_tunnel) {
        if (const auto refused = websocket::check_h2_backend_answer(response, handshake, *parts.h2_tunnel, record)) {
            response = flow.refuse(*refused);
            return true;
        }
        return false;
    }
    websocket::AnswerCheck checked = websocket::check_upgrade_answer(response, handshake, legacy, record);
    if (checked.refusal) {
        response = flow.refuse(*checked.refusal);
        return true;
    }
    if (checked.upgraded) {
        if (auto taken = response.extensions.take<http::OnUpgrade>()) parts.backend_upgrade = std::move(*taken);
    }
    return false;
}

// The proxy's request id, as observe set it before the client's hop-by-hop names were known.
void set_request_id(http::Headers& headers, std::uint64_t id) {
    headers.set(http::Token::x_request_id, base::decimal_text(id));
}

// The request head's first pass on its way to the backend: hop-by-hop fields out, the backend's
// authority, the header rules, the forwarding fields, the identity of the authentication
// gate, a legacy WebSocket backend's Origin. Returns whether the Host field still is the one set
// for the backend (a retry sets its member's).
bool prepare_head_first(Flow& flow, const config::CompiledRoute& route, const config::CompiledBackend& backend,
                        bool legacy) {
    http::Request& request = flow.request;
    const config::CompiledFrontend* vhost = route.frontend.get();
    // The client's hop-by-hop names and look-alikes of the proxy's own fields go first; every
    // field the proxy writes is set after them, so a client cannot nominate one away
    // ("Connection: X-Request-Id").
    http::strip_hop_by_hop(request.headers);
    http::strip_underscore_aliases(request.headers);
    set_request_id(request.headers, flow.id);
    // A legacy WebSocket backend always gets its own authority, and an Origin to match.
    const std::string_view expected_host =
        legacy ? std::string_view(backend.host_header) : host_value(backend, flow.authority);
    request.headers.set(http::Token::host, expected_host);
    ::headers::apply(request.headers, flow.snapshot->headers.request);
    if (vhost != nullptr) ::headers::apply(request.headers, vhost->headers.request);
    ::headers::apply(request.headers, route.headers.request);
    if (flow.forwarding) flow.forwarding->apply_upstream(request.headers, vhost == nullptr || vhost->forward_client_ip);
    if (vhost != nullptr && vhost->tinyauth) {
        // Only the identity the authentication server vouched for reaches the backend.
        tinyauth::strip_identity(*vhost->tinyauth, request.headers);
        if (flow.identity) flow.identity->apply(request.headers);
    }
    // After the rules: the Origin a legacy backend checks is always the one that matches it.
    if (legacy) {
        if (auto origin = legacy_websocket_origin(backend.origin, expected_host)) {
            request.headers.set(http::Token::origin, *origin);
        }
    }
    const auto host_now = request.headers.get(http::Token::host);
    return host_now && *host_now == expected_host;
}

// The second pass, after the cache lookup: the administration cookie, the affinity cookie and the
// gates' own fields, then the cache's changes (validators, HEAD sent as GET).
void prepare_head_second(Flow& flow, const config::CompiledRoute& route, balance::Pool* pool, bool admin_plane,
                         CacheRoad& road) {
    http::Request& request = flow.request;
    const config::CompiledFrontend* vhost = route.frontend.get();
    if (!admin_plane) auth::strip_admin_cookie(request.headers);
    if (pool != nullptr) pool->strip_affinity(request.headers);
    if (vhost != nullptr && vhost->basic_auth) {
        basic_auth::apply_upstream(*vhost->basic_auth, request.headers, flow.basic_auth_authorization);
    }
    if (vhost != nullptr && vhost->transform.enabled) request.headers.remove(http::Token::accept_encoding);
    cache_change_upstream(road, request);
}

// The state of one backend exchange, which its sub-steps hand on: the member chosen, what the
// request head was built from, the attempts. Kept in a block of its own: as locals of the stage's
// coroutine it would make the frame larger than the blocks Asio recycles.
struct AttemptState {
    explicit AttemptState(Flow& flow) : flow(flow), request(flow.request), record(flow.exchange.get()) {}

    Flow& flow;
    http::Request& request;
    body::Exchange* record;
    const config::CompiledRoute* route = nullptr;
    balance::Pool* pool = nullptr;
    net::IpAddress client_ip;
    // The WebSocket road leaves the ordinary one at the send and at the hand-off.
    const websocket::Handshake* handshake = nullptr;
    bool legacy = false;

    // Choose.
    std::shared_ptr<const config::CompiledBackend> backend;
    std::shared_ptr<balance::Lease> lease;
    std::optional<std::string> set_cookie;

    // Prepare head.
    bool admin_plane = false;
    TransformPlan transform_plan;
    std::string path_and_query;
    // The checked upstream URI, written into the request's target after the head passes.
    std::string upstream_uri;
    bool host_was_set = false;
    std::unique_ptr<WebsocketParts> websocket;
    // The response cache's state of this request.
    CacheRoad cache;

    // Send and retry. A retry is rebuilt from the first attempt's head, which the client leaves
    // as it is (only its body is consumed): `retry` keeps the head a retry sends.
    const balance::RetryPolicy* policy = nullptr;
    bool empty_body = false;
    bool safe = false;  // replay-safe
    Clock::duration timeout{};
    Clock::time_point exchange_start{};
    Clock::time_point attempt_start{};
    std::uint8_t attempts = 0;
    std::vector<std::string> tried;
    std::unique_ptr<http::Request> retry;
    Attempt result;
};

// Choose: the route's member, at once when one is free (no frame for the usual case); the lease,
// its affinity cookie and the member's backend are filled in. False when the choice has to wait.
bool choose_at_once(AttemptState& x) {
    if (x.route->backend_id) return false;
    auto at_once = x.pool->select_excluding(x.client_ip, x.request.headers, x.flow.tls, {});
    if (!at_once) return false;
    x.lease = std::move(at_once->lease);
    x.set_cookie = std::move(at_once->set_cookie);
    return true;
}

// Choose, waiting: for a free member, or for the member the route names. The refusal when none
// can be had.
asio::awaitable<std::optional<Reason>> choose_waiting(AttemptState& x) {
    balance::WaitResult chosen;
    if (x.route->backend_id) {
        chosen = co_await x.pool->select_member_wait(*x.route->backend_id);
    } else {
        chosen = co_await x.pool->select_wait(x.request.headers, x.client_ip, x.flow.tls);
    }
    if (chosen.kind == balance::WaitResult::Kind::busy) co_return Reason::member_busy;
    if (chosen.kind != balance::WaitResult::Kind::selected || !chosen.selection) co_return Reason::no_healthy_member;
    x.lease = std::move(chosen.selection->lease);
    x.set_cookie = std::move(chosen.selection->set_cookie);
    co_return std::nullopt;
}

// Choose, refused for want of a healthy member: while members are still passing their first
// probes (a new vhost, every vhost after a start) the access log says so.
void note_members_being_checked(AttemptState& x) {
    if (x.record == nullptr) return;
    const std::size_t checking = x.pool->members_being_checked();
    if (checking == 0) return;
    x.record->upstream_error.set(
        fmt::format("no member has passed its health checks yet ({} of {} still being checked)", checking,
                    x.pool->members().size()));
}

// Prepare head, before the body probe: the administration plane keeps its session cookie.
void restore_admin_plane(AttemptState& x) {
    x.admin_plane = is_admin_plane(*x.flow.snapshot, *x.backend, x.flow.tls, x.flow.host);
    if (x.admin_plane) auth::restore_admin_cookie(x.request.headers, x.flow.admin_cookies);
}

// The response-header deadline: the vhost's own, else the process default.
Clock::duration response_header_timeout(const Flow& flow, const config::CompiledRoute& route) {
    const config::CompiledFrontend* vhost = route.frontend.get();
    return vhost != nullptr && vhost->proxy_timeouts.response_header_timeout_seconds
               ? base::saturating_seconds(*vhost->proxy_timeouts.response_header_timeout_seconds)
               : flow.services.upstream_timeout;
}

// Prepare head, after the body probe: the cache's first policy, the transform plan (taken from
// the client's request), the upstream target, the head's first pass and the cache ticket. The
// refusal when the target cannot be formed.
std::optional<Reason> prepare(AttemptState& x) {
    Flow& flow = x.flow;
    http::Request& request = x.request;
    cache_first_policy(x.cache, flow);
    x.transform_plan = plan_transform(flow);

    auto path_and_query = upstream_path_and_query(*x.route, flow.routing_path, request.target);
    if (!path_and_query) return Reason::invalid_rewritten_target;
    x.path_and_query = std::move(*path_and_query);
    // Checked now, written into the request's own target once the head passes are done (the
    // path may view the client's target).
    if (!assign_upstream_uri(x.upstream_uri, *x.backend, x.path_and_query)) return Reason::invalid_target;
    x.host_was_set = prepare_head_first(flow, *x.route, *x.backend, x.legacy);
    cache_issue_ticket(x.cache, flow);
    x.timeout = response_header_timeout(flow, *x.route);
    return std::nullopt;
}

// Prepare head, once the cache did not answer: the second pass, the member's request count and
// the upstream target.
void prepare_rest(AttemptState& x) {
    http::Request& request = x.request;
    prepare_head_second(x.flow, *x.route, x.pool, x.admin_plane, x.cache);
    note_member_request(x.lease, x.record);
    request.target.assign(x.upstream_uri);
    request.version = upstream_version(*x.backend);
}

RefreshSource refresh_source(const AttemptState& x) {
    const http::Request& sent = x.retry ? *x.retry : x.request;
    return RefreshSource{
        .backend = x.backend, .upstream_uri = &x.upstream_uri, .headers = &sent.headers, .timeout = x.timeout};
}

// The answers from the cache before the origin: true when the answer is in `x.result.response`.
asio::awaitable<bool> answer_from_cache(AttemptState& x) {
    const RefreshSource source = refresh_source(x);
    co_return co_await cache_answer(x.cache, x.flow, source, x.backend->id, x.result.response);
}

// Send, just before the first attempt: the replay safety and the exchange's start; the client the attempt goes through (every upgrade goes out as HTTP/1.1
// through the member's HTTP/1.1 client), null when it is gone.
std::shared_ptr<upstream::Client> ready_to_send(AttemptState& x) {
    const http::Request& request = x.request;
    static const balance::RetryPolicy kNoRetries{.max_retries = 0};
    x.policy = x.pool != nullptr ? &x.pool->settings().retry : &kNoRetries;
    x.empty_body = request.body.size_hint().exact() == std::optional<std::uint64_t>(0);
    x.safe = replay_safe({.route_names_member = x.route->backend_id.has_value(),
                          .admin_plane = x.admin_plane,
                          .websocket = x.handshake != nullptr,
                          .empty_body = x.empty_body,
                          .method = request.method.kind(),
                          .has_pool = x.pool != nullptr,
                          .max_retries = x.policy->max_retries});

    x.exchange_start = Clock::now();
    x.attempt_start = x.exchange_start;
    return upstream::client_of(x.websocket && !x.websocket->h2_backend ? x.backend->client : x.backend->client_h2);
}

// Whether the last attempt may be sent again, to another member.
bool wants_retry(const AttemptState& x) {
    return x.safe && x.lease && retry_reason(x.result, *x.policy) != RetryReason::none;
}

// Retry: sends a replay-safe request to other members while its last attempt asks for a retry and
// the policy allows one; `x.result` ends as the last attempt. Retries move the exchange's lease,
// member, cookie and attempt on; the client's request stays as it came. False when a member's
// client is gone (the exchange ends with 503).
asio::awaitable<bool> retry_on_others(AttemptState& x) {
    const http::Request& request = x.request;
    balance::Pool& pool = *x.pool;
    while (true) {
        const RetryReason reason = retry_reason(x.result, *x.policy);
        if (reason == RetryReason::none || x.attempts >= x.policy->max_retries) co_return true;
        x.tried.push_back(x.lease->member().member.id);
        balance::WaitResult next = co_await pool.select_retry_wait(x.client_ip, request.headers, x.flow.tls, x.tried);
        if (next.kind == balance::WaitResult::Kind::busy) {
            proxy_log()->debug(
                "retry stopped because all remaining backends are at concurrency capacity vhost={} attempt={}",
                pool.name(), x.attempts);
        }
        if (next.kind != balance::WaitResult::Kind::selected || !next.selection) co_return true;
        const std::shared_ptr<const config::CompiledBackend> next_backend = next.selection->lease->member().backend;
        auto fresh = retry_request(request.method, upstream_version(*next_backend), request.headers, *next_backend,
                                   x.flow.authority, x.path_and_query, x.host_was_set);
        if (!fresh) co_return true;

        // Feedback for the abandoned attempt.
        const Clock::duration elapsed = Clock::now() - x.attempt_start;
        switch (x.result.kind) {
            case Attempt::Kind::failure: {
                const base::Error& failure = *x.result.failure;
                x.lease->error_detail(judge_failure(failure).member,
                                      upstream_failure_detail(failure, *x.backend, Clock::now() - x.exchange_start),
                                      elapsed);
                break;
            }
            case Attempt::Kind::response: x.lease->response(x.result.response->status, elapsed, true); break;
            case Attempt::Kind::timed_out:
                x.lease->error_detail(kTimedOut.member, balance::name(kTimedOut.member), elapsed);
                break;
        }
        x.lease->member().state->retry_attempts_total.fetch_add(1, std::memory_order_relaxed);

        if (x.attempts < 255) ++x.attempts;
        const std::string previous = x.lease->member().member.id;
        x.lease = std::move(next.selection->lease);
        note_member_request(x.lease, x.record);
        proxy_log()->info(
            "retrying replay-safe request on another backend previous_backend={} backend={} attempt={} reason={}",
            previous, x.lease->member().member.id, x.attempts, name(reason));
        x.backend = next_backend;
        x.set_cookie = std::move(next.selection->set_cookie);
        x.retry = std::make_unique<http::Request>(std::move(*fresh));
        x.attempt_start = Clock::now();

        const auto client = upstream::client_of(x.backend->client_h2);
        if (!client) co_return false;
        co_await send_once(x.result, *client, *x.retry, x.timeout, x.attempt_start);
    }
}

// Finish, for a last attempt that failed or timed out: the lease's feedback, the exchange
// record's error, the log line and the answer.
http::Response answer_failed_attempt(AttemptState& x, Clock::time_point finished) {
    Flow& flow = x.flow;
    body::Exchange* record = x.record;
    const bool websocket = x.handshake != nullptr;
    balance::Lease* lease = x.lease.get();
    if (x.result.kind == Attempt::Kind::timed_out) {
        const std::string_view kind = balance::name(kTimedOut.member);
        if (record != nullptr) record->upstream_error.set(std::string(kind));
        if (websocket && record != nullptr)
            record->websocket_error(websocket::Phase::upstream_timeout, websocket::TunnelError::header_timeout);
        if (lease) lease->error_detail(kTimedOut.member, kind, finished - x.attempt_start);
        if (auto stale =
                answer_stale(x.cache, flow, StaleTrigger::deadline(), finished - x.exchange_start, x.backend->id)) {
            return std::move(*stale);
        }
        return flow.refuse(kTimedOut.reason);
    }
    const config::CompiledBackend& backend = *x.backend;
    const base::Error& failure = *x.result.failure;
    const bool is_connect = is_connect_failure(failure);
    const FailureJudgement judged = judge_failure(failure);
    std::string detail = upstream_failure_detail(failure, backend, finished - x.exchange_start);
    if (lease) lease->error_detail(judged.member, detail, finished - x.attempt_start);
    // The client's upload broke or stalled (its body's own error is on the record): no upstream
    // failure to report, nothing stale to offer.
    if (failure.side() == base::ErrorSide::client) return flow.refuse(judged.reason);
    const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(finished - x.exchange_start).count();
    if (is_connect) {
        proxy_log()->warn(
            "upstream connection failed backend={} origin={} request_origin={} tls_verify={} elapsed_ms={} "
            "error={}",
            backend.id, backend.origin, backend.request_origin, backend.tls_verify, elapsed_ms, detail);
    } else {
        proxy_log()->debug("upstream HTTP request failed backend={} origin={} elapsed_ms={} error={}", backend.id,
                           backend.origin, elapsed_ms, detail);
    }
    if (record != nullptr) record->upstream_error.set(std::move(detail));
    if (websocket && record != nullptr)
        record->websocket_error(websocket::Phase::upstream_request_failed, websocket::TunnelError::upstream_http_error);
    if (auto stale =
            answer_stale(x.cache, flow, StaleTrigger::of_failure(failure), finished - x.exchange_start, backend.id)) {
        return std::move(*stale);
    }
    return flow.refuse(judged.reason);
}

// Finish: the last attempt's outcome reported and failures answered; a member's response is
// prepared for the client (header rules, affinity cookie, origin and timing on the flow). The
// answer is left in `x.result.response`; true when it ends the exchange.
bool finish(AttemptState& x) {
    Flow& flow = x.flow;
    const Clock::time_point finished = Clock::now();
    if (x.result.kind != Attempt::Kind::response) {
        x.result.response.emplace(answer_failed_attempt(x, finished));
        return true;
    }

    http::Response& response = *x.result.response;
    if (x.record != nullptr) x.record->upstream_status.store(response.status, std::memory_order_relaxed);
    if (x.lease) {
        x.lease->response(response.status, finished - x.attempt_start, x.empty_body);
        if (x.attempts > 0 && response.status < 500) {
            x.lease->member().state->retry_successes_total.fetch_add(1, std::memory_order_relaxed);
        }
    }
    if (auto stale = answer_stale(x.cache, flow, StaleTrigger::of_status(response.status), finished - x.exchange_start,
                                  x.backend->id)) {
        response = std::move(*stale);
        return true;
    }
    if (response.status == 101 && !x.websocket) {
        response = flow.refuse(Reason::unsolicited_upgrade);
        return true;
    }
    if (x.websocket && websocket_answer_ends(flow, response, *x.websocket, *x.handshake, x.legacy, x.record))
        return true;

    // Response processing: the cache's first storage plan sees the head as received.
    cache_origin_head(x.cache, flow, response, finished - x.exchange_start);
    note_origin_response(x.transform_plan, response);
    http::strip_hop_by_hop(response.headers);
    if (x.legacy) {
        response.headers.remove(http::Token::content_length);
        response.headers.remove(http::Token::transfer_encoding);
    }
    const config::CompiledFrontend* vhost = x.route->frontend.get();
    apply_response_rules(response.headers, *flow.snapshot, vhost, x.route, x.admin_plane);
    if (x.pool != nullptr) x.pool->strip_affinity_response(response.headers);
    if (x.set_cookie) response.headers.append(http::Token::set_cookie, *x.set_cookie);
    flow.origin = Origin::backend;
    flow.origin_latency = Clock::now() - x.exchange_start;
    flow.backend_id = x.backend->id;
    return false;
}

// Hand-off: an accepted WebSocket's response goes to its tunnel; any other response through the
// body transformation. The cache fill and refresh scheduling join here.
asio::awaitable<void> hand_off(AttemptState& x, http::Response& response) {
    if (x.websocket) {
        const bool handed_off = co_await hand_off_websocket(*x.websocket, x.flow, *x.handshake, *x.backend, response);
        if (handed_off) co_return;
    }
    if (x.transform_plan.run) response = co_await transform_response(x.flow, x.transform_plan, std::move(response));
}

// A HEAD sent as GET: a fill is read to its end (the object is stored), then the HEAD is
// answered; without a fill the body is let go unread, which closes its connection.
asio::awaitable<void> answer_head(http::Response& response, bool filled) {
    // The HEAD answer describes the body the GET got.
    if (const auto length = response.body.size_hint().exact()) {
        response.headers.set(http::Token::content_length, std::to_string(*length));
    }
    if (filled) {
        while (true) {
            auto frame = co_await response.body.next();
            if (!frame || frame->is_end()) break;
        }
    }
    response.body = http::Body();
}

class Stage final : public BackendStage {
public:
    asio::awaitable<http::Response> exchange(Flow& flow) override;
};

// The sub-steps in their order: choose, prepare head, send, retry, finish, hand-off. What a rare
// road needs lives in its sub-step: every local here takes room in the frame.
asio::awaitable<http::Response> Stage::exchange(Flow& flow) {
    if (flow.route() == nullptr) co_return flow.refuse(Reason::no_route);
    const base::Recycled<AttemptState> state = base::make_recycled<AttemptState>(flow);
    AttemptState& x = *state;
    x.route = flow.route();
    x.client_ip = flow.forwarding ? flow.forwarding->client_ip : flow.peer.ip;
    x.handshake = flow.handshake ? &*flow.handshake : nullptr;
    x.legacy = x.handshake != nullptr && x.route->frontend && x.route->frontend->websocket_legacy_support;

    // Choose.
    x.pool = balance::pool_of(x.route->pool.get());
    if (x.pool != nullptr) {
        if (!choose_at_once(x)) {
            if (const auto refused = co_await choose_waiting(x)) {
                if (*refused == Reason::no_healthy_member) note_members_being_checked(x);
                co_return flow.refuse(*refused);
            }
        }
        x.backend = x.lease->member().backend;
    } else {
        x.backend = x.route->backend;
    }
    if (!x.backend) co_return flow.refuse(Reason::no_healthy_member);

    // Prepare head. A request without a body needs no probe, nor its coroutine frame; a GET the
    // cache turns away before its policy is not probed.
    restore_admin_plane(x);
    const bool admitted = cache_admit(x.cache, flow, *x.route, x.admin_plane);
    if (!x.request.body.is_end_stream()) {
        const bool probe = admitted && x.request.method == http::MethodKind::get && x.handshake == nullptr;
        const Reason broken = co_await probe_body(x.request, probe);
        if (broken != Reason::none) co_return flow.refuse(broken);
    }
    if (const auto refused = prepare(x)) co_return flow.refuse(*refused);
    if (x.cache.active()) {
        const bool answered = co_await answer_from_cache(x);
        if (answered) co_return std::move(*x.result.response);
    }
    prepare_rest(x);
    if (x.handshake != nullptr) {
        x.websocket = std::make_unique<WebsocketParts>();
        const bool prepared = co_await prepare_websocket(*x.websocket, flow, *x.handshake, *x.backend, x.legacy);
        if (!prepared) co_return flow.refuse(*x.websocket->refusal);
    }

    // Send, then retry.
    {
        const std::shared_ptr<upstream::Client> client = ready_to_send(x);
        if (!client) co_return flow.refuse(Reason::connect_failure);
        co_await send_once(x.result, *client, x.request, x.timeout, x.attempt_start);
    }
    if (wants_retry(x)) {
        const bool members_reachable = co_await retry_on_others(x);
        if (!members_reachable) co_return flow.refuse(Reason::connect_failure);
    }

    // The request object is the client's: the front end answers it as the HEAD it was.
    if (x.cache.head_sent_as_get()) x.request.method = http::MethodKind::head;

    // Finish, then hand-off (a plain response without transformation needs no frame for it),
    // then the cache's part of the final response.
    const bool ended = finish(x);
    if (!ended && (x.websocket || x.transform_plan.run)) co_await hand_off(x, *x.result.response);
    if (!ended && flow.origin == Origin::backend && x.cache.active()) {
        const bool filled =
            cache_finish(x.cache, flow, refresh_source(x), *x.result.response, Clock::now() - x.exchange_start);
        if (x.cache.head_sent_as_get()) co_await answer_head(*x.result.response, filled);
    }
    co_return std::move(*x.result.response);
}

}  // namespace

void MemberLease::add_bytes_in(std::uint64_t bytes) {
    lease_->member().state->bytes_in.fetch_add(bytes, std::memory_order_relaxed);
}

void MemberLease::add_bytes_out(std::uint64_t bytes) {
    lease_->member().state->bytes_out.fetch_add(bytes, std::memory_order_relaxed);
}

void MemberLease::error_detail(balance::Failure kind, std::string_view detail, body::Clock::duration elapsed) {
    lease_->error_detail(kind, detail, elapsed);
}

std::string MemberLease::backend_id() const { return lease_->member().member.id; }

bool replay_safe(const ReplayFacts& facts) {
    const bool method = facts.method == http::MethodKind::get || facts.method == http::MethodKind::head ||
                        facts.method == http::MethodKind::options;
    return !facts.route_names_member && !facts.admin_plane && !facts.websocket && facts.empty_body && method &&
           facts.has_pool && facts.max_retries != 0;
}

std::shared_ptr<BackendStage> make_backend_stage() { return std::make_shared<Stage>(); }

}  // namespace proxy
