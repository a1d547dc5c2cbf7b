#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/blocking_pool.h"
#include "base/error.h"

namespace asio = boost::asio;

TEST(BlockingPool, RunsOffTheCallerThreadAndResumesOnIt) {
    // The pool is joined before the io_context goes: a pool thread may still be inside its post
    // home when the coroutine has already ended there.
    asio::io_context io;
    base::BlockingPool pool(2);
    std::thread::id caller, worker, after;
    base::Result<int> result = base::fail("not run");
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            caller = std::this_thread::get_id();
            result = co_await pool.run([&]() -> base::Result<int> {
                worker = std::this_thread::get_id();
                return 42;
            });
            after = std::this_thread::get_id();
        },
        asio::detached);
    io.run();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, 42);
    EXPECT_NE(caller, worker);
    EXPECT_EQ(caller, after);
}

TEST(BlockingPool, CallablesOwningHeapStateSurviveTheHandOver) {
    // Callables are built as named locals: g++ 12 destroys a closure temporary written inside a
    // co_await operand twice, whatever the callee does with it.
    asio::io_context io;
    base::BlockingPool pool(2);
    std::size_t size = 0;
    std::string joined;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            std::string text(200, 'x');
            auto measure = [text] { return text.size(); };
            size = co_await pool.run(std::move(measure));
            std::vector<std::string> parts{"a", "bb", std::string(100, 'c')};
            auto join = [parts = std::move(parts), suffix = std::string(50, 'd')] {
                std::string out;
                for (const auto& p : parts) out += p;
                return out + suffix;
            };
            joined = co_await pool.run(std::move(join));
        },
        asio::detached);
    io.run();
    EXPECT_EQ(size, 200u);
    EXPECT_EQ(joined, "abb" + std::string(100, 'c') + std::string(50, 'd'));
}
