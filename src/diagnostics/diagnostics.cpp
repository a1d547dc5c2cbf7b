#include "diagnostics/diagnostics.h"

#include <sched.h>

#include <mutex>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "base/number_text.h"
#include "base/timeout.h"

namespace diagnostics {

namespace asio = boost::asio;

namespace {

constexpr auto kInterval = std::chrono::seconds(2);

std::uint64_t wall_clock_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::optional<std::uint64_t> available_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
    const int n = CPU_COUNT(&set);
    if (n <= 0) return std::nullopt;
    return static_cast<std::uint64_t>(n);
}

void gauge(std::string& out, std::string_view name, std::string_view help, double value) {
    out += "# HELP zel_gate_";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE zel_gate_";
    out += name;
    out += " gauge\nzel_gate_";
    out += name;
    out += ' ';
    base::append_float(out, value);
    out += '\n';
}

template <typename T>
void gauge(std::string& out, std::string_view name, std::string_view help, const std::optional<T>& value) {
    if (value) gauge(out, name, help, static_cast<double>(*value));
}

// Holds the state weakly: it ends on the token, which the state also cancels when it goes.
asio::awaitable<void> sampler(std::weak_ptr<Diagnostics> weak, base::CancellationToken cancel,
                              base::BlockingPool& blocking) {
    std::optional<Counters> previous;
    for (;;) {
        auto step = [previous = std::move(previous)]() mutable { return sample(std::move(previous)); };
        std::optional<Sample> taken;
        try {
            taken = co_await blocking.run(std::move(step));
        } catch (...) {
            taken.reset();
        }
        auto state = weak.lock();
        if (!state) co_return;
        if (taken) {
            state->store(taken->view);
            previous = std::move(taken->counters);
        } else {
            previous.reset();
        }
        state.reset();
        if (!co_await base::sleep_unless_cancelled(kInterval, cancel)) co_return;
    }
}

}  // namespace

bool refuse_load_average(json::Reader& reader, std::optional<std::array<double, 3>>&) {
    return reader.fail("a diagnostics view is not read back");
}

void write_load_average(json::Writer& writer, const std::optional<std::array<double, 3>>& value) {
    if (!value) {
        writer.null();
        return;
    }
    writer.begin_array();
    for (double v : *value) writer.floating(v);
    writer.end_array();
}

Sample sample(std::optional<Counters> previous) {
    previous.reset();
    Sample out;
    out.view.sampled_at_ms = wall_clock_ms();
    out.view.logical_cpus = available_cpus();
    out.view.source = "unsupported";
    return out;
}

std::string prometheus_text(const View& view) {
    std::string out;
    out.reserve(256);
    out +=
        "# HELP zel_gate_diagnostics_source_info Where the host and process figures come from.\n"
        "# TYPE zel_gate_diagnostics_source_info gauge\nzel_gate_diagnostics_source_info{source=\"";
    out += view.source;
    out += "\"} 1\n";
    gauge(out, "diagnostics_sampled_at_seconds", "Unix time of the latest host and process sample.",
          static_cast<double>(view.sampled_at_ms) / 1000.0);
    gauge(out, "system_cpu_percent", "Host CPU use over the last sampling interval, percent.", view.cpu_percent);
    gauge(out, "process_cpu_percent", "This process's CPU use over the last sampling interval, percent.",
          view.process_cpu_percent);
    gauge(out, "system_logical_cpus", "Logical CPUs this process may run on.", view.logical_cpus);
    gauge(out, "system_memory_total_bytes", "Host memory installed.", view.memory_total_bytes);
    gauge(out, "system_memory_used_bytes", "Host memory in use.", view.memory_used_bytes);
    gauge(out, "process_rss_bytes", "Resident memory of this process.", view.process_rss_bytes);
    gauge(out, "process_rss_anon_bytes", "Anonymous resident memory of this process.", view.process_rss_anon_bytes);
    gauge(out, "process_rss_file_bytes", "File-backed resident memory of this process.", view.process_rss_file_bytes);
    gauge(out, "process_rss_shmem_bytes", "Shared resident memory of this process.", view.process_rss_shmem_bytes);
    gauge(out, "process_data_bytes", "Data segment size of this process.", view.process_data_bytes);
    gauge(out, "process_swap_bytes", "Swapped-out memory of this process.", view.process_swap_bytes);
    gauge(out, "process_open_fds", "File descriptors open in this process.", view.open_fds);
    gauge(out, "process_threads", "Threads of this process.", view.process_threads);
    if (view.load_average) {
        gauge(out, "system_load1", "Host load average over 1 minute.", (*view.load_average)[0]);
        gauge(out, "system_load5", "Host load average over 5 minutes.", (*view.load_average)[1]);
        gauge(out, "system_load15", "Host load average over 15 minutes.", (*view.load_average)[2]);
    }
    gauge(out, "system_network_rx_bytes", "Bytes received by the host's network interfaces.", view.network_rx_bytes);
    gauge(out, "system_network_tx_bytes", "Bytes sent by the host's network interfaces.", view.network_tx_bytes);
    gauge(out, "system_network_rx_bytes_per_second", "Host network receive rate over the last sampling interval.",
          view.network_rx_bytes_per_second);
    gauge(out, "system_network_tx_bytes_per_second", "Host network send rate over the last sampling interval.",
          view.network_tx_bytes_per_second);
    gauge(out, "process_read_bytes", "Bytes this process has read from storage.", view.process_read_bytes);
    gauge(out, "process_write_bytes", "Bytes this process has written to storage.", view.process_write_bytes);
    gauge(out, "cgroup_memory_current_bytes", "Memory charged to this process's control group.",
          view.cgroup_memory_current_bytes);
    gauge(out, "cgroup_memory_max_bytes", "Memory limit of this process's control group.",
          view.cgroup_memory_max_bytes);
    return out;
}

std::shared_ptr<Diagnostics> Diagnostics::start(base::CancellationToken cancel, base::BlockingPool& blocking) {
    auto state = std::make_shared<Diagnostics>();
    base::CancellationToken token = cancel.child();
    state->sampler_ = token;
    // A strand: the loop's timer and its cancellation must not run on two pool threads at once.
    asio::co_spawn(asio::make_strand(blocking.executor()), sampler(state, std::move(token), blocking), asio::detached);
    return state;
}

Diagnostics::~Diagnostics() {
    if (sampler_) sampler_->cancel();
}

View Diagnostics::view() const {
    std::shared_lock lock(mutex_);
    return view_;
}

void Diagnostics::store(View view) {
    std::unique_lock lock(mutex_);
    view_ = std::move(view);
}

}  // namespace diagnostics
