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

void gauge(std::string& out, std::string_view name, double value) {
    out += "# TYPE zel_gate_";
    out += name;
    out += " gauge\nzel_gate_";
    out += name;
    out += ' ';
    base::append_float(out, value);
    out += '\n';
}

template <typename T>
void gauge(std::string& out, std::string_view name, const std::optional<T>& value) {
    if (value) gauge(out, name, static_cast<double>(*value));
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
    out += "# TYPE zel_gate_diagnostics_source_info gauge\nzel_gate_diagnostics_source_info{source=\"";
    out += view.source;
    out += "\"} 1\n";
    gauge(out, "diagnostics_sampled_at_seconds", static_cast<double>(view.sampled_at_ms) / 1000.0);
    gauge(out, "system_cpu_percent", view.cpu_percent);
    gauge(out, "process_cpu_percent", view.process_cpu_percent);
    gauge(out, "system_logical_cpus", view.logical_cpus);
    gauge(out, "system_memory_total_bytes", view.memory_total_bytes);
    gauge(out, "system_memory_used_bytes", view.memory_used_bytes);
    gauge(out, "process_rss_bytes", view.process_rss_bytes);
    gauge(out, "process_rss_anon_bytes", view.process_rss_anon_bytes);
    gauge(out, "process_rss_file_bytes", view.process_rss_file_bytes);
    gauge(out, "process_rss_shmem_bytes", view.process_rss_shmem_bytes);
    gauge(out, "process_data_bytes", view.process_data_bytes);
    gauge(out, "process_swap_bytes", view.process_swap_bytes);
    gauge(out, "process_open_fds", view.open_fds);
    gauge(out, "process_threads", view.process_threads);
    if (view.load_average) {
        gauge(out, "system_load1", (*view.load_average)[0]);
        gauge(out, "system_load5", (*view.load_average)[1]);
        gauge(out, "system_load15", (*view.load_average)[2]);
    }
    gauge(out, "system_network_rx_bytes", view.network_rx_bytes);
    gauge(out, "system_network_tx_bytes", view.network_tx_bytes);
    gauge(out, "system_network_rx_bytes_per_second", view.network_rx_bytes_per_second);
    gauge(out, "system_network_tx_bytes_per_second", view.network_tx_bytes_per_second);
    gauge(out, "process_read_bytes", view.process_read_bytes);
    gauge(out, "process_write_bytes", view.process_write_bytes);
    gauge(out, "cgroup_memory_current_bytes", view.cgroup_memory_current_bytes);
    gauge(out, "cgroup_memory_max_bytes", view.cgroup_memory_max_bytes);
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
