#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "cache/cache.h"
#include "model/config/document.h"
#include "proxy/cache_refresh.h"
#include "proxy/cache_road.h"
#include "proxy/flow.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Fields = std::vector<std::pair<std::string, std::string>>;

const Fields kNoStore = {{"cache-control", "no-store"}};
const Fields kStorable = {{"cache-control", "max-age=60"}};

// One request's way along the cache road, its origin answer included.
struct Exchange {
    http::MethodKind method = http::MethodKind::get;
    Fields request;
    std::uint16_t status = 200;
    Fields response = kNoStore;
};

class CacheRoad : public ::testing::Test {
protected:
    CacheRoad() {
        cache_ = cache::Cache::create(1, cache::Settings{});
        services_.cache = cache_;
        auto snapshot = std::make_shared<config::Snapshot>();
        snapshot->config = std::make_shared<config::Config>();
        snapshot->cache_revision = 1;
        snapshot_ = std::move(snapshot);
    }

    // Runs the road's steps for `exchange` on "/a" as the backend stage does, the origin answering
    // when the cache does not. The road as it ended; `answered` tells whether the cache answered.
    proxy::CacheRoad run(const Exchange& exchange, bool* answered = nullptr) {
        http::Request request;
        request.method = exchange.method;
        request.target = "/a";
        for (const auto& [name, value] : exchange.request) request.headers.append(std::string_view(name), value);
        proxy::Flow flow(request, services_);
        flow.snapshot = snapshot_;
        flow.authority = flow.host = "app.test";
        flow.routing_path = "/a";

        proxy::CacheRoad road;
        proxy::cache_admit(road, flow, route_, false);
        proxy::cache_first_policy(road, flow);
        proxy::cache_issue_ticket(road, flow);
        const proxy::RefreshSource source;
        std::optional<http::Response> out;
        bool from_cache = false;
        asio::io_context io;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                road.executor = co_await asio::this_coro::executor;
                from_cache = co_await proxy::cache_lookup(road, flow, source, out) ||
                             co_await proxy::cache_collapse(road, flow, source, "origin", out);
            },
            asio::detached);
        io.run();
        if (answered != nullptr) *answered = from_cache;
        if (from_cache) return road;

        proxy::cache_change_upstream(road, request);
        http::Response response;
        response.status = exchange.status;
        for (const auto& [name, value] : exchange.response) response.headers.append(std::string_view(name), value);
        response.body = http::Body::from_static("origin body");
        proxy::cache_note_head(road, response, 1ms);
        flow.origin = proxy::Origin::backend;
        proxy::cache_finish(road, flow, source, response, 1ms);
        road.fill_leader.reset();
        return road;
    }

    bool passes() const { return cache_->passes(cache::base_key(1, "", "http", "app.test", "/a")); }

    std::shared_ptr<cache::Cache> cache_;
    proxy::Services services_;
    std::shared_ptr<const config::Snapshot> snapshot_;
    config::CompiledRoute route_;
};

// Only the origin's refusal of an answer the cache would have stored makes the key pass.
TEST_F(CacheRoad, OnlyTheOriginsRefusalsMarkAKeyToPass) {
    using enum http::MethodKind;
    struct Case {
        const char* name;
        Exchange exchange;
        bool marks;
    };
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
        cache_->forget_pass(cache::base_key(1, "", "http", "app.test", "/a"));
        run(c.exchange);
        EXPECT_EQ(passes(), c.marks);
    }
}

TEST_F(CacheRoad, APassingKeyTakesNoTicketAndAStorableAnswerEndsThePass) {
    run({});
    ASSERT_TRUE(passes());

    // Passing: no ticket, nothing looked up, a refusal keeps the pass.
    const proxy::CacheRoad passing = run({});
    EXPECT_TRUE(passing.passing);
    EXPECT_FALSE(passing.ticket);
    EXPECT_TRUE(passes());
    // A conditional answered 304 neither keeps nor ends it.
    run({http::MethodKind::get, {{"if-none-match", "\"v1\""}}, 304, {}});
    EXPECT_TRUE(passes());
    // Only-if-cached still looks for a stored answer.
    bool answered = false;
    const proxy::CacheRoad only = run({http::MethodKind::get, {{"cache-control", "only-if-cached"}}}, &answered);
    EXPECT_TRUE(only.ticket);
    EXPECT_TRUE(answered);

    // A storable answer ends the pass without being stored: the next request fills.
    const proxy::CacheRoad ending = run({http::MethodKind::get, {}, 200, kStorable});
    EXPECT_TRUE(ending.passing);
    EXPECT_FALSE(passes());
    const proxy::CacheRoad filling = run({http::MethodKind::get, {}, 200, kStorable});
    EXPECT_FALSE(filling.passing);
    EXPECT_TRUE(filling.ticket);
}

}  // namespace
