#include "logging/logs.h"

#include <algorithm>
#include <utility>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/logging.h"
#include "base/timeout.h"

namespace logging {

namespace asio = boost::asio;

namespace {

bool any_sink(const Settings& settings) {
    return settings.file.enabled || settings.logstash.enabled || settings.loki.enabled;
}

}  // namespace

Logs::Logs(Settings settings)
    : settings_(std::make_shared<const Settings>(std::move(settings))),
      sinks_on_(any_sink(*settings_.load())),
      live_(std::make_shared<LiveChannel>()),
      control_(std::make_shared<SinkControl>()) {
    control_->finished = true;
}

std::shared_ptr<Logs> Logs::start(Settings settings, SinkOptions options) {
    auto hub = std::make_shared<Logs>(std::move(settings));
    hub->control_->finished = false;
    Logs* raw = hub.get();
    hub->sink_ = std::thread([raw, options = std::move(options)]() mutable { sink_loop(*raw, std::move(options)); });
    return hub;
}

Logs::~Logs() {
    abandoned_.store(true);
    closed_.store(true);
    {
        std::lock_guard lock(control_->mutex);
        if (control_->loop) control_->loop->stop();
    }
    wake_sink();
    if (sink_.joinable()) sink_.join();
}

void Logs::configure(Settings settings) {
    const bool on = any_sink(settings);
    settings_.store(std::make_shared<const Settings>(std::move(settings)));
    sinks_on_.store(on, std::memory_order_release);
}

void Logs::push(LogEntry entry) {
    push(std::make_shared<const LogEntry>(std::move(entry)), std::chrono::steady_clock::now());
}

void Logs::push(EntryPtr shared, std::chrono::steady_clock::time_point finished) {
    live_->send(shared);
    if (sinks_on_.load(std::memory_order_acquire)) queue_for_sinks(shared);
    // Last: the buffer keeps the caller's handle itself.
    if (!recent_.try_push(std::move(shared), finished)) dropped_.fetch_add(1, std::memory_order_relaxed);
}

void Logs::queue_for_sinks(const EntryPtr& shared) {
    EntryPtr held = shared;
    if (closed_.load(std::memory_order_acquire) || !queue_.try_push(held)) {
        queue_dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // Wakes the sink task only when it sleeps (or is about to): a busy sink finds the entry on
    // its own, and the producers leave the shared counter alone.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (sink_sleeping_.load(std::memory_order_relaxed)) wake_sink();
}

std::vector<EntryPtr> Logs::recent_limit(std::size_t limit) const { return recent_.newest(limit); }

void Logs::close_queue() {
    closed_.store(true, std::memory_order_release);
    wake_sink();
}

void Logs::wake_sink() {
    signal_.fetch_add(1, std::memory_order_seq_cst);
    signal_.notify_one();
}

EntryPtr Logs::wait_take() {
    for (;;) {
        if (abandoned_.load(std::memory_order_acquire)) return nullptr;
        const std::uint64_t seen = signal_.load(std::memory_order_seq_cst);
        if (EntryPtr entry = queue_.try_pop()) return entry;
        if (closed_.load(std::memory_order_acquire)) return nullptr;
        sink_sleeping_.store(true, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        // A push that came after the first look either is seen now or sees the flag and wakes.
        if (EntryPtr entry = queue_.try_pop()) {
            sink_sleeping_.store(false, std::memory_order_relaxed);
            return entry;
        }
        signal_.wait(seen, std::memory_order_seq_cst);
        sink_sleeping_.store(false, std::memory_order_relaxed);
    }
}

std::uint64_t Logs::drain_dropped() {
    std::uint64_t n = 0;
    while (queue_.try_pop()) ++n;
    if (n) queue_dropped_.fetch_add(n, std::memory_order_relaxed);
    return n;
}

asio::awaitable<void> Logs::stop(std::chrono::steady_clock::duration grace) {
    using Done = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    auto done = std::make_shared<Done>(co_await asio::this_coro::executor, 1);
    bool running = false;
    {
        std::lock_guard lock(control_->mutex);
        if (!control_->finished) {
            running = true;
            // The task signals under the mutex and never owns the channel: the channel belongs
            // to this coroutine's executor and must die with it, not on the task's thread.
            control_->on_finish = [raw = done.get()] { (void)raw->try_send(boost::system::error_code{}); };
        }
    }
    close_queue();
    bool in_time = true;
    if (running) {
        auto wait = [](std::shared_ptr<Done> d) -> asio::awaitable<void> {
            co_await d->async_receive(asio::use_awaitable);
        };
        in_time = co_await base::with_timeout(grace, wait(done));
        // From here on the task no longer reaches the channel, whether or not it has signalled.
        std::lock_guard lock(control_->mutex);
        control_->on_finish = nullptr;
    }
    if (!in_time) {
        // The task ends after the entry in hand; what is still queued is lost.
        abandoned_.store(true);
        {
            std::lock_guard lock(control_->mutex);
            if (control_->loop) control_->loop->stop();
        }
        wake_sink();
    }
    const std::uint64_t lost = drain_dropped();
    if (lost > 0) {
        base::logging::get("zel_gate::logging")
            ->warn("access-log entries still queued at shutdown were dropped count={}", lost);
    }
}

}  // namespace logging
