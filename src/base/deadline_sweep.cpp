#include "base/deadline_sweep.h"

#include <atomic>

#include <boost/asio/query.hpp>
#include <boost/asio/execution/context.hpp>

namespace base {

asio::execution_context::id DeadlineSweep::id;

void DeadlineSweep::Entry::join(const asio::any_io_executor& executor, asio::cancellation_state outer) {
    DeadlineSweep::of(executor).link(*this, executor);
    outer_state_ = outer;
    if (asio::cancellation_slot slot = outer.slot(); slot.is_connected()) {
        slot.assign([this](asio::cancellation_type type) {
            caller_cancelled_ = true;
            signal_.emit(type);
        });
    }
}

void DeadlineSweep::Entry::leave() {
    if (asio::cancellation_slot slot = outer_state_.slot(); slot.is_connected()) slot.clear();
    outer_state_ = {};
    if (sweep_ != nullptr) sweep_->unlink(*this);
}

namespace {

// Bumped whenever a sweep goes away, so no thread's cached sweep outlives it (a new context may
// take the old one's address).
std::atomic<std::uint64_t> sweeps_ended{0};

struct CachedSweep {
    asio::execution_context* context = nullptr;
    DeadlineSweep* sweep = nullptr;
    std::uint64_t ended = 0;
};

}  // namespace

DeadlineSweep::DeadlineSweep(asio::execution_context& context) : asio::execution_context::service(context) {}

DeadlineSweep::~DeadlineSweep() {
    sweeps_ended.fetch_add(1, std::memory_order_release);
    for (Entry* e = head_; e != nullptr;) {
        Entry* next = e->next_;
        e->sweep_ = nullptr;
        e->prev_ = e->next_ = nullptr;
        e = next;
    }
}

DeadlineSweep& DeadlineSweep::of(const asio::any_io_executor& executor) {
    // Finding a service locks the context's registry; a worker asks for its own sweep at every
    // wait, so the last answer is kept per thread.
    thread_local CachedSweep cached;
    asio::execution_context& context = asio::query(executor, asio::execution::context);
    const std::uint64_t ended = sweeps_ended.load(std::memory_order_acquire);
    if (cached.context != &context || cached.ended != ended) {
        cached = {&context, &asio::use_service<DeadlineSweep>(context), ended};
    }
    return *cached.sweep;
}

void DeadlineSweep::link(Entry& entry, const asio::any_io_executor& executor) {
    if (entry.sweep_ != nullptr) entry.leave();
    entry.sweep_ = this;
    entry.prev_ = nullptr;
    entry.next_ = head_;
    if (head_ != nullptr) head_->prev_ = &entry;
    head_ = &entry;
    if (stopped_) return;
    if (!timer_) timer_.emplace(executor);
    if (!armed_) arm();
}

void DeadlineSweep::unlink(Entry& entry) {
    if (entry.prev_ != nullptr) {
        entry.prev_->next_ = entry.next_;
    } else {
        head_ = entry.next_;
    }
    if (entry.next_ != nullptr) entry.next_->prev_ = entry.prev_;
    entry.prev_ = entry.next_ = nullptr;
    entry.sweep_ = nullptr;
    // The timer stays armed when nothing is left: its tick finds the list empty and stops. A
    // stream of short waits (one per body frame) thus arms it once per period, not twice per
    // wait.
}

void DeadlineSweep::arm() {
    armed_ = true;
    const std::uint64_t generation = ++generation_;
    timer_->expires_after(kPeriod);
    timer_->async_wait([this, generation](const boost::system::error_code& ec) {
        if (!ec) tick(generation);
    });
}

void DeadlineSweep::tick(std::uint64_t generation) {
    if (generation != generation_ || stopped_) return;
    armed_ = false;
    const Clock::time_point now = Clock::now();
    for (Entry* e = head_; e != nullptr; e = e->next_) {
        // An entry still linked after its cancellation is cancelled again: a wait that began
        // after the first one (its operation was between two waits then) ends too.
        if (e->deadline_ <= now) {
            e->expired_ = true;
        } else if (!e->caller_cancelled_ && e->outer_state_.cancelled() != asio::cancellation_type::none) {
            e->caller_cancelled_ = true;
        }
        if (e->expired_ || e->caller_cancelled_) e->signal_.emit(asio::cancellation_type::terminal);
    }
    if (head_ != nullptr) arm();
}

void DeadlineSweep::shutdown() {
    stopped_ = true;
    ++generation_;
    // The timer's own service goes away with the context; the timer goes first.
    timer_.reset();
}

}  // namespace base
