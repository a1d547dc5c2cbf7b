/*
 * Checks one direct diagnostics sample down to its JSON text, then the background sampler's start
 * and its two ways to end. The sampler tests give it the one thread of a BlockingPool, poll the
 * shared state until a first view arrives, and end it by cancelling the token or dropping the
 * state; pool.join() returning shows that it ended.
 */
#include "diagnostics/diagnostics.h"

#include <sched.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "json/write.h"

namespace {

using diagnostics::View;

TEST(DiagnosticsSample, ThisPlatformKnowsTheTimeAndTheCpus) {
    const auto before = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    const auto taken = diagnostics::sample(diagnostics::Counters{1, 2, 3});
    EXPECT_EQ(taken.view.source, "unsupported");
    EXPECT_GE(taken.view.sampled_at_ms, before);
    cpu_set_t set;
    // Counts the CPUs this process may run on, which can be fewer than the machine has.
    CPU_ZERO(&set);
    ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
    EXPECT_EQ(taken.view.logical_cpus, static_cast<std::uint64_t>(CPU_COUNT(&set)));
    // The counters passed in are not carried over to the result.
    EXPECT_FALSE(taken.counters.first || taken.counters.second || taken.counters.third);

    const std::string json = json::to_compact(taken.view);
    // Compared as whole text, so the names, the order and the explicit nulls are fixed.
    const std::string tail =
        R"(,"cpu_percent":null,"process_cpu_percent":null,"logical_cpus":)" + std::to_string(*taken.view.logical_cpus) +
        R"(,"memory_total_bytes":null,"memory_used_bytes":null,"process_rss_bytes":null,"process_rss_anon_bytes":null,)"
        R"("process_rss_file_bytes":null,"process_rss_shmem_bytes":null,"process_data_bytes":null,)"
        R"("process_swap_bytes":null,"open_fds":null,"process_threads":null,"load_average":null,)"
        R"("network_rx_bytes":null,"network_tx_bytes":null,"network_rx_bytes_per_second":null,)"
        R"("network_tx_bytes_per_second":null,"network_interfaces":[],"process_read_bytes":null,)"
        R"("process_write_bytes":null,"cgroup_memory_current_bytes":null,"cgroup_memory_max_bytes":null})";
    EXPECT_EQ(json, R"({"source":"unsupported","sampled_at_ms":)" + std::to_string(taken.view.sampled_at_ms) + tail);

    View loaded;
    // JSON has no infinity, so it has to come out as null.
    loaded.load_average = std::array<double, 3>{1, 0.5, std::numeric_limits<double>::infinity()};
    EXPECT_NE(json::to_compact(loaded).find(R"("load_average":[1.0,0.5,null])"), std::string::npos);
}

TEST(DiagnosticsSampler, SamplesAtOnceAndStopsOnTheToken) {
    base::BlockingPool pool(1);
    base::CancellationToken cancel;
    auto state = diagnostics::Diagnostics::start(cancel, pool);
    // An empty source means no sample yet; the wait gives up after about five seconds.
    for (int i = 0; i < 500 && state->view().source.empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const View first = state->view();
    EXPECT_EQ(first.source, "unsupported");
    EXPECT_TRUE(first.logical_cpus.has_value());
    cancel.cancel();
    pool.join();  // returns only once the sampler ended
    EXPECT_EQ(state->view().sampled_at_ms, first.sampled_at_ms) << "no sample after the cancellation";
}

TEST(DiagnosticsSampler, EndsWithItsState) {
    base::BlockingPool pool(1);
    base::CancellationToken never;
    auto state = diagnostics::Diagnostics::start(never, pool);
    for (int i = 0; i < 500 && state->view().source.empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The token stays uncancelled, so letting go of the state is the sole signal to stop.
    state.reset();
    pool.join();  // hangs if the sampler outlived its state
    EXPECT_FALSE(never.is_cancelled());
}

}  // namespace
