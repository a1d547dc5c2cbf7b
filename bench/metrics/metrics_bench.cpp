// The cost of counting one proxied exchange (its request side, the vhost completion and the
// process completion) from 1 and 8 threads into the counters of one vhost, against the same
// work on counters private to each thread, measured in the same run; the goal is 8 threads at
// most 2x the private cost. Then the time to render a large metrics document.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "model/config/document.h"
#include "prometheus/render.h"

namespace {

using Clock = std::chrono::steady_clock;
// The counters are independent sums, so each addition has to be atomic but need not order anything
// else.
constexpr auto relaxed = std::memory_order_relaxed;

// What the pipeline counts for one HTTP/1.1 exchange of a vhost, in its order.
void count_exchange(metrics::Metrics& m, metrics::VhostMetrics& v, std::uint64_t i) {
    m.http1_requests.fetch_add(1, relaxed);
    m.requests.fetch_add(1, relaxed);
    v.requests.fetch_add(1, relaxed);
    m.active.fetch_add(1, relaxed);
    v.active.fetch_add(1, relaxed);
    m.bytes_in.fetch_add(100, relaxed);
    m.bytes_out.fetch_add(2000, relaxed);
    // Spreads the durations from 0 to just under 200 ms without a random generator: i = 1 gives
    // 7919 ns, and i = 30,000 gives 237,570,000 reduced to 37,570,000 ns. The result always fits
    // 32 bits.
    const std::uint32_t nanos = static_cast<std::uint32_t>((i * 7919) % 200'000'000);
    v.complete(200, false, 0, nanos, 100, 2000);
    m.active.fetch_sub(1, relaxed);
    m.completed.fetch_add(1, relaxed);
    m.exchange_duration_micros.fetch_add(nanos / 1000, relaxed);
    m.responses[1].fetch_add(1, relaxed);
}

// The same work on one copy of plain atomics: what the counters cost without their copies.
struct alignas(64) Plain {
    // With 8-byte atomics the process counters fill exactly one 64-byte block and the vhost
    // counters the next three, so threads sharing one Plain keep writing to the same blocks.
    std::atomic<std::uint64_t> process[8]{};
    std::atomic<std::uint64_t> vhost[24]{};
};

// Follows count_exchange step by step, and the two must change together for the columns of the
// table to compare. The lines from v[1].fetch_sub to v[21] stand for the call of v.complete.
void count_plain(Plain& p, std::uint64_t i) {
    auto& m = p.process;
    auto& v = p.vhost;
    m[0].fetch_add(1, relaxed);
    m[1].fetch_add(1, relaxed);
    v[0].fetch_add(1, relaxed);
    m[2].fetch_add(1, relaxed);
    v[1].fetch_add(1, relaxed);
    m[3].fetch_add(100, relaxed);
    m[4].fetch_add(2000, relaxed);
    const std::uint32_t nanos = static_cast<std::uint32_t>((i * 7919) % 200'000'000);
    v[1].fetch_sub(1, relaxed);
    v[2].fetch_add(1, relaxed);
    v[3].fetch_add(100, relaxed);
    v[4].fetch_add(2000, relaxed);
    v[6].fetch_add(1, relaxed);
    v[5].fetch_add(nanos / 1000, relaxed);
    // The buckets are cumulative: a duration counts in every bound it does not exceed, so 7
    // microseconds adds to each bound of 7 or more. They start at v[11] and v[21] has its own use,
    // so the table may hold at most ten bounds.
    for (std::size_t b = 0; b < metrics::kDurationBoundsMicros.size(); ++b) {
        if (nanos / 1000 <= metrics::kDurationBoundsMicros[b]) v[11 + b].fetch_add(1, relaxed);
    }
    v[21].fetch_add(1, relaxed);
    m[2].fetch_sub(1, relaxed);
    m[5].fetch_add(1, relaxed);
    m[6].fetch_add(nanos / 1000, relaxed);
    m[7].fetch_add(1, relaxed);
}

double run_plain(std::size_t threads, std::uint64_t rounds) {
    auto common = std::make_unique<Plain>();
    std::vector<std::thread> workers;
    std::vector<double> per_thread(threads);
    std::atomic<std::size_t> ready{0};
    for (std::size_t t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            // Each thread announces itself and spins until all have, so thread creation is not
            // timed and the threads count at the same moment.
            ready.fetch_add(1);
            while (ready.load() < threads) {
            }
            const auto start = Clock::now();
            for (std::uint64_t i = 0; i < rounds; ++i) count_plain(*common, i);
            // Each thread writes its own element of a vector sized beforehand, so no lock is
            // needed, and the joins make the values visible to the caller. A thread taking 20 ms
            // for 2,000,000 rounds stores 10 ns.
            per_thread[t] = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / rounds;
        });
    }
    for (auto& worker : workers) worker.join();
    return *std::max_element(per_thread.begin(), per_thread.end());
}

// Nanoseconds per exchange on each thread, `threads` threads counting `rounds` exchanges each.
double run(std::size_t threads, std::uint64_t rounds, bool shared) {
    auto common = std::make_shared<metrics::Metrics>();
    auto common_vhost = std::make_shared<metrics::VhostMetrics>();
    std::vector<std::thread> workers;
    std::vector<double> per_thread(threads);
    std::atomic<std::size_t> ready{0};
    for (std::size_t t = 0; t < threads; ++t) {
        // The index is captured by value because the loop changes it, the rest by reference, which
        // holds because all workers are joined before the locals go.
        workers.emplace_back([&, t] {
            // Created inside the worker, in both modes, and before the thread reports ready, so
            // that these allocations stay out of the timing.
            auto own = std::make_shared<metrics::Metrics>();
            auto own_vhost = std::make_shared<metrics::VhostMetrics>();
            // Chosen before the loop, so both modes run the same code and differ only in which
            // memory they write.
            metrics::Metrics& m = shared ? *common : *own;
            metrics::VhostMetrics& v = shared ? *common_vhost : *own_vhost;
            ready.fetch_add(1);
            while (ready.load() < threads) {
            }
            const auto start = Clock::now();
            for (std::uint64_t i = 0; i < rounds; ++i) count_exchange(m, v, i);
            per_thread[t] = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / rounds;
        });
    }
    for (auto& worker : workers) worker.join();
    return *std::max_element(per_thread.begin(), per_thread.end());
}

// Assembles a snapshot by hand instead of compiling a document: only the config, the revision and
// the vhost records are filled in, and other fields keep their defaults.
std::shared_ptr<const config::Snapshot> large_snapshot(std::size_t vhosts) {
    auto document = std::make_shared<config::Config>(config::Config::default_document());
    auto snapshot = std::make_shared<config::Snapshot>();
    for (std::size_t i = 0; i < vhosts; ++i) {
        vhost::Vhost vhost;
        vhost.id = "vhost-" + std::to_string(i);
        for (int h = 0; h < 4; ++h) vhost.frontend.hosts.push_back("h" + std::to_string(h) + "." + vhost.id + ".test");
        vhost.routes.resize(4);
        // Copies the vhost, so its id can still key the counters below.
        document->vhosts.push_back(vhost);
        auto record = std::make_shared<metrics::VhostMetrics>();
        for (std::uint64_t n = 0; n < 100; ++n) {
            record->requests.fetch_add(1);
            record->active.fetch_add(1);
            // Since n stays below 100, the statuses run from 200 to 299 and the durations from 0
            // to 989,999,901 ns. From n = 430 on the product would no longer fit 32 bits.
            record->complete(static_cast<std::uint16_t>(200 + n % 300), false, 0,
                             static_cast<std::uint32_t>(n * 9'999'999), 1, 2);
        }
        snapshot->vhost_metrics[vhost.id] = record;
    }
    for (std::size_t i = 0; i < 64; ++i) {
        tls::Certificate certificate;
        certificate.id = "cert-" + std::to_string(i);
        certificate.issuer = tls::Issuer{"letsencrypt", "production", true};
        document->tls.certificates.push_back(certificate);
    }
    snapshot->revision = 42;
    snapshot->config = document;
    return snapshot;
}

balance::PoolView pool_view(std::size_t members) {
    balance::PoolView view;
    view.algorithm = balance::Algorithm::round_robin;
    view.health_mode = balance::HealthMode::http;
    view.ready = true;
    for (std::size_t m = 0; m < members; ++m) {
        // The reference is good for this pass only, as the next emplace_back may move the members.
        balance::MemberView& member = view.members.emplace_back();
        member.id = "b" + std::to_string(m);
        member.status = balance::MemberStatus::up;
        member.healthy = true;
        member.last_result = "ok";
        // Walks over pointers to members, so one assignment fills each listed counter. A field
        // must be a std::uint64_t to be listed; another type does not compile.
        for (std::uint64_t balance::MemberView::* counter : {&balance::MemberView::active,
                                                             &balance::MemberView::requests,
                                                             &balance::MemberView::errors,
                                                             &balance::MemberView::bytes_in,
                                                             &balance::MemberView::bytes_out,
                                                             &balance::MemberView::weight,
                                                             &balance::MemberView::failures,
                                                             &balance::MemberView::passive_failures,
                                                             &balance::MemberView::successes,
                                                             &balance::MemberView::passive_successes,
                                                             &balance::MemberView::transitions,
                                                             &balance::MemberView::active_health_failures_total,
                                                             &balance::MemberView::passive_health_failures_total,
                                                             &balance::MemberView::http_5xx_total,
                                                             &balance::MemberView::timeouts_total,
                                                             &balance::MemberView::connect_errors_total,
                                                             &balance::MemberView::io_errors_total,
                                                             &balance::MemberView::slow_responses_total,
                                                             &balance::MemberView::capacity_rejections_total,
                                                             &balance::MemberView::queue_timeouts_total,
                                                             &balance::MemberView::dns_errors_total,
                                                             &balance::MemberView::tls_errors_total,
                                                             &balance::MemberView::response_header_timeouts_total,
                                                             &balance::MemberView::read_timeouts_total,
                                                             &balance::MemberView::send_timeouts_total,
                                                             &balance::MemberView::max_concurrent_requests,
                                                             &balance::MemberView::queue_timeout_ms,
                                                             &balance::MemberView::last_status}) {
            member.*counter = 12345u;
        }
        member.latency_ms = member.ewma_latency_ms = 1765000000123.5;
        member.last_probe_ms = member.last_failure_at_ms = member.last_ejected_ms = member.last_recovered_ms =
            1765000000123u;
        member.traffic_bytes_per_second = 1765000000123.5;
    }
    return view;
}

}  // namespace

int main() {
    // Rounds are per thread, so eight threads make 16,000,000 exchanges between them and the time
    // per thread stays comparable with that of one thread.
    constexpr std::uint64_t kRounds = 2'000'000;
    std::printf("counting one exchange (ns per exchange per thread, slowest thread; best of 3)\n");
    std::printf("%-8s %12s %12s %8s %22s\n", "threads", "shared", "private", "ratio", "one copy (unsharded)");
    for (std::size_t threads : {std::size_t{1}, std::size_t{8}}) {
        double shared = 1e18, own = 1e18, plain = 1e18;
        // The three kinds alternate within each round, so a slow spell on the machine is likely to
        // touch all of them, and the minimum drops the rounds it touched.
        for (int round = 0; round < 3; ++round) {
            shared = std::min(shared, run(threads, kRounds, true));
            own = std::min(own, run(threads, kRounds, false));
            plain = std::min(plain, run_plain(threads, kRounds));
        }
        // A ratio of 1 means that sharing costs nothing; 30 ns shared against 20 ns private prints
        // 1.50.
        std::printf("%-8zu %12.1f %12.1f %8.2f %22.1f\n", threads, shared, own, shared / own, plain);
    }

    metrics::Metrics counters;
    std::vector<stream::Host> streams;
    prometheus::StreamMetricsMap stream_metrics;
    for (std::size_t i = 0; i < 64; ++i) {
        stream::Host host;
        host.id = "stream-" + std::to_string(i);
        streams.push_back(host);
        stream_metrics[host.id] = std::make_shared<stream::Metrics>();
    }
    for (std::size_t vhosts : {std::size_t{100}, std::size_t{1000}}) {
        prometheus::Input input;
        input.snapshot = large_snapshot(vhosts);
        // The input holds raw addresses, so counters and stream_metrics are declared outside the
        // loop and must outlive each render.
        input.metrics = &counters;
        input.startup_streams = streams;
        input.stream_metrics = &stream_metrics;
        input.version = "bench";
        input.started = Clock::now();
        // Equal to the start time, so the elapsed time given to render is zero in each run and
        // does not vary the output.
        input.now = input.started;
        // The pool names repeat the vhost ids made by large_snapshot, so each pool belongs to a
        // vhost in the document.
        for (std::size_t i = 0; i < vhosts; ++i) input.pools.push_back({"vhost-" + std::to_string(i), pool_view(4)});
        std::size_t bytes = 0;
        double best = 1e18;
        for (int round = 0; round < 5; ++round) {
            const auto start = Clock::now();
            // The text is freed at the end of the pass, after the clock is read, so the time
            // covers building it but not releasing it.
            const std::string text = prometheus::render(input);
            best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            bytes = text.size();
        }
        std::printf("render: %zu vhosts, 4 backends each, 64 certificates, 64 streams: %.2f ms, %zu bytes\n", vhosts,
                    best, bytes);
    }
    return 0;
}
