#pragma once
// The log hub: where every finished exchange leaves its access-log entry. It keeps the newest
// entries for the administration views and queues entries for the sinks while any sink is
// switched on. A push never waits for another push or for a reader: what it cannot place at
// once it drops and counts.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "logging/entry.h"
#include "model/logging/settings.h"

namespace logging {

class Logs {
public:
    static constexpr std::size_t kRecentCapacity = 4'096;
    static constexpr std::size_t kQueueCapacity = 512;

    explicit Logs(Settings settings);
    Logs(const Logs&) = delete;
    Logs& operator=(const Logs&) = delete;

    // Replaces the logging settings as a whole; a push that already read the old ones finishes
    // with them.
    void configure(Settings settings);
    std::shared_ptr<const Settings> settings() const { return settings_.load(); }

    // Takes one finished entry: a copy goes into the recent buffer unless its lock is held at
    // that moment (then `dropped` +1); when a sink is switched on, the entry goes to the sink
    // queue unless it is full or closed (then `queue_dropped` +1). Never fails, never waits
    // for the buffer.
    void push(LogEntry entry);

    // Copies of the newest entries, newest first: at most `limit` and never more than the
    // buffer's capacity.
    std::vector<LogEntry> recent_limit(std::size_t limit) const;

    // The sink side of the queue: the oldest queued entry, or none when the queue is empty.
    std::optional<LogEntry> try_take();
    // The sink side has ended: from now on every entry for the queue is dropped and counted.
    void close_queue();

    // Entries that skipped the recent buffer because its lock was held (an entry pushed out of
    // the full buffer by a newer one is not counted).
    std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
    // Entries bound for the sinks that found the queue full or closed.
    std::uint64_t queue_dropped() const { return queue_dropped_.load(std::memory_order_relaxed); }

private:
    mutable std::mutex recent_mutex_;
    std::deque<LogEntry> recent_;
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<std::shared_ptr<const Settings>> settings_;

    std::mutex queue_mutex_;  // held only to add or remove one entry
    std::deque<LogEntry> queue_;
    bool queue_closed_ = false;
    std::atomic<std::uint64_t> queue_dropped_{0};
};

}  // namespace logging
