// The cache's hit path, its memory per object and the wake-up of collapsed waiters.
//
// "Hit": a ticket, the tiered lookup and the `Hit` answer for a 1 KB object stored per
// Accept-Encoding, at 1 and 8 threads; "Baseline": SHA-256 of the same key bytes, an
// unordered_map lookup under one mutex and a copy of the stored headers. Compare the two
// times of one run, and "allocs" (heap allocations per lookup). "Memory": 16,384 objects of
// 1 KB with 8 header fields; "heap_per_accounted" is the heap the store holds per object over
// its accounted size. "Collapse": 1,000 waiters on one key; "last_wakeup_us" is the time from
// the leader's release to the last waiter's resumption.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "allocation_count.h"
#include "base/blocking_pool.h"
#include "base/digest.h"
#include "cache/cache.h"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Goes to every Cache::create and ticket_scoped call here. The baseline's digest writes the same
// value out as the string "1", so a change has to be made in both places for the key bytes to stay
// alike.
constexpr std::uint64_t kRevision = 1;

// The eight fields are what the memory figures count per object. The vary field has to agree with
// the e.vary that object_for sets.
http::Headers stored_head() {
    http::Headers h;
    h.append("content-type", "text/html; charset=utf-8");
    h.append("cache-control", "public, max-age=3600");
    h.append("vary", "Accept-Encoding");
    h.append("etag", "\"5d8c72a5edda8d6a\"");
    h.append("last-modified", "Tue, 15 Dec 2026 10:00:00 GMT");
    h.append("date", "Wed, 16 Dec 2026 10:00:00 GMT");
    h.append("server", "origin");
    h.append("x-frame-options", "SAMEORIGIN");
    return h;
}

// Accept-Encoding is the one field that differs between callers, and the stored objects vary on
// it, so it alone decides which variant a request is for.
http::Headers request_head(std::string_view encoding) {
    http::Headers h;
    h.append("host", "example.com");
    h.append("user-agent", "bench/1.0");
    h.append("accept", "*/*");
    h.append("accept-encoding", encoding);
    return h;
}

// Copies the request's identity out of the ticket, so an entry always describes the same resource
// as the ticket it is inserted under.
cache::Entry object_for(const cache::Ticket& t, std::string body) {
    cache::Entry e;
    e.headers = std::make_shared<const http::Headers>(stored_head());
    e.vary = {"accept-encoding"};
    e.scope = t->scope;
    e.scheme = t->scheme;
    e.authority = t->authority;
    e.domain = t->domain;
    e.path = t->path;
    e.target = t->target;
    e.created_at = t->issued_at;
    e.body = std::make_shared<const std::string>(std::move(body));
    e.ttl = 3600;
    e.stored_instant = e.resident_since = e.last_access = Clock::now();
    // Computed last, because it reads the body, the headers and the identity strings set above.
    // Filling one of them in afterwards would leave the size too small.
    e.size =
        cache::accounted_size(e.body->size(), *e.headers, e.scope, e.scheme, e.authority, e.domain, e.target, e.tags);
    return e;
}

// The fixture for all threads of the hit benchmark. Members are destroyed in reverse order, so
// this reference to the cache goes before the pool that was handed to the cache.
struct Shared {
    base::BlockingPool pool{1};
    cache::Settings settings;
    std::shared_ptr<cache::Cache> cache;
    // Built once, so the timed loop neither spends time nor allocates on making request headers.
    // The encoding must stay equal to the first one stored below.
    http::Headers gzip = request_head("gzip, deflate, br");

    Shared() {
        cache = cache::Cache::create(kRevision, std::nullopt, settings, pool);
        // Stores two variants of one URL, so a hit has to be picked by Accept-Encoding and not by
        // the address alone.
        for (const char* encoding : {"gzip, deflate, br", "identity"}) {
            auto t =
                cache->ticket_scoped(kRevision, "site", "https", "example.com", "/index.html", request_head(encoding));
            cache->insert_inner(*t, object_for(*t, std::string(1024, 'x')), settings, true);
        }
    }
};

// A function-local static is built by the first thread to arrive while the others wait, so the
// objects are stored before any thread starts its lookups.
Shared& shared() {
    static Shared s;
    return s;
}

// The timing loop sits inside a coroutine because the tiered lookup must be awaited. Each thread
// runs its own io_context, and only the cache is contended.
void BM_Hit(benchmark::State& state) {
    Shared& s = shared();
    asio::io_context io;
    std::uint64_t allocations = 0;
    bool ok = true;
    // The lambda captures locals by reference, which holds because io.run() returns only after the
    // coroutine has finished.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // Read inside the coroutine, so what co_spawn allocates to start it stays out of the
            // count.
            const std::uint64_t before = bench::allocation_count();
            for (auto _ : state) {
                auto ticket = s.cache->ticket_scoped(kRevision, "site", "https", "example.com", "/index.html", s.gzip);
                auto hit = co_await s.cache->get_tiered(*ticket, s.settings);
                // Stays false after a single miss, since a run that mixes hits with misses would
                // not measure the hit path.
                ok = ok && hit.has_value();
                benchmark::DoNotOptimize(hit);
            }
            allocations = bench::allocation_count() - before;
        },
        asio::detached);
    io.run();
    if (!ok) state.SkipWithError("a lookup missed");
    // The allocation count is the process's: per lookup only when one thread runs.
    if (state.threads() == 1)
        state.counters["allocs"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Hit)->Threads(1)->Threads(8)->UseRealTime();

// The same work done the simplest way: digest, one map under one mutex, a copy of the head.
struct Baseline {
    std::mutex mutex;
    std::unordered_map<cache::Key, std::pair<http::Headers, std::shared_ptr<const std::string>>, cache::KeyHash> map;
    // The only entry is stored under the same digest() the loop computes, which is why BM_Baseline
    // uses the result of find() without comparing it with end().
    Baseline() { map.emplace(digest(), std::make_pair(stored_head(), std::make_shared<const std::string>(1024, 'x'))); }
    static cache::Key digest() {
        std::string bytes;
        for (std::string_view part : {std::string_view("1"), std::string_view("site"), std::string_view("https"),
                                      std::string_view("example.com"), std::string_view("/index.html")}) {
            const std::uint64_t n = part.size();
            // Puts each part's length before it as eight big-endian bytes, so neighbouring parts
            // cannot run together: "site" becomes seven zero bytes, a 4, then the text. The five
            // parts hold 32 bytes, so 72 are hashed.
            for (int i = 7; i >= 0; --i) bytes.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
            bytes.append(part);
        }
        return base::sha256(bytes);
    }
};

void BM_Baseline(benchmark::State& state) {
    static Baseline b;
    const std::uint64_t before = bench::allocation_count();
    for (auto _ : state) {
        const cache::Key key = Baseline::digest();
        // Taken after hashing and held to the end of the iteration, so threads hash in parallel
        // but look up and copy one at a time.
        std::lock_guard lock(b.mutex);
        auto it = b.map.find(key);
        http::Headers copy = it->second.first;
        benchmark::DoNotOptimize(copy);
    }
    if (state.threads() == 1) {
        state.counters["allocs"] =
            static_cast<double>(bench::allocation_count() - before) / static_cast<double>(state.iterations());
    }
}
BENCHMARK(BM_Baseline)->Threads(1)->Threads(8)->UseRealTime();

void BM_Memory(benchmark::State& state) {
    constexpr int kObjects = 16'384;
    for (auto _ : state) {
        base::BlockingPool pool{1};
        cache::Settings settings;
        // Room for exactly the objects inserted. Their bodies come to 16 MiB, far below the 1 GiB
        // byte limit.
        settings.max_entries = kObjects;
        settings.max_bytes = 1ull << 30;
        // Read after the pool and settings exist but before the cache does, so the difference
        // includes the cache's own structures.
        const std::uint64_t start = bench::heap_bytes_in_use();
        auto d = cache::Cache::create(kRevision, std::nullopt, settings, pool);
        std::uint64_t accounted = 0;
        for (int i = 0; i < kObjects; ++i) {
            auto t = d->ticket_scoped(kRevision, "site", "https", "example.com", "/o/" + std::to_string(i),
                                      request_head("gzip"));
            cache::Entry e = object_for(*t, std::string(1024, 'x'));
            // Must be read before the entry is moved into the cache.
            accounted += e.size;
            d->insert_inner(*t, std::move(e), settings, true);
        }
        const std::uint64_t heap = bench::heap_bytes_in_use() - start;
        // Shows how many objects were really kept. The averages below divide by kObjects, so they
        // hold only when the two are equal.
        state.counters["objects"] = static_cast<double>(d->hot_entries());
        state.counters["heap_per_object"] = static_cast<double>(heap) / kObjects;
        state.counters["accounted_per_object"] = static_cast<double>(accounted) / kObjects;
        state.counters["heap_per_accounted"] = static_cast<double>(heap) / static_cast<double>(accounted);
    }
}
BENCHMARK(BM_Memory)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Collapse(benchmark::State& state) {
    constexpr int kWaiters = 1000;
    for (auto _ : state) {
        base::BlockingPool pool{1};
        cache::Settings settings;
        // A minute, so that waiters are resumed by the leader's release and not by the timeout.
        settings.collapse_wait_timeout_ms = 60'000;
        auto c = cache::Cache::create(kRevision, std::nullopt, settings, pool);
        auto t = *c->ticket_scoped(kRevision, "site", "https", "example.com", "/hot", request_head("gzip"));
        asio::io_context io;
        // Declared outside the coroutine so that the claim outlives it and can be given up at a
        // chosen moment.
        std::optional<cache::FillLeaderGuard> leader;
        asio::co_spawn(
            io, [&]() -> asio::awaitable<void> { leader = std::move((co_await c->claim_fill(t, settings)).leader); },
            asio::detached);
        // Finishes the leader's claim before any waiter is started, so no waiter can be the first
        // to claim the key.
        io.run();
        int woken = 0;
        Clock::time_point last{};
        for (int i = 0; i < kWaiters; ++i) {
            asio::co_spawn(
                io,
                [&]() -> asio::awaitable<void> {
                    // The result is a temporary, so a leader guard it might hold is gone before
                    // the waiter is counted.
                    co_await c->claim_fill(t, settings);
                    // Plain variables are enough, as one thread runs every coroutine. The last
                    // waiter to resume leaves its time in `last`.
                    ++woken;
                    last = Clock::now();
                },
                asio::detached);
        }
        // The earlier run() ended for lack of work and left the context stopped. Without
        // restart(), run_one() would return at once and the loop below would spin forever. That
        // loop steps until all 1,000 are waiting, so none is still queueing when the clock starts.
        io.restart();
        while (c->view().collapse_waiters < kWaiters) io.run_one();
        // Taken before the reset, so the release itself is part of the measured time.
        const Clock::time_point released = Clock::now();
        leader.reset();
        io.restart();
        io.run();
        if (woken != kWaiters) state.SkipWithError("not every waiter woke");
        state.counters["last_wakeup_us"] =
            static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(last - released).count());
    }
}
// Each iteration is a whole experiment that overwrites the counter, so more of them would only
// report the last.
BENCHMARK(BM_Collapse)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
