#include "base/semaphore.h"

#include <list>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "base/wakeup.h"

namespace base {

namespace {

using Wakeups = std::vector<std::shared_ptr<detail::Wakeup>>;

void notify_all(const Wakeups& wakeups) {
    for (const auto& w : wakeups) w->notify();
}

}  // namespace

struct Semaphore::State {
    explicit State(std::size_t permits) : capacity(permits), available(permits) {}

    struct Waiter {
        std::size_t count = 0;
        bool granted = false;  // the permits were taken from the pool for this waiter
        bool queued = true;
        std::shared_ptr<detail::Wakeup> wakeup;
    };

    std::mutex mutex;
    const std::size_t capacity;
    std::size_t available;
    bool closed = false;
    std::list<std::shared_ptr<Waiter>> queue;

    // Serves the queue from its head while the head's request fits; never skips the head.
    // Called with the mutex held; the returned waiters are woken after it is released.
    Wakeups grant_locked() {
        Wakeups woken;
        while (!queue.empty() && queue.front()->count <= available) {
            auto w = std::move(queue.front());
            queue.pop_front();
            available -= w->count;
            w->granted = true;
            w->queued = false;
            woken.push_back(w->wakeup);
        }
        return woken;
    }

    // A waiter that will not take its permits (cancelled, or its frame destroyed): gives back
    // what it was granted, or leaves the queue, and lets the waiters behind it move up.
    Wakeups abandon_locked(Waiter& w) {
        if (w.granted) {
            w.granted = false;
            available += w.count;
        } else if (w.queued) {
            w.queued = false;
            queue.remove_if([&](const std::shared_ptr<Waiter>& q) { return q.get() == &w; });
        }
        return grant_locked();
    }
};

std::shared_ptr<Semaphore> Semaphore::create(std::size_t permits) { return std::make_shared<Semaphore>(permits); }

Semaphore::Semaphore(std::size_t permits) : state_(std::make_unique<State>(permits)) {}

Semaphore::~Semaphore() = default;

std::optional<Semaphore::Permit> Semaphore::try_acquire(std::size_t n) {
    std::lock_guard lock(state_->mutex);
    if (state_->closed || !state_->queue.empty() || state_->available < n) return std::nullopt;
    state_->available -= n;
    return Permit(shared_from_this(), n);
}

asio::awaitable<Result<Semaphore::Permit>> Semaphore::acquire(std::size_t n) {
    auto self = shared_from_this();
    auto& state = *state_;
    auto ex = co_await asio::this_coro::executor;
    auto waiter = std::make_shared<State::Waiter>();
    {
        std::lock_guard lock(state.mutex);
        if (state.closed) co_return fail("semaphore closed");
        if (n > state.capacity) {
            co_return fail("cannot acquire {} permits from a semaphore of {}", n, state.capacity);
        }
        if (state.queue.empty() && state.available >= n) {
            state.available -= n;
            co_return Permit(self, n);
        }
        waiter->count = n;
        waiter->wakeup = detail::Wakeup::create(ex);
        state.queue.push_back(waiter);
    }

    // Runs when the frame ends without taking the permits, including when a suspended frame is
    // destroyed by its io_context shutting down.
    struct AbandonGuard {
        State& state;
        State::Waiter& waiter;
        bool taken = false;
        ~AbandonGuard() {
            if (taken) return;
            Wakeups woken;
            {
                std::lock_guard lock(state.mutex);
                woken = state.abandon_locked(waiter);
            }
            notify_all(woken);
        }
    } guard{state, *waiter};

    co_await waiter->wakeup->wait();

    bool granted = false;
    bool closed = false;
    {
        std::lock_guard lock(state.mutex);
        granted = waiter->granted;
        closed = state.closed;
    }
    if (granted) {
        guard.taken = true;
        co_return Permit(self, n);
    }
    // Not granted: woken by close(), or the wait was cancelled (the guard leaves the queue).
    co_return fail(closed ? "semaphore closed" : "semaphore wait cancelled");
}

void Semaphore::close() {
    std::list<std::shared_ptr<State::Waiter>> queue;
    {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        queue.swap(state_->queue);
        for (auto& w : queue) w->queued = false;
    }
    for (auto& w : queue) w->wakeup->notify();
}

bool Semaphore::is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
}

std::size_t Semaphore::available() const {
    std::lock_guard lock(state_->mutex);
    return state_->available;
}

std::size_t Semaphore::capacity() const { return state_->capacity; }

void Semaphore::release(std::size_t n) {
    Wakeups woken;
    {
        std::lock_guard lock(state_->mutex);
        state_->available += n;
        woken = state_->grant_locked();
    }
    notify_all(woken);
}

Semaphore::Permit::Permit(Permit&& other) noexcept
    : owner_(std::move(other.owner_)), count_(std::exchange(other.count_, 0)) {}

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
    if (this != &other) {
        release();
        owner_ = std::move(other.owner_);
        count_ = std::exchange(other.count_, 0);
    }
    return *this;
}

Semaphore::Permit::~Permit() { release(); }

void Semaphore::Permit::release() {
    auto owner = std::move(owner_);
    auto count = std::exchange(count_, 0);
    if (owner && count != 0) owner->release(count);
}

}  // namespace base
