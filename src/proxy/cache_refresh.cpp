/*
 * Refreshes cached responses by asking the backend again, outside any client's request. Two
 * tracked tasks share refresh_cache_once: the proactive one sleeps until shortly before expiry and
 * repeats for as long as its refreshes succeed, the background one runs once for an entry served
 * stale. A refresh sends a conditional GET without the client's credentials; a 304 renews the
 * stored entry, and a 200 goes through the same head rules and transform as a client's answer and
 * is stored by reading its body to the end. The ticket ties the work to the cache state it began
 * with, so a purge that makes it stale ends the work.
 */
#include "proxy/cache_refresh.h"

#include <algorithm>
#include <array>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "balance/pool.h"
#include "base/race.h"
#include "base/timeout.h"
#include "http/hop_by_hop.h"
#include "http/target.h"
#include "model/compression/policy.h"
#include "proxy/response_rules.h"
#include "transform/apply.h"
#include "transform/metrics.h"
#include "transform/records.h"
#include "transform/rules.h"
#include "upstream/builder.h"
#include "upstream/client.h"

namespace proxy {

namespace {

using Clock = std::chrono::steady_clock;

// Deadlines this far away are no deadline.
constexpr Clock::duration kNoDeadline = std::chrono::hours(24 * 365);
// How many misses in a row the proactive task forgives, one second apart, before it has found its
// entry for the first time.
constexpr std::uint64_t kMissingLooks = 60;

// Runs `op` within `timeout` (none when it is beyond the clock's range).
template <typename T>
asio::awaitable<std::optional<T>> bounded(Clock::duration timeout, asio::awaitable<T> op) {
    if (timeout >= kNoDeadline) {
        std::optional<T> value;
        value.emplace(co_await std::move(op));
        co_return value;
    }
    co_return co_await base::with_timeout(timeout, std::move(op));
}

// Reads the body to its end, each frame within `timeout`; false on an error or a stall.
asio::awaitable<bool> read_to_end(http::Body& body, Clock::duration timeout) {
    while (true) {
        std::optional<base::Result<http::Frame>> frame = co_await bounded(timeout, body.next());
        if (!frame || !*frame) co_return false;
        if ((*frame)->is_end()) co_return true;
    }
}

// The response head as a member's answer is prepared for clients: hop-by-hop fields out, the
// header rules, the pool's affinity cookie removed.
void prepare_head(http::Headers& headers, const config::Snapshot& snapshot, const config::CompiledRoute& route) {
    http::strip_hop_by_hop(headers);
    apply_response_rules(headers, snapshot, route.frontend.get(), &route, false);
    if (balance::Pool* pool = balance::pool_of(route.pool.get())) pool->strip_affinity_response(headers);
}

// Only elapsed lets the proactive task go on; stale means the ticket is no longer current, stopped
// that the process is shutting down or the wait gave no result.
enum class Slept : std::uint8_t { elapsed, stale, stopped };

// Sleeps for `delay`, waking early on a purge (then the ticket decides) or the process's stop.
asio::awaitable<Slept> sleep_for_refresh(cache::Cache& cache, const cache::Ticket& ticket, Clock::duration delay,
                                         const base::CancellationToken& shutdown) {
    // Fixed once, so a purge that leaves this ticket current wakes the loop but does not lengthen
    // the sleep.
    const Clock::time_point deadline = Clock::now() + delay;
    while (true) {
        const std::shared_ptr<base::Broadcast> purged = cache.purge_signal();
        base::Raced<bool> raced =
            co_await base::run_until(base::Until::cancelled(shutdown), purged->wait_until(deadline));
        if (raced.ended != base::Ended::completed || !raced.value) co_return Slept::stopped;
        // Checked after each wake, the one at the deadline included, so a purge that falls between
        // two waits is still noticed.
        if (!cache.ticket_current(ticket)) co_return Slept::stale;
        if (!*raced.value) co_return Slept::elapsed;
    }
}

// The floor of one second keeps the proactive task from spinning when an entry is already inside
// its refresh window.
Clock::duration whole_seconds_at_least_one(std::int64_t seconds) {
    return std::chrono::seconds(std::max<std::int64_t>(seconds, 1));
}

// Owns the context, the ticket and the schedule guard for its whole life, so the key stays
// scheduled until the loop breaks. Each pass sleeps, looks the entry up, takes an inflight slot,
// refreshes, and computes the next delay from the renewed lifetime.
asio::awaitable<void> proactive_task(std::unique_ptr<CacheRefreshContext> context, cache::Ticket ticket,
                                     cache::ProactiveScheduleGuard guard, std::uint64_t initial_remaining) {
    const std::shared_ptr<cache::Cache> cache = context->services->cache;
    const base::CancellationToken shutdown = context->services->shutdown;
    const std::uint64_t before_expiry = context->settings.proactive_refresh_before_expiry_seconds;
    // With 60 s left and a lead of 10 s the first sleep is 50 s; with 5 s left the difference is
    // -5 and becomes 1 s. The lead is capped at INT64_MAX, as a larger unsigned setting would turn
    // negative in the cast.
    Clock::duration delay =
        whole_seconds_at_least_one(static_cast<std::int64_t>(initial_remaining) -
                                   static_cast<std::int64_t>(std::min<std::uint64_t>(before_expiry, INT64_MAX)));
    bool first_pass = true;
    std::uint64_t missing_retries = 0;
    while (true) {
        const Slept slept = co_await sleep_for_refresh(*cache, ticket, delay, shutdown);
        if (slept != Slept::elapsed) break;
        if (!cache->ticket_current(ticket)) break;
        std::optional<cache::Revalidation> revalidation = co_await cache->revalidation_tiered(ticket.clone());
        if (!revalidation) {
            // Until the entry is found once, a miss is retried a second later, up to kMissingLooks
            // times. Once it has been found, a miss means it is gone and the task ends.
            if (!first_pass || missing_retries >= kMissingLooks) break;
            ++missing_retries;
            delay = std::chrono::seconds(1);
            continue;
        }
        first_pass = false;
        // The limit on refreshes running at once is tested and taken in one call. When it is
        // reached, the entry is looked up afresh five seconds later, as it may have changed or
        // gone by then.
        if (!cache->counters().proactive_inflight.add_below(context->settings.proactive_refresh_max_inflight)) {
            cache->counters().proactive_skipped.add();
            delay = std::chrono::seconds(5);
            continue;
        }
        cache->counters().proactive_started.add();
        // Created right after the slot was taken, so that each way out of this pass, the continue
        // below included, lets go of it.
        std::optional<cache::ProactiveInflightGuard> inflight(std::in_place, cache);
        std::optional<cache::BackgroundRevalidationGuard> background =
            cache->begin_background_revalidation(*revalidation);
        if (!background) {
            delay = std::chrono::seconds(1);
            continue;
        }
        const bool refreshed = co_await refresh_cache_once(*context, ticket.clone(), std::move(*revalidation));
        // Both guards are dropped before the next lookup and sleep; kept longer, they would hold a
        // slot and block other revalidations of the entry while nothing is being fetched.
        background.reset();
        inflight.reset();
        // A failed refresh is not retried here: the task ends and gives up its schedule.
        if (!refreshed) break;
        cache->record(context->scope, context->domain, cache::Reason::cache_proactive_refreshed);
        std::optional<cache::Revalidation> now = co_await cache->revalidation_tiered(ticket.clone());
        if (!now) break;
        // Taken from the entry as now stored: a ttl of 300 with age 0 and a lead of 30 s gives a
        // sleep of 270 s. An entry with no lifetime left ends the task, which would otherwise
        // refresh it every second.
        const std::int64_t remaining = static_cast<std::int64_t>(now->ttl) - static_cast<std::int64_t>(now->age);
        if (remaining <= 0) break;
        delay = whole_seconds_at_least_one(
            remaining - static_cast<std::int64_t>(std::min<std::uint64_t>(before_expiry, INT64_MAX)));
    }
    // The guard goes last: the key may be scheduled again.
    (void)guard;
}

// The context lives in this coroutine's frame, which keeps the reference given to
// refresh_cache_once valid across its suspensions. The guard is held until the refresh is over,
// whether it succeeded or not.
asio::awaitable<void> background_task(std::unique_ptr<CacheRefreshContext> context, cache::Ticket ticket,
                                      cache::Revalidation revalidation, cache::BackgroundRevalidationGuard guard) {
    const std::shared_ptr<cache::Cache> cache = context->services->cache;
    const bool refreshed = co_await refresh_cache_once(*context, std::move(ticket), std::move(revalidation));
    if (refreshed)
        cache->record(context->scope, context->domain, cache::Reason::cache_stale_while_revalidate_refreshed);
    (void)guard;
}

}  // namespace

// The refresh is made for the cache and not for one client, so the cookies, credentials and
// forwarding fields of the request it was derived from are left out. The names are compared with
// lower-case text.
void strip_refresh_headers(http::Headers& headers) {
    headers.remove(http::Token::cookie);
    headers.remove(http::Token::authorization);
    headers.remove(http::Token::proxy_authorization);
    headers.remove_if([](const http::Headers::Field& field) {
        const std::string_view name = field.name;
        return name == "forwarded" || name == "x-real-ip" || name.starts_with("x-forwarded-");
    });
}

void schedule_proactive_refresh(const asio::any_io_executor& executor, std::unique_ptr<CacheRefreshContext> context,
                                cache::Ticket ticket, std::uint64_t remaining_seconds) {
    if (!context || !context->services || !context->services->cache) return;
    cache::Cache& cache = *context->services->cache;
    // No guard means the cache declined the schedule; the context and ticket are then simply
    // dropped.
    std::optional<cache::ProactiveScheduleGuard> guard = cache.begin_proactive_schedule(ticket, context->settings);
    if (!guard) return;
    // Copied while context still leads to the services; the spawn below moves context into the
    // task.
    const base::TaskTracker tasks = context->services->tasks;
    tasks.spawn(executor, proactive_task(std::move(context), std::move(ticket), std::move(*guard), remaining_seconds));
}

void spawn_background_revalidation(const asio::any_io_executor& executor, std::unique_ptr<CacheRefreshContext> context,
                                   cache::Ticket ticket, cache::Revalidation revalidation,
                                   cache::BackgroundRevalidationGuard guard) {
    if (!context || !context->services || !context->services->cache) return;
    const base::TaskTracker tasks = context->services->tasks;
    tasks.spawn(executor,
                background_task(std::move(context), std::move(ticket), std::move(revalidation), std::move(guard)));
}

// Returns true only when a 304 was published or a 200 was read to its end and the entry is found
// afterwards. Any other status, a timeout, a stale ticket or a head that may not be cached gives
// false. The caller keeps context alive until the coroutine ends.
asio::awaitable<bool> refresh_cache_once(CacheRefreshContext& context, cache::Ticket ticket,
                                         cache::Revalidation revalidation) {
    const std::shared_ptr<cache::Cache> cache = context.services->cache;
    if (!cache || !cache->ticket_current(ticket)) co_return false;

    http::Request request;
    request.method = http::Method(http::MethodKind::get);
    request.version = context.backend->protocol == config::UpstreamProtocol::http2 ? http::kHttp2 : http::kHttp11;
    request.target = context.upstream_uri;
    request.headers = context.headers;
    // The client's own conditions would have the backend compare against the client's copy instead
    // of the stored one, and a range could bring a 206, which is refused below.
    for (const auto token : {http::Token::if_none_match, http::Token::if_modified_since, http::Token::if_match,
                             http::Token::if_unmodified_since, http::Token::if_range, http::Token::range}) {
        request.headers.remove(token);
    }
    strip_refresh_headers(request.headers);
    // Must follow the removal above, which would take the stored entry's validators out again. If
    // there is none to apply, no request is sent.
    if (!revalidation.apply_validators(request.headers)) co_return false;
    const bool transforming = context.transform_settings && context.transform_settings->enabled;
    // The transform has to read the body, so the backend is not offered any content encoding.
    if (transforming) request.headers.remove(http::Token::accept_encoding);

    const std::shared_ptr<upstream::Client> client = upstream::client_of(context.backend->client_h2);
    if (!client) co_return false;
    const Clock::time_point started = Clock::now();
    std::optional<upstream::SendResult> sent = co_await bounded(context.timeout, client->send(request, http::Body()));
    // The outer optional is empty on a timeout, the inner result on a failed send; both leave the
    // stored entry as it is.
    if (!sent || !*sent) co_return false;
    http::Response response = std::move(**sent);
    const auto since = [&] { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started); };

    const config::CompiledRoute* route =
        context.snapshot->select_on(context.domain, context.routing_path, context.local_addr, context.is_tls);
    if (route == nullptr) co_return false;

    if (response.status == 304) {
        // Prepared on a copy, because publishing needs both the merged head for clients and the
        // backend's head as received.
        http::Headers headers = response.headers;
        prepare_head(headers, *context.snapshot, *route);
        http::Headers merged = revalidation.merge_validation_headers(headers);
        const auto published = cache->publish_revalidated(ticket, revalidation, std::move(merged), response.headers,
                                                          context.settings, since());
        co_return published.has_value();
    }
    if (response.status != 200) co_return false;

    // Planned on the backend's own head, before the header rules can change its caching fields.
    // The second plan below judges the head that clients will see.
    std::optional<cache::Plan> first = cache::plan(200, response.headers, context.settings, since());
    if (!first) co_return false;
    // This flag, the original validators and the compression mark are all taken before
    // prepare_head, since the rules may remove or rewrite the fields they come from.
    const bool origin_no_transform = transform::no_transform(response.headers);
    {
        const auto etag = response.headers.get(http::Token::etag);
        const auto last_modified = response.headers.get(http::Token::last_modified);
        response.extensions.insert(
            transform::OriginValidators{etag ? std::optional<std::string>(*etag) : std::nullopt,
                                        last_modified ? std::optional<std::string>(*last_modified) : std::nullopt});
    }
    if (compression::private_or_no_transform(response.headers)) response.extensions.insert(compression::Skip{});
    prepare_head(response.headers, *context.snapshot, *route);

    if (transforming) {
        const std::string vhost = route->frontend ? route->frontend->id : context.scope;
        transform::ApplyOptions options{.frame_timeout = context.services->body_idle_timeout,
                                        .pool = context.services->blocking};
        const Clock::time_point transform_started = Clock::now();
        auto transformed =
            co_await transform::apply(std::move(response), std::string(http::parse_target(context.target).path),
                                      *context.transform_settings, origin_no_transform, options);
        const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - transform_started);
        const auto& metrics = context.services->transform_metrics;
        // The fill has not been set up yet, so a failed transform stores nothing of this answer.
        if (!transformed) {
            if (metrics) metrics->record_error(vhost, elapsed);
            cache->record_reason(context.scope, context.domain, cache::Reason::transform_error);
            co_return false;
        }
        if (metrics) metrics->record_response(vhost, *transformed, elapsed);
        response = std::move(*transformed);
    }

    std::optional<cache::Plan> second = cache::plan(response.status, response.headers, context.settings, since());
    if (!second) co_return false;
    // The transform dropped the dependence on Accept-Encoding, but the first plan was made from a
    // head that may still name it. Left there, it would come back through the combined plan.
    if (response.extensions.get<transform::VaryAcceptEncodingDropped>() != nullptr) {
        *first = first->without_vary("accept-encoding");
    }
    // Both plans count: the answer must be cacheable as the backend sent it and as it is after the
    // rules and the transform.
    cache::Plan stored = first->restrict(*second).for_stored_head(response.headers);
    response =
        cache->wrap_with_fill(std::move(response), ticket.clone(), std::move(stored), context.settings, std::nullopt);
    // The fill takes place as the body passes through, and no client reads this one, so it is
    // drained here. Without this read nothing would be stored.
    const bool read = co_await read_to_end(response.body, context.services->body_idle_timeout);
    if (!read) co_return false;
    // Reaching the end of the body does not prove that the entry was kept, so the lookup decides
    // the result.
    std::optional<cache::Revalidation> stored_now = co_await cache->revalidation_tiered(ticket.clone());
    co_return stored_now.has_value();
}

}  // namespace proxy
