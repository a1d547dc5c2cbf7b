/*
 * Reports responses and failures on leases of a one-member pool and checks what reaches the
 * member's state. A test selects a lease, reports on it, then reads the counters, the failure
 * record and the health record. Counters and records are written whether or not passive health is
 * enabled; the passive settings decide if a report can also take the member down. Some tests step
 * the state by hand, under its mutex or with chosen points in time, so that no real check or
 * waiting is involved.
 */
#include <gtest/gtest.h>

#include "fixture.h"

namespace {

using namespace balance_test;
using namespace std::chrono_literals;

// Keeps the pool alive while a test works with a reference to its member's state. Each lease()
// call selects the member anew and reads the selection unchecked, so it must not be called while
// the member is down. Used as a temporary, the lease is released at the end of the statement.
struct Leased {
    std::shared_ptr<balance::Pool> pool;
    std::shared_ptr<balance::Lease> lease() { return pool->select_member("a")->lease; }
    balance::BackendState& state() { return *pool->members()[0]->state; }
};

Leased leased(const balance::Settings& s) { return {pool({member("a")}, s)}; }

balance::Settings passive(bool enabled = true) {
    auto s = settings();
    s.passive_health.enabled = enabled;
    return s;
}

TEST(LeaseReports, ResponsesAndFailures) {
    {
        // Passive health is off, so the 503 shows up in the counters, the failure record and the
        // last passive result, but the member stays healthy.
        SCOPED_TRACE("503 with passive health off");
        auto l = leased(passive(false));
        l.lease()->response(503, 10ms, true);
        auto& st = l.state();
        EXPECT_EQ(st.errors.load(), 1u);
        EXPECT_EQ(st.count_of(balance::Outcome::http_5xx), 1u);
        EXPECT_EQ(st.failure.last_failure_class, "http_5xx");
        EXPECT_EQ(st.failure.last_failure_detail, "status=503");
        EXPECT_EQ(st.health.last_passive_result, "http_5xx");
        EXPECT_EQ(st.last_status.load(), 503);
        EXPECT_TRUE(st.healthy());
    }
    {
        // A lease adds at most one to the error total, however many failures follow. The later
        // ones still raise the counter of their own kind, as send_timeout shows.
        SCOPED_TRACE("two failures on one lease count once");
        auto l = leased(passive(false));
        auto lease = l.lease();
        lease->response(502, 1ms, true);
        lease->error_detail(balance::Failure::read_timeout, "read_timeout", 1ms);
        lease->error_detail(balance::Failure::send_timeout, "send_timeout", 1ms);
        EXPECT_EQ(l.state().errors.load(), 1u);
        EXPECT_EQ(l.state().count_of(balance::Failure::send_timeout), 1u);
    }
    {
        // The last argument of response says whether the time may be judged. 1600 ms is over the
        // default limit, yet with false it is recorded as ok; the same time with true is an error
        // although the status is 200.
        SCOPED_TRACE("slow only when measured");
        auto l = leased(passive(false));
        l.lease()->response(200, 1600ms, false);
        EXPECT_EQ(l.state().errors.load(), 0u);
        EXPECT_EQ(l.state().health.last_passive_result, "ok");
        l.lease()->response(200, 1600ms, true);
        EXPECT_EQ(l.state().errors.load(), 1u);
        EXPECT_EQ(l.state().count_of(balance::Outcome::slow_response), 1u);
        EXPECT_EQ(l.state().health.last_passive_result, "slow_response");
    }
    {
        // The response is both a 5xx and slow, and both counters rise. Only slowness may count
        // against health here, so it makes one passive failure, labelled passive_slow, and with a
        // fall of 1 that is enough to eject.
        SCOPED_TRACE("slow 502 counted as slow");
        auto s = passive();
        s.passive_health.count_http_5xx = false;
        s.passive_health.count_slow_responses = true;
        s.passive_health.fall = 1;
        auto l = leased(s);
        l.lease()->response(502, 1600ms, true);
        EXPECT_EQ(l.state().count_of(balance::Outcome::http_5xx), 1u);
        EXPECT_EQ(l.state().count_of(balance::Outcome::slow_response), 1u);
        EXPECT_EQ(l.state().passive_health_failures_total.load(), 1u);
        EXPECT_EQ(l.state().health.passive_source, "passive_slow");
    }
    {
        SCOPED_TRACE("dns counts as a connect error");
        auto l = leased(passive(false));
        l.lease()->error_detail(balance::Failure::dns, "no such host", 1ms);
        EXPECT_EQ(l.state().count_of(balance::Failure::dns), 1u);
        EXPECT_EQ(l.state().count_of(balance::Outcome::connect_error), 1u);
    }
    {
        // The cut counts characters and not bytes: 1100 characters of two bytes shrink to 1024,
        // which is 2048 bytes, and none is split.
        SCOPED_TRACE("detail cut at 1024 characters");
        auto l = leased(passive(false));
        std::string detail;
        for (int i = 0; i < 1100; ++i) detail += "\xc3\xa9";  // two bytes each
        l.lease()->error_detail(balance::Failure::io_error, detail, 1ms);
        EXPECT_EQ(l.state().failure.last_failure_detail.size(), 2048u);
    }
}

// Each failure kind a lease reports: the class it counts as, whether it has a counter of its own,
// what the failure record and the passive side show.
TEST(LeaseReports, FailureKindToMemberOutcome) {
    using balance::Failure;
    using balance::Outcome;
    struct Case {
        Failure kind;
        Outcome outcome;
        // False means that the failure appears just in the counter of its outcome class; the
        // counter of the kind itself stays at zero.
        bool kind_counted;
        const char* label;  // the passive label once counted
    };
    const Case cases[] = {
        {Failure::connect, Outcome::connect_error, false, "passive_connect_error"},
        {Failure::dns, Outcome::connect_error, true, "passive_connect_error"},
        {Failure::tls, Outcome::connect_error, true, "passive_connect_error"},
        {Failure::timeout, Outcome::timeout, false, "passive_timeout"},
        {Failure::send_timeout, Outcome::timeout, true, "passive_timeout"},
        {Failure::body_timeout, Outcome::timeout, false, "passive_timeout"},
        {Failure::response_header_timeout, Outcome::timeout, true, "passive_timeout"},
        {Failure::io_error, Outcome::io_error, false, "passive_io_error"},
        {Failure::send_error, Outcome::io_error, false, "passive_io_error"},
        {Failure::other, Outcome::io_error, false, "passive_io_error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(balance::name(c.kind));
        EXPECT_EQ(balance::outcome_of(c.kind), c.outcome);
        auto s = passive();
        // The passive settings leave their own fall unset, so the one of the health check applies
        // and a single failure takes the member down.
        s.health_check.fall = 1;
        auto l = leased(s);
        l.lease()->error_detail(c.kind, "detail", 1ms);
        auto& st = l.state();
        EXPECT_EQ(st.count_of(c.kind), c.kind_counted ? 1u : 0u);
        // Going through every outcome also catches a failure that is counted in a second class by
        // mistake.
        for (std::size_t i = 0; i < balance::kOutcomes; ++i) {
            const auto outcome = static_cast<Outcome>(i);
            EXPECT_EQ(st.count_of(outcome), outcome == c.outcome ? 1u : 0u) << balance::name(outcome);
        }
        EXPECT_EQ(st.failure.last_failure_class, balance::name(c.kind));
        EXPECT_EQ(st.health.last_passive_result, balance::name(c.outcome));
        // Source and reason differ: the source names the side as well, such as passive_timeout,
        // while the reason is the bare outcome, timeout.
        EXPECT_EQ(st.health.unhealthy_source, c.label);
        EXPECT_EQ(st.health.unhealthy_reason, balance::name(c.outcome));
        EXPECT_FALSE(st.healthy());
    }
}

// read_error and read_timeout say nothing about the member, so they leave its counters, failure
// record and health alone. With a fall of 1, a single one counted by mistake would eject the
// member.
TEST(LeaseReports, UploadFailuresAreNotTheBackends) {
    auto s = passive();
    s.health_check.fall = 1;
    auto l = leased(s);
    for (int i = 0; i < 3; ++i) {
        auto lease = l.lease();
        lease->error_detail(balance::Failure::read_error, "read_error", 1ms);
        lease->error_detail(balance::Failure::read_timeout, "read_timeout", 1ms);
        // The lease itself does not become failed either, even after two such reports.
        EXPECT_FALSE(lease->failed());
    }
    auto& st = l.state();
    EXPECT_EQ(st.count_of(balance::Failure::read_timeout), 0u);
    EXPECT_EQ(st.errors.load(), 0u);
    EXPECT_EQ(st.count_of(balance::Outcome::io_error) + st.count_of(balance::Outcome::timeout), 0u);
    EXPECT_EQ(st.passive_health_failures_total.load(), 0u);
    EXPECT_EQ(st.failure.last_failure_class, "none");
    EXPECT_TRUE(st.healthy());
}

// Failures count only in an unbroken row. The passive count runs 1, 2, back to 0 at the 200, then
// 1, 2, 3, and the last step reaches the fall of 3.
TEST(PassiveHealth, FallRiseAndTheEjectionsEnd) {
    auto s = passive();
    s.health_check.fall = 3;
    s.health_check.interval_ms = 100;
    s.passive_health.rise = 2;
    auto l = leased(s);
    auto& st = l.state();
    l.lease()->error_detail(balance::Failure::connect, "refused", 1ms);
    l.lease()->error_detail(balance::Failure::connect, "refused", 1ms);
    l.lease()->response(200, 1ms, true);  // resets the count
    l.lease()->error_detail(balance::Failure::connect, "refused", 1ms);
    l.lease()->error_detail(balance::Failure::connect, "refused", 1ms);
    EXPECT_TRUE(st.healthy());
    auto last = l.lease();
    last->error_detail(balance::Failure::connect, "refused", 1ms);
    EXPECT_FALSE(st.healthy());
    EXPECT_EQ(st.health.unhealthy_source, "passive_connect_error");
    EXPECT_EQ(st.health.unhealthy_reason, "connect_error");
    // Transitions count changes of the overall health, not failures: one for going down here, and
    // a second one for coming back below.
    EXPECT_EQ(st.health.transitions, 1u);
    EXPECT_NE(st.last_ejected_ms.load(), 0u);
    // Not selectable any more.
    EXPECT_FALSE(l.pool->select_member("a"));
    last.reset();

    // An ejection lasts rise times the check interval, here 2 x 100 ms. At 199 ms it is too early
    // and at 200 ms it ends. The time is passed in, so the test does not sleep.
    const auto ejected = st.health.passive_ejected_at;
    EXPECT_FALSE(st.end_passive_ejection(s.health_check, s.passive_health, ejected + 199ms));
    EXPECT_FALSE(st.healthy());
    EXPECT_TRUE(st.end_passive_ejection(s.health_check, s.passive_health, ejected + 200ms));
    EXPECT_TRUE(st.healthy());
    // The count restarts from zero, so the returned member can again take two failures before the
    // third ejects it.
    EXPECT_EQ(st.health.passive_failures, 0u);
    EXPECT_EQ(st.health.passive_source, "none");
    EXPECT_EQ(st.health.unhealthy_source, "none");
    EXPECT_EQ(st.health.transitions, 2u);
    EXPECT_TRUE(l.pool->select_member("a"));
    // Nothing to end when the passive side is healthy.
    EXPECT_FALSE(st.end_passive_ejection(s.health_check, s.passive_health, ejected + 1h));
}

// Health has an active and a passive side, and the member is healthy only while both are. The
// overall source and reason name one side: the first to fail, until it recovers, and then the one
// still down.
TEST(PassiveHealth, UnhealthyPairNamesTheSideThatFailedFirst) {
    auto s = passive();
    s.passive_health.fall = 1;
    s.passive_health.rise = 1;
    auto l = leased(s);
    auto& st = l.state();
    // Taken while the member is still healthy, because it cannot be selected once it is down. A
    // lease already held can go on reporting.
    auto lease = l.lease();
    {
        // The active side goes down first.
        std::lock_guard lock(st.health_mutex);
        // The old value is read before the sides change, since finish_transition needs it to tell
        // whether the overall health has changed.
        const bool prev = st.health.healthy;
        st.health.active_healthy = false;
        st.health.active_source = "active";
        st.health.active_reason = "connect";
        st.finish_transition(st.health, prev);
    }
    EXPECT_EQ(st.health.unhealthy_source, "active");
    lease->error_detail(balance::Failure::timeout, "t", 1ms);
    // The passive side is now down too, but it is noted in its own fields and does not replace the
    // pair that was there first.
    EXPECT_EQ(st.health.unhealthy_source, "active");
    EXPECT_EQ(st.health.passive_source, "passive_timeout");
    {
        // The active side recovers while the passive side is still down.
        std::lock_guard lock(st.health_mutex);
        const bool prev = st.health.healthy;
        st.health.active_healthy = true;
        st.health.active_source = st.health.active_reason = "none";
        st.finish_transition(st.health, prev);
    }
    EXPECT_FALSE(st.healthy());
    EXPECT_EQ(st.health.unhealthy_source, "passive_timeout");
    EXPECT_EQ(st.health.unhealthy_reason, "timeout");
    // With a rise of 1, one good response brings the passive side back, and the member with it, as
    // the active side has already recovered.
    lease->response(200, 1ms, false);
    EXPECT_TRUE(st.healthy());
}

// The first sample is taken whole; later ones move the average by an eighth of the difference.
// 1000 + 1000/8 is 1125, then 1125 + 875/8 is 1234.375, kept as 1234. Times enter the average even
// when the response is reported with false.
TEST(PassiveHealth, LatencyAverage) {
    auto l = leased(passive(false));
    std::vector<std::uint64_t> seen;
    for (auto d : {1000us, 2000us, 2000us}) {
        l.lease()->response(200, d, false);
        seen.push_back(l.state().health.ewma_latency_us);
    }
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{1000, 1125, 1234}));
    // The accessor must give the same value as the health record.
    EXPECT_EQ(l.state().ewma_latency_us(), 1234u);
}

// With checks off, no result will ever arrive, so the member starts healthy. With a check
// configured it starts down, with the reason "checking", and gets no requests before it has proved
// itself.
TEST(BackendState, InitialValuesFollowTheHealthMode) {
    balance::BackendState off(balance::HealthMode::off);
    EXPECT_TRUE(off.healthy());
    EXPECT_EQ(off.health.last_result, "disabled");
    balance::BackendState tcp(balance::HealthMode::tcp);
    EXPECT_FALSE(tcp.healthy());
    EXPECT_EQ(tcp.health.last_result, "checking");
    EXPECT_EQ(tcp.health.unhealthy_source, "active");
    EXPECT_EQ(tcp.health.unhealthy_reason, "checking");
}

}  // namespace
