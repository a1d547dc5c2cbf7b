// When the backend stage runs the body transformation, and what it notes of the request and
// the origin response before the request and the response are rewritten.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "proxy/flow.h"
#include "proxy/response_transform.h"
#include "transform/records.h"

namespace {

TEST(TransformCall, PlanFollowsTheVhostRangeAndWebsocket) {
    struct Case {
        const char* name;
        bool enabled;
        bool websocket;
        bool range;
        std::string target;
        bool run;
        std::string path;
    };
    const Case cases[] = {
        {"origin form", true, false, false, "/static/app.js?v=2", true, "/static/app.js?v=2"},
        {"absolute form keeps only path and query", true, false, false, "https://app.test/a.css?x", true, "/a.css?x"},
        {"absolute form without a path", true, false, false, "https://app.test", true, "/"},
        {"any Range header", true, false, true, "/app.js", false, ""},
        {"WebSocket handshake", true, true, false, "/socket", false, ""},
        {"vhost not enabled", false, false, false, "/app.js", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto frontend = std::make_shared<config::CompiledFrontend>();
        frontend->id = "app";
        frontend->transform.enabled = c.enabled;
        config::CompiledRoute route;
        route.frontend = frontend;
        http::Request request;
        request.target = c.target;
        if (c.range) request.headers.append("range", "bytes=0-1");
        proxy::Services services;
        proxy::Flow flow(request, services);
        flow.hosts.route = &route;
        flow.websocket = c.websocket;
        flow.exchange = std::make_shared<proxy::body::Exchange>(proxy::body::ExchangeInit{});

        proxy::TransformPlan plan = proxy::plan_transform(flow);
        EXPECT_EQ(plan.run, c.run);
        EXPECT_EQ(plan.path, c.path);
        EXPECT_EQ(flow.exchange->transform_effective_enabled.get(), std::optional<bool>(c.enabled));

        // The origin's no-transform is noted before any header rule can change it, and its
        // validators travel with the response either way.
        http::Response response;
        response.headers.append("cache-control", "public, No-Transform");
        response.headers.append("etag", "\"v1\"");
        proxy::note_origin_response(plan, response);
        EXPECT_EQ(plan.origin_no_transform, c.run);
        const auto* validators = response.extensions.get<transform::OriginValidators>();
        ASSERT_NE(validators, nullptr);
        EXPECT_EQ(validators->etag, std::optional<std::string>("\"v1\""));
        EXPECT_EQ(validators->last_modified, std::nullopt);
    }
}

}  // namespace
