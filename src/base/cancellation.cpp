#include "base/cancellation.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "base/wakeup.h"

namespace base {

struct CancellationToken::State {
    std::mutex mutex;
    std::condition_variable callback_done;
    std::atomic<bool> cancelled{false};
    std::uint64_t next_id = 1;
    std::map<std::uint64_t, std::function<void()>> callbacks;  // registration order
    // The callback cancel() is running right now (0: none) and the thread running it, so that a
    // registration dropped on another thread can wait for it to finish.
    std::uint64_t running_id = 0;
    std::thread::id running_thread;
    // A child's link to its parent: dropped with the child so the parent does not collect
    // callbacks for children that no longer exist.
    Registration parent_link;

    void cancel() {
        std::unique_lock lock(mutex);
        if (cancelled.load(std::memory_order_relaxed)) return;
        cancelled.store(true, std::memory_order_release);
        running_thread = std::this_thread::get_id();
        while (!callbacks.empty()) {
            auto first = callbacks.begin();
            running_id = first->first;
            {
                auto fn = std::move(first->second);
                callbacks.erase(first);
                lock.unlock();
                fn();
                // fn (and what it captured) is destroyed here, before the lock is taken again:
                // its destructors may drop registrations on this state.
            }
            lock.lock();
            running_id = 0;
            callback_done.notify_all();
        }
    }
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const { state_->cancel(); }

bool CancellationToken::is_cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

CancellationToken CancellationToken::child() const {
    auto child_state = std::make_shared<State>();
    std::weak_ptr<State> weak = child_state;
    auto link = on_cancel([weak] {
        if (auto child = weak.lock()) child->cancel();
    });
    child_state->parent_link = std::move(link);
    return CancellationToken(std::move(child_state));
}

CancellationToken::Registration CancellationToken::on_cancel(std::function<void()> fn) const {
    std::unique_lock lock(state_->mutex);
    if (state_->cancelled.load(std::memory_order_relaxed)) {
        lock.unlock();
        fn();
        return {};
    }
    auto id = state_->next_id++;
    state_->callbacks.emplace(id, std::move(fn));
    return Registration(state_, id);
}

asio::awaitable<void> CancellationToken::cancelled() const {
    CancellationToken token(state_);  // keeps the state alive whatever happens to *this
    if (token.is_cancelled()) co_return;
    auto wakeup = detail::Wakeup::create(co_await asio::this_coro::executor);
    auto registration = token.on_cancel([wakeup] { wakeup->notify(); });
    co_await wakeup->wait();
}

CancellationToken::Registration& CancellationToken::Registration::operator=(Registration&& other) noexcept {
    if (this != &other) {
        reset();
        state_ = std::move(other.state_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

CancellationToken::Registration::~Registration() { reset(); }

void CancellationToken::Registration::reset() {
    auto state = state_.lock();
    state_.reset();
    auto id = std::exchange(id_, 0);
    if (!state || id == 0) return;
    // Destroyed after the lock is released: what the callback captured may drop registrations on
    // this same state (a child token's link to its parent).
    std::function<void()> dropped;
    std::unique_lock lock(state->mutex);
    if (auto found = state->callbacks.find(id); found != state->callbacks.end()) {
        dropped = std::move(found->second);
        state->callbacks.erase(found);
        return;
    }
    // Already run, or running now: wait unless it is this very thread that runs it (a callback
    // that drops its own registration).
    if (state->running_id == id && state->running_thread != std::this_thread::get_id()) {
        state->callback_done.wait(lock, [&] { return state->running_id != id; });
    }
}

}  // namespace base
