/*
 * Carries one request through the cache, from admission to storing the origin's answer, with the
 * state kept in a `CacheRoad` that each step reads and extends. Admission and two policy looks
 * decide between bypassing, passing and holding a ticket. `cache_answer` then tries a stored
 * object, or waits on another request's fill. A request it leaves unanswered goes to the origin
 * with its head adjusted by `cache_change_upstream`. `cache_origin_head` must see the origin's
 * headers before `cache_finish`, which plans again on the headers as they stand then and stores
 * only what both plans accept. The settings, scope and domain on the road are pointers and views
 * into the route, snapshot and flow, so those must outlive it.
 */
#include "proxy/cache_road.h"

#include <algorithm>
#include <memory>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "balance/pool.h"
#include "cache/annotate.h"
#include "cache/directives.h"
#include "cache/range.h"
#include "http/target.h"
#include "model/compression/policy.h"
#include "model/config/document.h"
#include "proxy/cache_refresh.h"
#include "proxy/error.h"
#include "proxy/upstream_failure.h"
#include "transform/records.h"

namespace proxy {

namespace {

namespace asio = boost::asio;

// Limit on the rounds in `collapse`: a request that keeps waking to a finished fill it cannot use
// stops waiting and fetches for itself.
constexpr std::uint8_t kMaxCollapseClaims = 8;

// Accepts tab and 0x20 to 0x7e. Bytes from 0x80 up fail whether `char` is signed or not: as
// negative values they miss the lower bound, as positive ones the upper. Empty text passes.
bool visible_ascii(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

// Methods whose success leaves the stored answers of their target as they are.
bool safe_method(http::MethodKind method) {
    // A method outside these four counts as unsafe, so `cache_issue_ticket` notes its target for
    // invalidation.
    return method == http::MethodKind::get || method == http::MethodKind::head || method == http::MethodKind::options ||
           method == http::MethodKind::trace;
}

// Nothing as the decision keeps the one already marked.
void mark_exchange(const Flow& flow, std::optional<cache::Decision> decision, cache::Reason reason) {
    // The two stores are separate and relaxed, so a concurrent reader may see the new decision
    // beside the old reason.
    if (!flow.exchange) return;
    if (decision) flow.exchange->cache.store(decision, std::memory_order_relaxed);
    flow.exchange->cache_reason.store(reason, std::memory_order_relaxed);
}

void record_transformed_hit(const Flow& flow, const CacheRoad& road, bool transformed) {
    if (transformed && flow.services.transform_metrics) flow.services.transform_metrics->record_cache_hit(road.scope);
}

// A client that sent no-cache asked for validation: it never gets a stale copy instead.
bool client_wants_validation(const CacheRoad& road) {
    // Revalidation forced for another reason does not count here, so such a request may still get
    // a stale copy from `answer_stale`.
    return road.revalidate_reason && (*road.revalidate_reason == cache::Reason::request_no_cache ||
                                      *road.revalidate_reason == cache::Reason::request_pragma_no_cache);
}

// The answer built from the cache: recorded, annotated, marked.
http::Response finish_cache_answer(CacheRoad& road, Flow& flow, http::Response response, cache::Reason reason,
                                   std::uint64_t hits, std::uint64_t remaining, bool transformed,
                                   std::uint64_t resident_age) {
    // Overwrites an earlier mark: a request marked as a miss by `record_miss` that then finds the
    // object after a collapsed wait ends up as a hit.
    mark_exchange(flow, cache::Decision::hit, reason);
    road.cache->record(road.scope, road.domain, reason);
    cache::annotate_reason(*road.settings, response.headers, cache::Decision::hit, hits, remaining, reason);
    cache::annotate_transformed(*road.settings, response.headers, transformed);
    record_transformed_hit(flow, road, transformed);
    cache::annotate_resident_age(*road.settings, response.headers, resident_age);
    flow.origin = Origin::cache;
    return response;
}

// Builds a context that can outlive the request: views and borrowed pointers are copied into owned
// strings and headers, while services, snapshot and backend are held by shared pointer. Returns
// null when there is no exchange, no shared services or no backend, and callers then skip the
// refresh.
std::unique_ptr<CacheRefreshContext> refresh_context(const CacheRoad& road, const Flow& flow,
                                                     const RefreshSource& source) {
    if (!flow.exchange || !flow.exchange->shared_services() || !source.backend) return nullptr;
    auto context = std::make_unique<CacheRefreshContext>();
    context->services = flow.exchange->shared_services();
    context->snapshot = flow.snapshot;
    context->backend = source.backend;
    context->settings = *road.settings;
    const config::CompiledRoute* route = flow.route();
    if (route != nullptr && route->frontend) context->transform_settings = route->frontend->transform;
    if (source.upstream_uri != nullptr) context->upstream_uri = *source.upstream_uri;
    context->target = road.ticket ? (*road.ticket)->target : std::string();
    context->domain = std::string(road.domain);
    context->routing_path = flow.routing_path;
    context->scope = std::string(road.scope);
    context->timeout = source.timeout;
    context->local_addr = flow.local;
    context->is_tls = flow.tls;
    if (source.headers != nullptr) context->headers = *source.headers;
    // Strips the copy, not the source: the request's own upstream head keeps its credentials for
    // the fetch in progress.
    strip_refresh_headers(context->headers);
    return context;
}

// Does nothing when no lifetime remains. The ticket is cloned because the road goes on using its
// own.
void schedule_refresh(const CacheRoad& road, const Flow& flow, const RefreshSource& source, std::uint64_t remaining) {
    if (!road.settings->proactive_refresh_enabled || remaining == 0 || !road.ticket) return;
    auto context = refresh_context(road, flow, source);
    if (!context) return;
    schedule_proactive_refresh(road.executor, std::move(context), road.ticket->clone(), remaining);
}

// A hit (looked up, or found after a collapsed wait) as the answer: a fresh one schedules its
// proactive refresh, a conditional one becomes a 304.
http::Response answer_hit(CacheRoad& road, Flow& flow, const RefreshSource& source, cache::Hit hit, bool not_modified,
                          cache::Reason reason) {
    if (!hit.stale) schedule_refresh(road, flow, source, hit.ttl_remaining);
    // Only the response is moved out, so the counters and flags of the hit can still be read for
    // the annotations below.
    http::Response answer = std::move(hit.response);
    if (not_modified) answer = cache::make_not_modified(std::move(answer));
    return finish_cache_answer(road, flow, std::move(answer), reason, hit.hits, hit.ttl_remaining, hit.transformed,
                               hit.resident_age);
}

// Whether the plans' refusal of the origin's answer speaks for its key: only an answer to a
// request whose storable answer would have been stored and collapsed on, never one the request
// asked for itself (a 304 or 412 to conditionals, the answer to a range).
bool refusal_marks_pass(const CacheRoad& road, std::uint16_t status) {
    // Collapsing must be on, since pass marks are consulted only then. Example: a 412 to a request
    // with If-None-Match says nothing about the key and gives false, while a 412 to an
    // unconditional request, or a 500 to either, gives true.
    if (!road.settings->collapse_enabled || road.has_range) return false;
    const bool conditional = road.client_conditional || road.validators_applied;
    return !(conditional && (status == 304 || status == 412));
}

// The origin's answer cannot be stored: when the refusal is the answer's own the key passes for
// a while, and the waiters on this request's fill are let go now rather than when its body ends.
void settle_unstorable(CacheRoad& road, std::uint16_t status) {
    // The leader is released even when the key is not marked, as after a 412 to a conditional
    // request: this fill will store nothing either way, so its waiters gain nothing by staying.
    if (refusal_marks_pass(road, status)) road.cache->remember_pass(road.base_key);
    road.fill_leader.reset();
}

// Sets `miss_recorded` so that `cache_finish` adds just a more specific reason later and does not
// count the same miss twice.
void record_miss(CacheRoad& road, const Flow& flow) {
    road.cache->record(road.scope, road.domain, cache::Reason::cache_miss);
    road.miss_recorded = true;
    mark_exchange(flow, cache::Decision::miss, cache::Reason::cache_miss);
}

}  // namespace

// The forwarding scheme wins over the connection's own: a plain connection forwarded as https is
// keyed as https. Both the key and `invalidate_unsafe` take the scheme from here, and they must
// agree or an invalidation would miss the stored variants.
std::string_view CacheRoad::scheme(const Flow& flow) const {
    return flow.forwarding ? flow.forwarding->scheme : std::string_view(flow.tls ? "https" : "http");
}

// An authority with any other byte is replaced whole by an empty view, not trimmed. Keying and
// invalidation share this rule for the same reason as the scheme.
std::string_view CacheRoad::authority(const Flow& flow) const {
    return visible_ascii(flow.authority) ? std::string_view(flow.authority) : std::string_view();
}

// Chooses the settings (the frontend's own, else the global ones) and finds whether something
// rules the cache out before the headers are judged. Without a cache it returns true with the
// state untouched; otherwise true means no bypass reason was found.
bool cache_admit(CacheRoad& road, Flow& flow, const config::CompiledRoute& route, bool admin_plane) {
    road.cache = flow.services.cache.get();
    const config::CompiledFrontend* vhost = route.frontend.get();
    road.settings = vhost != nullptr ? &vhost->cache : &flow.snapshot->config->cache;
    road.scope = vhost != nullptr ? std::string_view(vhost->id) : std::string_view();
    road.domain = flow.host;
    const bool route_on = route.cache.value_or(true);
    // Set before the null check, so it reports what the configuration says even when no cache
    // exists.
    if (flow.exchange) flow.exchange->cache_effective_enabled.set(road.settings->enabled && route_on);
    if (road.cache == nullptr) return true;
    // Bypassed is the starting point: `cache_issue_ticket` moves on to passing or ticketed after
    // its checks, so a step that returns early leaves the request uncached.
    road.state = CacheRoad::State::bypassed;

    const balance::Pool* pool = balance::pool_of(route.pool.get());
    // The first match is the reason reported. A frontend with basic auth whose cache is also
    // disabled reports `basic_auth`, so reordering the branches changes the metrics and
    // annotations.
    if (admin_plane) {
        road.bypass_reason = cache::Reason::admin_control_plane;
    } else if (vhost != nullptr && vhost->basic_auth) {
        road.bypass_reason = cache::Reason::basic_auth;
    } else if (vhost != nullptr && vhost->tinyauth) {
        road.bypass_reason = cache::Reason::tinyauth;
    } else if (pool != nullptr && pool->settings().sticky.mode == balance::StickyMode::cookie) {
        road.bypass_reason = cache::Reason::sticky_cookie;
    } else if (!road.settings->enabled) {
        road.bypass_reason = cache::Reason::cache_disabled;
    } else if (!route_on) {
        road.bypass_reason = cache::Reason::route_disabled;
    } else if (flow.handshake) {
        road.bypass_reason = cache::Reason::request_upgrade;
    }
    // Worked out even when a bypass reason is set: `cache_answer` then ends the request with
    // `no_cached_response` rather than letting it reach the origin. With the cache or the route
    // switched off the directive is ignored.
    road.only_if_cached = road.settings->enabled && route_on && cache::only_if_cached(flow.request.headers);
    return !road.bypass_reason;
}

void cache_first_policy(CacheRoad& road, const Flow& flow) {
    if (!road.active()) return;
    const http::Request& request = flow.request;
    // This and the cookie choice are taken before the bypass check because `cache_issue_ticket`
    // reads both. That makes this step a precondition of that one.
    road.body_empty = request.body.is_end_stream();
    road.ignore_cookies = cache::ignore_cookie_for_path(*road.settings, flow.routing_path);
    if (road.bypass_reason) return;
    const bool has_query = http::parse_target(request.target).has_query;
    const cache::RequestPolicy first = cache::request_policy(request.method, request.headers, road.body_empty,
                                                             flow.routing_path, has_query, *road.settings);
    if (first.kind == cache::RequestPolicy::Kind::bypass) road.bypass_reason = first.reason;
    if (first.kind == cache::RequestPolicy::Kind::revalidate) road.revalidate_reason = first.reason;
}

void cache_issue_ticket(CacheRoad& road, const Flow& flow) {
    if (!road.active()) return;
    const http::Request& request = flow.request;
    // The range and the unsafe target are noted before the bypass return because bypassed requests
    // need them too: a successful POST must still invalidate its target, and a range still affects
    // the upstream head and compression.
    road.range = cache::request_range(request.method, request.headers);
    road.has_range = road.range.kind != cache::RangeRequest::Kind::none;
    if (const auto if_range = request.headers.get(http::Token::if_range)) road.if_range.emplace(*if_range);
    if (!safe_method(request.method.kind())) road.unsafe_target.emplace(http::path_and_query(request.target));
    if (!road.bypass_reason) {
        const bool has_query = http::parse_target(request.target).has_query;
        // Asks the policy again over the request as it now stands. A bypass found here takes
        // effect, while a revalidation reason from the first look is kept over a new one.
        const cache::RequestPolicy second = cache::request_policy(request.method, request.headers, road.body_empty,
                                                                  flow.routing_path, has_query, *road.settings);
        if (second.kind == cache::RequestPolicy::Kind::bypass) {
            road.bypass_reason = second.reason;
        } else if (second.kind == cache::RequestPolicy::Kind::revalidate && !road.revalidate_reason) {
            road.revalidate_reason = second.reason;
        }
    }
    if (road.bypass_reason) return;

    const std::string_view scheme = road.scheme(flow);
    const std::string_view authority = road.authority(flow);
    const std::string_view target = http::path_and_query(request.target);
    const std::uint64_t revision = flow.snapshot->cache_revision;
    // Set before the pass check, because a passing request has no ticket and `cache_finish` still
    // needs the key to end the pass.
    road.base_key = cache::base_key(revision, road.scope, scheme, authority, target);
    // True only when a Cookie was really present and left out of the key. `note_head` then demands
    // that the origin declare the answer shareable.
    road.cookie_ignored = road.ignore_cookies && request.headers.contains(http::Token::cookie);
    // A key whose answers are not stored goes to the origin as an uncached request does (an
    // only-if-cached request, which no origin may answer, still looks its variants up).
    if (road.settings->collapse_enabled && !road.only_if_cached && road.cache->passes(road.base_key)) {
        road.state = CacheRoad::State::passing;
        return;
    }
    if (road.cookie_ignored) {
        // The Cookie is removed from a copy, so the key does not depend on it while the client's
        // request keeps it.
        http::Headers key_headers = request.headers;
        key_headers.remove(http::Token::cookie);
        road.ticket =
            road.cache->ticket_keyed(road.base_key, revision, road.scope, scheme, authority, target, key_headers);
    } else {
        road.ticket =
            road.cache->ticket_keyed(road.base_key, revision, road.scope, scheme, authority, target, request.headers);
    }
    // Without a ticket the state stays bypassed with no reason set, which `cache_answer` reports
    // as `configuration_changed`.
    if (road.ticket) road.state = CacheRoad::State::ticketed;
}

namespace {

// Lets one request fetch while others for the same key wait. True means `out` holds the answer;
// false sends the caller to the origin, either as leader or on its own. Ranges and upgrade
// handshakes do not take part.
asio::awaitable<bool> collapse(CacheRoad& road, Flow& flow, const RefreshSource& source, std::string_view backend_id,
                               std::optional<http::Response>& out) {
    if (road.state != CacheRoad::State::ticketed || road.has_range || flow.handshake ||
        !road.settings->collapse_enabled) {
        co_return false;
    }
    while (true) {
        // A key whose answers are not stored: nothing to wait for.
        if (road.cache->passes((*road.ticket)->base_key)) co_return false;
        cache::FillClaim claim = co_await road.cache->claim_fill(road.ticket->clone(), *road.settings);
        switch (claim.kind) {
            case cache::FillClaim::Kind::disabled: co_return false;
            // The road holds the leader until `cache_finish` passes it to the fill or
            // `settle_unstorable` drops it. Requests waiting on the key depend on one of these
            // happening.
            case cache::FillClaim::Kind::leader: road.fill_leader = std::move(claim.leader); co_return false;
            case cache::FillClaim::Kind::timed_out: {
                // No timing is passed because the origin was not contacted for this answer. If no
                // stale copy may be used, the request stops waiting and goes to the origin without
                // being leader.
                if (auto stale = answer_stale(road, flow, StaleTrigger::collapse_timeout(), std::nullopt, backend_id)) {
                    out.emplace(std::move(*stale));
                    co_return true;
                }
                road.cache->record_reason(road.scope, road.domain, cache::Reason::cache_collapse_timeout_origin);
                co_return false;
            }
            // Leaves the switch, not the loop: the fill has ended and the lookup below sees
            // whether it left something usable.
            case cache::FillClaim::Kind::resolved: break;
        }
        // A finished fill may have stored nothing that matches this ticket. In that case the loop
        // claims again, and this request may become the leader.
        std::optional<cache::Hit> hit = road.cache->get_hot(*road.ticket, false);
        if (!hit) hit = co_await road.cache->get_tiered(road.ticket->clone(), *road.settings);
        if (hit) {
            // No range is applied here, since requests with one were turned away at the top.
            const bool not_modified = cache::conditional_not_modified(flow.request.headers, hit->response.headers);
            const cache::Reason reason =
                not_modified ? cache::Reason::cache_collapsed_conditional_hit : cache::Reason::cache_collapsed_hit;
            out.emplace(answer_hit(road, flow, source, std::move(*hit), not_modified, reason));
            co_return true;
        }
        // With the counter at 6 the request goes round again as 7. At 7 it becomes 8, reaches the
        // limit and goes to the origin without the leader role.
        if (road.collapse_attempts < 255) ++road.collapse_attempts;
        if (road.collapse_attempts >= kMaxCollapseClaims) {
            road.cache->record_reason(road.scope, road.domain, cache::Reason::cache_collapse_variant_limit);
            co_return false;
        }
    }
}

}  // namespace

// Tries to answer without the origin. True means `out` is filled; false means the request must be
// fetched, with the road now holding what the later steps need, such as the revalidation and
// perhaps the fill leadership.
asio::awaitable<bool> cache_answer(CacheRoad& road, Flow& flow, const RefreshSource& source,
                                   std::string_view backend_id, std::optional<http::Response>& out) {
    if (!road.active()) co_return false;
    // Kept for `cache_finish`, which is no coroutine and cannot ask for its executor but has to
    // start the proactive refresh on it.
    road.executor = co_await asio::this_coro::executor;
    if (road.state == CacheRoad::State::passing) {
        // Nothing is stored under the key, and nothing to wait for.
        record_miss(road, flow);
        co_return false;
    }
    const http::Headers& client = flow.request.headers;
    if (road.state == CacheRoad::State::bypassed) {
        road.cache->counters().bypasses.add();
        const cache::Reason reason = road.bypass_reason.value_or(cache::Reason::configuration_changed);
        road.cache->record(road.scope, road.domain, reason);
        mark_exchange(flow, cache::Decision::bypass, reason);
    } else {
        // The stored object a conditional request would revalidate: hot as a plain call.
        road.revalidation = road.cache->revalidation(*road.ticket);
        if (!road.revalidation) road.revalidation = co_await road.cache->revalidation_tiered(road.ticket->clone());
        if (road.revalidation) road.freshness_reason = road.revalidation->request_freshness_revalidation_reason(client);
        // Either reason forces validation whatever the object's age. Otherwise a fresh object
        // needs it when the client's own freshness limits refuse its age, and one that is no
        // longer fresh needs it in any case. With no object, a true value has no effect, as there
        // are no validators to send.
        if (road.freshness_reason || road.revalidate_reason) {
            road.must_revalidate = true;
        } else if (!road.revalidation) {
            road.must_revalidate = false;
        } else if (road.revalidation->fresh) {
            road.must_revalidate =
                !cache::request_freshness_allows(road.revalidation->age, road.revalidation->ttl, client);
        } else {
            road.must_revalidate = true;
        }

        // Skipped when validation was demanded and an object exists: it must go to the origin with
        // validators. No miss is recorded on that path, so `cache_finish` records the outcome with
        // its own reason.
        if (!road.revalidate_reason || !road.revalidation) {
            // Hot as a plain call, else through the cold tier.
            std::optional<cache::Hit> hit = road.cache->get_hot(*road.ticket, false);
            if (!hit) hit = co_await road.cache->get_tiered(road.ticket->clone(), *road.settings);
            // An object that appeared after the revalidation lookup found none still must not
            // answer a request that demanded validation, so it is dropped and counted as a miss.
            if (hit && road.revalidate_reason) hit.reset();
            if (hit) {
                cache::Reason reason{};
                // The conditional is settled before the range: a client whose copy is current gets
                // a 304 and no part of the body is cut.
                const bool not_modified = cache::conditional_not_modified(client, hit->response.headers);
                if (not_modified) {
                    reason = cache::Reason::cache_conditional_hit;
                } else {
                    if (road.range.served()) {
                        const std::optional<std::string_view> if_range =
                            road.if_range ? std::optional<std::string_view>(*road.if_range) : std::nullopt;
                        *hit = std::move(*hit).apply_range(road.range, if_range);
                    }
                    // Judged by the status after the range was applied. If that left neither 206
                    // nor 416, the answer is counted by its staleness like a request without a
                    // range.
                    if (hit->response.status == 206 || hit->response.status == 416) {
                        reason = cache::Reason::cache_range_hit;
                    } else if (hit->stale) {
                        reason = hit->stale_while_revalidate_hit ? cache::Reason::cache_stale_while_revalidate
                                                                 : cache::Reason::cache_max_stale;
                    } else {
                        reason = cache::Reason::cache_hit;
                    }
                }
                // The client gets the stale object at once while one background request renews it.
                // An empty guard means the cache did not admit another revalidation, and the guard
                // moves into the task so that admission lasts as long as the task holds it.
                if (hit->stale_while_revalidate_hit && road.revalidation) {
                    if (auto guard = road.cache->begin_background_revalidation(*road.revalidation)) {
                        if (auto context = refresh_context(road, flow, source)) {
                            spawn_background_revalidation(road.executor, std::move(context), road.ticket->clone(),
                                                          *road.revalidation, std::move(*guard));
                        }
                    }
                }
                out.emplace(answer_hit(road, flow, source, std::move(*hit), not_modified, reason));
                co_return true;
            }
            record_miss(road, flow);
        }
    }

    // Stands before `collapse` so that such a request neither waits for a fill nor claims one.
    // Bypassed requests arrive here too; passing ones cannot, because `cache_issue_ticket`
    // excludes this directive from passing.
    if (road.only_if_cached) {
        http::Response answer = error(Reason::no_cached_response);
        cache::annotate(*road.settings, answer.headers, cache::Decision::miss, 0, 0);
        flow.reason = Reason::no_cached_response;
        flow.origin = Origin::only_if_cached;
        out.emplace(std::move(answer));
        co_return true;
    }
    co_return co_await collapse(road, flow, source, backend_id, out);
}

void cache_change_upstream(CacheRoad& road, http::Request& upstream) {
    if (!road.active()) return;
    if (road.planned()) {
        // Must be read before the cache adds its own validators below, or its If-None-Match would
        // be taken for the client's.
        road.client_conditional = upstream.headers.contains(http::Token::if_none_match) ||
                                  upstream.headers.contains(http::Token::if_modified_since);
    }
    if (road.must_revalidate && road.revalidation) {
        // Keeps the client's conditionals before they are changed: `answer_revalidated` needs them
        // to tell whether the client itself is owed a 304 or the whole object.
        road.client_conditionals.emplace(upstream.headers);
        road.validators_applied = road.revalidation->apply_validators(upstream.headers);
        if (!road.validators_applied) road.client_conditionals.reset();
    }
    // Fetched as a GET so that there is a body to store. `head_as_get` remembers that the client
    // asked for the head alone.
    if (upstream.method == http::MethodKind::head && road.state == CacheRoad::State::ticketed) {
        upstream.method = http::Method(http::MethodKind::get);
        road.head_as_get = true;
    }
    // Byte offsets count within the encoded body, so the origin is not invited to choose a coding
    // for a partial answer.
    if (road.has_range) upstream.headers.remove(http::Token::accept_encoding);
}

namespace {

// Whether the settings let the trigger be answered with a stored copy, when there is one.
bool stale_allowed(const CacheRoad& road, const StaleTrigger& trigger) {
    if (!road.active() || !road.revalidation) return false;
    const cache::Settings& settings = *road.settings;
    switch (trigger.kind) {
        case StaleTrigger::Kind::deadline: return settings.stale_if_error_timeout;
        // `failure` is dereferenced unchecked, so a trigger of this kind must carry one.
        case StaleTrigger::Kind::failure:
            switch (classify_stale_error(*trigger.failure)) {
                case StaleClass::timeout: return settings.stale_if_error_timeout;
                case StaleClass::connect: return settings.stale_if_error_connection;
                case StaleClass::dns: return settings.stale_if_error_dns;
                case StaleClass::tls: return settings.stale_if_error_tls;
            }
            return false;
        case StaleTrigger::Kind::status:
            // Matches exact codes: a list holding 502 and 503 does not cover 504, and an empty
            // list allows none.
            return std::ranges::find(settings.stale_if_error_statuses, trigger.status) !=
                   settings.stale_if_error_statuses.end();
        case StaleTrigger::Kind::collapse_timeout:
            return settings.collapse_timeout_fallback == cache::CollapseTimeoutFallback::stale_if_available;
    }
    return false;
}

}  // namespace

// Tries to replace a failed or overdue fetch with the stored object. Empty means the settings
// forbid it, the client demanded validation, or the cache has no copy it may still use, and the
// caller goes on with its own outcome. On success the flow's earlier failure reason is cleared.
std::optional<http::Response> answer_stale(CacheRoad& road, Flow& flow, const StaleTrigger& trigger,
                                           std::optional<std::chrono::steady_clock::duration> timing,
                                           std::string_view backend_id) {
    if (!stale_allowed(road, trigger) || client_wants_validation(road)) return std::nullopt;
    const cache::Reason reason = trigger.kind == StaleTrigger::Kind::collapse_timeout
                                     ? cache::Reason::cache_collapse_timeout_stale
                                     : cache::Reason::cache_stale_if_error;
    std::optional<cache::Hit> hit = road.cache->stale_if_error_hit(*road.revalidation);
    if (!hit) return std::nullopt;
    if (road.range.served()) {
        const std::optional<std::string_view> if_range =
            road.if_range ? std::optional<std::string_view>(*road.if_range) : std::nullopt;
        *hit = std::move(*hit).apply_range(road.range, if_range);
    }
    http::Response answer = finish_cache_answer(road, flow, std::move(hit->response), reason, hit->hits, 0,
                                                hit->transformed, hit->resident_age);
    flow.origin = Origin::cache;
    flow.reason = Reason::none;
    flow.backend_id = backend_id;
    // With no timing the latency is zero and `origin_timed` false, so the zero is not taken for a
    // measurement.
    flow.origin_latency = timing.value_or(std::chrono::steady_clock::duration{});
    flow.origin_timed = timing.has_value();
    return answer;
}

namespace {

void note_head(CacheRoad& road, const http::Response& response, std::chrono::nanoseconds since_start) {
    if (!road.planned()) return;
    // Ignoring cookies and an answer that varies on them contradict each other: the key could not
    // tell the variants apart, so no plan is made.
    const bool cookie_vary = road.ignore_cookies && cache::varies_on(response.headers, "cookie");
    if (!cookie_vary) road.first_plan = cache::plan(response.status, response.headers, *road.settings, since_start);
    if (road.first_plan && road.cookie_ignored) {
        // The response was fetched with a Cookie the key leaves out: stored only when the origin
        // says any client may have it.
        const auto directives = cache::directives(response.headers);
        // Unreadable or absent directives count as not shared. An answer with `max-age=60` alone
        // is refused here, while `public, max-age=60` goes on.
        const bool shared = directives && (directives->contains("public") || directives->contains("s-maxage") ||
                                           directives->contains("must-revalidate"));
        if (!shared) {
            // The waiters are released but the key is not marked to pass: the refusal comes from
            // this request's Cookie, and a request without one may still bring a storable answer.
            road.first_plan.reset();
            road.response_reason = cache::Reason::response_cookie_unshared;
            road.fill_leader.reset();
            return;
        }
    }
    if (!road.first_plan) {
        road.response_reason = cookie_vary
                                   ? cache::Reason::response_vary_cookie
                                   : cache::response_reason(response.status, response.headers, road.ignore_cookies);
        // The origin's 304 to the cache's own validators refreshes the stored object instead.
        if (!(response.status == 304 && road.validators_applied)) settle_unstorable(road, response.status);
    }
}

// An unsafe method's success: every stored variant of its target goes.
void invalidate_unsafe(const CacheRoad& road, const Flow& flow, std::uint16_t status) {
    // Statuses 200 to 399 count as success: a 303 after a POST invalidates, a 404 does not. The
    // check does not look at the bypass reason, because unsafe requests matter here even when they
    // are not cacheable.
    if (!road.active() || !road.unsafe_target || status < 200 || status >= 400) return;
    road.cache->invalidate_target(flow.snapshot->cache_revision, road.scope, road.scheme(flow), road.authority(flow),
                                  *road.unsafe_target);
}

// The origin's 304 to the cache's validators: the refreshed object answers.
void answer_revalidated(CacheRoad& road, Flow& flow, http::Response& response, std::chrono::nanoseconds since_start) {
    // Merges the 304's headers into the stored object and publishes it, then builds the client's
    // answer from the result. The ticket and the revalidation must both be present, which
    // `cache_finish` checks first.
    const cache::Revalidation& revalidation = *road.revalidation;
    http::Headers merged = revalidation.merge_validation_headers(response.headers);
    // The client's saved conditionals are used, since the 304 answered the cache's validators and
    // says nothing about the client's copy.
    const http::Headers& client = road.client_conditionals ? *road.client_conditionals : flow.request.headers;
    const bool client_not_modified = cache::conditional_not_modified(client, merged);
    const std::optional<std::string_view> if_range =
        road.if_range ? std::optional<std::string_view>(*road.if_range) : std::nullopt;
    http::Response answer;
    if (auto hit = road.cache->publish_revalidated(*road.ticket, revalidation, merged, response.headers, *road.settings,
                                                   since_start)) {
        // Skipped when the client gets a 304, which carries no body to cut.
        if (!client_not_modified && road.range.served()) *hit = std::move(*hit).apply_range(road.range, if_range);
        answer = std::move(hit->response);
        cache::annotate_reason(*road.settings, answer.headers, cache::Decision::hit, hit->hits, hit->ttl_remaining,
                               cache::Reason::cache_revalidated);
        cache::annotate_transformed(*road.settings, answer.headers, hit->transformed);
        record_transformed_hit(flow, road, hit->transformed);
        cache::annotate_resident_age(*road.settings, answer.headers, hit->resident_age);
    } else {
        // The ticket went stale (a purge or a configuration change): the object the origin just
        // validated still answers this client, unstored; nothing is discarded (it could be one
        // stored after the purge).
        if (road.cache->ticket_current(*road.ticket)) road.cache->discard(*road.ticket);
        if (client_not_modified || !road.range.served()) {
            answer = revalidation.response(std::move(merged));
        } else {
            answer = revalidation.response_with_range(std::move(merged), road.range, if_range);
        }
        cache::annotate_reason(*road.settings, answer.headers, cache::Decision::hit, 0, 0,
                               cache::Reason::cache_revalidated_uncached);
        cache::annotate_transformed(*road.settings, answer.headers, revalidation.transformed);
        record_transformed_hit(flow, road, revalidation.transformed);
    }
    if (client_not_modified) answer = cache::make_not_modified(std::move(answer));
    // Both branches are counted as `cache_revalidated`; only the annotated header tells apart the
    // answer that could not be stored again.
    road.cache->record(road.scope, road.domain, cache::Reason::cache_revalidated);
    mark_exchange(flow, cache::Decision::hit, cache::Reason::cache_revalidated);
    // The member answered: its id and timing stay on the flow.
    flow.origin = Origin::cache;
    flow.origin_timed = true;
    response = std::move(answer);
}

}  // namespace

// Makes the first plan from the origin's headers, then applies the effects that do not depend on
// storing. Compression is skipped for ranges, whose offsets would no longer fit a recoded body,
// and for answers whose headers forbid it.
void cache_origin_head(CacheRoad& road, const Flow& flow, http::Response& response,
                       std::chrono::nanoseconds since_start) {
    note_head(road, response, since_start);
    invalidate_unsafe(road, flow, response.status);
    if (compression::private_or_no_transform(response.headers) || road.has_range) {
        response.extensions.insert(compression::Skip{});
    }
}

// Settles the outcome and, when possible, wraps the body so that sending it also fills the cache.
// True means a fill was attached; a revalidated answer gives false because it was already
// published.
bool cache_finish(CacheRoad& road, Flow& flow, const RefreshSource& source, http::Response& response,
                  std::chrono::nanoseconds since_start) {
    if (!road.active()) return false;
    if (response.status == 304 && road.validators_applied && road.state == CacheRoad::State::ticketed &&
        road.revalidation) {
        answer_revalidated(road, flow, response, since_start);
        return false;
    }

    // The second plan only matters where the first one stores.
    std::optional<cache::Plan> second_plan;
    // Plans again because the headers may have changed since the first plan. A change that makes
    // the answer unstorable must stop the fill.
    if (road.first_plan && !(road.ignore_cookies && cache::varies_on(response.headers, "cookie"))) {
        second_plan = cache::plan(response.status, response.headers, *road.settings, since_start);
    }
    cache::Reason reason{};
    // The earliest cause wins: a bypass, then the origin's refusal, then the client's demands.
    // `response_headers_policy` is left for an answer the first plan accepted and the second
    // refused.
    if (road.bypass_reason) {
        reason = *road.bypass_reason;
    } else if (road.response_reason) {
        reason = *road.response_reason;
    } else if (road.revalidate_reason) {
        reason = *road.revalidate_reason;
    } else if (road.freshness_reason) {
        reason = *road.freshness_reason;
    } else if (!road.planned()) {
        reason = cache::Reason::configuration_changed;
    } else if (!second_plan) {
        reason = cache::Reason::response_headers_policy;
    } else {
        reason = cache::Reason::cache_miss;
    }
    const cache::Decision decision = road.planned() ? cache::Decision::miss : cache::Decision::bypass;
    if (road.planned()) {
        if (!road.miss_recorded) {
            road.cache->record(road.scope, road.domain, reason);
            mark_exchange(flow, cache::Decision::miss, reason);
        } else {
            // The miss was counted in `record_miss`, so only a differing reason is added, and the
            // empty decision leaves the one already marked.
            if (reason != cache::Reason::cache_miss) road.cache->record_reason(road.scope, road.domain, reason);
            mark_exchange(flow, std::nullopt, reason);
        }
    } else {
        mark_exchange(flow, std::nullopt, reason);
    }

    bool filled = false;
    if (road.first_plan && !second_plan) settle_unstorable(road, response.status);
    // A storable answer ends the pass; a passing request stores nothing (it has no ticket), the
    // next request for the key fills.
    if (road.first_plan && second_plan) road.cache->forget_pass(road.base_key);
    if (road.state == CacheRoad::State::ticketed && road.first_plan && second_plan) {
        filled = true;
        cache::Plan first = *road.first_plan;
        if (response.extensions.get<transform::VaryAcceptEncodingDropped>() != nullptr) {
            // The first plan was made while the origin's Vary still named this header. Once the
            // transform has dropped it, keeping it would split the stored object into needless
            // variants.
            first = first.without_vary("accept-encoding");
        }
        cache::Plan stored = first.restrict(*second_plan).for_stored_head(response.headers);
        // Downstream caches keep the variants apart as this one does.
        if (std::binary_search(stored.vary.begin(), stored.vary.end(), "accept-encoding")) {
            compression::add_vary_accept_encoding(response.headers);
        }
        // Lifetime and age are read now because `stored` is moved into the fill below.
        const std::uint64_t lifetime = stored.ttl;
        const std::uint64_t age = stored.age_at_store.whole_seconds();
        // The leader goes along with the fill, so waiting requests stay tied to the body being
        // stored and not to the end of this function.
        response = road.cache->wrap_with_fill(std::move(response), road.ticket->clone(), std::move(stored),
                                              *road.settings, std::move(road.fill_leader));
        road.fill_leader.reset();
        // The values are unsigned, so the check also keeps the subtraction from wrapping. A
        // lifetime of 300 with an age of 40 schedules the refresh with 260 seconds left; with 40
        // and 40 nothing is scheduled.
        if (lifetime > age) {
            auto context = refresh_context(road, flow, source);
            if (context && road.settings->proactive_refresh_enabled) {
                schedule_proactive_refresh(road.executor, std::move(context), road.ticket->clone(), lifetime - age);
            }
        }
    }
    // Done after the fill is attached, so the head handed to the cache does not carry the
    // annotations meant for this client.
    cache::annotate_reason(*road.settings, response.headers, decision, 0, 0, reason);
    const bool transformed = response.extensions.get<transform::Applied>() != nullptr ||
                             response.extensions.get<transform::CachedTransformed>() != nullptr;
    cache::annotate_transformed(*road.settings, response.headers, transformed);
    return filled;
}

}  // namespace proxy
