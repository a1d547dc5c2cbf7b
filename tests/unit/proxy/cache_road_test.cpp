/*
 * Walks requests through the cache's steps by hand, with a canned origin answer in place of a
 * backend, and checks when a key is marked to pass, when it fills and when a stale copy may
 * answer. The fixture's `to_origin` takes a request up to the point where it would leave for the
 * origin, and `run` goes on to feed in the origin's answer. Runs within one test share one cache,
 * so their order matters: earlier ones store the objects or set the marks that later ones rely on.
 * Cache settings are read anew for each request.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/error.h"
#include "cache/cache.h"
#include "model/config/document.h"
#include "proxy/cache_refresh.h"
#include "proxy/cache_road.h"
#include "proxy/flow.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Also the default response of an Exchange, so a plain `run({})` is a GET of "/a" that the origin
// refuses to have stored.
const Fields kNoStore = {{"cache-control", "no-store"}};
const Fields kStorable = {{"cache-control", "max-age=60"}};

// One request's way along the cache road, its origin answer included.
struct Exchange {
    // The cases fill these members by position, so their order is part of how the tables read.
    http::MethodKind method = http::MethodKind::get;
    Fields request;
    std::uint16_t status = 200;
    // An explicit {} in a case replaces this default with no headers at all. That is how the "no
    // lifetime" case differs from "no-store".
    Fields response = kNoStore;
    std::string target = "/a";
};

// A request on the road, up to where it goes to the origin.
struct Trip {
    // Members are constructed in the order they are declared, so `request` has to stay above
    // `flow`, whose constructor takes it.
    explicit Trip(proxy::Services& services) : flow(request, services) {}
    http::Request request;
    proxy::Flow flow;
    proxy::CacheRoad road;
    // The cache's own answer, when it gave one.
    std::optional<http::Response> answer;
};

// GoogleTest builds a new fixture for each test, so stored objects and pass marks last through one
// test and do not reach the next.
class CacheRoad : public ::testing::Test {
protected:
    CacheRoad() {
        // The cache is created from default settings. `settings_` reaches the road only through
        // the config snapshot of each trip, so changing it later does not rebuild the cache or
        // drop what it holds.
        cache_ = cache::Cache::create(1, cache::Settings{});
        services_.cache = cache_;
    }

    // The road's steps before the origin, as the backend stage takes them, with `settings_` in
    // force.
    std::unique_ptr<Trip> to_origin(const Exchange& exchange) {
        // Copies `settings_` into a config of its own, so a later change to the fixture's settings
        // does not touch a trip already under way.
        auto config = std::make_shared<config::Config>();
        config->cache = settings_;
        auto snapshot = std::make_shared<config::Snapshot>();
        snapshot->config = std::move(config);
        snapshot->cache_revision = 1;

        // Held by pointer so that the trip can be handed back without moving the request away from
        // the flow that was built on it.
        auto trip = std::make_unique<Trip>(services_);
        trip->request.method = exchange.method;
        trip->request.target = exchange.target;
        for (const auto& [name, value] : exchange.request) trip->request.headers.append(std::string_view(name), value);
        proxy::Flow& flow = trip->flow;
        flow.snapshot = std::move(snapshot);
        flow.authority = flow.host = "app.test";
        flow.routing_path = exchange.target;

        proxy::CacheRoad& road = trip->road;
        // The steps share `road` and `flow` and run in this order: admission and the first policy
        // come before a ticket is issued, and cache_answer works on the state they leave. A
        // passing key, for example, gets there without a ticket.
        proxy::cache_admit(road, flow, route_, false);
        proxy::cache_first_policy(road, flow);
        proxy::cache_issue_ticket(road, flow);
        bool answered = false;
        // The lambda may capture locals by reference because on_loop returns only once the loop
        // has run out of work.
        on_loop([&]() -> asio::awaitable<void> {
            answered = co_await proxy::cache_answer(road, flow, source_, "origin", trip->answer);
        });
        // Clearing the answer lets callers take its mere presence as proof that the cache
        // answered. Only a request that goes on to the origin has its upstream form changed.
        if (!answered) {
            trip->answer.reset();
            proxy::cache_change_upstream(road, trip->request);
        }
        return trip;
    }

    // The whole way for `exchange`, the origin answering when the cache does not; with
    // `read_body` the client reads the answer to its end (a fill completes). The road as it ended;
    // `answered` tells whether the cache answered.
    proxy::CacheRoad run(const Exchange& exchange, bool* answered = nullptr, bool read_body = false) {
        std::unique_ptr<Trip> trip = to_origin(exchange);
        if (answered != nullptr) *answered = trip->answer.has_value();
        // When the cache answered, the exchange's status and response headers are not used.
        if (trip->answer) return std::move(trip->road);

        http::Response response;
        response.status = exchange.status;
        for (const auto& [name, value] : exchange.response) response.headers.append(std::string_view(name), value);
        response.body = http::Body::from_static("origin body");
        // The head is handed over before cache_finish, matching the order in which an origin's
        // answer arrives, and both calls work on the same response.
        proxy::cache_origin_head(trip->road, trip->flow, response, 1ms);
        trip->flow.origin = proxy::Origin::backend;
        proxy::cache_finish(trip->road, trip->flow, source_, response, 1ms);
        // Without this read the fill is left incomplete, so tests that need a stored copy must
        // pass `read_body`. The cap of 1 << 20 bytes is far above the 11 bytes of the body.
        if (read_body) {
            on_loop([&]() -> asio::awaitable<void> { (void)co_await http::read_to_string(response.body, 1 << 20); });
        }
        // The returned road can outlive this call, as callers keep it to inspect its state. The
        // leader is let go here so that it does not stay held for as long.
        trip->road.fill_leader.reset();
        return std::move(trip->road);
    }

    // Runs one coroutine to its end on a loop of its own, turning an awaitable step into a
    // blocking call. co_spawn keeps the callable for the coroutine's lifetime, so the lambda's
    // captures survive a suspension.
    void on_loop(std::function<asio::awaitable<void>()> task) {
        asio::io_context io;
        asio::co_spawn(io, std::move(task), asio::detached);
        io.run();
    }

    // Host and target must match what `to_origin` gives the flow. With any other value this would
    // look at a different key and report false, and the cases that expect no mark would succeed
    // without testing anything.
    bool passes(std::string_view target = "/a") const {
        return cache_->passes(cache::base_key(1, "", "http", "app.test", target));
    }

    std::shared_ptr<cache::Cache> cache_;
    proxy::Services services_;
    cache::Settings settings_;
    config::CompiledRoute route_;
    const proxy::RefreshSource source_;
};

// Only the origin's refusal of an answer the cache would have stored makes the key pass.
TEST_F(CacheRoad, OnlyTheOriginsRefusalsMarkAKeyToPass) {
    using enum http::MethodKind;
    struct Case {
        const char* name;
        Exchange exchange;
        bool marks;
    };
    // The same status can fall on either side. A 304 to a plain GET is a refusal, but after
    // If-None-Match it only confirms the client's copy. Likewise no-store marks the key after a
    // plain GET but not after a range, a POST, an authorised request or one that itself says
    // no-store, since the cache would not have stored those answers anyway.
    const Case cases[] = {
        {"no-store", {get, {}, 200, kNoStore}, true},
        {"private", {get, {}, 200, {{"cache-control", "private, max-age=60"}}}, true},
        {"no lifetime", {get, {}, 200, {}}, true},
        {"Vary: *", {get, {}, 200, {{"cache-control", "max-age=60"}, {"vary", "*"}}}, true},
        {"Set-Cookie", {get, {}, 200, {{"cache-control", "max-age=60"}, {"set-cookie", "a=b"}}}, true},
        {"a status never stored", {get, {}, 404, kStorable}, true},
        {"over the size limit", {get, {}, 200, {{"cache-control", "max-age=60"}, {"content-length", "2000000"}}}, true},
        {"HEAD, sent as GET", {head, {}, 200, kNoStore}, true},
        {"a conditional answered whole", {get, {{"if-none-match", "\"v1\""}}, 200, kNoStore}, true},
        {"a 304 to an unconditional request", {get, {}, 304, {}}, true},
        {"storable", {get, {}, 200, kStorable}, false},
        {"If-None-Match answered 304", {get, {{"if-none-match", "\"v1\""}}, 304, {{"etag", "\"v1\""}}}, false},
        {"If-Modified-Since answered 304",
         {get, {{"if-modified-since", "Tue, 15 Nov 1994 08:12:31 GMT"}}, 304, {}},
         false},
        {"a range passed through", {get, {{"range", "bytes=0-4"}}, 206, {{"content-range", "bytes 0-4/11"}}}, false},
        {"a range answered whole", {get, {{"range", "bytes=0-4"}}, 200, kNoStore}, false},
        {"an unsatisfiable range", {get, {{"range", "bytes=90-"}}, 416, {}}, false},
        {"a bypassed method", {post, {}, 200, kNoStore}, false},
        {"an authorised request", {get, {{"authorization", "Bearer x"}}, 200, kNoStore}, false},
        {"a request's no-store", {get, {{"cache-control", "no-store"}}, 200, kNoStore}, false},
        {"If-Match", {get, {{"if-match", "\"v1\""}}, 412, {}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All the cases use the key of "/a" in one cache, so a mark left by one would decide the
        // next. The runs do not read the body, so the storable case does not complete a fill
        // either.
        cache_->forget_pass(cache::base_key(1, "", "http", "app.test", "/a"));
        run(c.exchange);
        EXPECT_EQ(passes(), c.marks);
    }
}

TEST_F(CacheRoad, APassingKeyTakesNoTicketAndAStorableAnswerEndsThePass) {
    // The default exchange is answered with no-store, which sets the mark that the rest of the
    // test depends on.
    run({});
    ASSERT_TRUE(passes());

    // Passing: no ticket, nothing looked up, a refusal keeps the pass.
    const proxy::CacheRoad passing = run({});
    EXPECT_EQ(passing.state, proxy::CacheRoad::State::passing);
    EXPECT_FALSE(passing.ticket);
    EXPECT_TRUE(passes());
    // A conditional answered 304 neither keeps nor ends it.
    run({http::MethodKind::get, {{"if-none-match", "\"v1\""}}, 304, {}});
    EXPECT_TRUE(passes());
    // Only-if-cached still looks for a stored answer.
    bool answered = false;
    const proxy::CacheRoad only = run({http::MethodKind::get, {{"cache-control", "only-if-cached"}}}, &answered);
    // The request is ticketed although the key still passes, and the cache answers it itself even
    // though nothing has been stored.
    EXPECT_TRUE(only.ticket);
    EXPECT_TRUE(answered);

    // A storable answer ends the pass without being stored: the next request fills.
    const proxy::CacheRoad ending = run({http::MethodKind::get, {}, 200, kStorable});
    // The state was settled before the origin answered, so this road still reads as passing while
    // the key itself no longer does.
    EXPECT_EQ(ending.state, proxy::CacheRoad::State::passing);
    EXPECT_FALSE(passes());
    const proxy::CacheRoad filling = run({http::MethodKind::get, {}, 200, kStorable});
    EXPECT_EQ(filling.state, proxy::CacheRoad::State::ticketed);
    EXPECT_TRUE(filling.ticket);
}

// Whether a stale copy answers is decided in one place, for every trigger: its setting, a copy
// stored within its stale-if-error window, and a client that did not ask for validation.
TEST_F(CacheRoad, AStaleCopyAnswersOnlyWhereTheTriggersSettingAllowsIt) {
    using base::Error;
    using base::ErrorKind;
    using base::ErrorSide;
    using base::IoKind;
    using Trigger = proxy::StaleTrigger;
    // Age 100 against max-age 60 makes the copy 40 seconds past its lifetime as soon as it is
    // stored. A window of 3600 covers those 40 seconds and a window of 10 does not, so no test has
    // to wait for a copy to expire.
    const auto stored = [](std::string_view window) -> Fields {
        return {
            {"cache-control", "max-age=60, stale-if-error=" + std::string(window)}, {"age", "100"}, {"etag", "\"s1\""}};
    };
    // Stored already past their lifetime: "/s" within its stale-if-error window, "/old" beyond it.
    run({http::MethodKind::get, {}, 200, stored("3600"), "/s"}, nullptr, true);
    // The body is read to its end so that the fill completes; otherwise "/old" would be missing
    // instead of too old, and its case would repeat "nothing stored".
    run({http::MethodKind::get, {}, 200, stored("10"), "/old"}, nullptr, true);

    const Error timed_out = Error::io(IoKind::timed_out, ErrorSide::backend, "read");
    const Error refused = Error::io(IoKind::connection_refused, ErrorSide::backend, "connect");
    const Error dns = Error::data_plane(ErrorKind::dns, ErrorSide::backend, "lookup");
    const Error tls = Error::data_plane(ErrorKind::tls, ErrorSide::backend, "handshake");
    using Setting = std::function<void(cache::Settings&)>;
    const Setting defaults = [](cache::Settings&) {};
    // `request` comes last with a default, so only the cases about the client's own cache-control
    // need to give it.
    struct Case {
        const char* name;
        Trigger trigger;
        Setting settings;
        std::string target;
        bool served;
        Fields request = {};
    };
    // Nearly every trigger is tried with its setting on and off. The deadline and a timed out read
    // share one switch, while statuses go by a list, on which 503 stands by default and 404 does
    // not. A collapse timeout works the other way round and serves a stale copy only when its
    // fallback is set to that. The client's no-cache rules the copy out, but max-age=0 does not.
    const Case cases[] = {
        {"deadline", Trigger::deadline(), defaults, "/s", true},
        {"deadline, switched off", Trigger::deadline(), [](auto& s) { s.stale_if_error_timeout = false; }, "/s", false},
        {"a timed out read", Trigger::of_failure(timed_out), defaults, "/s", true},
        {"a timed out read, switched off", Trigger::of_failure(timed_out),
         [](auto& s) { s.stale_if_error_timeout = false; }, "/s", false},
        {"a refused connection", Trigger::of_failure(refused), defaults, "/s", true},
        {"a refused connection, switched off", Trigger::of_failure(refused),
         [](auto& s) { s.stale_if_error_connection = false; }, "/s", false},
        {"a name not resolved", Trigger::of_failure(dns), defaults, "/s", true},
        {"a name not resolved, switched off", Trigger::of_failure(dns), [](auto& s) { s.stale_if_error_dns = false; },
         "/s", false},
        {"a refused handshake", Trigger::of_failure(tls), defaults, "/s", true},
        {"a refused handshake, switched off", Trigger::of_failure(tls), [](auto& s) { s.stale_if_error_tls = false; },
         "/s", false},
        {"a listed status", Trigger::of_status(503), defaults, "/s", true},
        {"a status left off the list", Trigger::of_status(503), [](auto& s) { s.stale_if_error_statuses = {500}; },
         "/s", false},
        {"a status never listed", Trigger::of_status(404), defaults, "/s", false},
        {"a collapse timeout, falling back to the origin", Trigger::collapse_timeout(), defaults, "/s", false},
        {"a collapse timeout, falling back to a stale copy", Trigger::collapse_timeout(),
         [](auto& s) { s.collapse_timeout_fallback = cache::CollapseTimeoutFallback::stale_if_available; }, "/s", true},
        {"nothing stored", Trigger::deadline(), defaults, "/none", false},
        {"stored beyond its window", Trigger::deadline(), defaults, "/old", false},
        {"the client asked for validation",
         Trigger::of_status(503),
         defaults,
         "/s",
         false,
         {{"cache-control", "no-cache"}}},
        {"the client's max-age=0", Trigger::of_status(503), defaults, "/s", true, {{"cache-control", "max-age=0"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture's settings persist between cases, so they are reset first; otherwise a
        // switch turned off by one case would stay off. `expose_status` is set for the
        // x-cache-reason check below.
        settings_ = cache::Settings{};
        settings_.expose_status = true;
        c.settings(settings_);
        // The status 0 and the empty response are placeholders, because `to_origin` reads only the
        // method, target and request headers.
        std::unique_ptr<Trip> trip = to_origin({http::MethodKind::get, c.request, 0, {}, c.target});
        // The cache must not have answered by itself: a stale copy may come only from the
        // answer_stale call that follows.
        ASSERT_FALSE(trip->answer);
        const std::optional<http::Response> stale = proxy::answer_stale(trip->road, trip->flow, c.trigger, 1ms, "o1");
        ASSERT_EQ(stale.has_value(), c.served);
        // With nothing served there is no response to look into, and dereferencing `stale` below
        // would be undefined.
        if (!c.served) continue;
        const std::string_view reason =
            c.trigger.kind == Trigger::Kind::collapse_timeout ? "cache_collapse_timeout_stale" : "cache_stale_if_error";
        EXPECT_EQ(stale->headers.get("x-cache-reason").value_or(""), reason);
        EXPECT_EQ(trip->flow.origin, proxy::Origin::cache);
        // The flow names the cache as the answer's origin but still records the backend passed in,
        // whose failure led to the stale copy.
        EXPECT_EQ(trip->flow.backend_id, "o1");
    }
}

// An uncacheable answer to a request for a stored object never makes its key pass: the next
// request still finds the object.
TEST_F(CacheRoad, AKeyWithAStoredObjectNeverPasses) {
    // Stored 40 seconds past its lifetime but within its window, with the body read so that the
    // copy is really there.
    run({http::MethodKind::get, {}, 200, {{"cache-control", "max-age=60, stale-if-error=3600"}, {"age", "100"}}},
        nullptr, true);
    // no-cache sends the request to the origin despite the stored copy. The bare 503 is an answer
    // the cache would not store, so it would mark the key if nothing were stored under it.
    run({http::MethodKind::get, {{"cache-control", "no-cache"}}, 503, {}});
    EXPECT_FALSE(passes());
    const std::unique_ptr<Trip> next = to_origin({http::MethodKind::get, {{"cache-control", "max-age=0"}}});
    // A ticket together with a revalidation shows that the lookup took place and found the stored
    // object; a passing key would have neither.
    EXPECT_EQ(next->road.state, proxy::CacheRoad::State::ticketed);
    EXPECT_TRUE(next->road.revalidation);
}

}  // namespace
