// The cold tier's start-up load against the I/O floor, in the same run.
//
// 100,000 objects (1 KB bodies, 8 header fields) are written once by the real writer. "Load"
// is `load_cold_startup` into a fresh cache; "Floor" reads every metadata file whole and stats
// every body in the same walk order, with a warm page cache. The two alternate three times and
// the best of each counts: "ratio" is load / floor (goal: at most 2), "index_bytes_per_entry"
// the heap the loaded index holds per cold object (goal: at most 1 KiB).
//
//   ZG_COLD_BENCH_OBJECTS overrides the object count.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "allocation_count.h"
#include "base/blocking_pool.h"
#include "cache/cache.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kRevision = 1;

std::size_t object_count() {
    if (const char* n = std::getenv("ZG_COLD_BENCH_OBJECTS")) return static_cast<std::size_t>(std::atoll(n));
    return 100'000;
}

cache::Settings settings() {
    cache::Settings s;
    s.cold_enabled = true;
    s.cold_max_entries = 1'000'000;
    return s;
}

http::Headers stored_head() {
    http::Headers h;
    h.append("content-type", "text/html; charset=utf-8");
    h.append("cache-control", "public, max-age=3600");
    h.append("etag", "\"5d8c72a5edda8d6a\"");
    h.append("last-modified", "Tue, 15 Dec 2026 10:00:00 GMT");
    h.append("server", "origin");
    h.append("x-request-id", "0f5c3a2e-6f7d-4b8e-9a1c-2d3e4f5a6b7c");
    h.append("access-control-allow-origin", "*");
    h.append("content-language", "en");
    return h;
}

struct Tier {
    fs::path dir;
    base::BlockingPool pool{4};

    Tier() : dir(fs::temp_directory_path() / ("zg-bench-cold-" + std::to_string(::getpid()))) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        auto cache = cache::Cache::create(kRevision, dir, settings(), pool);
        asio::io_context io;
        auto done = asio::co_spawn(io, write_all(cache, dir / "cache/cold", object_count()), asio::use_future);
        io.run();
        done.get();
    }
    ~Tier() { fs::remove_all(dir); }

    static asio::awaitable<void> write_all(std::shared_ptr<cache::Cache> cache, fs::path root, std::size_t n) {
        const auto head = std::make_shared<const http::Headers>(stored_head());
        const auto body = std::make_shared<const std::string>(1024, 'x');
        for (std::size_t i = 0; i < n; ++i) {
            const std::string target = "/static/asset-" + std::to_string(i) + ".css";
            auto t = cache->ticket_scoped(kRevision, "site", "https", "www.example.com", target, {});
            cache::ColdDraft d;
            d.key = (*t)->base_key;
            d.root = root;
            d.revision = kRevision;
            cache::Entry& e = d.entry;
            e.headers = head;
            e.scope = "site";
            e.scheme = "https";
            e.authority = e.domain = "www.example.com";
            e.path = e.target = target;
            e.created_at = std::chrono::system_clock::now();
            e.body = body;
            e.base_key = d.key;
            e.ttl = 3600;
            e.stored_instant = e.resident_since = e.last_access = Clock::now();
            co_await cache->persist_cold_inner(std::move(d));
            cache->take_cold((*t)->base_key);  // keep the writer's own index small
        }
    }
};

Tier& tier() {
    static Tier t;
    return t;
}

// The floor: the same walk, every metadata file read whole, every body stat'ed.
std::size_t floor_pass(const fs::path& root) {
    std::size_t bytes = 0;
    std::string buffer;
    for (const auto& shard : fs::directory_iterator(root)) {
        for (const auto& file : fs::directory_iterator(shard.path())) {
            const std::string name = file.path().filename().native();
            if (!name.ends_with(".json")) continue;
            const int fd = ::open(file.path().c_str(), O_RDONLY | O_CLOEXEC);
            struct stat st{};
            ::fstat(fd, &st);
            buffer.resize(static_cast<std::size_t>(st.st_size));
            bytes += static_cast<std::size_t>(::read(fd, buffer.data(), buffer.size()));
            ::close(fd);
            const fs::path body = shard.path() / (name.substr(0, name.size() - 5) + ".body");
            if (::stat(body.c_str(), &st) == 0) bytes += static_cast<std::size_t>(st.st_size);
        }
    }
    return bytes;
}

void BM_LoadAgainstFloor(benchmark::State& state) {
    Tier& t = tier();
    const fs::path root = t.dir / "cache/cold";
    double best_load = 1e9, best_floor = 1e9, per_entry = 0;
    std::size_t entries = 0;
    for (auto _ : state) {
        for (int pair = 0; pair < 3; ++pair) {
            auto f0 = Clock::now();
            benchmark::DoNotOptimize(floor_pass(root));
            best_floor = std::min(best_floor, std::chrono::duration<double>(Clock::now() - f0).count());

            const std::uint64_t heap_before = bench::heap_bytes_in_use();
            auto cache = cache::Cache::create(kRevision, t.dir, settings(), t.pool);
            auto l0 = Clock::now();
            cache->load_cold_startup();
            best_load = std::min(best_load, std::chrono::duration<double>(Clock::now() - l0).count());
            entries = cache->cold_entries();
            per_entry = static_cast<double>(bench::heap_bytes_in_use() - heap_before) / static_cast<double>(entries);
        }
    }
    state.counters["objects"] = static_cast<double>(entries);
    state.counters["load_s"] = best_load;
    state.counters["floor_s"] = best_floor;
    state.counters["ratio"] = best_load / best_floor;
    state.counters["index_bytes_per_entry"] = per_entry;
}
BENCHMARK(BM_LoadAgainstFloor)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
