#pragma once
// Deadlines of waiting operations, checked by one timer per execution context instead of one
// timer (and one race of coroutines) per operation.
//
// An operation that must end by a deadline keeps a DeadlineSweep::Entry (in its frame, or in an
// object that outlives its waits), links it for as long as it waits and runs its wait bound to
// the entry's cancellation slot. The sweep's timer ticks every kPeriod while entries are linked;
// an entry whose deadline passed is marked expired and gets a terminal cancellation at every
// tick while it stays linked (a wait begun between two ticks is not missed). A deadline is thus
// kept within kPeriod, and linking costs no allocation. The first tick that finds nothing linked
// is the last one.
//
// An entry joined to its caller's cancellation state passes a cancellation of the caller on to
// its wait: at once through the state's slot, and at the next tick from the state itself. (A
// coroutine's slot is cleared whenever one of its operations completes, so the handler put there
// may be gone by the time the caller is cancelled; the state remembers the cancellation.)
//
// Entries are linked, unlinked and cancelled on the thread running their context (a worker's
// own io_context).

#include <chrono>
#include <cstdint>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace base {

namespace asio = boost::asio;

class DeadlineSweep final : public asio::execution_context::service {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kPeriod = std::chrono::milliseconds(100);

    class Entry {
    public:
        explicit Entry(Clock::time_point deadline) : deadline_(deadline) {}
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        ~Entry() { leave(); }

        // Links the entry to the sweep of `executor`'s context. A cancellation of the caller's
        // own operation (`outer`: its coroutine's cancellation state) reaches the watched one too.
        // The state must outlive the link (it does when the caller is the coroutine that leaves).
        void join(const asio::any_io_executor& executor, asio::cancellation_state outer = {});
        asio::cancellation_slot slot() { return signal_.slot(); }
        // The deadline passed while the entry was linked (its operation was cancelled).
        bool expired() const { return expired_; }
        // The caller's own operation was cancelled while the entry was joined to it.
        bool caller_cancelled() const { return caller_cancelled_; }
        // Unlinks the entry (idempotent).
        void leave();
        // Unlinks the entry and sets a new deadline, not yet expired, for the next join.
        void rearm(Clock::time_point deadline) {
            leave();
            deadline_ = deadline;
            expired_ = false;
            caller_cancelled_ = false;
        }

    private:
        friend class DeadlineSweep;
        Clock::time_point deadline_;
        asio::cancellation_signal signal_;
        asio::cancellation_state outer_state_;
        DeadlineSweep* sweep_ = nullptr;
        Entry* prev_ = nullptr;
        Entry* next_ = nullptr;
        bool expired_ = false;
        bool caller_cancelled_ = false;
    };

    using key_type = DeadlineSweep;
    static asio::execution_context::id id;

    explicit DeadlineSweep(asio::execution_context& context);
    ~DeadlineSweep() override;

    // The sweep of the context `executor` belongs to.
    static DeadlineSweep& of(const asio::any_io_executor& executor);

    // Links `entry` (not linked elsewhere); `executor` runs on this sweep's context.
    void link(Entry& entry, const asio::any_io_executor& executor);

private:
    void shutdown() override;
    void unlink(Entry& entry);
    void arm();
    void tick(std::uint64_t generation);

    Entry* head_ = nullptr;
    std::optional<asio::steady_timer> timer_;
    std::uint64_t generation_ = 0;
    bool armed_ = false;
    bool stopped_ = false;
};

// `op` bound to `entry`'s (or any) cancellation slot, spawned on `executor` (no coroutine of the
// caller's own): join the entry first (with the caller's cancellation slot), await the result,
// then leave. When the deadline passed first, `op` got a terminal cancellation and was still
// awaited to its end.
template <typename T>
asio::awaitable<T> watched(const asio::any_io_executor& executor, asio::awaitable<T> op, asio::cancellation_slot slot) {
    return asio::co_spawn(executor, std::move(op), asio::bind_cancellation_slot(slot, asio::use_awaitable));
}
template <typename T>
asio::awaitable<T> watched(const asio::any_io_executor& executor, asio::awaitable<T> op, DeadlineSweep::Entry& entry) {
    return watched(executor, std::move(op), entry.slot());
}

}  // namespace base
