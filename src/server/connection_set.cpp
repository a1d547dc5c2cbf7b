/*
 * Tracks live connections in an intrusive doubly linked list with two counts: size_ for those
 * still linked and alive_ for objects not yet destroyed. Adding raises both, leaving lowers the
 * first, and destruction lowers the second. The sweeper walks the list to fire expired deadlines,
 * while shutdown waits for both counts to reach zero. Nothing here takes a lock, so calls on one
 * set must not overlap across threads.
 */
#include "server/connection_set.h"

#include "base/kept_list.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace server {

ConnectionSet::ConnectionSet(const asio::any_io_executor& executor) : sweep_timer_(executor), empty_timer_(executor) {}

LiveConnection::~LiveConnection() {
    if (owner_) {
        owner_->remove(this);
        owner_->released();
    }
}

void LiveConnection::leave() {
    if (owner_) owner_->remove(this);
}

void ConnectionSet::add(LiveConnection* c) {
    // Keeps the set alive as long as any connection added to it; the set itself must already be
    // owned by a shared_ptr.
    c->owner_ = shared_from_this();
    ++alive_;
    c->linked_ = true;
    c->prev_ = nullptr;
    c->next_ = head_;
    if (head_) head_->prev_ = c;
    head_ = c;
    ++size_;
}

void ConnectionSet::remove(LiveConnection* c) {
    // A connection that left early comes through here again from its destructor; the flag keeps
    // size_ from dropping twice.
    if (!c->linked_) return;
    c->linked_ = false;
    if (c->prev_) {
        c->prev_->next_ = c->next_;
    } else {
        head_ = c->next_;
    }
    if (c->next_) c->next_->prev_ = c->prev_;
    c->prev_ = c->next_ = nullptr;
    --size_;
    wake_if_empty();
}

void ConnectionSet::released() {
    --alive_;
    wake_if_empty();
}

void ConnectionSet::wake_if_empty() {
    if (size_ == 0 && alive_ == 0 && waiting_empty_) empty_timer_.cancel();
}

asio::awaitable<void> ConnectionSet::run_sweeper(std::shared_ptr<ConnectionSet> self) {
    while (self->sweeping_) {
        self->sweep_timer_.expires_after(kSweepPeriod);
        co_await self->sweep_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
        // Checked again after the wait, so a stop that arrives meanwhile prevents another pass.
        if (!self->sweeping_) break;
        const auto now = Clock::now();
        base::trim_kept_lists(now);
        self->for_each([&](LiveConnection& c) {
            if (c.read_deadline <= now) {
                // Disarmed before the callback, so an expiry fires once and a new deadline set
                // inside the callback is not overwritten.
                c.read_deadline = Clock::time_point::max();
                c.on_read_deadline();
            }
            if (c.write_deadline <= now) {
                c.write_deadline = Clock::time_point::max();
                c.on_write_deadline();
            }
            // The marker is first turned into a real time, so the check runs in a later sweep, at
            // least one period after this one.
            if (c.peer_check == LiveConnection::kPeerCheckSoon) {
                c.peer_check = now + kSweepPeriod;
            } else if (c.peer_check <= now) {
                c.peer_check = Clock::time_point::max();
                c.on_peer_check(now);
            }
        });
    }
}

void ConnectionSet::stop_sweeper() {
    sweeping_ = false;
    sweep_timer_.cancel();
}

void ConnectionSet::begin_shutdown() {
    for_each([](LiveConnection& c) { c.begin_shutdown(); });
}

void ConnectionSet::abort_all() {
    for_each([](LiveConnection& c) { c.abort(); });
}

asio::awaitable<bool> ConnectionSet::wait_empty(Clock::time_point deadline) {
    // Each wake-up tests the counts again; with a deadline already past, the call reports the
    // present state without waiting.
    while ((size_ > 0 || alive_ > 0) && Clock::now() < deadline) {
        waiting_empty_ = true;
        empty_timer_.expires_at(deadline);
        co_await empty_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
        waiting_empty_ = false;
    }
    co_return size_ == 0 && alive_ == 0;
}

}  // namespace server
