/*
 * Checks how a balancer pool reports itself and how one backend's health and traffic bookkeeping
 * moves. The pool tests build members and settings with the fixture, feed probe results or request
 * failures into the members' state, then take a view() and compare it either as a typed struct or
 * as JSON. The later tests drive a BackendState directly and hand it explicit time points, so
 * intervals and rates are checked without sleeping. A view is taken after the state changes it
 * should show, and the health thresholds set in the settings decide how many results it takes to
 * change a member's status.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "fixture.h"
#include "json/read.h"
#include "json/value.h"
#include "json/write.h"

namespace {

using namespace balance_test;
using namespace std::chrono_literals;

// Returns a reference into the given document, so the document must outlive the result. The at()
// calls throw on a missing key or index, which fails the test instead of reading out of bounds.
const boost::json::object& member_of(const boost::json::value& view, std::size_t i) {
    return view.at("members").as_array().at(i).as_object();
}

std::string status_of(const balance::PoolView& view, std::size_t i) {
    return std::string(balance::name(view.members.at(i).status));
}

// A rise of 2 and a fall of 1 make the two directions tell apart: one "ok" is not enough to bring
// a member up, while a single failure takes it down.
balance::Settings probed(balance::HealthMode mode) {
    auto s = settings();
    s.health_check.mode = mode;
    s.health_check.rise = 2;
    s.health_check.fall = 1;
    return s;
}

TEST(PoolView, MemberStatusRule) {
    struct Case {
        const char* name;
        bool enabled, drain;
        balance::HealthMode mode;
        // Results are fed in this order to the same member; an empty list leaves it in its
        // starting state.
        std::vector<const char*> probes;
        const char* status;
    };
    // The rows follow the precedence of the rule: disabled comes before draining, and draining
    // before health. With probing on, a member is "checking" only until its first result. A single
    // "ok" then gives "down", because 1 is below the rise of 2, and the second "ok" gives "up".
    const Case cases[] = {
        {"disabled wins over draining", false, true, balance::HealthMode::off, {}, "disabled"},
        {"healthy draining", true, true, balance::HealthMode::off, {}, "draining"},
        {"checks off: up at once", true, false, balance::HealthMode::off, {}, "up"},
        {"probed pool before any probe", true, false, balance::HealthMode::tcp, {}, "checking"},
        {"first probe ok but rise is 2", true, false, balance::HealthMode::http, {"ok"}, "down"},
        {"rise reached", true, false, balance::HealthMode::http, {"ok", "ok"}, "up"},
        {"failed probe", true, false, balance::HealthMode::tcp, {"connect"}, "down"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = member("a");
        m.enabled = c.enabled;
        m.drain = c.drain;
        const auto s = probed(c.mode);
        auto p = pool({m}, s);
        // A failed ASSERT leaves the whole test, so the member access below does not run on a pool
        // that could not be built.
        ASSERT_TRUE(p);
        // The result goes straight into the state the pool's member holds, so no network probe is
        // needed and the next view() reflects it.
        for (const char* result : c.probes) p->members()[0]->state->observe_active(s.health_check, result, 1ms);
        EXPECT_EQ(status_of(p->view(), 0), c.status);
    }
}

// With passive health enabled and a fall of 1, one connect failure reported through a lease is
// enough to eject the member, although no probe runs. It is the only member, so the pool is no
// longer ready either. The failure class and its detail text are kept apart in the view.
TEST(PoolView, PassiveEjectionShowsDownWithChecksOff) {
    auto s = settings();
    s.passive_health.enabled = true;
    s.passive_health.fall = 1;
    auto p = pool({member("a")}, s);
    p->select_member("a")->lease->error_detail(balance::Failure::connect, "refused", 1ms);
    const auto view = p->view();
    EXPECT_EQ(status_of(view, 0), "down");
    EXPECT_FALSE(view.ready);
    EXPECT_EQ(view.members[0].last_failure_class, "connect");
    EXPECT_EQ(view.members[0].last_failure_detail, "refused");
}

TEST(PoolView, FreshValuesAndKeyOrder) {
    auto backup = member("b");
    backup.backup = true;
    auto s = settings();
    auto p = pool({member("a"), backup}, s);
    const auto typed = p->view();
    // The same typed view is turned into a JSON value here and into text below, so both output
    // paths are checked against one snapshot.
    const auto view = json::to_value(typed);
    // Written out, the pool and every member list their keys in ascending byte order.
    const std::string text = json::to_compact(typed);
    // Finding the text at position 0 makes this a prefix check: it pins the first keys and their
    // values without fixing the rest of the document.
    EXPECT_EQ(text.find("{\"algorithm\":\"least_connections\",\"health_mode\":\"off\",\"id\":\"web\",\"keepalive\":"),
              0u)
        << text;
    const auto& a = member_of(view, 0);
    std::string previous;
    // The strict comparison rejects a repeated key as well as a misplaced one. The first key is
    // compared with the empty string, so it only has to be non-empty.
    for (const auto& field : a) {
        EXPECT_LT(previous, std::string(field.key()));
        previous = std::string(field.key());
    }
    // Parsed text keeps the written order.
    const boost::json::value written = boost::json::parse(json::to_compact(typed.members[0]));
    // Collected in document order, not sorted, so the comparison below covers the order as well as
    // the set of keys.
    std::vector<std::string> keys;
    for (const auto& field : written.as_object()) keys.emplace_back(field.key());
    const std::vector<std::string> expected = {"active",
                                               "backup",
                                               "bytes_in",
                                               "bytes_out",
                                               "capacity_rejections_total",
                                               "connect_errors_total",
                                               "dns_errors_total",
                                               "errors",
                                               "ewma_latency_ms",
                                               "failures",
                                               "healthy",
                                               "http_5xx_total",
                                               "id",
                                               "io_errors_total",
                                               "last_ejected_ms",
                                               "last_failure_at_ms",
                                               "last_failure_class",
                                               "last_failure_detail",
                                               "last_passive_result",
                                               "last_probe_ms",
                                               "last_recovered_ms",
                                               "last_result",
                                               "last_status",
                                               "latency_ms",
                                               "max_concurrent_requests",
                                               "passive_failures",
                                               "passive_health_failures_total",
                                               "passive_successes",
                                               "queue_timeout_ms",
                                               "queue_timeouts_total",
                                               "read_timeouts_total",
                                               "requests",
                                               "response_header_timeouts_total",
                                               "retry_attempts_total",
                                               "retry_successes_total",
                                               "send_timeouts_total",
                                               "slow_responses_total",
                                               "status",
                                               "successes",
                                               "timeouts_total",
                                               "tls_errors_total",
                                               "traffic_bytes_per_second",
                                               "transitions",
                                               "unhealthy_reason",
                                               "unhealthy_source",
                                               "url",
                                               "weight",
                                               "active_health_failures_total"};
    // The list above need not be kept in order by hand: its last entry,
    // "active_health_failures_total", sorts to second place, right after "active". A new member
    // field must be added to the list, but anywhere in it.
    std::vector<std::string> sorted_expected = expected;
    std::sort(sorted_expected.begin(), sorted_expected.end());
    EXPECT_EQ(keys, sorted_expected);
    EXPECT_EQ(a.at("latency_ms").as_double(), 0.0);
    // The typed accessors check the number kind too. This reads the value built by to_value; the
    // Boost.JSON parser would store a plain 0 as a signed integer, so the same call on parsed text
    // would not match.
    EXPECT_EQ(a.at("last_probe_ms").as_uint64(), 0u);
    EXPECT_EQ(a.at("last_failure_class").as_string(), "none");
    EXPECT_EQ(a.at("last_failure_detail").as_string(), "");
    EXPECT_EQ(a.at("last_result").as_string(), "disabled");
    EXPECT_EQ(a.at("unhealthy_source").as_string(), "none");
    EXPECT_TRUE(member_of(view, 1).at("backup").as_bool());
    // Absent passive fall and rise show as null, not the active values.
    EXPECT_TRUE(view.at("passive_health").at("fall").is_null());
    EXPECT_TRUE(view.at("passive_health").at("rise").is_null());
    EXPECT_EQ(view.at("retry").at("retry_statuses").as_array().size(), 3u);
}

// Being a backup does not keep a member from making the pool ready, but being disabled does. In
// the second pool both members are disabled, so nothing is eligible.
TEST(PoolView, ReadyFollowsEligibleHealthyMembers) {
    auto primary = member("a");
    primary.enabled = false;
    auto backup = member("b");
    backup.backup = true;
    EXPECT_TRUE(pool({primary, backup})->view().ready) << "a healthy backup alone makes the pool ready";
    auto other = member("c");
    other.enabled = false;
    EXPECT_FALSE(pool({primary, other})->view().ready);
}

// Sends a view through both JSON paths, value and text, and requires the result to equal the
// original. The settings are chosen so that several enums and a recorded failure take part.
TEST(PoolView, RoundTripsThroughItsSchema) {
    auto s = settings();
    s.passive_health.enabled = true;
    s.passive_health.fall = 1;
    s.algorithm = balance::Algorithm::ip_hash;
    s.sticky.mode = balance::StickyMode::cookie;
    auto drained = member("b");
    drained.drain = true;
    auto p = pool({member("a"), drained}, s);
    // The quotes in the detail text make the writer escape them and the parser undo it.
    p->select_member("a")->lease->error_detail(balance::Failure::tls, "handshake \"x\"", 3ms);
    auto view = p->view();
    // Both numbers are exact in binary (5/4 and 199/2), so the equality checks below are not
    // disturbed by decimal rounding.
    view.members[1].latency_ms = 1.25;
    view.members[1].traffic_bytes_per_second = 99.5;
    const auto back = json::from_value<balance::PoolView>(json::to_value(view));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, view);
    const auto again = json::parse<balance::PoolView>(json::to_compact(view));
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again, view);
    EXPECT_EQ(json::to_value(view).at("members").at(1).at("status").as_string(), "draining");
    EXPECT_EQ(json::to_value(view).at("sticky_mode").as_string(), "cookie");
}

// A claim needs two things: no probe in flight, and a full interval since the last granted start.
// At t0 + 2s the interval has passed but the first probe is still open, so the claim is refused.
// That refusal does not move the start, or the claim at t0 + 1000ms would fail too. The limit is
// inclusive: 999ms is too early and 1000ms is enough.
TEST(ActiveHealth, ClaimsAreSpacedAndNeverOverlap) {
    const auto s = probed(balance::HealthMode::tcp);
    const auto t0 = balance::SteadyClock::now();
    balance::BackendState state(balance::HealthMode::tcp, t0);
    // A copy, since the interval and later the mode are changed while s stays const.
    auto check = s.health_check;
    check.interval_ms = 1000;
    EXPECT_TRUE(state.claim_probe(check, t0)) << "the first probe is due at creation";
    EXPECT_FALSE(state.claim_probe(check, t0 + 2s)) << "one in flight";
    state.observe_active(check, "ok", 1ms);
    EXPECT_FALSE(state.claim_probe(check, t0 + 999ms)) << "not before the interval from the last start";
    EXPECT_TRUE(state.claim_probe(check, t0 + 1000ms));
    state.abandon_probe();
    EXPECT_TRUE(state.claim_probe(check, t0 + 2000ms)) << "an abandoned probe frees the member";
    check.mode = balance::HealthMode::off;
    balance::BackendState off(balance::HealthMode::off, t0);
    EXPECT_FALSE(off.claim_probe(check, t0 + 10s));
}

TEST(ActiveHealth, FailuresAreRecordedWithTheirLabel) {
    auto s = probed(balance::HealthMode::http);
    // Raised from the 1 that probed() sets, so the state after a first failure can be seen while
    // the member is still healthy.
    s.health_check.fall = 2;
    balance::BackendState state(balance::HealthMode::http);
    // The rise is 2, so both results are needed before the member is healthy and a fall can be
    // observed.
    state.observe_active(s.health_check, "ok", 1ms);
    state.observe_active(s.health_check, "ok", 1ms);
    ASSERT_TRUE(state.healthy());
    state.observe_active(s.health_check, "http_status", 1ms);
    EXPECT_TRUE(state.healthy()) << "fall is 2";
    // The failure is recorded at once, even though the member has not reached its fall yet.
    EXPECT_EQ(state.failure.last_failure_class, "active_health");
    EXPECT_EQ(state.failure.last_failure_detail, "active_http:http_status");
    state.observe_active(s.health_check, "slow", 1ms);
    EXPECT_FALSE(state.healthy()) << "a slow probe counts as a failure";
    EXPECT_EQ(state.health.unhealthy_source, "active_http");
    EXPECT_EQ(state.health.unhealthy_reason, "slow");
    // Counts failed probes, not ejections: two failures led to only one change to unhealthy.
    EXPECT_EQ(state.active_health_failures_total.load(), 2u);
}

// The rate averages each new sample half and half with the previous rate, over bytes in and out
// together. After 2s, 1000 bytes give 500 per second, and half of that plus half of 0 is 250. The
// next second adds 1000 bytes, giving 500 + 125 = 625. An idle second sets the rate to 0 at once
// instead of halving it to 312.5.
TEST(ActiveHealth, TrafficRateSamples) {
    const auto t0 = balance::SteadyClock::now();
    balance::BackendState state(balance::HealthMode::off, t0);
    state.bytes_out = 1000;
    // A call that comes too early must leave the start of the sample alone, as the next one
    // divides the 1000 bytes by the full 2s since t0.
    state.sample_traffic(t0 + 500ms);
    EXPECT_EQ(state.traffic.traffic_bytes_per_second, 0.0) << "less than a second: no sample";
    state.sample_traffic(t0 + 2s);
    EXPECT_DOUBLE_EQ(state.traffic.traffic_bytes_per_second, 250.0);
    state.bytes_in = 1000;
    state.sample_traffic(t0 + 3s);
    EXPECT_DOUBLE_EQ(state.traffic.traffic_bytes_per_second, 0.5 * 1000 + 0.5 * 250.0);
    state.sample_traffic(t0 + 4s);
    EXPECT_EQ(state.traffic.traffic_bytes_per_second, 0.0) << "no traffic for a second";
}

}  // namespace
