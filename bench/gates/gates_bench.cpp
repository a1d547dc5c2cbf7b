// The request gates' own costs: loading the real country table (printed, goal under 1 s),
// country lookups of random addresses (goal under 100 ns, no allocation), the rate limiter's
// check on an existing key at 1 and 8 threads (no allocation), its check when the table is full
// and every key is new (one eviction each), one Argon2id verification at the accepted parameters
// (printed), and Basic-auth checks of one browser's repeated credentials with and without the
// table of remembered successes.

#include <benchmark/benchmark.h>

#include <argon2.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "allocation_count.h"
#include "base/base64.h"
#include "basic_auth/gate.h"
#include "geoip/database.h"
#include "rate_limit/limiter.h"

namespace {

namespace fs = std::filesystem;

// Times country lookup, rate limiting and Basic authentication, after main has printed two one-off
// timings. The country database and one limiter are process-wide statics, while the full-table
// limiter and the Basic-auth objects are built inside their benchmarks. Allocation figures come
// from a counter read just before a loop and again after it, so set-up has to finish before the
// first reading. main asks for the database first, so its load time is printed ahead of the
// results and the lookups reuse the loaded table.
const fs::path kPackage = fs::path(ZG_SOURCE_DIR) / "third_party/npm/node_modules/@ip-location-db/asn-country";

// Loads the table on the first call and returns the same pointer afterwards, or null if loading
// failed. The loader takes a directory, so the two package files are first copied into a temporary
// one under the names in kIpv4File and kIpv6File.
const geoip::Database* database() {
    static const geoip::Database* db = []() -> const geoip::Database* {
        const fs::path dir = fs::temp_directory_path() / "zg-bench-geoip";
        fs::create_directories(dir);
        // Overwriting lets a run succeed when an interrupted one left its copies behind.
        fs::copy_file(kPackage / "asn-country-ipv4.csv", dir / geoip::kIpv4File, fs::copy_options::overwrite_existing);
        fs::copy_file(kPackage / "asn-country-ipv6.csv", dir / geoip::kIpv6File, fs::copy_options::overwrite_existing);
        // The clock starts after the copies, so only the load itself is measured.
        const auto start = std::chrono::steady_clock::now();
        auto loaded = geoip::Database::load(dir);
        const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        // Placed before the result check, so the directory is removed on failure too.
        fs::remove_all(dir);
        if (!loaded) {
            std::fprintf(stderr, "GeoIP load failed: %s\n", loaded.error().joined().c_str());
            return nullptr;
        }
        std::printf("GeoIP real table load: %.1f ms (%zu IPv4, %zu IPv6 ranges)\n", ms, loaded->ipv4_ranges(),
                    loaded->ipv6_ranges());
        // Never deleted, so the pointer stays valid until the process exits.
        return new geoip::Database(std::move(*loaded));
    }();
    return db;
}

std::vector<net::IpAddress> random_addresses(bool v6, std::size_t n) {
    // The fixed seed gives the same addresses on every run, which keeps results comparable.
    std::mt19937_64 rng(42);
    std::vector<net::IpAddress> out(n);
    for (auto& a : out) {
        a.family = v6 ? net::IpAddress::Family::v6 : net::IpAddress::Family::v4;
        const std::size_t bytes = v6 ? 16 : 4;
        for (std::size_t i = 0; i < bytes; ++i) a.bytes[i] = static_cast<std::uint8_t>(rng());
        // Replaces the high four bits and keeps the low four random: 0xAB becomes 0x2B.
        if (v6) a.bytes[0] = 0x20 | (a.bytes[0] & 0x0F);  // 2000::/4, where the allocations are
    }
    return out;
}

// `before` must be read right before the timed loop, or set-up allocations would be spread over
// the iterations.
void report_allocations(benchmark::State& state, std::uint64_t before) {
    state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(bench::allocation_count() - before) /
                                                     static_cast<double>(state.iterations()));
}

void BM_GeoIpLookup(benchmark::State& state) {
    const geoip::Database* db = database();
    if (db == nullptr) {
        state.SkipWithError("no GeoIP table (run scripts/install-deps)");
        return;
    }
    const auto addresses = random_addresses(state.range(0) == 6, 4096);
    std::size_t i = 0, found = 0;
    const auto before = bench::allocation_count();
    for (auto _ : state) {
        // The mask wraps the index without a division, which works because 4096 is a power of two:
        // index 4096 reads entry 0 again. The list size and the mask must change together.
        const auto code = db->code(addresses[i++ & 4095]);
        found += code.has_value();
        benchmark::DoNotOptimize(code);
    }
    report_allocations(state, before);
    // Share of lookups that returned a code, from 0 to 1, showing how far the timing reflects hits
    // or misses.
    state.counters["found"] = static_cast<double>(found) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_GeoIpLookup)->Arg(4)->Arg(6)->ArgName("ipv");

rate_limit::Settings generous() {
    rate_limit::Settings s;
    s.enabled = true;
    s.requests = 1'000'000;
    s.burst = 1'000'000;
    s.window_seconds = 3600;
    return s;
}

// One instance for all threads, so the 8-thread run measures them working on the same limiter.
rate_limit::Limiter& shared_limiter() {
    static rate_limit::Limiter limiter;
    return limiter;
}

void BM_LimiterExistingKey(benchmark::State& state) {
    rate_limit::Limiter& limiter = shared_limiter();
    // The limiter outlives each run, so one thread clears what an earlier run left.
    if (state.thread_index() == 0) limiter.reset();
    const rate_limit::Settings s = generous();
    net::IpAddress client = net::IpAddress::v4(198, 51, 100, static_cast<std::uint8_t>(state.thread_index()));
    // Creates the key before the allocation counter is read, so that the insertion is not charged
    // to the loop.
    limiter.check(1, "vhost-one", client, std::nullopt, s);
    const auto before = bench::allocation_count();
    std::uint64_t n = 0;
    for (auto _ : state) {
        // Restarting windows keeps the count far from the limit.
        if (++n == 1'000'000) {
            n = 0;
            limiter.reset();
        }
        benchmark::DoNotOptimize(limiter.check(1, "vhost-one", client, std::nullopt, s));
    }
    // Benchmark sums plain counters over threads, so only one thread reports.
    if (state.thread_index() == 0) report_allocations(state, before);
}
BENCHMARK(BM_LimiterExistingKey)->Threads(1)->Threads(8)->UseRealTime();

void BM_LimiterEvictionWhenFull(benchmark::State& state) {
    rate_limit::Limiter limiter;
    const rate_limit::Settings s = generous();
    std::uint32_t next = 0;
    // Spreads a counter over the three low octets: 65793 gives 10.1.1.1. Addresses repeat only
    // after 2^24 calls.
    const auto client = [&next] {
        const std::uint32_t v = next++;
        return net::IpAddress::v4(10, static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
                                  static_cast<std::uint8_t>(v));
    };
    // Fills the table outside the timed loop; from then on each new address arrives at a full
    // table.
    for (std::size_t i = 0; i < rate_limit::kCapacity; ++i) limiter.check(1, "vhost-one", client(), std::nullopt, s);
    for (auto _ : state) benchmark::DoNotOptimize(limiter.check(1, "vhost-one", client(), std::nullopt, s));
    state.counters["entries"] = static_cast<double>(limiter.size());
}
BENCHMARK(BM_LimiterEvictionWhenFull);

// Hashes with 2 passes, 19456 KiB, one lane, an 18-byte salt and a 32-byte result. The encoded
// form is about 100 characters, well inside the buffer, and the returned string ends at its
// terminating null.
std::string phc(std::string_view password) {
    std::array<char, 256> encoded{};
    argon2id_hash_encoded(2, 19456, 1, password.data(), password.size(), "benchsaltbenchsalt", 18, 32, encoded.data(),
                          encoded.size());
    return encoded.data();
}

void print_one_verification() {
    // Hashing costs about as much as verifying, so it is done before the clock starts.
    const std::string hash = phc("correct horse");
    const std::string password = "correct horse";
    const auto start = std::chrono::steady_clock::now();
    const bool ok =
        basic_auth::verify_password(hash, {reinterpret_cast<const std::uint8_t*>(password.data()), password.size()});
    const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("One Argon2id verification (m=19456, t=2, p=1): %.1f ms (%s)\n", ms, ok ? "match" : "MISMATCH");
}

// One browser resending the same credentials: `range(0)` 1 with the remembered table, 0 without.
// Two checks are kept in flight, as many as the verification permits allow.
void BM_BasicAuthChecks(benchmark::State& state) {
    const bool remember = state.range(0) == 1;
    basic_auth::Settings settings;
    settings.enabled = true;
    settings.require_tls = false;
    settings.users = {{"alice", phc("correct horse")}};
    // Held by value, so the gate outlives the temporary result it is taken from.
    const auto gate = **settings.compile();
    basic_auth::Limits limits;
    basic_auth::Remembered remembered;
    auto permits = base::Semaphore::create(basic_auth::kVerificationPermits);
    base::BlockingPool pool(2);
    // A null pointer switches the remembered table off. When on, the table lives across
    // iterations, so later checks can benefit from earlier successes.
    const basic_auth::Shared shared{limits, remember ? &remembered : nullptr, *permits, pool};
    const std::string authorization = "Basic " + base::base64_encode("alice:correct horse");
    const auto client = net::IpAddress::v4(192, 0, 2, 1);
    boost::asio::io_context io;
    std::uint64_t admitted = 0, refused = 0;
    for (auto _ : state) {
        for (int k = 0; k < 2; ++k) {
            // Capturing locals by reference works because io.run() below returns only after both
            // coroutines have finished.
            boost::asio::co_spawn(
                io,
                [&]() -> boost::asio::awaitable<void> {
                    http::Headers headers;
                    headers.append(http::Token::authorization, authorization);
                    auto outcome = co_await basic_auth::authorize(gate, shared, headers, client, false, 1, "app");
                    (std::holds_alternative<basic_auth::Admitted>(outcome) ? admitted : refused) += 1;
                },
                boost::asio::detached);
        }
        // run() leaves the context stopped once it is out of work; without a restart the next
        // run() would return at once and the new checks would not execute.
        io.restart();
        io.run();
    }
    // Counts admitted checks only, so refusals cannot raise the reported rate.
    state.SetItemsProcessed(static_cast<std::int64_t>(admitted));
    state.counters["refused"] = static_cast<double>(refused);
}
// Wall-clock time is used because work handed to the pool's threads would not show in this
// thread's CPU time. The longer minimum time gives slow verifications enough iterations.
BENCHMARK(BM_BasicAuthChecks)->Arg(0)->Arg(1)->ArgName("remembered")->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    database();
    print_one_verification();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
