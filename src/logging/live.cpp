/*
 * Entries go into a ring indexed by a counter that only grows, and each receiver reads it at its
 * own position, so a slow reader never holds up the sender. One mutex guards the slots, the
 * counter and the waiter list. A receiver first polls the ring and parks a waiter only when it is
 * caught up; the next send takes the whole list and wakes it.
 */
#include "logging/live.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace logging {

struct LiveChannel::Waiter {
    // Room for one signal keeps a wake that arrives after the waiter is listed but before its wait
    // begins.
    explicit Waiter(const asio::any_io_executor& ex) : wake(ex, 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
};

LiveChannel::LiveChannel() : slots_(kSlots) {}

void LiveChannel::send(const EntryPtr& entry) {
    if (receivers_.load(std::memory_order_acquire) == 0) return;
    std::vector<std::shared_ptr<Waiter>> woken;
    {
        std::lock_guard lock(mutex_);
        slots_[tail_ % kSlots] = entry;
        ++tail_;
        woken.swap(waiters_);
    }
    // Signalled after the mutex is released, so woken receivers do not contend with this send for
    // it.
    for (const auto& waiter : woken) (void)waiter->wake.try_send(boost::system::error_code{});
}

LiveReceiver LiveChannel::subscribe() {
    std::lock_guard lock(mutex_);
    receivers_.fetch_add(1, std::memory_order_acq_rel);
    return LiveReceiver(shared_from_this(), tail_);
}

void LiveChannel::leave() {
    std::lock_guard lock(mutex_);
    if (receivers_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        // Nobody reads the stored entries any more: let them go.
        for (auto& slot : slots_) slot.reset();
    }
}

LiveReceiver::LiveReceiver(LiveReceiver&& other) noexcept
    : channel_(std::move(other.channel_)), position_(other.position_) {}

LiveReceiver& LiveReceiver::operator=(LiveReceiver&& other) noexcept {
    if (this != &other) {
        if (channel_) channel_->leave();
        channel_ = std::move(other.channel_);
        position_ = other.position_;
    }
    return *this;
}

LiveReceiver::~LiveReceiver() {
    if (channel_) channel_->leave();
}

bool LiveReceiver::try_receive(LiveItem& item) {
    if (!channel_) return false;
    LiveChannel& channel = *channel_;
    std::lock_guard lock(channel.mutex_);
    const std::uint64_t tail = channel.tail_;
    // With position 10 and tail 4110 the gap is 4100, so the oldest entry held is 14: this call
    // reports 4 missed and the next returns entry 14.
    if (tail - position_ > LiveChannel::kSlots) {
        const std::uint64_t oldest = tail - LiveChannel::kSlots;
        item = LiveItem{nullptr, oldest - position_};
        position_ = oldest;
        return true;
    }
    if (position_ == tail) return false;
    item = LiveItem{channel.slots_[position_ % LiveChannel::kSlots], 0};
    ++position_;
    return true;
}

asio::awaitable<LiveItem> LiveReceiver::receive() {
    for (;;) {
        LiveItem item;
        if (try_receive(item)) co_return item;
        auto waiter = std::make_shared<LiveChannel::Waiter>(co_await asio::this_coro::executor);
        {
            std::lock_guard lock(channel_->mutex_);
            // An entry sent since the failed poll found no waiter to wake, so the tail is compared
            // again under the lock before parking.
            if (channel_->tail_ != position_) continue;
            channel_->waiters_.push_back(waiter);
        }
        // A cancelled wait ends the receive with the cancellation's error.
        co_await waiter->wake.async_receive(asio::use_awaitable);
    }
}

}  // namespace logging
