/*
 * Checks the chain that keeps agent observations fresh. The due function picks agents,
 * Manager::refresh fetches those and stores the answers, observations_view turns a list of them
 * into JSON, and poll_loop repeats the refresh and asks its host to reconcile after a change.
 * Fetches are faked by coroutines that return canned observations, and the clocks handed to
 * managers are lambdas, so time in those tests moves only when a test moves it. The coroutines run
 * on an io_context local to each test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "docker/manager.h"
#include "docker/poll.h"
#include "json/write.h"
#include "support/async.h"

namespace docker {
namespace {

namespace asio = boost::asio;

Agent agent_named(std::string id, std::uint64_t interval = 60, bool enabled = true) {
    Agent agent;
    agent.id = std::move(id);
    agent.poll_interval_seconds = interval;
    agent.enabled = enabled;
    return agent;
}

TEST(Due, IntervalForceAndEnabled) {
    Observations stored;
    // The stored time is 1,000,000 ms and the default interval is 60 s, so agent "a" becomes due
    // at exactly 1,060,000 ms. The stored entry is a failure, which shows that a failed check also
    // starts the interval.
    stored["a"] = Observation::failure("a", 1'000'000, "x");
    struct Case {
        const char* name;
        Agent agent;
        std::uint64_t now;
        bool force;
        bool expected;
    };
    // Two rows guard unsigned arithmetic. With now at 10, subtracting the stored 1,000,000 would
    // wrap to a huge age and look due. With the largest interval, converting to milliseconds and
    // adding the stored time would wrap to 999,000 and look long past. Both must answer false.
    // Being disabled outranks force, and an agent without a stored entry is due at once, even at
    // time 0.
    const Case cases[] = {
        {"59,999 ms after", agent_named("a"), 1'059'999, false, false},
        {"60,000 ms after", agent_named("a"), 1'060'000, false, true},
        {"forced", agent_named("a"), 1'000'001, true, true},
        {"disabled, even forced", agent_named("a", 60, false), 9'000'000, true, false},
        {"first seen", agent_named("b", 3600), 0, false, true},
        {"clock before the stored time", agent_named("a"), 10, false, false},
        {"interval saturates", agent_named("a", std::numeric_limits<std::uint64_t>::max()), ~0ull, false, false},
    };
    for (const auto& c : cases) EXPECT_EQ(due(c.agent, stored, c.now, c.force), c.expected) << c.name;
}

// A fetch that answers an observation per agent and counts its calls.
struct Counting {
    // Shared, so the test can read the list while fetch closures append to it, and a closure may
    // outlive the Counting that made it.
    std::shared_ptr<std::vector<std::string>> polled = std::make_shared<std::vector<std::string>>();
    Fetch fetch() {
        // Copied to a local so that the lambda captures the list itself and not this.
        auto polled_ = polled;
        // Captures live in the function object and not in the coroutine frame, so the Fetch must
        // outlive the coroutines it starts. The agent is taken by value and therefore does live in
        // the frame.
        return [polled_](Agent agent) -> asio::awaitable<Observation> {
            polled_->push_back(agent.id);
            Inventory inventory;
            inventory.agent_version = "1";
            // The check time is fixed at 100,000 ms, whatever clock the manager uses.
            co_return Observation::success(agent.id, 100'000, inventory);
        };
    }
};

TEST(ManagerRefresh, DueAgentsChangedFlagAndDroppedObservations) {
    asio::io_context io;
    std::uint64_t now = 100'000;
    // The clock reads now by reference, so assigning to the variable moves the manager's time.
    Manager manager([&] { return now; });
    Counting counting;
    base::CancellationToken stop;
    Settings settings;
    // Listed out of alphabetical order on purpose: polling must follow this order while the
    // returned observations are sorted by id, and only unsorted input can tell the two apart.
    settings.agents = {agent_named("zeta"), agent_named("alpha"), agent_named("off", 60, false)};

    auto first = *test::run(io, manager.refresh(settings, false, counting.fetch(), stop));
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->changed);
    EXPECT_EQ(*counting.polled, (std::vector<std::string>{"zeta", "alpha"})) << "configuration order, disabled never";
    ASSERT_EQ(first->observations.size(), 2u);
    EXPECT_EQ(first->observations[0].agent_id, "alpha") << "ascending agent id";

    // Nothing due: no change, no poll.
    now = 100'001;
    auto idle = *test::run(io, manager.refresh(settings, false, counting.fetch(), stop));
    // One millisecond has passed of the 60,000 needed.
    EXPECT_FALSE(idle->changed);
    EXPECT_EQ(counting.polled->size(), 2u);

    // A forced refresh polls every enabled agent and counts as a change even with the same answer.
    auto forced = *test::run(io, manager.refresh(settings, true, counting.fetch(), stop));
    // The fake returns an identical observation each time, so the flag comes from having polled
    // and not from comparing contents. Two enabled agents polled twice make four calls.
    EXPECT_TRUE(forced->changed);
    EXPECT_EQ(counting.polled->size(), 4u);

    // Disabling an agent drops its observation at the next refresh, polling nothing.
    settings.agents[0].enabled = false;
    auto dropped = *test::run(io, manager.refresh(settings, false, counting.fetch(), stop));
    // Index 0 is zeta. Removing a stored entry counts as a change even though no fetch ran, so
    // callers still learn that the view shrank.
    EXPECT_TRUE(dropped->changed);
    EXPECT_EQ(counting.polled->size(), 4u);
    ASSERT_EQ(manager.view().size(), 1u);
    EXPECT_EQ(manager.view()[0].agent_id, "alpha");
    EXPECT_EQ(manager.snapshot().count("zeta"), 0u);
}

TEST(ManagerRefresh, AllDueAgentsArePolledTogetherAndAShutdownStoresNothing) {
    asio::io_context io;
    Manager manager([] { return std::uint64_t{1}; });
    auto running = std::make_shared<std::atomic<int>>(0);
    auto peak = std::make_shared<std::atomic<int>>(0);
    Fetch slow = [running, peak](Agent agent) -> asio::awaitable<Observation> {
        // Each fetch stays counted for its 50 ms wait. The peak can reach 16 only if every fetch
        // starts before the first one finishes; polling one after another would leave it at 1.
        const int now = ++*running;
        if (now > *peak) *peak = now;
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
        co_await timer.async_wait(asio::use_awaitable);
        --*running;
        co_return Observation::failure(agent.id, 1, "slow");
    };
    Settings settings;
    // None of these ids has a stored observation, so all 16 are due without force.
    for (int i = 0; i < 16; ++i) settings.agents.push_back(agent_named("a" + std::to_string(i)));
    base::CancellationToken stop;
    auto done = *test::run(io, manager.refresh(settings, false, slow, stop));
    ASSERT_TRUE(done);
    EXPECT_EQ(peak->load(), 16);
    EXPECT_EQ(done->observations.size(), 16u);

    // A fresh manager is needed here, since the first one already holds 16 observations and could
    // not show that nothing was stored.
    Manager other([] { return std::uint64_t{1}; });
    base::CancellationToken cancelled;
    cancelled.cancel();
    // The token is cancelled before the call, and the refresh then returns no value at all, which
    // differs from a result with changed set to false.
    auto cut = *test::run(io, other.refresh(settings, false, slow, cancelled));
    EXPECT_FALSE(cut.has_value());
    EXPECT_TRUE(other.view().empty());
}

TEST(ObservationView, MembersInByteOrderWithNullsAndWithoutTheOlderPair) {
    Inventory inventory;
    inventory.agent_version = "1.2";
    inventory.hostname = "h";
    inventory.observed_at = "t";
    // The initializer order is ip, source, interface, scope, while the JSON below prints these
    // members alphabetically.
    inventory.addresses = {HostAddress{"10.0.0.1", "interface", "eth0", "private"}};
    Service service;
    service.key = "web";
    service.technical_name = "web";
    service.container_id = "c";
    service.container_name = "n";
    service.image = "i";
    service.private_port = 80;
    service.protocol = "tcp";
    service.bindings = {Binding{"0.0.0.0", 8080}};
    inventory.services = {service};
    const std::vector<Observation> list = {Observation::success("a", 7, inventory),
                                           Observation::failure("b", 8, "Docker agent returned 401 Unauthorized")};
    // The whole text is compared, so a renamed, added or reordered member fails here. Text members
    // left unset, such as public_ip, print as empty strings, whereas the missing error or
    // inventory prints as null.
    EXPECT_EQ(
        json::to_compact(observations_view(list)),
        R"([{"agent_id":"a","checked_at_unix_ms":7,"error":null,"inventory":{"addresses":[{"interface":"eth0",)"
        R"("ip":"10.0.0.1","scope":"private","source":"interface"}],"agent_version":"1.2","certificate_sha256":"",)"
        R"("hostname":"h","observed_at":"t","public_ip":"","public_ip_source":"","services":[{"bindings":)"
        R"([{"bind_ip":"0.0.0.0","public_port":8080}],"container_id":"c","container_name":"n","image":"i",)"
        R"("key":"web","private_port":80,"protocol":"tcp","technical_name":"web"}]},"ok":true},)"
        R"({"agent_id":"b","checked_at_unix_ms":8,"error":"Docker agent returned 401 Unauthorized",)"
        R"("inventory":null,"ok":false}])");
}

// A host whose settings the test sets and whose reconciles it counts.
class Host final : public PollHost {
public:
    Settings settings;
    std::atomic<int> reconciles{0};
    Settings docker_settings() const override { return settings; }
    asio::awaitable<base::Status> reconcile_observations() override {
        ++reconciles;
        co_return base::Status{};
    }
};

TEST(PollLoop, ReconcilesOnlyWhenSomethingChangedAndEndsOnShutdown) {
    asio::io_context io;
    auto host = std::make_shared<Host>();
    // This clock stays at 1 while Counting stamps 100,000, so after its first poll the agent is
    // never due again.
    auto manager = std::make_shared<Manager>([] { return std::uint64_t{1}; });
    Counting counting;
    base::CancellationToken shutdown;
    bool ended = false;
    PollOptions options;
    // A short pause lets several rounds of the loop fit in each 40 ms window below, so an unwanted
    // extra reconcile would show up.
    options.pause = std::chrono::milliseconds(5);
    asio::co_spawn(io, poll_loop(host, manager, counting.fetch(), shutdown, options),
                   [&](std::exception_ptr) { ended = true; });

    // No agents, no observations: nothing is polled or reconciled.
    io.run_for(std::chrono::milliseconds(40));
    EXPECT_EQ(host->reconciles.load(), 0);

    host->settings.agents = {agent_named("a")};
    ASSERT_TRUE(test::run_until(io, [&] { return host->reconciles.load() == 1; }));
    io.run_for(std::chrono::milliseconds(40));
    EXPECT_EQ(host->reconciles.load(), 1) << "the interval has not passed: no change";

    // With no agents left, the stored observation is dropped, and that change alone triggers the
    // second reconcile. The poll count stays at one.
    host->settings.agents.clear();
    ASSERT_TRUE(test::run_until(io, [&] { return host->reconciles.load() == 2; })) << "the dropped observation";
    io.run_for(std::chrono::milliseconds(40));
    EXPECT_EQ(host->reconciles.load(), 2);
    EXPECT_EQ(counting.polled->size(), 1u);

    // The loop has no other reason to stop here, as the host is still alive.
    shutdown.cancel();
    ASSERT_TRUE(test::run_until(io, [&] { return ended; }));
}

TEST(PollLoop, EndsWhenTheHostIsGone) {
    asio::io_context io;
    auto host = std::make_shared<Host>();
    auto manager = std::make_shared<Manager>();
    bool ended = false;
    std::weak_ptr<PollHost> weak = host;
    // This was the only owner, so the weak pointer has expired before the loop first runs. The
    // token passed below is never cancelled, which leaves the missing host as the reason to end.
    host.reset();
    asio::co_spawn(io, poll_loop(weak, manager, Counting{}.fetch(), base::CancellationToken{}),
                   [&](std::exception_ptr) { ended = true; });
    ASSERT_TRUE(test::run_until(io, [&] { return ended; }));
}

}  // namespace
}  // namespace docker
