#include "diagnostics/diagnostics.h"

#include <sched.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "json/write.h"

namespace {

using diagnostics::View;

TEST(DiagnosticsText, BeforeTheFirstSampleOnlyTheSourceAndTime) {
    EXPECT_EQ(diagnostics::prometheus_text(View{}),
              "# HELP zel_gate_diagnostics_source_info Where the host and process figures come from.\n"
              "# TYPE zel_gate_diagnostics_source_info gauge\n"
              "zel_gate_diagnostics_source_info{source=\"\"} 1\n"
              "# HELP zel_gate_diagnostics_sampled_at_seconds Unix time of the latest host and process sample.\n"
              "# TYPE zel_gate_diagnostics_sampled_at_seconds gauge\n"
              "zel_gate_diagnostics_sampled_at_seconds 0\n");
}

TEST(DiagnosticsText, PresentFiguresInTheirOrderAsPlainNumbers) {
    View view;
    view.source = "unsupported";
    view.sampled_at_ms = 1'700'000'000'123;
    view.logical_cpus = 8;
    view.process_threads = 12;
    view.load_average = std::array<double, 3>{0.5, 1.25, 2};
    view.network_rx_bytes = 1;
    view.cpu_percent = 12.5;
    EXPECT_EQ(diagnostics::prometheus_text(view),
              "# HELP zel_gate_diagnostics_source_info Where the host and process figures come from.\n"
              "# TYPE zel_gate_diagnostics_source_info gauge\n"
              "zel_gate_diagnostics_source_info{source=\"unsupported\"} 1\n"
              "# HELP zel_gate_diagnostics_sampled_at_seconds Unix time of the latest host and process sample.\n"
              "# TYPE zel_gate_diagnostics_sampled_at_seconds gauge\n"
              "zel_gate_diagnostics_sampled_at_seconds 1700000000.123\n"
              "# HELP zel_gate_system_cpu_percent Host CPU use over the last sampling interval, percent.\n"
              "# TYPE zel_gate_system_cpu_percent gauge\nzel_gate_system_cpu_percent 12.5\n"
              "# HELP zel_gate_system_logical_cpus Logical CPUs this process may run on.\n"
              "# TYPE zel_gate_system_logical_cpus gauge\nzel_gate_system_logical_cpus 8\n"
              "# HELP zel_gate_process_threads Threads of this process.\n"
              "# TYPE zel_gate_process_threads gauge\nzel_gate_process_threads 12\n"
              "# HELP zel_gate_system_load1 Host load average over 1 minute.\n"
              "# TYPE zel_gate_system_load1 gauge\nzel_gate_system_load1 0.5\n"
              "# HELP zel_gate_system_load5 Host load average over 5 minutes.\n"
              "# TYPE zel_gate_system_load5 gauge\nzel_gate_system_load5 1.25\n"
              "# HELP zel_gate_system_load15 Host load average over 15 minutes.\n"
              "# TYPE zel_gate_system_load15 gauge\nzel_gate_system_load15 2\n"
              "# HELP zel_gate_system_network_rx_bytes Bytes received by the host's network interfaces.\n"
              "# TYPE zel_gate_system_network_rx_bytes gauge\nzel_gate_system_network_rx_bytes 1\n");
}

TEST(DiagnosticsSample, ThisPlatformKnowsTheTimeAndTheCpus) {
    const auto before = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    const auto taken = diagnostics::sample(diagnostics::Counters{1, 2, 3});
    EXPECT_EQ(taken.view.source, "unsupported");
    EXPECT_GE(taken.view.sampled_at_ms, before);
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
    EXPECT_EQ(taken.view.logical_cpus, static_cast<std::uint64_t>(CPU_COUNT(&set)));
    EXPECT_FALSE(taken.counters.first || taken.counters.second || taken.counters.third);

    const std::string json = json::to_compact(taken.view);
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
    loaded.load_average = std::array<double, 3>{1, 0.5, std::numeric_limits<double>::infinity()};
    EXPECT_NE(json::to_compact(loaded).find(R"("load_average":[1.0,0.5,null])"), std::string::npos);
}

TEST(DiagnosticsSampler, SamplesAtOnceAndStopsOnTheToken) {
    base::BlockingPool pool(1);
    base::CancellationToken cancel;
    auto state = diagnostics::Diagnostics::start(cancel, pool);
    for (int i = 0; i < 500 && state->view().source.empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const View first = state->view();
    EXPECT_EQ(first.source, "unsupported");
    EXPECT_NE(state->prometheus().find("zel_gate_system_logical_cpus"), std::string::npos);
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
    state.reset();
    pool.join();  // hangs if the sampler outlived its state
    EXPECT_FALSE(never.is_cancelled());
}

}  // namespace
