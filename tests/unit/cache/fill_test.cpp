/*
 * Runs response bodies through the cache while a client reads them, and checks what ends up
 * stored, refused or counted. The body tests take a ticket, pass a scripted origin response to
 * wrap_with_fill and drain the result; that reading is what pulls the frames, so lookups and
 * counters are checked only afterwards. The later tests leave bodies aside and call claim_fill,
 * where one caller leads a flight for a key and the others wait. The leader's guard keeps the
 * flight open until it is reset or destroyed, so the tests hold it while waiters gather and then
 * let go.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "cache_fixture.h"
#include "model/compression/policy.h"
#include "transform/records.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using cache::FillClaim;
using cache_test::CacheFixture;
using cache_test::headers;

// An origin body that gives its frames one per call, waiting for nothing.
class Frames final : public http::BodySource {
public:
    Frames(std::vector<std::string> chunks, bool trailers, bool error) : chunks_(std::move(chunks)) {
        // Walks the member, because the parameter has just been moved from. chunks_ must not
        // change size after this: a short string keeps its bytes inside the string object, so a
        // reallocation would leave the frames viewing freed memory.
        for (const auto& c : chunks_) frames_.push_back(http::Frame::make_data(c));
        if (trailers) frames_.push_back(http::Frame::make_trailers(headers({{"x", "y"}})));
        // The failure is queued behind the chunks, so the reader has already received good bytes
        // when it arrives, as with a connection lost midway.
        if (error) frames_.push_back(base::fail("origin went away"));
        frames_.push_back(http::Frame::make_end());
    }
    // Not a coroutine itself: take() runs when next() is called, not when the result is awaited,
    // so each call uses up one frame.
    asio::awaitable<base::Result<http::Frame>> next() override { return http::ready(take()); }
    // True once only the end frame is left, which is before that frame is pulled. A queued error
    // is a failed Result; it is tested before the dereference and counts as not ended, so the
    // reader still has to fetch it.
    bool is_end_stream() const override { return i_ >= frames_.size() || (frames_[i_] && frames_[i_]->is_end()); }

private:
    base::Result<http::Frame> take() {
        // Reading past the end repeats the end frame, so an extra pull is harmless.
        if (i_ >= frames_.size()) return http::Frame::make_end();
        return frames_[i_++];
    }
    std::vector<std::string> chunks_;  // the frames view these
    std::vector<base::Result<http::Frame>> frames_;
    std::size_t i_ = 0;
};

http::Body origin(std::vector<std::string> chunks, bool trailers = false, bool error = false) {
    return http::Body::from_source(std::make_unique<Frames>(std::move(chunks), trailers, error));
}

class Fills : public CacheFixture {
protected:
    void SetUp() override {
        settings.collapse_wait_timeout_ms = 20'000;  // a loaded machine must not end a wait early
        CacheFixture::SetUp();
    }

    // Makes the plan for a cacheable 200 answer. Callers pass the same length here and to
    // response(), so that the plan and the headers declare the same size; nullopt means that no
    // length is declared.
    cache::Plan plan_for(std::optional<std::uint64_t> length) {
        auto h = headers({{"cache-control", "max-age=60"}});
        if (length) h.append("content-length", std::to_string(*length));
        auto p = cache::plan(200, h, settings, {});
        EXPECT_TRUE(p);
        return *p;
    }

    // Carries x-cache and x-request-id on purpose: they belong to one delivery, and the store test
    // checks that the cached copy lacks them.
    http::Response response(http::Body body, std::optional<std::uint64_t> length) {
        http::Response r;
        r.headers =
            headers({{"cache-control", "max-age=60"}, {"etag", "\"e\""}, {"x-cache", "HIT"}, {"x-request-id", "1"}});
        if (length) r.headers.append("content-length", std::to_string(*length));
        r.body = std::move(body);
        return r;
    }

    // Streams the whole body like a client would; the bytes it received.
    std::string drain(http::Response& r) {
        // Both the outer result of the run and the inner result of the read must hold. A failure
        // of either becomes "<error>", so a broken body can be compared like any other expected
        // text.
        auto got = test::run(io, http::read_to_string(r.body, 1 << 30));
        return got && *got ? **got : std::string("<error>");
    }

    // Gives the count from the first domain row that has the code, without adding up rows, and 0
    // if no row has it. That is enough here because these tests keep the default host of ticket().
    std::uint64_t reason(std::string_view code) {
        const auto rows = cache->dashboard(std::nullopt, 0, 1).domains;
        for (const auto& row : rows) {
            if (auto it = row.reasons.find(std::string(code)); it != row.reasons.end()) return it->second;
        }
        return 0;
    }
};

TEST_F(Fills, StoresACompleteBodyWhileTheClientReadsIt) {
    const auto t = ticket("/f");
    auto r = cache->wrap_with_fill(response(origin({"hel", "lo"}), 5), t, plan_for(5), settings, std::nullopt);
    // The fill counts as active from the wrapping on, before the client has read a byte.
    EXPECT_EQ(cache->view().fills_active, 1u);
    EXPECT_EQ(drain(r), "hello");
    // Looks up with a fresh ticket, so the hit depends on the key being equal and not on reusing
    // the ticket that stored the object.
    auto hit = cache->get_hot(ticket("/f"), true);
    ASSERT_TRUE(hit);
    EXPECT_EQ(cache_test::body_of(*hit), "hello");
    EXPECT_EQ(hit->response.headers.get("etag"), "\"e\"");
    EXPECT_FALSE(hit->response.headers.contains("x-cache"));
    EXPECT_FALSE(hit->response.headers.contains("x-request-id"));
    // response() sets no date, so the cache must have added it when storing.
    EXPECT_TRUE(hit->response.headers.contains("date"));
    EXPECT_EQ(cache->counters().stored.load(), 1u);
    const auto stats = cache->view();
    EXPECT_EQ(stats.fills_active, 0u);
    EXPECT_EQ(stats.fill_bytes_active, 0u);
}

TEST_F(Fills, AbandonedFillsStoreNothingButTheClientGetsEveryByte) {
    // Five bytes is the edge: "hel" and "lo!" make 6 and are too large, while "hello" makes
    // exactly 5. The trailers case therefore fails because of its trailers and not its size.
    settings.max_object_bytes = 5;
    struct Case {
        const char* name;
        http::Body body;
        // The length declared in the headers and the plan. The two short cases declare 5 and send
        // the 4 bytes of "hell".
        std::optional<std::uint64_t> length;
        bool transformed;
        const char* reason;
        std::string client;
    };
    Case cases[] = {
        {"too large", origin({"hel", "lo!"}), std::nullopt, false, "object_too_large", "hello!"},
        {"trailers", origin({"hello"}, true), std::nullopt, false, "fill_incomplete", "hello"},
        {"short", origin({"hell"}), 5, false, "fill_incomplete", "hell"},
        {"short transformed", origin({"hell"}), 5, true, "transform_length_mismatch", "hell"},
        {"error", origin({"he"}, false, true), std::nullopt, false, "fill_incomplete", "<error>"},
    };
    // All cases share one cache, so the expected total grows by one with each case.
    std::uint64_t rejected = 0;
    for (auto& c : cases) {
        const auto t = ticket(std::string("/") + c.name);
        auto resp = response(std::move(c.body), c.length);
        // The marker changes only the reported reason: the same short body counts as
        // transform_length_mismatch instead of fill_incomplete.
        if (c.transformed) resp.extensions.insert(transform::Applied{});
        auto r = cache->wrap_with_fill(std::move(resp), t, plan_for(c.length), settings, std::nullopt);
        EXPECT_EQ(drain(r), c.client) << c.name;
        EXPECT_FALSE(cache->get_hot(t, false)) << c.name;
        EXPECT_EQ(cache->counters().rejected_fills.load(), ++rejected) << c.name;
        // At least one, not exactly one, since three of the cases add to fill_incomplete.
        EXPECT_GE(reason(c.reason), 1u) << c.name;
    }
    EXPECT_EQ(cache->view().fill_bytes_active, 0u);
}

TEST_F(Fills, AClientGoingAwayAbandonsTheFill) {
    const auto t = ticket("/gone");
    {
        // The inner scope destroys the response after one of its two data frames. Nothing runs io
        // afterwards, so the destruction itself has to record the reason and give back the fill
        // slot.
        auto r = cache->wrap_with_fill(response(origin({"a", "b"}), std::nullopt), t, plan_for(std::nullopt), settings,
                                       std::nullopt);
        auto first = *test::run(io, r.body.next());
        ASSERT_TRUE(first && first->is_data());
    }
    EXPECT_EQ(reason("fill_incomplete"), 1u);
    EXPECT_EQ(cache->view().fills_active, 0u);
}

TEST_F(Fills, PermitsBoundConcurrentFills) {
    // The permits step up just past a limit: 4 MiB needs 1 and one byte more needs 2; 64 MiB needs
    // 4 and one byte more needs 8.
    EXPECT_EQ(cache::fill_permits_for(4 << 20), 1u);
    EXPECT_EQ(cache::fill_permits_for((4 << 20) + 1), 2u);
    EXPECT_EQ(cache::fill_permits_for(64 << 20), 4u);
    EXPECT_EQ(cache::fill_permits_for((64ull << 20) + 1), 8u);
    // Keeps the unread responses alive. Destroying one would abandon its fill and free its place,
    // and the ninth request would then not be refused.
    std::vector<http::Response> held;
    settings.max_object_bytes = 1 << 20;
    for (int i = 0; i < 8; ++i) {
        held.push_back(cache->wrap_with_fill(response(origin({"x"}), std::nullopt), ticket("/p" + std::to_string(i)),
                                             plan_for(std::nullopt), settings, std::nullopt));
    }
    EXPECT_EQ(cache->view().fills_active, 8u);
    auto refused = cache->wrap_with_fill(response(origin({"x"}), std::nullopt), ticket("/p9"), plan_for(std::nullopt),
                                         settings, std::nullopt);
    EXPECT_EQ(cache->counters().rejected_fills.load(), 1u);
    // A fill refused at the start is counted as rejected but not as incomplete, and its client
    // still gets the body.
    EXPECT_EQ(reason("fill_incomplete"), 0u);
    EXPECT_EQ(drain(refused), "x");
    EXPECT_FALSE(cache->get_hot(ticket("/p9"), false));
}

TEST_F(Fills, APurgeDuringAFillStoresNothing) {
    const auto t = ticket("/purged");
    auto r = cache->wrap_with_fill(response(origin({"a", "b"}), std::nullopt), t, plan_for(std::nullopt), settings,
                                   std::nullopt);
    // The purge falls between the wrapping and the first read. The body then completes normally,
    // but its ticket is older than the purge, so nothing is kept.
    cache->purge(std::nullopt);
    EXPECT_EQ(drain(r), "ab");
    EXPECT_EQ(cache->hot_entries(), 0u);
    cache::InvalidationRequest req;
    req.value = "/inv";
    // Taken after the whole purge, so only the targeted invalidation below can stop this fill.
    const auto u = ticket("/inv");
    auto s =
        cache->wrap_with_fill(response(origin({"a"}), std::nullopt), u, plan_for(std::nullopt), settings, std::nullopt);
    ASSERT_TRUE(cache->invalidate(req));
    EXPECT_EQ(drain(s), "a");
    EXPECT_EQ(cache->hot_entries(), 0u);
}

TEST_F(Fills, WaitersWakeWhenTheLeaderFinishes) {
    const auto t = ticket("/c");
    auto leader = *test::run(io, cache->claim_fill(t, settings));
    ASSERT_EQ(leader.kind, FillClaim::Kind::leader);
    std::vector<FillClaim::Kind> outcomes;
    for (int i = 0; i < 9; ++i) {
        asio::co_spawn(
            io,
            [this, t, &outcomes]() -> asio::awaitable<void> {
                outcomes.push_back((co_await cache->claim_fill(t, settings)).kind);
            },
            asio::detached);
    }
    // The leader may only let go once all nine are waiting. A claim arriving after the release
    // would find no flight and become a leader itself, and the count of resolved outcomes would
    // fall short.
    ASSERT_TRUE(test::run_until(io, [&] { return cache->view().collapse_waiters == 9; }));
    leader.leader.reset();
    ASSERT_TRUE(test::run_until(io, [&] { return outcomes.size() == 9; }));
    for (auto k : outcomes) EXPECT_EQ(k, FillClaim::Kind::resolved);
    const auto stats = cache->view();
    EXPECT_EQ(stats.collapsed_fills, 9u);
    EXPECT_EQ(stats.collapse_waiters, 0u);
    // The flight is gone: the next claim leads.
    EXPECT_EQ(test::run(io, cache->claim_fill(t, settings))->kind, FillClaim::Kind::leader);
}

TEST_F(Fills, WaitsEndAtTheTimeoutAndWithoutCollapsing) {
    settings.collapse_wait_timeout_ms = 30;
    const auto t = ticket("/slow");
    // Stays in scope to the end, so the flight remains open and the second claim has nothing to
    // wake it but the timeout.
    auto leader = *test::run(io, cache->claim_fill(t, settings));
    EXPECT_EQ(test::run(io, cache->claim_fill(t, settings))->kind, FillClaim::Kind::timed_out);
    EXPECT_EQ(cache->counters().collapse_timeouts.load(), 1u);
    EXPECT_EQ(cache->view().collapse_waiters, 0u);
    // The settings go in with each claim, so the change acts at once: the claim returns disabled
    // although the flight is still open.
    settings.collapse_enabled = false;
    EXPECT_EQ(test::run(io, cache->claim_fill(t, settings))->kind, FillClaim::Kind::disabled);
}

TEST_F(Fills, ThePurgeOfAFlightWakesItsWaiters) {
    const auto t = ticket("/w");
    auto leader = *test::run(io, cache->claim_fill(t, settings));
    std::optional<FillClaim::Kind> waiter;
    asio::co_spawn(
        io, [this, t, &waiter]() -> asio::awaitable<void> { waiter = (co_await cache->claim_fill(t, settings)).kind; },
        asio::detached);
    ASSERT_TRUE(test::run_until(io, [&] { return cache->view().collapse_waiters == 1; }));
    // The waiter is woken while the old leader still holds its guard, so the purge itself ends the
    // flight.
    cache->purge_scope("site");
    ASSERT_TRUE(test::run_until(io, [&] { return waiter.has_value(); }));
    EXPECT_EQ(*waiter, FillClaim::Kind::resolved);
    // A new flight started after the purge survives the old leader's release.
    auto next = *test::run(io, cache->claim_fill(ticket("/w"), settings));
    ASSERT_EQ(next.kind, FillClaim::Kind::leader);
    // The old guard refers to the same key as the new flight. If its release closed that flight,
    // the claim below would lead; timing out shows that the flight is still there.
    leader.leader.reset();
    settings.collapse_wait_timeout_ms = 20;
    EXPECT_EQ(test::run(io, cache->claim_fill(ticket("/w"), settings))->kind, FillClaim::Kind::timed_out);
}

// Real threads: 200 claims on one key give exactly one leader, and every waiter wakes.
TEST_F(Fills, ConcurrentClaimsElectOneLeader) {
    const auto t = ticket("/many");
    constexpr int kThreads = 4;
    constexpr int kPerThread = 50;
    std::atomic<int> leaders{0};
    std::atomic<int> resolved{0};
    std::mutex guards_mutex;
    std::vector<cache::FillLeaderGuard> guards;
    // Each context is run by one thread of its own, so most waiters have to be woken across
    // threads.
    std::vector<std::unique_ptr<asio::io_context>> ios;
    for (int i = 0; i < kThreads; ++i) {
        ios.push_back(std::make_unique<asio::io_context>());
        for (int j = 0; j < kPerThread; ++j) {
            asio::co_spawn(
                *ios.back(),
                [&, t]() -> asio::awaitable<void> {
                    FillClaim c = co_await cache->claim_fill(t, settings);
                    if (c.kind == FillClaim::Kind::leader) {
                        leaders.fetch_add(1);
                        std::lock_guard lock(guards_mutex);
                        // Moves the guard out of the coroutine. Left in c, it would be destroyed
                        // when the coroutine ends, closing the flight before the other claims had
                        // joined it.
                        guards.push_back(std::move(*c.leader));
                    } else if (c.kind == FillClaim::Kind::resolved) {
                        resolved.fetch_add(1);
                    }
                },
                asio::detached);
        }
    }
    std::vector<std::thread> threads;
    // Binds the context itself, not the loop's pointer. run_for returns early when no work is
    // left, and its 20 seconds keep a lost wakeup from hanging the join.
    for (auto& io : ios) threads.emplace_back([&io = *io] { io.run_for(std::chrono::seconds(20)); });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Waits for the 199 claims that do not lead. The 10 second deadline ends before the 20 seconds
    // of the threads and of the collapse wait, so a stuck claim fails the checks instead of
    // blocking the test.
    while (cache->view().collapse_waiters < kThreads * kPerThread - 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    {
        std::lock_guard lock(guards_mutex);
        EXPECT_EQ(guards.size(), 1u);
        // Destroying the one guard releases the flight and wakes the waiters. The lock is needed
        // because the threads are still running.
        guards.clear();
    }
    for (auto& th : threads) th.join();
    // Read only after the joins, when no coroutine can change the totals.
    EXPECT_EQ(leaders.load(), 1);
    EXPECT_EQ(resolved.load(), kThreads * kPerThread - 1);
}

}  // namespace
