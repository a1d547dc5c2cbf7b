// Cost of one member pick (selection, lease, release) by algorithm, affinity and pool size, on
// one thread and on four sharing the pool. Baseline: a pinned pick (no pool lock, no scoring).
// "allocs" counts heap allocations per pick: the lease is the only one expected.

#include <benchmark/benchmark.h>

#include "allocation_count.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>

#include "balance/pool.h"

namespace {

enum Mode : int { kPinned = -1, kCookie = 100 };

std::shared_ptr<balance::Pool> make_pool(int members, int mode) {
    balance::Settings s;
    s.health_check.mode = balance::HealthMode::off;
    s.slow_start_seconds = 0;
    if (mode >= 0 && mode < kCookie) s.algorithm = static_cast<balance::Algorithm>(mode);
    if (mode == kCookie) s.sticky.mode = balance::StickyMode::cookie;
    std::vector<vhost::PoolMember> list;
    std::vector<std::shared_ptr<const config::CompiledBackend>> backends;
    for (int i = 0; i < members; ++i) {
        vhost::PoolMember m;
        m.id = "m" + std::to_string(i);
        m.url = "http://m" + std::to_string(i) + ".internal";
        m.weight = static_cast<std::uint16_t>(1 + i % 3);
        list.push_back(m);
        backends.push_back(std::make_shared<config::CompiledBackend>());
    }
    return *balance::Pool::create("bench", s, list, backends);
}

// One pool per configuration, shared by the threads of a run.
balance::Pool& pool_for(int members, int mode) {
    static std::mutex mutex;
    static std::map<std::pair<int, int>, std::shared_ptr<balance::Pool>> pools;
    std::lock_guard lock(mutex);
    auto& slot = pools[{members, mode}];
    if (!slot) slot = make_pool(members, mode);
    return *slot;
}

void Pick(benchmark::State& state) {
    const int members = static_cast<int>(state.range(0));
    const int mode = static_cast<int>(state.range(1));
    balance::Pool& pool = pool_for(members, mode);
    const net::IpAddress client = net::IpAddress::v4(198, 51, 100, 7);
    http::Headers headers;
    if (mode == kCookie)
        headers.append("cookie", "a=1; " + pool.affinity_cookie_name() + "=" + pool.members()[1]->affinity_id);
    const std::string pinned = "m1";
    const std::uint64_t before = bench::allocation_count();
    for (auto _ : state) {
        if (mode == kPinned) {
            auto selection = pool.select_member(pinned);
            benchmark::DoNotOptimize(selection);
        } else {
            auto selection = pool.select_excluding(client, headers, false, {});
            benchmark::DoNotOptimize(selection);
        }
    }
    if (state.thread_index() == 0) {
        state.counters["allocs"] =
            benchmark::Counter(static_cast<double>(bench::allocation_count() - before) /
                               static_cast<double>(state.iterations() * static_cast<std::uint64_t>(state.threads())));
    }
}

void Arguments(benchmark::internal::Benchmark* b) {
    for (int members : {2, 8, 32}) {
        for (int mode : {static_cast<int>(kPinned), 0, 1, 2, 3, 4, static_cast<int>(kCookie)}) b->Args({members, mode});
    }
    b->ArgNames({"members", "mode"});
}

}  // namespace

// mode: -1 pinned, 0 round_robin, 1 least_connections, 2 least_traffic, 3 adaptive, 4 ip_hash,
// 100 cookie affinity (least_connections).
BENCHMARK(Pick)->Apply(Arguments)->Threads(1)->Threads(4)->UseRealTime();

BENCHMARK_MAIN();
