#pragma once
// The live feed of access-log entries: a broadcast ring of fixed size where every receiver keeps
// its own position. A receiver sees every entry sent after it subscribed, in order; one that
// falls more than the ring's size behind learns how many it missed and goes on with the oldest
// entry still held. Sending while nobody listens stores nothing.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "logging/entry.h"

namespace logging {

namespace asio = boost::asio;

class LiveChannel;

// What one receive yields: an entry, or (entry empty) the number of entries missed.
struct LiveItem {
    EntryPtr entry;
    std::uint64_t missed = 0;
};

// One subscription; dropping it ends the subscription. Used by one task at a time.
class LiveReceiver {
public:
    LiveReceiver(LiveReceiver&& other) noexcept;
    LiveReceiver& operator=(LiveReceiver&& other) noexcept;
    LiveReceiver(const LiveReceiver&) = delete;
    LiveReceiver& operator=(const LiveReceiver&) = delete;
    ~LiveReceiver();

    // The next item, waiting for one when the receiver is caught up. Abandoning the wait (asio
    // cancellation, losing a race) loses nothing.
    asio::awaitable<LiveItem> receive();
    // The next item if one is there.
    bool try_receive(LiveItem& item);

private:
    friend class LiveChannel;
    LiveReceiver(std::shared_ptr<LiveChannel> channel, std::uint64_t position)
        : channel_(std::move(channel)), position_(position) {}

    std::shared_ptr<LiveChannel> channel_;
    std::uint64_t position_ = 0;
};

class LiveChannel : public std::enable_shared_from_this<LiveChannel> {
public:
    static constexpr std::size_t kSlots = 4'096;

    // The slots are reserved here, once.
    LiveChannel();

    // Stores the entry for the receivers and wakes them; nothing when there is no receiver.
    void send(const EntryPtr& entry);
    LiveReceiver subscribe();
    std::size_t receivers() const { return receivers_.load(std::memory_order_relaxed); }

    struct Waiter;

private:
    friend class LiveReceiver;
    void leave();

    std::atomic<std::size_t> receivers_{0};
    mutable std::mutex mutex_;
    std::vector<EntryPtr> slots_;
    std::uint64_t tail_ = 0;  // entries stored since the channel was made
    std::vector<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace logging
