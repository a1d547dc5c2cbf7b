#pragma once
// Host and process figures, refreshed by a background sampler: one current view that the
// status payload shows and the exporter writes as gauges. On this platform the sampling step
// knows the CPUs this process may run on and the sample time; every other figure is absent.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/blocking_pool.h"
#include "base/cancellation.h"
#include "json/schema.h"

namespace diagnostics {

struct NetworkInterfaceView {
    std::string name;
    std::uint64_t rx_bytes = 0;
    std::uint64_t tx_bytes = 0;
    std::optional<double> rx_bytes_per_second;
    std::optional<double> tx_bytes_per_second;
};

// One sample. Absent figures are ones the platform cannot provide (never zero).
struct View {
    std::string source;  // "unsupported" here; empty before the first sample
    std::uint64_t sampled_at_ms = 0;
    std::optional<double> cpu_percent;
    std::optional<double> process_cpu_percent;
    std::optional<std::uint64_t> logical_cpus;
    std::optional<std::uint64_t> memory_total_bytes;
    std::optional<std::uint64_t> memory_used_bytes;
    std::optional<std::uint64_t> process_rss_bytes;
    std::optional<std::uint64_t> process_rss_anon_bytes;
    std::optional<std::uint64_t> process_rss_file_bytes;
    std::optional<std::uint64_t> process_rss_shmem_bytes;
    std::optional<std::uint64_t> process_data_bytes;
    std::optional<std::uint64_t> process_swap_bytes;
    std::optional<std::uint64_t> open_fds;
    std::optional<std::uint64_t> process_threads;
    std::optional<std::array<double, 3>> load_average;  // 1, 5 and 15 minutes
    std::optional<std::uint64_t> network_rx_bytes;
    std::optional<std::uint64_t> network_tx_bytes;
    std::optional<double> network_rx_bytes_per_second;
    std::optional<double> network_tx_bytes_per_second;
    std::vector<NetworkInterfaceView> network_interfaces;
    std::optional<std::uint64_t> process_read_bytes;
    std::optional<std::uint64_t> process_write_bytes;
    std::optional<std::uint64_t> cgroup_memory_current_bytes;
    std::optional<std::uint64_t> cgroup_memory_max_bytes;
};

// What one sampling step hands to the next (unused by this platform's step).
struct Counters {
    std::optional<std::uint64_t> first;
    std::optional<std::uint64_t> second;
    std::optional<std::uint64_t> third;
};

struct Sample {
    View view;
    Counters counters;
};

// This platform's sampling step: the wall-clock time, the CPUs this process may run on
// (sched_getaffinity), source "unsupported". Blocking; runs on the blocking pool.
Sample sample(std::optional<Counters> previous);

// The view is written, never read back.
bool refuse_load_average(json::Reader& reader, std::optional<std::array<double, 3>>& out);
void write_load_average(json::Writer& writer, const std::optional<std::array<double, 3>>& value);

class Diagnostics {
public:
    // The shared state with the initial view and its sampler: one sample at once, then one 2
    // seconds after the previous one finished, until `cancel`.
    // The sampler runs on `blocking`, which must outlive it.
    static std::shared_ptr<Diagnostics> start(base::CancellationToken cancel, base::BlockingPool& blocking);

    // A state without a sampler (`store` replaces its view).
    Diagnostics() = default;
    // Ends the sampler, if any, at its next wait.
    ~Diagnostics();
    Diagnostics(const Diagnostics&) = delete;
    Diagnostics& operator=(const Diagnostics&) = delete;

    // A copy of the current view.
    View view() const;
    void store(View view);

private:
    mutable std::shared_mutex mutex_;
    View view_;
    std::optional<base::CancellationToken> sampler_;  // cancelled with the state
};

}  // namespace diagnostics

template <>
inline constexpr auto json::schema<diagnostics::NetworkInterfaceView> = json::record<diagnostics::NetworkInterfaceView>(
    "NetworkInterfaceView", json::field<&diagnostics::NetworkInterfaceView::name>("name"),
    json::field<&diagnostics::NetworkInterfaceView::rx_bytes>("rx_bytes"),
    json::field<&diagnostics::NetworkInterfaceView::tx_bytes>("tx_bytes"),
    json::field<&diagnostics::NetworkInterfaceView::rx_bytes_per_second>("rx_bytes_per_second"),
    json::field<&diagnostics::NetworkInterfaceView::tx_bytes_per_second>("tx_bytes_per_second"));

template <>
inline constexpr auto json::schema<diagnostics::View> = json::record<diagnostics::View>(
    "View", json::field<&diagnostics::View::source>("source"),
    json::field<&diagnostics::View::sampled_at_ms>("sampled_at_ms"),
    json::field<&diagnostics::View::cpu_percent>("cpu_percent"),
    json::field<&diagnostics::View::process_cpu_percent>("process_cpu_percent"),
    json::field<&diagnostics::View::logical_cpus>("logical_cpus"),
    json::field<&diagnostics::View::memory_total_bytes>("memory_total_bytes"),
    json::field<&diagnostics::View::memory_used_bytes>("memory_used_bytes"),
    json::field<&diagnostics::View::process_rss_bytes>("process_rss_bytes"),
    json::field<&diagnostics::View::process_rss_anon_bytes>("process_rss_anon_bytes"),
    json::field<&diagnostics::View::process_rss_file_bytes>("process_rss_file_bytes"),
    json::field<&diagnostics::View::process_rss_shmem_bytes>("process_rss_shmem_bytes"),
    json::field<&diagnostics::View::process_data_bytes>("process_data_bytes"),
    json::field<&diagnostics::View::process_swap_bytes>("process_swap_bytes"),
    json::field<&diagnostics::View::open_fds>("open_fds"),
    json::field<&diagnostics::View::process_threads>("process_threads"),
    json::field<&diagnostics::View::load_average>("load_average", json::read_with<&diagnostics::refuse_load_average>,
                                                  json::write_with<&diagnostics::write_load_average>),
    json::field<&diagnostics::View::network_rx_bytes>("network_rx_bytes"),
    json::field<&diagnostics::View::network_tx_bytes>("network_tx_bytes"),
    json::field<&diagnostics::View::network_rx_bytes_per_second>("network_rx_bytes_per_second"),
    json::field<&diagnostics::View::network_tx_bytes_per_second>("network_tx_bytes_per_second"),
    json::field<&diagnostics::View::network_interfaces>("network_interfaces"),
    json::field<&diagnostics::View::process_read_bytes>("process_read_bytes"),
    json::field<&diagnostics::View::process_write_bytes>("process_write_bytes"),
    json::field<&diagnostics::View::cgroup_memory_current_bytes>("cgroup_memory_current_bytes"),
    json::field<&diagnostics::View::cgroup_memory_max_bytes>("cgroup_memory_max_bytes"));
