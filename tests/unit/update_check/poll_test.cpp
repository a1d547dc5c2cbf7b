/*
 * Runs the polling loop against a local backend and observes it through the shared status, the
 * captured log and the number of requests. With a zero interval the loop returns by itself.
 * Otherwise it checks once straight away and then waits one interval between checks until the
 * token is cancelled. Those tests spawn the loop and advance the io_context with run_until, since
 * nothing moves while the context is not being run. They cancel and run on until the completion
 * handler has fired before leaving.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/cancellation.h"
#include "base/logging.h"
#include "support/async.h"
#include "support/captured_log.h"
#include "unit/upstream/fake_backend.h"
#include "update_check/poll.h"

namespace update_check {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using upstream_test::FakeBackend;
using upstream_test::Peer;

// The repository URL is given with a trailing slash, which the views expected below no longer
// have.
Config config_for(std::uint16_t port, std::uint64_t interval) {
    auto config =
        Config::validated("https://repo.example/project/", "http://127.0.0.1:" + std::to_string(port) + "/m", interval);
    EXPECT_TRUE(config);
    return *config;
}

std::string manifest_answer(std::string_view version) {
    const std::string body = "[package]\nversion = \"" + std::string(version) + "\"\n";
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(PollLoop, ZeroIntervalLogsAndNeverFetches) {
    test::CapturedLog log("zel_gate::update_check");
    FakeBackend backend([](Peer& peer, FakeBackend& self) {
        self.record(peer.read_head());
        peer.write(manifest_answer("0.24.0"));
    });
    auto status = std::make_shared<SharedStatus>();
    asio::io_context io;
    // Returns without any cancellation, as the token passed here is never cancelled.
    test::run(io, poll_loop(config_for(backend.port(), 0), status, base::CancellationToken()));
    // The repository URL is published even though checks are disabled, so configuring the status
    // does not depend on a fetch.
    EXPECT_EQ(status->snapshot(), (View{"0.23.3", std::nullopt, false, "https://repo.example/project"}));
    // Gives a stray connection time to reach the backend. Without the pause, a count of zero could
    // simply have been read too early.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(backend.accepted(), 0);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[info]"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("automatic update checks disabled by zero interval"), std::string::npos) << lines[0];
}

TEST(PollLoop, AFailedCheckKeepsTheLastGoodStatusAndLogsItsOutermostMessage) {
    test::CapturedLog log("zel_gate::update_check");
    // Incremented by the backend's handler and read by the test, hence atomic.
    std::atomic<int> requests{0};
    FakeBackend backend([&](Peer& peer, FakeBackend& self) {
        self.record(peer.read_head());
        // The first check finds a newer release; the next ones get the connection closed on them.
        if (++requests == 1) peer.write(manifest_answer("0.24.0"));
    });
    auto status = std::make_shared<SharedStatus>();
    base::CancellationToken shutdown;
    asio::io_context io;
    bool ended = false;
    // This just queues the loop, and its first step happens inside run_until. The handler sets
    // ended however the loop finishes, by return or by exception.
    asio::co_spawn(io, poll_loop(config_for(backend.port(), 1), status, shutdown),
                   [&](std::exception_ptr) { ended = true; });

    // Reads the log afresh at every call, so it can serve as a condition for run_until.
    const auto failure_logged = [&] {
        for (const auto& line : log.lines()) {
            if (line.find("update check failed; retrying on the next interval") != std::string::npos) return true;
        }
        return false;
    };
    // The latest version is empty until a check succeeds, so its presence marks the end of the
    // first one.
    ASSERT_TRUE(test::run_until(io, [&] { return status->snapshot().latest_version.has_value(); }));
    const View good{.current_version = "0.23.3",
                    .latest_version = "0.24.0",
                    .update_available = true,
                    .repository_url = "https://repo.example/project"};
    EXPECT_EQ(status->snapshot(), good);
    // The second check, one interval after the first ended, fails.
    ASSERT_TRUE(test::run_until(io, failure_logged));
    // The failure must not clear or alter what the first check found.
    EXPECT_EQ(status->snapshot(), good);
    // Two checks made two requests: the failed one was not repeated before the next interval.
    EXPECT_EQ(requests.load(), 2);
    shutdown.cancel();
    ASSERT_TRUE(test::run_until(io, [&] { return ended; }));

    const auto lines = log.lines();
    // The single line is the failure. Neither the successful check nor the cancellation adds one
    // under this log target.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[debug]"), std::string::npos) << lines[0];
    // Only the outermost message, without its causes.
    EXPECT_TRUE(lines[0].ends_with("error=update version request failed") ||
                lines[0].ends_with("error=update version request failed\n"))
        << lines[0];
}

TEST(PollLoop, CancellationWhileWaitingEndsTheLoopAtOnce) {
    FakeBackend backend([](Peer& peer, FakeBackend& self) {
        self.record(peer.read_head());
        // The same version as the running build, so the check succeeds and records it without
        // reporting an update.
        peer.write(manifest_answer("0.23.3"));
    });
    auto status = std::make_shared<SharedStatus>();
    base::CancellationToken shutdown;
    asio::io_context io;
    bool ended = false;
    // The longest interval allowed, so the loop cannot end its wait by reaching the next check.
    asio::co_spawn(io, poll_loop(config_for(backend.port(), kMaxIntervalSeconds), status, shutdown),
                   [&](std::exception_ptr) { ended = true; });
    ASSERT_TRUE(test::run_until(io, [&] { return status->snapshot().latest_version.has_value(); }));
    EXPECT_FALSE(status->snapshot().update_available);
    // Now waiting a whole interval: the cancellation ends it (the run is bounded far below it).
    io.poll();
    // Polling runs the handlers that are ready and does not wait, so the loop has moved on from
    // the finished check and is still alive.
    EXPECT_FALSE(ended);
    shutdown.cancel();
    ASSERT_TRUE(test::run_until(io, [&] { return ended; }));
    // Still one connection: waking the loop by cancellation must not set off another check.
    EXPECT_EQ(backend.accepted(), 1);
}

}  // namespace
}  // namespace update_check
