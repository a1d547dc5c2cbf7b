// The pieces of serve that run without sockets: the administration binding rule, the seed
// document, the run-loop outcome and the order of the shutdown.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/logging.h"
#include "base/timeout.h"
#include "main/serve_stages.h"
#include "support/app_fixture.h"
#include "support/captured_log.h"

namespace cli {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using app_test::AppTest;

net::SocketAddress address(std::string_view text) { return *net::parse_socket_address(text); }

TEST(ServeStages, CacheHandoffLogLines) {
    struct Case {
        bool managed_update;
        bool finished;
        std::uint64_t moved;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {true, false, 3, {"warning managed-update hot-to-cold cache handoff exceeded its shutdown budget"}},
        {true, true, 3, {"info managed update moved hot cache objects to cold storage moved=3"}},
        {true, true, 0, {}},
        {false, false, 0, {"warning cold-cache shutdown flush exceeded graceful shutdown timeout"}},
        {false, true, 2, {"info flushed hot cache objects to cold storage before shutdown moved=2"}},
        {false, true, 0, {}},
    };
    for (const auto& c : cases) {
        test::CapturedLog captured("zel_gate", "%l %v");
        log_cache_handoff(c.managed_update, c.finished, c.moved);
        std::vector<std::string> lines = captured.lines();
        for (auto& line : lines) {
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        }
        EXPECT_EQ(lines, c.lines) << "managed=" << c.managed_update << " finished=" << c.finished
                                  << " moved=" << c.moved;
    }
}

TEST(ServeStages, AdministrationBindingAndLoopback) {
    struct Case {
        const char* address;
        bool tls;
        bool allow;
        std::string outcome;  // "local", "remote" or the error
    };
    const std::string refused = "remote plain-HTTP administration requires --allow-remote-admin";
    const Case cases[] = {
        {"127.0.0.1:9090", false, false, "local"}, {"127.9.9.9:9090", false, false, "local"},
        {"[::1]:9090", false, false, "local"},     {"[::ffff:127.0.0.1]:9090", false, false, refused},
        {"10.0.0.1:9090", false, false, refused},  {"10.0.0.1:9090", true, false, "remote"},
        {"0.0.0.0:9090", false, true, "remote"},   {"[::]:9090", false, false, refused},
    };
    for (const auto& c : cases) {
        auto result = validate_admin_binding(address(c.address), c.tls, c.allow);
        const std::string got = result ? (*result ? "remote" : "local") : result.error().joined();
        EXPECT_EQ(got, c.outcome) << c.address << " tls=" << c.tls << " allow=" << c.allow;
    }
}

TEST(ServeStages, SeedDocuments) {
    ServeOptions options;
    options.proxy_listen = address("127.0.0.1:18080");
    options.tls_listen = address("127.0.0.1:18443");
    const auto listeners = settings::Listeners::from_startup(options.proxy_listen, options.tls_listen);

    const auto plain = seed_document(options, listeners);
    EXPECT_EQ(plain.listeners, listeners);
    EXPECT_TRUE(plain.vhosts.empty());
    ASSERT_TRUE(plain.pages.direct_ip && plain.pages.unknown_host);
    EXPECT_EQ(plain.pages.direct_ip->kind, pages::Kind::welcome);
    EXPECT_EQ(*plain.pages.direct_ip, *plain.pages.unknown_host);

    options.demo = true;
    const auto demo = seed_document(options, listeners);
    EXPECT_EQ(demo.listeners, listeners);
    ASSERT_EQ(demo.vhosts.size(), 1u);
    EXPECT_EQ(demo.vhosts[0].frontend.listener_ids, (std::vector<std::string>{"http", "https"}));
    EXPECT_FALSE(demo.pages.direct_ip);
}

asio::awaitable<base::Status> never() {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
    co_return base::fail("never");
}
asio::awaitable<base::Status> after(std::chrono::milliseconds d, base::Status status) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
    co_return status;
}
asio::awaitable<base::Status> explode() {
    co_await base::sleep_for(std::chrono::milliseconds(5));
    throw std::runtime_error("listener exploded");
}

TEST(ServeStages, RunLoopOutcomes) {
    using namespace std::chrono_literals;
    enum class Listener { none, runs, fails, succeeds, throws };
    struct Case {
        const char* name;
        bool signal_fires;
        base::Status signal;
        Listener listener;
        std::string outcome;  // "" for success
    };
    const Case cases[] = {
        {"signal", true, {}, Listener::runs, ""},
        {"signal handler failed", true, base::fail("signal wait failed"), Listener::runs, "signal wait failed"},
        {"no listener", false, {}, Listener::none, "all listeners stopped"},
        {"listener failed", false, {}, Listener::fails, "listener accept failed: bad socket"},
        {"listener returned", false, {}, Listener::succeeds, "listener stopped unexpectedly"},
        {"listener threw", false, {}, Listener::throws, "task failed with an exception: listener exploded"},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        base::JoinSet listeners;
        switch (c.listener) {
            case Listener::none: break;
            case Listener::runs: listeners.spawn(io.get_executor(), never()); break;
            case Listener::fails:
                listeners.spawn(io.get_executor(),
                                after(5ms, base::fail(base::Error("bad socket").context("listener accept failed"))));
                break;
            case Listener::succeeds: listeners.spawn(io.get_executor(), after(5ms, {})); break;
            case Listener::throws: listeners.spawn(io.get_executor(), explode()); break;
        }
        auto signal = c.signal_fires ? after(5ms, c.signal) : never();
        auto outcome = test::run(io, wait_for_stop(listeners, std::move(signal)));
        ASSERT_TRUE(outcome) << c.name;
        EXPECT_EQ(*outcome ? "" : outcome->error().joined(), c.outcome) << c.name;
        listeners.abort_all();
        while (test::run(io, listeners.join_next()).value_or(std::nullopt)) {
        }
    }
}

TEST_F(AppTest, ShutdownWaitsForTheUpdateInFlightBeforeTheCacheHandoff) {
    for (const bool managed_update : {false, true}) {
        SCOPED_TRACE(managed_update ? "managed update" : "plain shutdown");
        if (app) test::run(io, app->store.close());
        app.reset();
        fs::remove(db_path());
        fs::remove_all(dir_ / "cache");
        fs::remove(dir_ / ".managed-update");
        if (managed_update) std::ofstream(dir_ / ".managed-update") << "";
        // Without the marker the flush follows the settings, with it the flush is forced.
        auto document = app_test::base_document();
        document.cache.cold_enabled = true;
        document.cache.cold_on_shutdown = !managed_update;
        start(document.clone());
        // One hot object, which the handoff writes to disk.
        auto ticket = cache->ticket_scoped(cache->revision(), "site", "http", "example.com", "/a", {});
        ASSERT_TRUE(ticket);
        cache::Entry entry;
        entry.headers = std::make_shared<const http::Headers>();
        entry.body = std::make_shared<const std::string>("body");
        entry.scope = "site";
        entry.domain = "example.com";
        entry.path = entry.target = "/a";
        entry.ttl = 60;
        entry.stored_instant = entry.resident_since = std::chrono::steady_clock::now();
        entry.size = 1024;
        ASSERT_TRUE(cache->insert_inner(*ticket, std::move(entry), document.cache, true));

        test::CapturedLog captured("zel_gate", "%l %v");
        std::int64_t published_at_flush = -1;
        std::size_t free_permits_at_flush = 0;
        cache->set_cold_hook([&](cache::Cache::ColdStep step, const cache::Key&) {
            if (step != cache::Cache::ColdStep::create_shard) return;
            published_at_flush = app->load()->revision;
            free_permits_at_flush = app->update_permits->available();
        });
        // The update's compile is held, so it is still in flight when the shutdown begins.
        auto gate = docker->hold();
        auto entered = docker->entered();
        using Result = std::expected<config::Envelope, config::UpdateError>;
        std::optional<Result> updated;
        asio::co_spawn(io, app->update_as("admin", 0, document.clone()),
                       [&](std::exception_ptr, Result r) { updated = std::move(r); });
        ASSERT_TRUE(test::run_until(
            io, [&] { return entered.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        bool shut = false;
        base::JoinSet listeners;
        asio::co_spawn(io, shut_down(*app, listeners, dir_, std::chrono::seconds(1)),
                       [&](std::exception_ptr) { shut = true; });
        test::run_until(io, [&] { return app->shutdown.is_cancelled(); });
        EXPECT_FALSE(shut);
        gate->set_value();
        ASSERT_TRUE(test::run_until(io, [&] { return shut; }));
        ASSERT_TRUE(updated && *updated);
        EXPECT_EQ(published_at_flush, 1);
        EXPECT_EQ(free_permits_at_flush, runtime::kUpdatePermits);
        EXPECT_EQ(cache->hot_entries(), 0u);
        EXPECT_EQ(cache->cold_entries(), 1u);
        EXPECT_EQ(cache->counters().hot_demotions.load(), 1u);
        const std::string moved_line = managed_update
                                           ? "info managed update moved hot cache objects to cold storage moved=1"
                                           : "info flushed hot cache objects to cold storage before shutdown moved=1";
        const auto lines = captured.lines();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.starts_with(moved_line);
        })) << testing::PrintToString(lines);
        // The store is closed: later work is refused.
        EXPECT_FALSE(test::run(io, app->store.load_configuration()).value());
        cache->set_cold_hook(nullptr);
    }
}

}  // namespace
}  // namespace cli
