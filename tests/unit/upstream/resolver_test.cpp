/*
 * Checks how GuardedResolver filters, limits and times out name lookups. Most tests inject a
 * lookup function, so answers are fixed and no real DNS is needed; the last one uses the system's
 * resolver. Gate holds injected lookups open so that the slot and time limits can be observed
 * while they are still running. Each test drives the coroutines through an io_context, either with
 * the resolve() helper or with its own when several lookups must overlap.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "support/async.h"
#include "upstream/resolver.h"

namespace {

using upstream::GuardedResolver;

// The result is dereferenced unchecked, so pass only valid address literals.
net::IpAddress ip(std::string_view text) { return *net::parse_ip_address(text); }

// With the default argument private addresses are refused; the localhost test passes true.
upstream::AddressPolicy policy(bool allow_private = false) {
    vhost::Backend b;
    b.url = "http://backend.example";
    b.allow_private = allow_private;
    return *upstream::AddressPolicy::create(b);
}

// A lookup that blocks until released.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> entered{0};
    void release() {
        // The flag changes under the mutex, so a waiter between its check and its sleep cannot
        // miss the notification. The gate never closes again, and later lookups pass straight
        // through.
        std::lock_guard lock(mutex);
        open = true;
        cv.notify_all();
    }
    void wait() {
        // Counted before blocking, so a test can wait until a known number of lookups are held
        // here.
        ++entered;
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return open; });
    }
};

upstream::Lookup answers(std::vector<net::IpAddress> list) {
    // The list is captured by value, so the lookup stays usable after the caller's vector is gone.
    return [list](const std::string&) -> base::Result<std::vector<net::IpAddress>> { return list; };
}

base::Result<std::vector<net::IpAddress>> resolve(const GuardedResolver& resolver, const std::string& name) {
    boost::asio::io_context io;
    // The outer dereference unwraps what test::run returns; the lookup's own success or error is
    // still inside the returned Result.
    return *test::run(io, resolver.resolve(name));
}

TEST(GuardedResolver, AnswersUnderThePolicy) {
    std::vector<net::IpAddress> many;
    for (int i = 1; i <= 33; ++i) many.push_back(net::IpAddress::v4(93, 184, 216, static_cast<std::uint8_t>(i)));
    const std::vector<net::IpAddress> thirty_two(many.begin(), many.begin() + 32);

    struct Case {
        const char* name;
        std::vector<net::IpAddress> answers;
        // Zero means the lookup must fail, and only then are kind and message compared; an empty
        // message leaves the text unchecked.
        std::size_t kept;
        base::ErrorKind kind;
        std::string message;
    };
    // The cases pin both sides of the limit: 32 pass, 33 fail as a whole instead of being cut
    // short. Three answers with one repeated leave two. A single loopback address refuses the
    // public one beside it too, so a mixed answer yields nothing.
    const std::vector<Case> cases = {
        {"32 answers", thirty_two, 32, base::ErrorKind::none, ""},
        {"33 answers", many, 0, base::ErrorKind::dns, "too many DNS answers"},
        {"duplicates dropped",
         {ip("93.184.216.34"), ip("93.184.216.34"), ip("2606:2800::1")},
         2,
         base::ErrorKind::none,
         ""},
        {"one loopback answer refuses the name",
         {ip("93.184.216.34"), ip("127.0.0.1")},
         0,
         base::ErrorKind::policy,
         ""},
        {"nothing", {}, 0, base::ErrorKind::dns, "DNS returned no usable addresses"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GuardedResolver resolver(policy(), std::nullopt, {.lookup = answers(c.answers)});
        auto got = resolve(resolver, "backend.example");
        if (c.kept > 0) {
            ASSERT_TRUE(got) << got.error().joined();
            EXPECT_EQ(got->size(), c.kept);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().kind(), c.kind);
            EXPECT_EQ(got.error().side(), base::ErrorSide::backend);
            if (!c.message.empty()) {
                EXPECT_EQ(got.error().message(), c.message);
            }
        }
    }

    // A lookup's own failure is a DNS failure, whatever its text.
    GuardedResolver failing(policy(), std::nullopt,
                            {.lookup = [](const std::string&) -> base::Result<std::vector<net::IpAddress>> {
                                return base::fail("no such host");
                            }});
    auto failed = resolve(failing, "backend.example");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), base::ErrorKind::dns);
    EXPECT_EQ(failed.error().side(), base::ErrorSide::backend);
    EXPECT_EQ(failed.error().message(), "no such host");
}

TEST(GuardedResolver, ConnectHostReplacesTheRequestedName) {
    std::string asked;
    // The override is written in brackets, as in a URL, but the lookup must receive the bare
    // address, and "tls-name.example" must not reach it.
    GuardedResolver resolver(policy(), std::string("[2606:2800::1]"),
                             {.lookup = [&](const std::string& name) -> base::Result<std::vector<net::IpAddress>> {
                                 asked = name;
                                 return std::vector{ip("2606:2800::1")};
                             }});
    ASSERT_TRUE(resolve(resolver, "tls-name.example"));
    EXPECT_EQ(asked, "2606:2800::1");
}

TEST(GuardedResolver, SlotsAreLimitedAndReturnWhenLookupsFinish) {
    // The semaphore is as large as the number of lookups started below, so they use it up exactly.
    auto slots = base::Semaphore::create(upstream::kDnsSlots);
    Gate gate;
    GuardedResolver resolver(policy(), std::nullopt,
                             {.lookup = [&](const std::string&) -> base::Result<std::vector<net::IpAddress>> {
                                  gate.wait();
                                  return std::vector{ip("93.184.216.34")};
                              },
                              .slots = slots});
    boost::asio::io_context io;
    // A plain int is enough because it changes only in completion handlers run by io, whereas the
    // gate's counter is atomic because lookups run on other threads.
    int finished = 0;
    for (std::size_t i = 0; i < upstream::kDnsSlots; ++i) {
        boost::asio::co_spawn(io, resolver.resolve("backend.example"), [&](std::exception_ptr, auto result) {
            EXPECT_TRUE(result);
            ++finished;
        });
    }
    // Wait until every lookup is inside the gate; only then are all slots surely taken and the
    // next refusal is certain.
    ASSERT_TRUE(test::run_until(io, [&] { return gate.entered.load() == static_cast<int>(upstream::kDnsSlots); }));
    // The 17th fails at once.
    auto refused = *test::run(io, resolver.resolve("backend.example"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "DNS worker limit reached");
    EXPECT_EQ(refused.error().kind(), base::ErrorKind::dns);

    gate.release();
    ASSERT_TRUE(test::run_until(io, [&] { return finished == static_cast<int>(upstream::kDnsSlots); }));
    // Succeeds only if the finished lookups gave their slots back; the open gate lets this one
    // through.
    EXPECT_TRUE(*test::run(io, resolver.resolve("backend.example")));
}

TEST(GuardedResolver, StuckLookupGivesUpButKeepsItsSlot) {
    auto slots = base::Semaphore::create(1);
    // Shared ownership keeps the gate alive for the blocked lookup, which can outlast the resolve
    // call that started it.
    auto gate = std::make_shared<Gate>();
    GuardedResolver resolver(policy(), std::nullopt,
                             {.lookup = [gate](const std::string&) -> base::Result<std::vector<net::IpAddress>> {
                                  gate->wait();
                                  return std::vector{ip("93.184.216.34")};
                              },
                              .time_limit = std::chrono::milliseconds(100),
                              .slots = slots});
    // The gate is still closed, so the 100 ms limit must end this call.
    auto got = resolve(resolver, "backend.example");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "DNS lookup timed out");
    EXPECT_EQ(got.error().kind(), base::ErrorKind::timeout);
    EXPECT_EQ(slots->available(), 0u);  // the system call still runs
    gate->release();
    // The slot comes back on another thread some time after the release, so poll for it: 1000
    // tries of 5 ms allow about five seconds.
    for (int i = 0; i < 1000 && slots->available() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(slots->available(), 1u);
}

TEST(GuardedResolver, SystemResolverFindsLocalhost) {
    // localhost resolves to a loopback address, which the default policy refuses, so private
    // addresses are allowed here.
    GuardedResolver resolver(policy(true), std::nullopt);
    auto got = resolve(resolver, "localhost");
    ASSERT_TRUE(got) << got.error().joined();
    EXPECT_FALSE(got->empty());
}

}  // namespace
