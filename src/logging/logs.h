#pragma once
// The log hub: where every finished exchange leaves its access-log entry. It keeps the newest
// entries for the administration views, feeds live subscribers and queues entries for the sink
// task while any sink is switched on. A push never waits for another push or for a reader: what
// it cannot place at once it drops and counts.
//
// The sink task runs on a thread of its own (blocking file writes are allowed there; Logstash
// and Loki run on that thread's own event loop). It takes entries one by one, renders each once
// and hands the line to the file, Logstash and Loki sinks in that order. A graceful stop closes
// the queue and lets the task write what is queued; only what is still queued when the grace
// period ends is lost (counted in `queue_dropped`).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "logging/entry.h"
#include "logging/live.h"
#include "logging/queue.h"
#include "logging/recent.h"
#include "model/logging/settings.h"

namespace boost::asio {
class io_context;
}

namespace upstream {
class Client;
}

namespace logging {

// How long the sink task waits for a peer.
struct SinkLimits {
    std::chrono::steady_clock::duration logstash_connect = std::chrono::seconds(5);  // resolve and connect
    std::chrono::steady_clock::duration logstash_write = std::chrono::seconds(5);
    std::chrono::steady_clock::duration loki_push = std::chrono::seconds(5);  // request and response head
};

struct SinkOptions {
    SinkLimits limits;
    // The client of the Loki push; none: `loki_client()` (the system's roots).
    std::shared_ptr<upstream::Client> loki;
};

// The hub's counters at one moment (each read alone, without a lock).
struct LogCounters {
    std::uint64_t dropped = 0;        // entries that skipped the recent buffer (its lock was held)
    std::uint64_t queue_dropped = 0;  // entries for the sinks that found the queue full or closed
    std::uint64_t sent = 0;           // entries every switched-on sink accepted
    std::uint64_t errors = 0;         // entries some switched-on sink failed
};

class Logs {
public:
    static constexpr std::size_t kRecentCapacity = RecentBuffer::kCapacity;
    static constexpr std::size_t kQueueCapacity = 512;
    static constexpr std::size_t kLiveSlots = LiveChannel::kSlots;

    // A hub and its sink task.
    static std::shared_ptr<Logs> start(Settings settings, SinkOptions options = {});

    // A hub without a sink task: the queue fills and nobody takes from it but `try_take`.
    explicit Logs(Settings settings);
    // Ends the sink task without waiting for the queue (`stop` waits for it).
    ~Logs();
    Logs(const Logs&) = delete;
    Logs& operator=(const Logs&) = delete;

    // Replaces the logging settings as a whole; a push or sink step that already read the old
    // ones finishes with them.
    void configure(Settings settings);
    std::shared_ptr<const Settings> settings() const { return settings_.load(); }

    // Takes one finished entry: into the recent buffer unless its lock is held at that moment
    // (then `dropped` +1), to the live subscribers, and, while a sink is switched on, into the
    // sink queue unless it is full or closed (then `queue_dropped` +1). Never fails, never waits
    // for the buffer or the sink.
    void push(LogEntry entry);
    // The same for an entry already shared (built in place, never moved) whose exchange has just
    // read the clock at its end: that reading orders it among the recent entries.
    void push(EntryPtr entry, std::chrono::steady_clock::time_point finished);

    // A live subscription: every entry pushed from now on.
    LiveReceiver subscribe() { return live_->subscribe(); }

    // The newest entries of the buffer (shared, never copied), newest first: at most `limit`,
    // never more than the buffer holds.
    std::vector<EntryPtr> recent_limit(std::size_t limit) const;

    // The consumer side of the queue: the oldest queued entry, or none.
    EntryPtr try_take() { return queue_.try_pop(); }
    // From now on every entry for the queue is dropped and counted; what is queued stays for the
    // sink task.
    void close_queue();

    // Graceful stop: closes the queue and waits, at most `grace`, for the sink task to write
    // what is queued and close its files and connections. Entries still queued after that are
    // dropped and counted in `queue_dropped`, with one warning. Later pushes only fill the
    // buffer and the live feed (and count in `queue_dropped` while a sink is on).
    boost::asio::awaitable<void> stop(std::chrono::steady_clock::duration grace);

    std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
    std::uint64_t queue_dropped() const { return queue_dropped_.load(std::memory_order_relaxed); }
    std::uint64_t sent() const { return sent_.load(std::memory_order_relaxed); }
    std::uint64_t errors() const { return errors_.load(std::memory_order_relaxed); }
    LogCounters counters() const { return {dropped(), queue_dropped(), sent(), errors()}; }
    // The sink task counts each entry it handled once.
    void count_sent() { sent_.fetch_add(1, std::memory_order_relaxed); }
    void count_error() { errors_.fetch_add(1, std::memory_order_relaxed); }

    // How the hub reaches its sink task.
    struct SinkControl {
        std::mutex mutex;
        bool finished = false;
        boost::asio::io_context* loop = nullptr;  // the task's event loop while it runs
        std::function<void()> on_finish;           // called once, under the mutex, when the task has ended
    };

private:
    friend void sink_loop(Logs& hub, SinkOptions options);
    friend struct SinkControl;

    // Blocks until an entry is queued; none once the queue is closed and empty or the task is
    // told to end at once.
    EntryPtr wait_take();
    // Drops what is queued, counting it; answers how many.
    std::uint64_t drain_dropped();
    void queue_for_sinks(const EntryPtr& entry);
    void wake_sink();

    RecentBuffer recent_;
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<std::shared_ptr<const Settings>> settings_;
    // Whether the settings switch any sink on, read by every push (loading the settings
    // themselves would make all workers take one shared lock and count).
    std::atomic<bool> sinks_on_{false};
    std::shared_ptr<LiveChannel> live_;

    BoundedQueue<EntryPtr, kQueueCapacity> queue_;
    std::atomic<bool> closed_{false};
    std::atomic<bool> abandoned_{false};
    std::atomic<std::uint64_t> signal_{0};
    std::atomic<bool> sink_sleeping_{false};
    std::atomic<std::uint64_t> queue_dropped_{0};
    std::atomic<std::uint64_t> sent_{0};
    std::atomic<std::uint64_t> errors_{0};

    std::shared_ptr<SinkControl> control_;
    std::thread sink_;
};

// The sink task's body: runs on its own thread until the queue is closed and empty, or until the
// hub tells it to end at once.
void sink_loop(Logs& hub, SinkOptions options);

}  // namespace logging
