#include "base/broadcast.h"

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace base {

struct Broadcast::State {
    struct Waiter {
        std::shared_ptr<asio::steady_timer> timer;
        asio::any_io_executor executor;
    };
    mutable std::mutex mutex;
    bool notified = false;
    std::uint64_t next_id = 0;
    std::unordered_map<std::uint64_t, Waiter> waiters;
};

Broadcast::Broadcast() : state_(std::make_unique<State>()) {}
Broadcast::~Broadcast() = default;

std::shared_ptr<Broadcast> Broadcast::create() { return std::make_shared<Broadcast>(); }

void Broadcast::notify() {
    std::unordered_map<std::uint64_t, State::Waiter> woken;
    {
        std::lock_guard lock(state_->mutex);
        state_->notified = true;
        woken.swap(state_->waiters);
    }
    // A timer is only touched on its own executor; cancelling one that already fired is harmless.
    for (auto& [id, waiter] : woken) {
        asio::post(waiter.executor, [timer = std::move(waiter.timer)] { timer->cancel(); });
    }
}

bool Broadcast::notified() const {
    std::lock_guard lock(state_->mutex);
    return state_->notified;
}

std::size_t Broadcast::waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiters.size();
}

namespace {

// Deregisters a waiter when its frame ends, whether the wait resumed or the frame was destroyed
// unresumed with its io_context; a registration left behind would have notify() post to a dead
// executor.
struct Registration {
    Broadcast::State& state;
    std::uint64_t id;
    Registration(Broadcast::State& state, std::uint64_t id) : state(state), id(id) {}
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() {
        std::lock_guard lock(state.mutex);
        state.waiters.erase(id);
    }
};

}  // namespace

asio::awaitable<bool> Broadcast::wait_until(std::chrono::steady_clock::time_point deadline) {
    const auto executor = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(executor, deadline);
    std::uint64_t id = 0;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->notified) co_return true;
        id = ++state_->next_id;
        state_->waiters.emplace(id, State::Waiter{timer, executor});
    }
    // Keeps the state alive while the wait is registered; declared before the registration so it
    // outlives it.
    const auto self = shared_from_this();
    const Registration registration(*state_, id);
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    co_return notified();
}

}  // namespace base
