// The cost of loading the published snapshot, the one step every request takes: on one thread
// and on every core at once (goal: all cores at most 1.5 times the one-core cost per load), with
// and without publications going on.

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>

#include "runtime/snapshot_cell.h"

namespace {

std::shared_ptr<const config::Snapshot> snapshot_at(std::int64_t revision) {
    auto s = std::make_shared<config::Snapshot>();
    s->revision = revision;
    return s;
}

struct alignas(64) Holder {
    std::int64_t revision = 1;
};

runtime::SnapshotCell& cell() {
    static runtime::SnapshotCell instance(snapshot_at(1));
    return instance;
}

void BM_Load(benchmark::State& state) {
    auto& c = cell();
    for (auto _ : state) {
        auto s = c.load();
        benchmark::DoNotOptimize(s->revision);
    }
}

// The floor on this machine: copying and dropping a handle that belongs to the thread alone
// (what a load costs at best). Its own one-core/all-core ratio shows what the hardware shares.
void BM_ThreadOwnHandle(benchmark::State& state) {
    thread_local auto own = std::make_shared<Holder>();
    for (auto _ : state) {
        auto copy = own;
        benchmark::DoNotOptimize(copy->revision);
    }
}

// One thread publishes every 50 microseconds while the others load.
void BM_LoadWhilePublishing(benchmark::State& state) {
    auto& c = cell();
    if (state.thread_index() == 0) {
        std::int64_t revision = 2;
        for (auto _ : state) {
            c.publish(snapshot_at(revision++));
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        return;
    }
    for (auto _ : state) {
        auto s = c.load();
        benchmark::DoNotOptimize(s->revision);
    }
}

const int kCores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

BENCHMARK(BM_ThreadOwnHandle)->Threads(1)->UseRealTime();
BENCHMARK(BM_ThreadOwnHandle)->Threads(kCores)->UseRealTime();
BENCHMARK(BM_Load)->Threads(1)->UseRealTime();
BENCHMARK(BM_Load)->Threads(kCores)->UseRealTime();
BENCHMARK(BM_LoadWhilePublishing)->Threads(2)->UseRealTime();
BENCHMARK(BM_LoadWhilePublishing)->Threads(kCores)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
