/*
 * Completes the record of an admitted exchange and turns it into counters and one access-log
 * entry. While the request runs, its stages store phases, errors, byte counts and the status in
 * atomics and guarded fields; relaxed order is enough because the destructor reads the final
 * values only after the last holder let go. The destructor takes the lease out, updates the vhost
 * and process counters, moves the strings into the log entry and returns the permit last. A tunnel
 * may return the permit sooner through release_permit, whose flag keeps it from going back twice.
 */
#include "proxy/body/exchange.h"

#include <algorithm>

#include "base/recycling.h"

namespace proxy::body {

namespace {

// Splits off the full seconds before scaling, so a long duration does not overflow as nanoseconds
// times per_second would. 1.5 s at 1'000 per second gives 1 * 1'000 + 500'000'000 / 1'000'000 =
// 1'500. The fraction is rounded down, and a zero or negative duration gives 0. per_second must be
// between 1 and 1'000'000'000, or a divisor becomes zero.
constexpr std::uint64_t whole(Clock::duration d, std::uint64_t per_second) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    if (ns <= 0) return 0;
    const auto n = static_cast<std::uint64_t>(ns);
    return (n / 1'000'000'000) * per_second + (n % 1'000'000'000) / (1'000'000'000 / per_second);
}

std::string_view cache_label(std::optional<cache::Decision> decision) { return decision ? name(*decision) : "-"; }

std::uint64_t wall_clock_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace

// The order of the checks is the precedence: a 200 whose body failed is "body_error", and a 502
// whose client left is "cancelled". Status 101 counts as a closed WebSocket whatever the phase;
// the phase matters only for other statuses below 500.
std::string_view outcome(std::uint16_t status, bool body_error, bool cancelled, websocket::Phase websocket_phase) {
    if (body_error) return "body_error";
    if (cancelled) return "cancelled";
    if (status >= 500) return "proxy_or_upstream_error";
    if (status == 101) return "websocket_closed";
    switch (websocket_phase) {
        case websocket::Phase::tunnel_closed: return "websocket_closed";
        default: return "complete";
    }
}

Exchange::Exchange(ExchangeInit init)
    : method(std::move(init.method)),
      host(std::move(init.host)),
      path(std::move(init.path)),
      vhost(std::move(init.vhost)),
      http_version(init.http_version),
      transport(init.transport),
      id(init.id),
      websocket_bootstrap(init.websocket_bootstrap),
      client_ip(std::move(init.client_ip)),
      services_(std::move(init.services)),
      snapshot_(std::move(init.snapshot)),
      vhost_metrics_(init.vhost_metrics),
      holds_permit_(init.holds_permit) {
    // Stored before anyone else can hold the record, so a WebSocket exchange is not seen in phase
    // none.
    if (websocket_bootstrap) websocket_phase_value.store(websocket::Phase::request_received, std::memory_order_relaxed);
}

// Ignored on other exchanges, whose phase therefore stays none and cannot turn their outcome into
// "websocket_closed".
void Exchange::websocket_phase(websocket::Phase phase) {
    if (websocket_bootstrap) websocket_phase_value.store(phase, std::memory_order_relaxed);
}

void Exchange::websocket_error(websocket::Phase phase, websocket::TunnelError error) {
    if (!websocket_bootstrap) return;
    websocket_phase_value.store(phase, std::memory_order_relaxed);
    websocket_error_value.store(error, std::memory_order_relaxed);
}

void Exchange::backend_error(balance::Failure failure_class) {
    // The report is made while the lease's spin lock is held, so error_detail must be short and
    // must not reach back into this exchange's lease field, which would spin forever. Without a
    // lease, as when no member was chosen, nothing is reported.
    lease.with([&](std::shared_ptr<Lease>& held) {
        if (held) held->error_detail(failure_class, balance::name(failure_class), Clock::now() - started);
    });
}

void Exchange::release_permit() {
    // The swap lets exactly one caller see true, even when a tunnel and another holder call at
    // once. A record created without a permit starts at false and releases nothing.
    if (holds_permit_.exchange(false, std::memory_order_acq_rel) && services_ && services_->inflight)
        services_->inflight->release();
}

Exchange::~Exchange() {
    // The last holder is gone: nothing else reads or writes the record now. The lease is kept
    // until the permit is back, as the member itself would be.
    const std::shared_ptr<Lease> held_lease = lease.take_last();
    const Clock::time_point ended = Clock::now();
    const auto elapsed = std::max(ended - started, Clock::duration::zero());
    // A record that no stage gave a status still holds the initial 500, so it is counted as an
    // error and, unless cancelled or broken in its body, logged as "proxy_or_upstream_error".
    const std::uint16_t final_status = status.load(std::memory_order_relaxed);
    const bool has_body_error = body_error.load(std::memory_order_relaxed);
    const bool was_cancelled = cancelled.load(std::memory_order_relaxed);
    const bool failed = has_body_error || was_cancelled;
    const std::uint64_t in = request_bytes.load(std::memory_order_relaxed);
    const std::uint64_t out = response_bytes.load(std::memory_order_relaxed);
    const websocket::Phase phase = websocket_phase_value.load(std::memory_order_relaxed);

    // The vhost counters take the duration in two parts: 2.25 s becomes 2 seconds and 250'000'000
    // nanoseconds. The remainder stays below one second, so it fits 32 bits.
    const auto seconds = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
    const auto nanos = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - std::chrono::seconds(seconds)).count());
    if (vhost_metrics_) vhost_metrics_->complete(final_status, failed, seconds, nanos, in, out);

    if (services_ && services_->metrics) {
        metrics::Metrics& m = *services_->metrics;
        m.active.fetch_sub(1, std::memory_order_relaxed);
        m.completed.fetch_add(1, std::memory_order_relaxed);
        m.exchange_duration_micros.fetch_add(whole(elapsed, 1'000'000), std::memory_order_relaxed);
        // One exchange adds at most one error, even when its body failed and its status is a 5xx
        // too.
        if (failed || final_status >= 500) m.errors.fetch_add(1, std::memory_order_relaxed);
        m.responses[metrics::status_class(final_status)].fetch_add(1, std::memory_order_relaxed);
    }

    if (services_ && services_->logs) {
        // Built where the hub keeps it: an entry is large, and each move of it costs.
        auto shared = std::allocate_shared<logging::LogEntry>(base::Recycling<logging::LogEntry>());
        logging::LogEntry& entry = *shared;
        if (held_lease) entry.backend = held_lease->backend_id();
        entry.websocket_phase = websocket::logged(phase);
        entry.cache_reason = name(cache_reason.load(std::memory_order_relaxed));
        entry.vhost = std::move(vhost);
        entry.route = route.take_last();
        entry.cache_effective_enabled = cache_effective_enabled.take_last();
        entry.transform_effective_enabled = transform_effective_enabled.take_last();
        entry.websocket_error = websocket::logged(websocket_error_value.load(std::memory_order_relaxed));
        entry.h3_reset_code = h3_reset_code.take_last();
        entry.upstream_error = upstream_error.take_last();
        entry.client_ip = client_ip.take_last();
        entry.id = id;
        entry.time_ms = wall_clock_ms();
        entry.method = std::move(method);
        entry.host = std::move(host);
        entry.path = std::move(path);
        entry.http_version = http_version;
        entry.transport = transport;
        entry.websocket_bootstrap = websocket_bootstrap;
        // Zero means that no backend status was stored; the entry's field is then left unset
        // instead of logging a status 0.
        if (const auto upstream = upstream_status.load(std::memory_order_relaxed)) entry.upstream_status = upstream;
        entry.status = final_status;
        entry.duration_ms = whole(elapsed, 1'000);
        entry.request_bytes = in;
        entry.response_bytes = out;
        entry.outcome = outcome(final_status, has_body_error, was_cancelled, phase);
        entry.cache = cache_label(cache.load(std::memory_order_relaxed));
        services_->logs->push(std::move(shared), ended);
    }
    // Last, so that whoever sees the permit free finds this exchange already counted and its entry
    // pushed. It does nothing if a tunnel gave the permit back earlier.
    release_permit();
}

}  // namespace proxy::body
