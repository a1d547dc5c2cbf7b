/*
 * Runs a background loop that takes one sample, publishes it as the current view, waits and
 * repeats. The start call creates the shared state and spawns the loop with only a weak reference
 * to it, so dropping the last outside reference ends the sampling. Each step runs on the blocking
 * pool and hands its counters to the next one. Readers copy the view under a shared lock while the
 * loop replaces it under an exclusive one.
 */
#include "diagnostics/diagnostics.h"

#include <sched.h>

#include <mutex>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "base/timeout.h"

namespace diagnostics {

namespace asio = boost::asio;

namespace {

constexpr auto kInterval = std::chrono::seconds(2);

std::uint64_t wall_clock_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives 0; the unsigned cast would otherwise turn the negative count
    // into a huge time.
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::optional<std::uint64_t> available_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Failure leaves the figure absent rather than zero, as the view promises.
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
    const int n = CPU_COUNT(&set);
    if (n <= 0) return std::nullopt;
    return static_cast<std::uint64_t>(n);
}

// Holds the state weakly: it ends on the token, which the state also cancels when it goes.
asio::awaitable<void> sampler(std::weak_ptr<Diagnostics> weak, base::CancellationToken cancel,
                              base::BlockingPool& blocking) {
    std::optional<Counters> previous;
    for (;;) {
        // The step owns the counters while it runs on the pool; both branches below give
        // `previous` a fresh value afterwards.
        auto step = [previous = std::move(previous)]() mutable { return sample(std::move(previous)); };
        std::optional<Sample> taken;
        try {
            taken = co_await blocking.run(std::move(step));
        } catch (...) {
            // A throwing step does not end the loop: the last stored view stays, and the next step
            // starts without earlier counters.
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
        // Let go before the wait. Held across it, this reference would keep the state alive and
        // its destructor could not cancel the sleep.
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
