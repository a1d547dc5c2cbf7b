/*
 * Hands an upgraded stream from the server side to one taker, through a state shared by an
 * UpgradePromise and its OnUpgrade handle. fulfil or fail stores the result under the mutex and
 * then signals the channel; get looks for a result first and waits on the channel only while there
 * is none. A promise destroyed or overwritten before it is settled counts as failed, which wakes a
 * waiting get.
 */
#include "http/upgrade.h"

#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace http {

struct OnUpgrade::State {
    // The channel buffers one signal, so one sent before get starts to wait is not lost.
    explicit State(const asio::any_io_executor& ex) : ready(ex, 1) {}

    std::mutex mutex;
    std::optional<base::Result<std::unique_ptr<UpgradedIo>>> result;  // set once
    bool taken = false;
    asio::experimental::concurrent_channel<void(boost::system::error_code)> ready;
};

asio::awaitable<base::Result<std::unique_ptr<UpgradedIo>>> OnUpgrade::get() const {
    if (!state_) co_return base::fail("connection was not upgraded");
    // This copy keeps the state alive while the coroutine is suspended, even if the handle is
    // destroyed meanwhile.
    auto state = state_;
    for (;;) {
        {
            // The inner scope releases the mutex before the co_await; holding it there would block
            // the thread that has to store the result.
            std::lock_guard lock(state->mutex);
            if (state->taken) co_return base::fail("upgraded connection already taken");
            if (state->result) {
                state->taken = true;
                co_return std::move(*state->result);
            }
        }
        auto [ec] = co_await state->ready.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return base::fail("connection was not upgraded");
    }
}

UpgradePromise& UpgradePromise::operator=(UpgradePromise&& other) noexcept {
    if (this != &other) {
        if (state_) fail("connection was not upgraded");
        state_ = std::move(other.state_);
    }
    return *this;
}

UpgradePromise::~UpgradePromise() {
    if (state_) fail("connection was not upgraded");
}

std::pair<UpgradePromise, OnUpgrade> UpgradePromise::make(const asio::any_io_executor& executor) {
    auto state = std::make_shared<OnUpgrade::State>(executor);
    UpgradePromise promise;
    promise.state_ = state;
    return {std::move(promise), OnUpgrade(std::move(state))};
}

void UpgradePromise::fulfil(std::unique_ptr<UpgradedIo> io) {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        state_->result.emplace(std::move(io));
    }
    state_->ready.try_send(boost::system::error_code{});
    // With the state dropped, a later fulfil or fail and the destructor do nothing, so the first
    // outcome stands.
    state_.reset();
}

void UpgradePromise::fail(std::string reason) {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        state_->result.emplace(base::fail(std::move(reason)));
    }
    state_->ready.try_send(boost::system::error_code{});
    state_.reset();
}

// The promise's own reference counts as one; a get() in progress holds another, so it counts as a
// waiter even after its handle is gone.
bool UpgradePromise::has_waiter() const { return state_ && state_.use_count() > 1; }

}  // namespace http
