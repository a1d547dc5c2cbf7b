/*
 * Checks how a pool is built, how it takes over state from the pool before it and how it chooses a
 * member. Selection hands out a lease that occupies one of the member's slots until it is dropped,
 * and the tests create load by holding leases. Traffic, latency and health are written into the
 * member's state under its locks and then published, after which selection is asked again. The
 * waiting selections are asynchronous and run on an io_context.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/digest.h"
#include "fixture.h"
#include "support/async.h"

namespace {

using namespace balance_test;
using balance::Algorithm;
using balance::Pool;
using balance::StickyMode;

// The IP hash test spells this address out in the text it hashes, so the two have to change
// together.
const net::IpAddress kClient = net::IpAddress::v4(198, 51, 100, 7);

// The lease is dropped on return, so a pick leaves the load as it was and only moves the rotation
// on. An empty string means that no member qualified.
std::string pick(Pool& p, const http::Headers& headers = {}, std::span<const std::string> tried = {},
                 const net::IpAddress& client = kClient, bool secure = false) {
    auto selection = p.select_excluding(client, headers, secure, tried);
    return selection ? selection->lease->member().member.id : "";
}

// Members and backends are matched by position, so lists of different length are refused. An empty
// pool gives the same error.
TEST(PoolCreate, ListsMustMatch) {
    std::vector<vhost::PoolMember> two = {member("a"), member("b")};
    std::vector<std::shared_ptr<const config::CompiledBackend>> one = {std::make_shared<config::CompiledBackend>()};
    auto mismatch = Pool::create("web", settings(), two, one);
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().message(), "invalid compiled pool");
    auto empty = Pool::create("web", settings(), {}, {});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "invalid compiled pool");
}

// By default the cookie name is built from the pool's name, which keeps the cookies of different
// pools apart; a configured name replaces it whole.
TEST(PoolCreate, CookieNamesAndAffinityIds) {
    auto api = pool({member("a")}, settings(), "api");
    EXPECT_EQ(api->affinity_cookie_name(), "ZG_AFFINITY_api");
    auto s = settings();
    s.sticky.cookie_name = "route";
    EXPECT_EQ(pool({member("a")}, s)->affinity_cookie_name(), "route");

    auto first = pool({member("a"), member("b")});
    auto second = pool({member("a"), member("b")});
    for (const auto& p : {first, second}) {
        for (const auto& m : p->members()) {
            ASSERT_EQ(m->affinity_id.size(), 32u);
            EXPECT_EQ(
                m->affinity_id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
                std::string::npos);
        }
    }
    // Affinity ids are drawn afresh for each pool, even from equal members. The fingerprint
    // depends on the configuration instead, so equal pools share it and another member changes it.
    EXPECT_NE(first->members()[0]->affinity_id, second->members()[0]->affinity_id);
    EXPECT_NE(first->fingerprint(), pool({member("a"), member("c")})->fingerprint());
    EXPECT_EQ(first->fingerprint(), second->fingerprint());
}

// A new pool may keep what was observed about a member only while those observations still
// describe the same target, judged in the same way. Another url or other health settings start
// over, and so does a member that was disabled before. Weight, limits, drain and algorithm affect
// just the choice, so they keep the state.
TEST(PoolReuse, MembersKeepStateOnlyWhenTheirBackendAndHealthSettingsStay) {
    struct Case {
        const char* name;
        // Edits the new pool's member and settings. The old pool is built from the unchanged ones,
        // apart from the enabled flag.
        void (*change)(vhost::PoolMember&, balance::Settings&);
        bool old_enabled;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"nothing changed", [](vhost::PoolMember&, balance::Settings&) {}, true, true},
        {"weight, backup, drain and limits",
         [](vhost::PoolMember& m, balance::Settings&) {
             m.weight = 9;
             m.backup = true;
             m.drain = true;
             m.max_concurrent_requests = 3;
             m.queue_timeout_ms = 10;
         },
         true, true},
        {"url", [](vhost::PoolMember& m, balance::Settings&) { m.url = "http://other.internal:80"; }, true, false},
        {"health check", [](vhost::PoolMember&, balance::Settings& s) { s.health_check.fall = 9; }, true, false},
        {"passive health", [](vhost::PoolMember&, balance::Settings& s) { s.passive_health.enabled = true; }, true,
         false},
        {"switched back on", [](vhost::PoolMember&, balance::Settings&) {}, false, false},
        {"algorithm only", [](vhost::PoolMember&, balance::Settings& s) { s.algorithm = Algorithm::round_robin; }, true,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vhost::PoolMember before = member("a");
        before.enabled = c.old_enabled;
        auto old = pool({before, member("b")});
        vhost::PoolMember after = member("a");
        auto s = settings();
        c.change(after, s);
        auto fresh = pool({after}, s);
        fresh->reuse_observations(*old);
        // Pointers are compared, since the two pools must share one state object: a copy would
        // miss the leases and reports still arriving through the old pool.
        const bool shared = fresh->members()[0]->state == old->members()[0]->state;
        EXPECT_EQ(shared, c.kept);
        EXPECT_EQ(fresh->members()[0]->affinity_id == old->members()[0]->affinity_id, c.kept);
        // Selection reads the state the member ended up with: a kept one that went down is not picked.
        balance::BackendState& old_state = *old->members()[0]->state;
        {
            std::lock_guard lock(old_state.health_mutex);
            // The change is made on the old pool's state, so it can reach the new pool only if the
            // state is shared. It is published while the lock is still held.
            old_state.health.healthy = false;
            old_state.publish(old_state.health);
        }
        // A draining member is not picked whatever its health, so that case is left out. Otherwise
        // a kept state is down and gives no pick, while a fresh one still gives "a".
        if (fresh->members()[0]->eligible()) {
            EXPECT_EQ(pick(*fresh), c.kept ? "" : "a");
        }
    }
}

// In each round a member gains its weight, the highest value wins, and the winner loses the total
// of 7. From 5, 1, 1 A wins and drops to -2; the next round has 3, 2, 2 and A wins again, dropping
// to -4; then 1, 3, 3 gives B, the first of the tie. After seven rounds the values are back at
// zero, so the pattern repeats.
TEST(Selection, SmoothWeightedRoundRobin) {
    auto p = pool({member("A", 5), member("B"), member("C")}, settings(Algorithm::round_robin));
    std::string order;
    for (int i = 0; i < 7; ++i) order += pick(*p);
    EXPECT_EQ(order, "AABACAA");
}

TEST(Selection, LeastConnectionsTiesFollowTheRotation) {
    auto p = pool({member("A", 2), member("B", 1)});
    // Three leases held on A and one on B: scores (3+1)/2 and (1+1)/1 are equal.
    std::vector<std::shared_ptr<balance::Lease>> held;
    for (int i = 0; i < 3; ++i) held.push_back(p->select_member("A")->lease);
    held.push_back(p->select_member("B")->lease);
    std::string order;
    // Each pick gives its slot back at once, so the tie remains and the rotation alternates. Where
    // it stands after the calls by name is left open, so both orders are accepted.
    for (int i = 0; i < 4; ++i) order += pick(*p);
    EXPECT_TRUE(order == "ABAB" || order == "BABA") << order;
    // A lease gives its slot back when released.
    EXPECT_EQ(p->members()[0]->state->in_flight.load(), 3u);
}

TEST(Selection, CandidatesAndScoresTable) {
    // Builds a member with one property changed, so that the table below can stay a plain list.
    auto with = [](std::string id, std::uint16_t weight, void (*change)(vhost::PoolMember&)) {
        vhost::PoolMember m = member(std::move(id), weight);
        change(m);
        return m;
    };
    struct Case {
        const char* name;
        Algorithm algorithm;
        std::vector<vhost::PoolMember> members;
        std::vector<int> held;  // leases held on each member during the picks
        // These lists are optional: when one is empty, that part of the state keeps its initial
        // values.
        std::vector<double> traffic{};            // bytes per second
        std::vector<std::uint64_t> latency_us{};  // latency average
        std::vector<bool> down{};                 // unhealthy
        std::string expected;
    };
    // Some cases by numbers: weight 4 with two in flight scores 3/4 and beats an idle member of
    // weight 1, which scores 1. Three requests add 3 x 1024 = 3072, more than a rate of 2000 but
    // far less than 1e6. In the last case 0 and 900 microseconds both count as 1 ms, so the
    // request in flight decides; taken as zero, the latency would have favoured A.
    const std::vector<Case> cases = {
        {"least connections: fewest in flight",
         Algorithm::least_connections,
         {member("A"), member("B"), member("C")},
         {2, 0, 1},
         {},
         {},
         {},
         "B"},
        {"least connections: in flight per weight",
         Algorithm::least_connections,
         {member("A", 4), member("B", 1)},
         {2, 0},
         {},
         {},
         {},
         "A"},
        {"only eligible, healthy members",
         Algorithm::least_connections,
         {with("A", 1, [](vhost::PoolMember& m) { m.enabled = false; }),
          with("B", 1, [](vhost::PoolMember& m) { m.pool_eligible = false; }),
          with("C", 1, [](vhost::PoolMember& m) { m.drain = true; }), member("D"), member("E")},
         {0, 0, 0, 0, 4},
         {},
         {},
         {false, false, false, true, false},
         "E"},
        {"a member at its limit is skipped",
         Algorithm::least_connections,
         {with("A", 1, [](vhost::PoolMember& m) { m.max_concurrent_requests = 1; }), member("B")},
         {1, 3},
         {},
         {},
         {},
         "B"},
        {"least traffic: the byte rate counts",
         Algorithm::least_traffic,
         {member("A"), member("B")},
         {0, 3},
         {1e6, 0},
         {},
         {},
         "B"},
        {"least traffic: each request in flight weighs 1 KiB",
         Algorithm::least_traffic,
         {member("A"), member("B")},
         {0, 3},
         {2000, 0},
         {},
         {},
         "A"},
        {"adaptive: a slow member is avoided",
         Algorithm::adaptive,
         {member("A"), member("B")},
         {0, 1},
         {},
         {50000, 1000},
         {},
         "B"},
        {"adaptive: latency below 1 ms counts as 1 ms",
         Algorithm::adaptive,
         {member("A"), member("B")},
         {1, 0},
         {},
         {0, 900},
         {},
         "B"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = pool(c.members, settings(c.algorithm));
        std::vector<std::shared_ptr<balance::Lease>> held;
        for (std::size_t i = 0; i < c.members.size(); ++i) {
            balance::BackendState& state = *p->members()[i]->state;
            // Leases are taken before the health is changed below, because a member that is down
            // could not be selected any more, even by name.
            for (int n = 0; n < c.held[i]; ++n) held.push_back(p->select_member(c.members[i].id)->lease);
            if (!c.traffic.empty()) {
                std::lock_guard lock(state.traffic_mutex);
                state.traffic.traffic_bytes_per_second = c.traffic[i];
                // Published under the same lock as the change, so that selection sees the new
                // rate.
                state.publish_traffic(state.traffic);
            }
            std::lock_guard lock(state.health_mutex);
            if (!c.latency_us.empty()) state.health.ewma_latency_us = c.latency_us[i];
            if (!c.down.empty() && c.down[i]) state.health.healthy = false;
            state.publish(state.health);
        }
        // Every starting point of the rotation comes to the same member.
        for (std::size_t i = 0; i < c.members.size(); ++i) EXPECT_EQ(pick(*p), c.expected) << "pick " << i;
    }
}

// The weight grows in a straight line over the 10 seconds: after one second 4 x 1/10 is 0.4. It
// does not fall below a twentieth of the full weight, so 100 ms gives 0.2 and not 0.04, and a time
// before the start gives 0.2 too. After the ramp it stays at 4.
TEST(Selection, SlowStartScalesWeights) {
    auto s = settings();
    s.slow_start_seconds = 10;
    const auto t0 = balance::SteadyClock::now();
    auto p = pool({member("a", 4)}, s, "web", t0);
    const auto& m = *p->members()[0];
    EXPECT_DOUBLE_EQ(p->effective_weight(m, t0 + std::chrono::seconds(1)), 0.4);
    EXPECT_DOUBLE_EQ(p->effective_weight(m, t0 + std::chrono::milliseconds(100)), 0.2);
    EXPECT_DOUBLE_EQ(p->effective_weight(m, t0 + std::chrono::seconds(60)), 4.0);
    EXPECT_DOUBLE_EQ(p->effective_weight(m, t0 - std::chrono::seconds(1)), 0.2);
}

// A backup takes over when the primary is full as well as when it was already tried, and steps
// back as soon as the primary has a free slot.
TEST(Selection, BackupsOnlyWhenNoPrimaryQualifies) {
    vhost::PoolMember primary = member("p");
    primary.max_concurrent_requests = 1;
    vhost::PoolMember backup = member("b");
    backup.backup = true;
    auto p = pool({primary, backup});
    EXPECT_EQ(pick(*p), "p");  // dropped at once: the slot returns
    auto held = p->select_member("p");
    ASSERT_TRUE(held);
    EXPECT_EQ(pick(*p), "b");  // the primary is full
    held.reset();
    EXPECT_EQ(pick(*p), "p");
    const std::vector<std::string> tried = {"p"};
    EXPECT_EQ(pick(*p, {}, tried), "b");
    const std::vector<std::string> both = {"p", "b"};
    // Members already tried are excluded even if nothing else is left, so a retry ends without a
    // member and does not go round again.
    EXPECT_EQ(pick(*p, {}, both), "");
}

// The choice depends on the pool's name, the client and the member ids, so the test can compute
// the winner itself. Load plays no part, and a client that arrives with a mapped IPv6 address
// counts as its IPv4 one.
TEST(Selection, IpHashIsStableWhateverTheLoad) {
    auto s = settings(Algorithm::least_connections);
    s.sticky.mode = StickyMode::ip_hash;
    auto p = pool({member("a"), member("b"), member("c"), member("d")}, s);
    const auto mapped = *net::parse_ip_address("::ffff:198.51.100.7");
    const std::string first = pick(*p);
    // The rendezvous winner: the lowest -ln((h + 1) / 2^64) / weight, h from SHA-256("web|client|id").
    std::string expected;
    double lowest = std::numeric_limits<double>::infinity();
    for (const char* id : {"a", "b", "c", "d"}) {
        const auto digest = base::sha256("web|198.51.100.7|" + std::string(id));
        std::uint64_t h = 0;
        // The first eight bytes of the digest, most significant first, form the number.
        for (int i = 0; i < 8; ++i) h = (h << 8) | digest[static_cast<std::size_t>(i)];
        // The + 1 keeps the logarithm away from zero: h = 0 gives -ln(2^-64), about 44.4, and not
        // infinity. The weights are all 1 here, so the division is left out.
        const double score = -std::log((static_cast<double>(h) + 1.0) * 0x1p-64);
        if (score < lowest) {
            lowest = score;
            expected = id;
        }
    }
    EXPECT_EQ(first, expected);
    std::vector<std::shared_ptr<balance::Lease>> load;
    // Five leases on the winner would send least connections elsewhere, but the client has to stay
    // with it.
    for (int i = 0; i < 5; ++i) load.push_back(p->select_member(first)->lease);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(pick(*p), first);
        EXPECT_EQ(pick(*p, {}, {}, mapped), first);
    }
    // Different clients spread over the members.
    std::set<std::string> seen;
    // Addresses and ids are fixed, so the spread is the same in every run; three of the four
    // members is the least accepted.
    for (int i = 0; i < 64; ++i)
        seen.insert(pick(*p, {}, {}, net::IpAddress::v4(10, 0, 0, static_cast<std::uint8_t>(i))));
    EXPECT_GE(seen.size(), 3u);
}

// The cookie binds a client to a member. A draining member gets no new clients but goes on serving
// those already bound to it, so they can finish there.
TEST(Selection, CookieAffinity) {
    auto s = settings(Algorithm::round_robin);
    s.sticky.mode = StickyMode::cookie;
    s.sticky.ttl_seconds = 60;
    vhost::PoolMember draining = member("d");
    draining.drain = true;
    auto p = pool({member("a"), member("b"), draining}, s);
    const std::string name = p->affinity_cookie_name();
    const auto& d = *p->members()[2];

    // No cookie: a fresh one, Secure only over TLS.
    auto plain = p->select_excluding(kClient, {}, false, {});
    ASSERT_TRUE(plain && plain->set_cookie);
    const std::string& chosen_id = plain->lease->member().affinity_id;
    // The cookie carries the random affinity id and not the member's own id, so the configured
    // name does not reach the client. Max-Age is the configured 60 seconds.
    EXPECT_EQ(*plain->set_cookie, name + "=" + chosen_id + "; Path=/; Max-Age=60; HttpOnly; SameSite=Lax");
    auto secure = p->select_excluding(kClient, {}, true, {});
    ASSERT_TRUE(secure && secure->set_cookie);
    EXPECT_TRUE(secure->set_cookie->ends_with("; Secure"));

    // A single cookie naming the draining member reaches it, without a new cookie.
    http::Headers bound;
    bound.append("cookie", "x=1; " + name + "=" + d.affinity_id);
    // Repeated because round robin would move on from one pick to the next; the cookie has to win
    // each time.
    for (int i = 0; i < 3; ++i) {
        auto selection = p->select_excluding(kClient, bound, false, {});
        ASSERT_TRUE(selection);
        EXPECT_EQ(selection->lease->member().member.id, "d");
        EXPECT_FALSE(selection->set_cookie);
    }
    // Two such pairs count as none.
    http::Headers twice;
    twice.append("cookie", name + "=" + d.affinity_id);
    twice.append("cookie", name + "=" + d.affinity_id);
    auto fresh = p->select_excluding(kClient, twice, false, {});
    ASSERT_TRUE(fresh);
    // With the pair ignored, the client is treated as new: the draining member is out of reach and
    // a fresh cookie is issued.
    EXPECT_NE(fresh->lease->member().member.id, "d");
    EXPECT_TRUE(fresh->set_cookie);
}

// The affinity cookie is a matter between the client and the pool. It is removed from requests,
// and a backend's attempt to set it is removed from responses.
TEST(Affinity, StrippingInBothDirections) {
    auto s = settings();
    s.sticky.mode = StickyMode::cookie;
    auto p = pool({member("a")}, s, "web");
    http::Headers request;
    request.append("cookie", "a=1; ZG_AFFINITY_web=xyz; b=2");
    request.append("cookie", "ZG_AFFINITY_web=abc");
    request.append("accept", "*/*");
    p->strip_affinity(request);
    // The second field held nothing else and disappears; the pieces of the first are joined again.
    EXPECT_EQ(request.get_all("cookie"), (std::vector<std::string_view>{"a=1; b=2"}));

    http::Headers response;
    response.append("set-cookie", " ZG_AFFINITY_web =1; Path=/");
    response.append("set-cookie", "ZG_AFFINITY_web2=1");
    response.append("set-cookie", "no-equals-sign");
    response.append("set-cookie", "ZG_AFFINITY_web=2");
    p->strip_affinity_response(response);
    // The name is trimmed and then compared as a whole, so ZG_AFFINITY_web2 is another cookie and
    // stays. A value without an equals sign names no cookie and is kept as well.
    EXPECT_EQ(response.get_all("set-cookie"), (std::vector<std::string_view>{"ZG_AFFINITY_web2=1", "no-equals-sign"}));

    // Other modes leave both alone.
    auto off = pool({member("a")}, settings(), "web");
    http::Headers untouched;
    untouched.append("set-cookie", "ZG_AFFINITY_web=2");
    off->strip_affinity_response(untouched);
    EXPECT_EQ(untouched.count("set-cookie"), 1u);
}

// Busy means that members qualify but are full, so waiting may help. Unavailable means that none
// could take the request even with free slots, and waiting would not help.
TEST(WaitingSelection, BusyAndUnavailable) {
    struct Case {
        const char* name;
        std::uint64_t queue_ms;
        std::uint64_t queue_timeouts;
    };
    for (const Case c : {Case{"no queue", 0, 0}, Case{"200 ms queue", 200, 1}}) {
        SCOPED_TRACE(c.name);
        vhost::PoolMember a = member("a");
        a.max_concurrent_requests = 1;
        vhost::PoolMember b = member("b");
        b.max_concurrent_requests = 1;
        // Just the second member has a queue time set, yet the selection waits for it, as a slot
        // may come free there. The rejection and the queue timeout are then booked on the first
        // member, since both are equally loaded.
        b.queue_timeout_ms = c.queue_ms;
        auto p = pool({a, b});
        auto held_a = p->select_member("a");
        auto held_b = p->select_member("b");
        auto held_b2 = p->select_member("b");
        ASSERT_TRUE(held_a && held_b);
        // Selecting by name respects the limit and does not wait: the one slot of "b" is taken.
        EXPECT_FALSE(held_b2);
        boost::asio::io_context io;
        const auto start = std::chrono::steady_clock::now();
        auto result = *test::run(io, p->select_wait({}, kClient, false));
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(result.kind, balance::WaitResult::Kind::busy);
        if (c.queue_ms > 0) {
            EXPECT_GE(waited, std::chrono::milliseconds(c.queue_ms));
        }
        const auto& sa = *p->members()[0]->state;
        EXPECT_EQ(sa.capacity_rejections_total.load(), 1u);  // the first of the least loaded
        EXPECT_EQ(sa.queue_timeouts_total.load(), c.queue_timeouts);
        EXPECT_EQ(p->members()[1]->state->capacity_rejections_total.load(), 0u);
    }

    // A slot freed during the wait is taken.
    vhost::PoolMember a = member("a");
    a.max_concurrent_requests = 1;
    a.queue_timeout_ms = 2000;
    auto p = pool({a});
    auto held = p->select_member("a");
    boost::asio::io_context io;
    boost::asio::steady_timer release(io, std::chrono::milliseconds(30));
    // The timer runs on the same io_context as the selection, so the slot comes free while the
    // selection waits, after 30 ms of the 2000 allowed.
    release.async_wait([&](auto) { held.reset(); });
    auto result = *test::run(io, p->select_member_wait("a"));
    EXPECT_EQ(result.kind, balance::WaitResult::Kind::selected);

    vhost::PoolMember disabled = member("x");
    disabled.enabled = false;
    auto none = pool({disabled});
    EXPECT_EQ(test::run(io, none->select_wait({}, kClient, false))->kind, balance::WaitResult::Kind::unavailable);
    // Asking for a disabled member by name, or for an id the pool does not have, gives unavailable
    // too.
    EXPECT_EQ(test::run(io, none->select_member_wait("x"))->kind, balance::WaitResult::Kind::unavailable);
    EXPECT_EQ(test::run(io, none->select_member_wait("missing"))->kind, balance::WaitResult::Kind::unavailable);
}

}  // namespace
