/*
 * Passes commands from producers to one worker through a mutex-guarded deque, with a one-slot
 * channel as the wake-up. Senders push under the lock and ring once it is released; the worker
 * alternates `try_receive` with `wait`, since a ring is only a hint to look again. Two flags close
 * the queue in stages, first to persists and then to every command, and the ended signal fires
 * after the second is set.
 */
#include "cache/cold_queue.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace cache {

Completion::Completion() : signal_(base::Broadcast::create()) {}

Completion Completion::done() {
    Completion c;
    c.fire();
    return c;
}

void Completion::fire() const { signal_->notify(); }
bool Completion::fired() const { return signal_->notified(); }

asio::awaitable<bool> Completion::wait_until(std::chrono::steady_clock::time_point deadline) const {
    // The local copy keeps the broadcast alive across the suspension, even if this Completion is
    // destroyed meanwhile.
    auto signal = signal_;
    co_return co_await signal->wait_until(deadline);
}

struct ColdQueue::Doorbell {
    // The single slot remembers a ring that comes while nobody waits; further rings find it full
    // and are dropped, as one wake-up is enough to drain the queue.
    explicit Doorbell(const asio::any_io_executor& ex) : channel(ex, 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

ColdQueue::ColdQueue(const asio::any_io_executor& executor)
    : executor_(executor), doorbell_(std::make_unique<Doorbell>(executor)) {}

ColdQueue::~ColdQueue() { abandon(); }

// Moves from `command` only when it returns `queued`; after `full` or `closed` the caller still
// holds it intact.
ColdQueue::Sent ColdQueue::try_send(ColdCommand& command) {
    const bool persist = std::holds_alternative<ColdCommand::Persist>(command.work);
    {
        std::lock_guard lock(mutex_);
        if (ended_) return Sent::closed;
        if (persist) {
            if (persists_stopped_) return Sent::closed;
            if (persists_ >= kPersistBound) return Sent::full;
            ++persists_;
        }
        commands_.push_back(std::move(command));
    }
    ring();
    return Sent::queued;
}

std::size_t ColdQueue::free_persist_slots() const {
    std::lock_guard lock(mutex_);
    if (ended_ || persists_stopped_) return 0;
    return kPersistBound - persists_;
}

std::optional<ColdCommand> ColdQueue::try_receive() {
    std::lock_guard lock(mutex_);
    if (commands_.empty()) return std::nullopt;
    ColdCommand out = std::move(commands_.front());
    commands_.pop_front();
    // The slot is freed when the command is taken, not when its files are written, so 16 persists
    // can be queued behind a running one.
    if (std::holds_alternative<ColdCommand::Persist>(out.work)) --persists_;
    return out;
}

asio::awaitable<void> ColdQueue::wait() {
    auto [ec] = co_await doorbell_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    (void)ec;
}

void ColdQueue::ring() { (void)doorbell_->channel.try_send(boost::system::error_code{}); }

void ColdQueue::stop_persists() {
    std::lock_guard lock(mutex_);
    persists_stopped_ = true;
}

bool ColdQueue::end_if_empty() {
    {
        std::lock_guard lock(mutex_);
        // Testing and ending under one lock leaves no gap in which a send could be accepted and
        // then never run.
        if (!commands_.empty()) return false;
        ended_ = true;
    }
    ended_signal_.fire();
    return true;
}

void ColdQueue::abandon() {
    // The commands are swapped out so that their completions fire without the lock held.
    std::deque<ColdCommand> left;
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
        persists_ = 0;
        left.swap(commands_);
    }
    for (const ColdCommand& c : left) {
        if (c.done) c.done->fire();
    }
    ended_signal_.fire();
}

bool ColdQueue::ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

asio::awaitable<bool> ColdQueue::wait_ended(std::chrono::steady_clock::time_point deadline) const {
    co_return co_await ended_signal_.wait_until(deadline);
}

}  // namespace cache
