#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "base/next_turn.h"

namespace {

namespace asio = boost::asio;

asio::awaitable<void> yield_between(std::vector<std::string>& order, asio::any_io_executor on) {
    order.push_back("before");
    co_await base::next_turn(on);
    order.push_back("after");
}

// The coroutine lets what was queued before it yielded run first, whatever kind of executor it
// yields on.
TEST(NextTurn, WorkAlreadyQueuedRunsFirst) {
    asio::io_context io;
    // Made per case: a work-tracking executor kept beyond its case would keep the context running.
    const std::vector<std::pair<std::string, asio::any_io_executor (*)(asio::io_context&)>> executors = {
        {"io_context", [](asio::io_context& c) -> asio::any_io_executor { return c.get_executor(); }},
        {"tracked io_context",
         [](asio::io_context& c) -> asio::any_io_executor {
             return asio::require(c.get_executor(), asio::execution::outstanding_work.tracked);
         }},
        {"strand", [](asio::io_context& c) -> asio::any_io_executor { return asio::make_strand(c); }},
    };
    for (const auto& [name, make] : executors) {
        std::vector<std::string> order;
        {
            asio::any_io_executor ex = make(io);
            asio::co_spawn(ex, yield_between(order, ex), asio::detached);
        }
        asio::post(io, [&order] { order.push_back("queued"); });
        io.restart();
        io.run();
        EXPECT_EQ(order, (std::vector<std::string>{"before", "queued", "after"})) << name;
    }
}

// A coroutine still waiting for its turn when the io_context goes away is destroyed with it.
TEST(NextTurn, AWaitingCoroutineIsDestroyedWithItsContext) {
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> watch = alive;
    bool resumed = false;
    {
        asio::io_context io;
        asio::co_spawn(
            io,
            [held = std::move(alive), &resumed, ex = io.get_executor()]() -> asio::awaitable<void> {
                co_await base::next_turn(ex);
                resumed = true;
            },
            asio::detached);
        io.run_one();  // starts the coroutine, which queues its turn
    }
    EXPECT_FALSE(resumed);
    EXPECT_TRUE(watch.expired());
}

}  // namespace
