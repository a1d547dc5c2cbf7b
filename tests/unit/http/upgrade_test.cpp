/*
 * Checks how an upgraded connection passes from a promise to the handle made with it: delivered
 * before anyone waits, never delivered, and delivered to a waiter that is already suspended. The
 * coroutine `take` turns each outcome into a string, so a test can compare the stream marker or
 * the exact error text. FakeIo does no I/O and merely serves as a stream to hand over.
 */
#include "http/upgrade.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "support/async.h"

namespace {

namespace asio = boost::asio;

class FakeIo final : public http::UpgradedIo {
public:
    asio::any_io_executor get_executor() override { return {}; }
    asio::awaitable<base::Result<std::size_t>> read_some(std::span<char>) override { co_return 0; }
    asio::awaitable<base::Status> write_all(std::string_view) override { co_return base::Status{}; }
    asio::awaitable<base::Status> shutdown_send() override { co_return base::Status{}; }
    void close() noexcept override {}
};

asio::awaitable<std::string> take(http::OnUpgrade handle) {
    auto io = co_await handle.get();
    if (!io) co_return io.error().message();
    co_return *io ? "stream" : "null";
}

TEST(Upgrade, HandleReceivesTheStreamOnce) {
    asio::io_context io;
    auto [promise, handle] = http::UpgradePromise::make(io.get_executor());
    EXPECT_TRUE(promise.has_waiter());
    promise.fulfil(std::make_unique<FakeIo>());
    EXPECT_EQ(*test::run(io, take(handle)), "stream");
    EXPECT_EQ(*test::run(io, take(handle)), "upgraded connection already taken");
}

TEST(Upgrade, DroppedPromiseFailsTheWaiter) {
    asio::io_context io;
    auto [promise, handle] = http::UpgradePromise::make(io.get_executor());
    {
        // Moving the promise into this scope destroys it at the closing brace while the handle
        // lives on, and that destruction has to produce the error.
        http::UpgradePromise gone = std::move(promise);
    }
    EXPECT_EQ(*test::run(io, take(handle)), "connection was not upgraded");
    EXPECT_EQ(*test::run(io, take(http::OnUpgrade())), "connection was not upgraded");
}

TEST(Upgrade, WaiterSuspendsUntilTheServerHandsOver) {
    asio::io_context io;
    auto [promise, handle] = http::UpgradePromise::make(io.get_executor());
    std::optional<std::string> got;
    asio::co_spawn(io, take(handle), [&](std::exception_ptr, std::string s) { got = s; });
    io.run_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(got);
    promise.fulfil(std::make_unique<FakeIo>());
    // Clears the stopped state the context may have reached in the first run_for, so the resumed
    // waiter gets to run.
    io.restart();
    io.run_for(std::chrono::milliseconds(50));
    EXPECT_EQ(got, "stream");
}

}  // namespace
