#include "base/task_tracker.h"

#include <exception>
#include <algorithm>
#include <list>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/logging.h"
#include "base/timeout.h"
#include "base/wakeup.h"

namespace base {

struct TaskTracker::State {
    mutable std::mutex mutex;
    bool closed = false;
    std::size_t running = 0;
    std::list<std::shared_ptr<detail::Wakeup>> idle_waiters;

    void task_finished() {
        std::list<std::shared_ptr<detail::Wakeup>> woken;
        {
            std::lock_guard lock(mutex);
            if (--running == 0) woken.swap(idle_waiters);
        }
        for (auto& w : woken) w->notify();
    }
};

namespace {

// Counts the task as finished however its frame ends: normal return, exception, or destruction
// of the frame (started or not) when its io_context shuts down. It is a parameter, not a local,
// so that it lives in the frame from the moment the frame exists.
class FinishGuard {
public:
    explicit FinishGuard(std::shared_ptr<TaskTracker::State> state) : state_(std::move(state)) {}
    FinishGuard(FinishGuard&& other) noexcept = default;
    FinishGuard& operator=(FinishGuard&&) = delete;
    ~FinishGuard() {
        if (state_) state_->task_finished();
    }

private:
    std::shared_ptr<TaskTracker::State> state_;
};

asio::awaitable<void> run_tracked(FinishGuard, asio::awaitable<void> task) {
    try {
        co_await std::move(task);
    } catch (const std::exception& e) {
        logging::get("zel_gate::base")->error("background task failed: {}", e.what());
    } catch (...) {
        logging::get("zel_gate::base")->error("background task failed with an unknown exception");
    }
}

}  // namespace

TaskTracker::TaskTracker() : state_(std::make_shared<State>()) {}

bool TaskTracker::spawn(const asio::any_io_executor& ex, asio::awaitable<void> task) const {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->closed) return false;
        ++state_->running;
    }
    asio::co_spawn(ex, run_tracked(FinishGuard(state_), std::move(task)), asio::detached);
    return true;
}

void TaskTracker::close() const {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
}

bool TaskTracker::is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
}

std::size_t TaskTracker::running() const {
    std::lock_guard lock(state_->mutex);
    return state_->running;
}

asio::awaitable<bool> TaskTracker::wait(std::chrono::steady_clock::duration timeout) const {
    auto state = state_;
    auto wakeup = detail::Wakeup::create(co_await asio::this_coro::executor);
    {
        std::lock_guard lock(state->mutex);
        if (state->running == 0) co_return true;
        state->idle_waiters.push_back(wakeup);
    }
    // Leaves the waiter list however this frame ends (the list is swapped out when it fires).
    struct Unlist {
        State& state;
        std::shared_ptr<detail::Wakeup>& wakeup;
        ~Unlist() {
            std::lock_guard lock(state.mutex);
            std::erase(state.idle_waiters, wakeup);
        }
    } unlist{*state, wakeup};
    (void)co_await with_timeout(timeout, wakeup->wait());
    bool idle = false;
    {
        std::lock_guard lock(state->mutex);
        idle = state->running == 0;
    }
    co_return idle;
}

}  // namespace base
