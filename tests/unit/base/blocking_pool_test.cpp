#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/blocking_pool.h"
#include "base/error.h"

namespace asio = boost::asio;

TEST(BlockingPool, RunsOffTheCallerThreadAndResumesOnIt) {
    base::BlockingPool pool(2);
    asio::io_context io;
    std::thread::id caller, worker, after;
    base::Result<int> result = base::fail("not run");
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        caller = std::this_thread::get_id();
        result = co_await pool.run([&]() -> base::Result<int> {
            worker = std::this_thread::get_id();
            return 42;
        });
        after = std::this_thread::get_id();
    }, asio::detached);
    io.run();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, 42);
    EXPECT_NE(caller, worker);
    EXPECT_EQ(caller, after);
}
