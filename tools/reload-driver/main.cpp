// zg-reload-driver: runs the real serve command and, once it serves, changes its configuration
// through the update road every interval: it alternates between two documents that differ in
// their routes and in the cache view, and every fifth step reloads the certificates instead.
// With --docker-agent URL it first adds that agent (assignment "demo", host
// demo.docker.bench.test, target 127.0.0.1) and polls it once, then forces a Docker refresh
// every interval instead (each one reconciles). Not installed; used by bench/reload/run and the
// end-to-end tests.
//
//   zg-reload-driver [--interval-ms N] [--no-updates] [--docker-agent URL] -- <zel-gate arguments,
//                    ending with serve ...>
//
// On exit it prints "updates applied: N", "reloads applied: N", "refreshes applied: N" and
// "updates failed: N" to standard output.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/logging.h"
#include "main/environment.h"
#include "main/parse_command_line.h"
#include "main/serve_command.h"
#include "update_check/config.h"

namespace {

namespace asio = boost::asio;

// Runs serve and the load that drives it on one io_context. main hands cli::run an observer; when
// serve calls it with its App, the observer spawns docker_drive or drive beside serve and returns
// without waiting. That coroutine works through the App and records each outcome in a Tally shared
// by pointer. The counters need no lock because main's thread alone runs the io_context, and main
// prints them once io.run() has returned.
struct Tally {
    std::uint64_t updates = 0;
    std::uint64_t reloads = 0;
    std::uint64_t refreshes = 0;
    std::uint64_t failed = 0;
};

// The published document with one agent at `endpoint` publishing its service "demo".
config::Config with_agent(const config::Config& base, const std::string& endpoint) {
    // Works on a clone, so the published document that `base` refers to stays as it is.
    config::Config document = base.clone();
    docker::Agent agent;
    agent.id = "bench";
    agent.name = "bench";
    agent.endpoint = endpoint;
    agent.token = std::string(32, 't');
    agent.base_domain = "docker.bench.test";
    agent.poll_interval_seconds = 3600;
    agent.default_target_ip = net::IpAddress::v4(127, 0, 0, 1);
    // front() needs a non-empty list; without endpoints, listener_ids keeps its default.
    if (!document.listeners.endpoints.empty()) agent.listener_ids = {document.listeners.endpoints.front().id};
    docker::Assignment assignment;
    assignment.service_key = "demo";
    assignment.hostname = "demo";
    assignment.health_check.mode = balance::HealthMode::off;
    agent.assignments = {assignment};
    // Replaces the whole list, so agents already in the base document are dropped.
    document.docker_agents.agents = {agent};
    return document;
}

// The parameters are taken by value because the coroutine outlives the observer call that starts
// it.
asio::awaitable<void> docker_drive(std::shared_ptr<runtime::App> app, std::string endpoint, bool refreshes,
                                   std::chrono::milliseconds interval, std::shared_ptr<Tally> tally) {
    const auto expected = static_cast<std::uint64_t>(app->load()->revision);
    auto added = co_await app->update_as("bench:reload", expected, with_agent(*app->load()->config, endpoint));
    if (!added) {
        ++tally->failed;
        std::fprintf(stderr, "adding the Docker agent failed: %s\n", added.error().message.c_str());
        // Only the driving ends here: serve keeps running, and the failure shows up in the tally.
        co_return;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The first pass polls at once, without waiting. With `refreshes` false it is also the last;
    // otherwise passes follow at the interval until shutdown.
    for (bool first = true; first || (refreshes && !app->shutdown.is_cancelled()); first = false) {
        if (!first) {
            timer.expires_after(interval);
            co_await timer.async_wait(asio::use_awaitable);
            // Shutdown may arrive during the wait, which it does not cut short, so it is checked
            // again before another refresh starts.
            if (app->shutdown.is_cancelled()) break;
        }
        auto refreshed = co_await app->refresh_docker();
        if (!refreshed) {
            ++tally->failed;
            std::fprintf(stderr, "refresh failed: %s\n", refreshed.error().message.c_str());
        } else if (!first) {
            // The initial poll is left out of this count, though its failure does add to `failed`.
            ++tally->refreshes;
        }
    }
}

// The two documents: the published one with one route more or less on its first vhost (or a
// second vhost when it has none) and a different cache size.
config::Config variant(const config::Config& base, bool second) {
    config::Config document = base.clone();
    // Computed from `base` each time, so the size never drifts: a base of 1000 gives 1001, 1000,
    // 1001 and so on.
    document.cache.max_entries = second ? base.cache.max_entries + 1 : base.cache.max_entries;
    if (second) {
        // With no vhost to extend, the two documents differ in the cache size alone.
        if (!document.vhosts.empty()) {
            // Copies the first route, so the added one keeps its settings apart from id and
            // prefix. Being a value, it stays valid when push_back reallocates the vector.
            auto route =
                document.vhosts.front().routes.empty() ? vhost::PathRoute{} : document.vhosts.front().routes.front();
            route.id = "reload-bench";
            route.path_prefix = "/reload-bench";
            document.vhosts.front().routes.push_back(std::move(route));
        }
    }
    return document;
}

asio::awaitable<void> drive(std::shared_ptr<runtime::App> app, std::chrono::milliseconds interval,
                            std::shared_ptr<Tally> tally) {
    // Cloned once, before the first update. Building each variant from this copy keeps the extra
    // route from piling up, but a change someone else publishes meanwhile is overwritten by the
    // next update.
    const auto base = app->load()->config->clone();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (std::uint64_t step = 1; !app->shutdown.is_cancelled(); ++step) {
        timer.expires_after(interval);
        co_await timer.async_wait(asio::use_awaitable);
        if (app->shutdown.is_cancelled()) break;
        // Steps 1 to 4 send the variants second, base, second, base; step 5 reloads. Step 6 is
        // even, so it sends base again, the same document as step 4.
        if (step % 5 == 0) {
            auto reloaded = co_await app->reload_certificates();
            if (reloaded) {
                ++tally->reloads;
            } else {
                ++tally->failed;
                std::fprintf(stderr, "reload failed: %s\n", reloaded.error().message.c_str());
            }
            continue;
        }
        // Read anew at each step, since the revision can have moved since the previous one.
        const auto expected = static_cast<std::uint64_t>(app->load()->revision);
        auto applied = co_await app->update_as("bench:reload", expected, variant(base, step % 2 == 1));
        if (applied) {
            ++tally->updates;
        } else {
            ++tally->failed;
            std::fprintf(stderr, "update failed: %s\n", applied.error().message.c_str());
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::chrono::milliseconds interval(50);
    bool updates = true;
    std::string docker_agent;
    int i = 1;
    for (; i < argc; ++i) {
        // Without "--" the loop runs to argc and `arguments` ends up empty.
        if (std::strcmp(argv[i], "--") == 0) {
            ++i;
            break;
        }
        // An option given last, with no value after it, fails this test and ends in the usage
        // message.
        if (std::strcmp(argv[i], "--interval-ms") == 0 && i + 1 < argc) {
            interval = std::chrono::milliseconds(std::stoll(argv[++i]));
        } else if (std::strcmp(argv[i], "--no-updates") == 0) {
            updates = false;
        } else if (std::strcmp(argv[i], "--docker-agent") == 0 && i + 1 < argc) {
            docker_agent = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: zg-reload-driver [--interval-ms N] [--no-updates] [--docker-agent URL] -- ARGS...\n");
            return 2;
        }
    }
    std::vector<std::string> arguments(argv + i, argv + argc);
    base::logging::install();
    auto parsed = cli::parse_command_line(arguments, cli::Environment::from_entries(environ));
    // Parsing can succeed with something other than cli::Parsed, so the alternative is checked
    // before std::get, which would throw.
    if (!parsed || !std::holds_alternative<cli::Parsed>(*parsed)) {
        std::fprintf(stderr, "zg-reload-driver: the arguments must name a serve command\n");
        return 2;
    }
    auto& p = std::get<cli::Parsed>(*parsed);
    // Null for no command or for a different one. The pointer refers into `parsed`, which must
    // therefore outlive its use.
    const auto* serve = p.cli.command ? std::get_if<cli::ServeCommand>(&*p.cli.command) : nullptr;
    if (!serve) {
        std::fprintf(stderr, "zg-reload-driver: the arguments must name a serve command\n");
        return 2;
    }
    auto update_check = update_check::Config::embedded();
    if (!update_check) return 1;

    asio::io_context io;
    base::BlockingPool pool;
    auto tally = std::make_shared<Tally>();
    // Stays empty with --no-updates and no agent, so serve then runs without a driver.
    cli::ServeObserver observer;
    if (!docker_agent.empty()) {
        // `updates` becomes docker_drive's `refreshes`: with --no-updates the agent is still added
        // and polled once. `io` can be captured by reference because it lives in main until the
        // end.
        observer = [&io, interval, tally, docker_agent, updates](const std::shared_ptr<runtime::App>& app) {
            asio::co_spawn(io, docker_drive(app, docker_agent, updates, interval, tally), asio::detached);
        };
    } else if (updates) {
        observer = [&io, interval, tally](const std::shared_ptr<runtime::App>& app) {
            asio::co_spawn(io, drive(app, interval, tally), asio::detached);
        };
    }
    base::Status status;
    asio::co_spawn(
        io,
        cli::run(p.cli.data_dir, std::move(*update_check), p.cli.admin_listen, serve->options, p.locks, pool, observer),
        [&](std::exception_ptr error, base::Status result) {
            // An exception from serve becomes a failed status here, so the counts are still
            // printed.
            status = error ? base::fail("serve ended with an exception") : std::move(result);
        });
    // Returns when no work is left, so both serve and the driving coroutine are done and the tally
    // is final.
    io.run();
    std::printf("updates applied: %llu\nreloads applied: %llu\nrefreshes applied: %llu\nupdates failed: %llu\n",
                static_cast<unsigned long long>(tally->updates), static_cast<unsigned long long>(tally->reloads),
                static_cast<unsigned long long>(tally->refreshes), static_cast<unsigned long long>(tally->failed));
    std::fflush(stdout);
    // Only serve's own result sets the exit status; failed updates or reloads appear just in the
    // counts.
    if (!status) {
        std::fputs(status.error().report().c_str(), stderr);
        return 1;
    }
    return 0;
}
