/*
 * Runs a group of coroutines and hands back their results in the order they end. `spawn` registers
 * a task, its completion handler moves it from the running map to the finished queue through
 * `State::finish`, and `join_next` takes from that queue or waits for a wakeup. Completion
 * handlers and waiting joins co-own the mutex-guarded state, so it can outlive the JoinSet.
 * Aborting only requests cancellation; the result still arrives through the same queue.
 */
#include "base/join_set.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <list>
#include <map>
#include <mutex>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/wakeup.h"

namespace base {

namespace {

std::string describe(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return fmt::format("task failed with an exception: {}", ex.what());
    } catch (...) {
        return "task failed with an unknown exception";
    }
}

}  // namespace

struct JoinSet::State {
    // One spawned task. Its cancellation signal is emitted from a handler posted to the task's
    // executor, in step with the task itself.
    struct Task {
        std::uint64_t id = 0;
        asio::any_io_executor executor;
        asio::cancellation_signal signal;
        std::atomic<bool> done{false};
        bool aborted = false;  // guarded by State::mutex
    };

    std::mutex mutex;
    std::uint64_t next_id = 1;
    // Counts queued results as well as running tasks, so it drops in `join_next` and not in
    // `finish`.
    std::size_t pending = 0;  // spawned and not yet joined
    std::map<std::uint64_t, std::shared_ptr<Task>> running;
    std::deque<Status> finished;  // completion order
    std::list<std::shared_ptr<detail::Wakeup>> waiters;

    void finish(const std::shared_ptr<Task>& task, std::exception_ptr e, Status status) {
        // Set before taking the lock, so an abort handler that runs after this emits no signal.
        task->done.store(true);
        std::list<std::shared_ptr<detail::Wakeup>> woken;
        {
            std::lock_guard lock(mutex);
            running.erase(task->id);
            // An abort request wins over the real outcome, even if the task ended successfully
            // before the signal reached it.
            if (task->aborted) {
                finished.push_back(fail("task aborted"));
            } else if (e) {
                finished.push_back(fail(describe(e)));
            } else {
                finished.push_back(std::move(status));
            }
            woken.swap(waiters);
        }
        // Notified after unlocking, so that no wakeup is triggered under the mutex. One result
        // wakes every listed waiter; those that find the queue empty check `pending` and may wait
        // again.
        for (auto& w : woken) w->notify();
    }
};

namespace {

// Delivers a task's result exactly once. When the completion handler is destroyed without being
// called (its io_context was destroyed before the task ended), the task counts as aborted so that
// join_next() does not wait for it forever.
class Completion {
public:
    Completion(std::shared_ptr<JoinSet::State> state, std::shared_ptr<JoinSet::State::Task> task)
        : state_(std::move(state)), task_(std::move(task)) {}
    // Moving empties `state_`, so only the last holder reports when it is destroyed.
    Completion(Completion&&) noexcept = default;
    Completion& operator=(Completion&&) = delete;
    ~Completion() {
        if (state_) complete(nullptr, fail("task aborted"));
    }

    void complete(std::exception_ptr e, Status status) {
        // Taking `state_` out leaves the destructor nothing to report a second time.
        auto state = std::move(state_);
        if (state) state->finish(task_, std::move(e), std::move(status));
    }

private:
    std::shared_ptr<JoinSet::State> state_;
    std::shared_ptr<JoinSet::State::Task> task_;
};

}  // namespace

JoinSet::JoinSet() : state_(std::make_shared<State>()) {}

JoinSet::~JoinSet() { abort_all(); }

void JoinSet::spawn(const asio::any_io_executor& ex, asio::awaitable<Status> task) {
    auto entry = std::make_shared<State::Task>();
    entry->executor = ex;
    {
        // Registered before the launch, since the task may end on another thread at once and
        // `finish` must find its entry.
        std::lock_guard lock(state_->mutex);
        entry->id = state_->next_id++;
        state_->running.emplace(entry->id, entry);
        ++state_->pending;
    }
    auto slot = entry->signal.slot();
    asio::co_spawn(ex, std::move(task),
                   asio::bind_cancellation_slot(
                       slot, [completion = Completion(state_, entry)](std::exception_ptr e, Status status) mutable {
                           completion.complete(std::move(e), std::move(status));
                       }));
}

asio::awaitable<std::optional<Status>> JoinSet::join_next() {
    // Keeps the state alive if the JoinSet is destroyed during the wait.
    auto state = state_;
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        auto wakeup = detail::Wakeup::create(ex);
        {
            std::lock_guard lock(state->mutex);
            if (!state->finished.empty()) {
                auto status = std::move(state->finished.front());
                state->finished.pop_front();
                --state->pending;
                co_return std::optional<Status>(std::move(status));
            }
            if (state->pending == 0) co_return std::nullopt;
            // Listed under the same lock as the queue check, so a task finishing in between cannot
            // be missed.
            state->waiters.push_back(wakeup);
        }
        // Takes the wakeup off the list however the wait ends; once `finish` has swapped the list
        // out, there is nothing left to erase.
        struct Unlist {
            State& state;
            std::shared_ptr<detail::Wakeup>& wakeup;
            ~Unlist() {
                std::lock_guard lock(state.mutex);
                std::erase(state.waiters, wakeup);
            }
        } unlist{*state, wakeup};
        // A cancelled wait takes nothing: every result stays queued for the next join_next().
        if (!co_await wakeup->wait()) co_return std::nullopt;
    }
}

void JoinSet::abort_all() {
    std::lock_guard lock(state_->mutex);
    for (auto& [id, task] : state_->running) {
        if (task->aborted) continue;
        task->aborted = true;
        // The captured pointer keeps the signal alive even if the task ends before this handler
        // runs.
        asio::post(task->executor, [task] {
            if (!task->done.load()) task->signal.emit(asio::cancellation_type::terminal);
        });
    }
}

std::size_t JoinSet::size() const {
    std::lock_guard lock(state_->mutex);
    return state_->pending;
}

}  // namespace base
