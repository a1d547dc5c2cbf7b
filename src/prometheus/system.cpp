/*
 * Writes the host and process diagnostics part of the metrics document. A constant table pairs
 * each gauge name and help text with a small reader function, and one loop runs the readers
 * against the sampled view, appending a family for each reader that yields a number. The readers
 * share one signature and turn differently typed fields into an optional double, so a new figure
 * usually needs just a new table row. The labelled source family stands outside the table and is
 * written first.
 */
#include <array>
#include <optional>
#include <string_view>

#include "prometheus/sections.h"

namespace prometheus {

namespace {

using diagnostics::View;

// The field is a template argument, so each instance is a plain function whose address fits the
// table's pointer type.
template <auto Member>
std::optional<double> figure(const View& view) {
    const auto& value = view.*Member;
    // Tests presence, not the number: a present 0 passes and is written as 0.
    if (!value) return std::nullopt;
    // A double holds integers exactly up to 2^53; larger byte counts are rounded.
    return static_cast<double>(*value);
}

// `Minutes` is an index into the load average, not a duration: 0, 1 and 2 are used for the 1, 5
// and 15 minute gauges.
template <std::size_t Minutes>
std::optional<double> load(const View& view) {
    // One optional covers the whole set, so the three load gauges appear or vanish together.
    if (!view.load_average) return std::nullopt;
    return (*view.load_average)[Minutes];
}

// Converts before dividing, which keeps the fraction: 1500 ms gives 1.5. It has no absent case, so
// this gauge is written every time.
std::optional<double> sampled_at(const View& view) { return static_cast<double>(view.sampled_at_ms) / 1000.0; }

// A figure of the view (absent: the platform cannot provide it) and the gauge it is written to.
struct Gauge {
    std::string_view name;
    std::string_view help;
    std::optional<double> (*value)(const View&);
};

// Row order is output order. Keep the size equal to the number of rows: a larger one would compile
// and leave null `value` pointers for the loop to call.
constexpr std::array<Gauge, 25> kGauges = {{
    {"zel_gate_diagnostics_sampled_at_seconds", "Unix time of the latest host and process sample.", &sampled_at},
    {"zel_gate_system_cpu_percent", "Host CPU use over the last sampling interval, percent.",
     &figure<&View::cpu_percent>},
    {"zel_gate_process_cpu_percent", "This process's CPU use over the last sampling interval, percent.",
     &figure<&View::process_cpu_percent>},
    {"zel_gate_system_logical_cpus", "Logical CPUs this process may run on.", &figure<&View::logical_cpus>},
    {"zel_gate_system_memory_total_bytes", "Host memory installed.", &figure<&View::memory_total_bytes>},
    {"zel_gate_system_memory_used_bytes", "Host memory in use.", &figure<&View::memory_used_bytes>},
    {"zel_gate_process_rss_bytes", "Resident memory of this process.", &figure<&View::process_rss_bytes>},
    {"zel_gate_process_rss_anon_bytes", "Anonymous resident memory of this process.",
     &figure<&View::process_rss_anon_bytes>},
    {"zel_gate_process_rss_file_bytes", "File-backed resident memory of this process.",
     &figure<&View::process_rss_file_bytes>},
    {"zel_gate_process_rss_shmem_bytes", "Shared resident memory of this process.",
     &figure<&View::process_rss_shmem_bytes>},
    {"zel_gate_process_data_bytes", "Data segment size of this process.", &figure<&View::process_data_bytes>},
    {"zel_gate_process_swap_bytes", "Swapped-out memory of this process.", &figure<&View::process_swap_bytes>},
    {"zel_gate_process_open_fds", "File descriptors open in this process.", &figure<&View::open_fds>},
    {"zel_gate_process_threads", "Threads of this process.", &figure<&View::process_threads>},
    {"zel_gate_system_load1", "Host load average over 1 minute.", &load<0>},
    {"zel_gate_system_load5", "Host load average over 5 minutes.", &load<1>},
    {"zel_gate_system_load15", "Host load average over 15 minutes.", &load<2>},
    {"zel_gate_system_network_rx_bytes", "Bytes received by the host's network interfaces.",
     &figure<&View::network_rx_bytes>},
    {"zel_gate_system_network_tx_bytes", "Bytes sent by the host's network interfaces.",
     &figure<&View::network_tx_bytes>},
    {"zel_gate_system_network_rx_bytes_per_second", "Host network receive rate over the last sampling interval.",
     &figure<&View::network_rx_bytes_per_second>},
    {"zel_gate_system_network_tx_bytes_per_second", "Host network send rate over the last sampling interval.",
     &figure<&View::network_tx_bytes_per_second>},
    {"zel_gate_process_read_bytes", "Bytes this process has read from storage.", &figure<&View::process_read_bytes>},
    {"zel_gate_process_write_bytes", "Bytes this process has written to storage.", &figure<&View::process_write_bytes>},
    {"zel_gate_cgroup_memory_current_bytes", "Memory charged to this process's control group.",
     &figure<&View::cgroup_memory_current_bytes>},
    {"zel_gate_cgroup_memory_max_bytes", "Memory limit of this process's control group.",
     &figure<&View::cgroup_memory_max_bytes>},
}};

}  // namespace

void append_diagnostics(std::string& out, const diagnostics::View& view) {
    constexpr std::string_view kSource = "zel_gate_diagnostics_source_info";
    append_header(out, kSource, Type::gauge, "Where the host and process figures come from.");
    // The source is one of the sampler's own words, written as it stands.
    std::string set;
    extend_fixed(set, "source", view.source);
    // The information is in the label; the sample itself is a constant 1.
    append_sample(out, kSource, set, Value::one());
    for (const Gauge& gauge : kGauges) {
        // An absent figure skips the whole family, so a scrape can tell "not available" from zero.
        if (const auto value = gauge.value(view)) {
            append_family(out, gauge.name, Type::gauge, gauge.help, Value::floating(*value));
        }
    }
}

}  // namespace prometheus
