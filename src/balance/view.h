/*
 * Carries a pool's status from the live records to its readers as plain values, with JSON schemas
 * that name the keys. `Pool::view()` fills a PoolView and appends one MemberView for each pool
 * member. The text fields are owned strings, so a view can be kept or written out after the member
 * locks are released, and it does not follow later changes. The schemas repeat the struct fields
 * by hand in the same order, so adding a field means changing the struct, its schema and the
 * copying code together.
 */
#pragma once
// What a pool shows of itself: its settings, readiness and every member's record, status, health,
// traffic and counters, copied under the members' locks by `Pool::view()`. The admin API writes
// these records as they are; the metrics document reads them. Members are declared in ascending
// byte order of their keys, the order of the admin answers.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "balance/member_status.h"
#include "json/schema.h"
#include "model/balance/settings.h"

namespace balance {

// One member at the time of copying. Counts and settings are held as 64-bit numbers even where the
// live record uses 16 bits, and the `_total` fields are running counters, unlike `failures` and
// `successes`, which belong to the current health state.
struct MemberView {
    // Requests in flight, copied from the `in_flight` counter; it is a level that can fall again,
    // not a total.
    std::uint64_t active = 0;
    std::uint64_t active_health_failures_total = 0;
    bool backup = false;
    std::uint64_t bytes_in = 0;
    std::uint64_t bytes_out = 0;
    std::uint64_t capacity_rejections_total = 0;
    // Taken from the outcome classes, as are the 5xx, I/O error, timeout and slow response totals.
    // The DNS, TLS, response header, read and send totals come from the failure kinds, which are
    // counted separately.
    std::uint64_t connect_errors_total = 0;
    std::uint64_t dns_errors_total = 0;
    std::uint64_t errors = 0;
    // Converted from whole microseconds, so the fraction carries the detail: 1500 us shows as 1.5.
    double ewma_latency_ms = 0;
    // Fall count of the active side alone; `passive_failures` is its counterpart for the passive
    // side.
    std::uint64_t failures = 0;
    // The combined result of the active and passive sides. It ignores the member's settings, so a
    // disabled or draining member can still show true here.
    bool healthy = false;
    std::uint64_t http_5xx_total = 0;
    std::string id;
    std::uint64_t io_errors_total = 0;
    // 0 until an ejection has been stamped; `last_recovered_ms` starts at 0 in the same way.
    std::uint64_t last_ejected_ms = 0;
    std::uint64_t last_failure_at_ms = 0;
    // Starts as "none" in the live record, so a member without a recorded failure shows that word
    // and not an empty string.
    std::string last_failure_class;
    std::string last_failure_detail;
    std::string last_passive_result;
    std::uint64_t last_probe_ms = 0;
    std::uint64_t last_recovered_ms = 0;
    // Starts as "checking" in the live record, while `last_passive_result` starts as "none".
    std::string last_result;
    // 0 while no status has been stored.
    std::uint64_t last_status = 0;
    double latency_ms = 0;
    std::uint64_t max_concurrent_requests = 0;
    std::uint64_t passive_failures = 0;
    std::uint64_t passive_health_failures_total = 0;
    std::uint64_t passive_successes = 0;
    // A setting of the member, not a measurement; `queue_timeouts_total` is the matching counter.
    std::uint64_t queue_timeout_ms = 0;
    std::uint64_t queue_timeouts_total = 0;
    std::uint64_t read_timeouts_total = 0;
    std::uint64_t requests = 0;
    std::uint64_t response_header_timeouts_total = 0;
    std::uint64_t retry_attempts_total = 0;
    std::uint64_t retry_successes_total = 0;
    std::uint64_t send_timeouts_total = 0;
    std::uint64_t slow_responses_total = 0;
    // Derived by `member_status()` from the member's settings, its health and the check mode; the
    // default is overwritten when the view is filled.
    MemberStatus status = MemberStatus::down;
    std::uint64_t successes = 0;
    std::uint64_t timeouts_total = 0;
    std::uint64_t tls_errors_total = 0;
    // Absent (null) while the rate is not a finite number.
    std::optional<double> traffic_bytes_per_second;
    std::uint64_t transitions = 0;
    // Copied under the same health lock as `unhealthy_source`, so the two name the same cause.
    std::string unhealthy_reason;
    std::string unhealthy_source;
    std::string url;
    std::uint64_t weight = 0;

    // Compares all fields, counters and rates included, so two views of a busy member usually
    // differ. Two absent traffic rates compare equal, which two NaN values would not.
    friend bool operator==(const MemberView&, const MemberView&) = default;
};

// Pool settings copied next to the live results, so a reader needs no access to the pool itself.
struct PoolView {
    Algorithm algorithm = Algorithm::least_connections;
    HealthMode health_mode = HealthMode::off;
    // The pool's name, written under the key "id".
    std::string id;
    Keepalive keepalive;
    // In the pool's own member order.
    std::vector<MemberView> members;
    PassiveHealth passive_health;
    // At least one eligible member is healthy.
    bool ready = false;
    RetryPolicy retry;
    StickyMode sticky_mode = StickyMode::off;

    // The member list is compared by position, so the same members in another order make the views
    // unequal.
    friend bool operator==(const PoolView&, const PoolView&) = default;
};

}  // namespace balance

// clang-format off
template <>
inline constexpr auto json::schema<balance::MemberView> = json::record<balance::MemberView>("MemberView",
    json::field<&balance::MemberView::active>("active"),
    json::field<&balance::MemberView::active_health_failures_total>("active_health_failures_total"),
    json::field<&balance::MemberView::backup>("backup"),
    json::field<&balance::MemberView::bytes_in>("bytes_in"),
    json::field<&balance::MemberView::bytes_out>("bytes_out"),
    json::field<&balance::MemberView::capacity_rejections_total>("capacity_rejections_total"),
    json::field<&balance::MemberView::connect_errors_total>("connect_errors_total"),
    json::field<&balance::MemberView::dns_errors_total>("dns_errors_total"),
    json::field<&balance::MemberView::errors>("errors"),
    json::field<&balance::MemberView::ewma_latency_ms>("ewma_latency_ms"),
    json::field<&balance::MemberView::failures>("failures"),
    json::field<&balance::MemberView::healthy>("healthy"),
    json::field<&balance::MemberView::http_5xx_total>("http_5xx_total"),
    json::field<&balance::MemberView::id>("id"),
    json::field<&balance::MemberView::io_errors_total>("io_errors_total"),
    json::field<&balance::MemberView::last_ejected_ms>("last_ejected_ms"),
    json::field<&balance::MemberView::last_failure_at_ms>("last_failure_at_ms"),
    json::field<&balance::MemberView::last_failure_class>("last_failure_class"),
    json::field<&balance::MemberView::last_failure_detail>("last_failure_detail"),
    json::field<&balance::MemberView::last_passive_result>("last_passive_result"),
    json::field<&balance::MemberView::last_probe_ms>("last_probe_ms"),
    json::field<&balance::MemberView::last_recovered_ms>("last_recovered_ms"),
    json::field<&balance::MemberView::last_result>("last_result"),
    json::field<&balance::MemberView::last_status>("last_status"),
    json::field<&balance::MemberView::latency_ms>("latency_ms"),
    json::field<&balance::MemberView::max_concurrent_requests>("max_concurrent_requests"),
    json::field<&balance::MemberView::passive_failures>("passive_failures"),
    json::field<&balance::MemberView::passive_health_failures_total>("passive_health_failures_total"),
    json::field<&balance::MemberView::passive_successes>("passive_successes"),
    json::field<&balance::MemberView::queue_timeout_ms>("queue_timeout_ms"),
    json::field<&balance::MemberView::queue_timeouts_total>("queue_timeouts_total"),
    json::field<&balance::MemberView::read_timeouts_total>("read_timeouts_total"),
    json::field<&balance::MemberView::requests>("requests"),
    json::field<&balance::MemberView::response_header_timeouts_total>("response_header_timeouts_total"),
    json::field<&balance::MemberView::retry_attempts_total>("retry_attempts_total"),
    json::field<&balance::MemberView::retry_successes_total>("retry_successes_total"),
    json::field<&balance::MemberView::send_timeouts_total>("send_timeouts_total"),
    json::field<&balance::MemberView::slow_responses_total>("slow_responses_total"),
    json::field<&balance::MemberView::status>("status"),
    json::field<&balance::MemberView::successes>("successes"),
    json::field<&balance::MemberView::timeouts_total>("timeouts_total"),
    json::field<&balance::MemberView::tls_errors_total>("tls_errors_total"),
    json::field<&balance::MemberView::traffic_bytes_per_second>("traffic_bytes_per_second"),
    json::field<&balance::MemberView::transitions>("transitions"),
    json::field<&balance::MemberView::unhealthy_reason>("unhealthy_reason"),
    json::field<&balance::MemberView::unhealthy_source>("unhealthy_source"),
    json::field<&balance::MemberView::url>("url"),
    json::field<&balance::MemberView::weight>("weight"));

// The specialisation stands outside `balance` because C++ allows it only in a namespace that
// encloses `json`. It belongs in this header so that code using the schema sees it before the
// first use.
template <>
inline constexpr auto json::schema<balance::PoolView> = json::record<balance::PoolView>("PoolView",
    json::field<&balance::PoolView::algorithm>("algorithm"),
    json::field<&balance::PoolView::health_mode>("health_mode"),
    json::field<&balance::PoolView::id>("id"),
    json::field<&balance::PoolView::keepalive>("keepalive"),
    json::field<&balance::PoolView::members>("members"),
    json::field<&balance::PoolView::passive_health>("passive_health"),
    json::field<&balance::PoolView::ready>("ready"),
    json::field<&balance::PoolView::retry>("retry"),
    json::field<&balance::PoolView::sticky_mode>("sticky_mode"));
// clang-format on
