// What every response leaves with, by the origin the stages give it.

#include <gtest/gtest.h>

#include "fixture.h"
#include "model/redirect/compiled.h"
#include "model/not_found/host.h"
#include "proxy/decorate.h"
#include "proxy/error.h"

namespace proxy_test {
namespace {

using namespace std::chrono_literals;

// A vhost fragment with one response rule. No backend header carries x-rule, so finding it on an
// answer shows that the decoration ran the vhost's response rules.
constexpr std::string_view kRules = R"("headers":{"response":[{"op":"set","name":"x-rule","value":"1"}]})";

// Runs a stubbed stage behind the real pipeline. A test picks the host, TLS and the origin written
// into the flow, then reads the headers that come out.
class Decoration : public Pipeline {
protected:
    void SetUp() override {
        // The port and lifetime given here return in the advertised header: 8443 and 86400 become
        // h3=":8443"; ma=86400.
        bindings_ = {http3_test::binding("127.0.0.1:8443", 86400)};
        // Three vhosts differ in one respect each: "app" has the reporting switches on and the
        // response rule, "quiet" turns HTTP/3 off and names no reporting switch, and "private"
        // sits behind basic authentication and takes http alone.
        load(document(
            {vhost_json("app", {"app.example.com"}, {"http", "https"}, {},
                        std::string(R"("timing_headers":true,"backend_header":true,"backend_timing_header":true,)") +
                            std::string(kRules)),
             vhost_json("quiet", {"quiet.example.com"}, {"http", "https"}, {}, R"("http3_enabled":false)"),
             vhost_json(
                 "private", {"private.example.com"}, {"http"}, {},
                 R"("basic_auth":{"enabled":true,"users":[{"username":"ann","password_hash":"$argon2id$v=19$m=19456,t=2,p=1$c29tZXNhbHRzb21lc2FsdA$u7VZnUvT3p5YRz0e5o8cK2jz8n8oN4b1mJ9eY2mQhYo"}]})")}));
    }

    // A response as a backend would send it, carrying headers the proxy owns.
    static http::Response backend_response() {
        http::Response r;
        r.headers.append("server-timing", "app;dur=3");
        r.headers.append("x-zel-gate-backend", "forged");
        r.headers.append("x-zel-gate-backend-time", "1ms");
        r.headers.append("x-zelgate-backend-time", "1ms");
        r.headers.append("alt-svc", "h2=\":9999\"");
        // Two fields with one name: the tests expect id=7 to survive without the other, so the
        // filter has to judge each value and not drop the whole name.
        r.headers.append("set-cookie", "zelgate_session=stolen; Path=/");
        r.headers.append("set-cookie", "id=7; Path=/");
        // From here to expires are the cache headers. They pass for a member's response but are
        // removed or replaced for local pages and 404 hosts.
        r.headers.append("etag", "\"v1\"");
        r.headers.append("cache-control", "public, max-age=600");
        r.headers.append("x-cache", "HIT");
        r.headers.append("expires", "Thu, 01 Jan 2037 00:00:00 GMT");
        r.headers.append("x-content-type-options", "nosniff");
        r.headers.append("server", "backend/1");
        r.body = http::Body::from_static("payload");
        return r;
    }

    // The stub outlives this call, so it holds its own copy of the marker. The marker sees the
    // flow but not the response, so a test that needs extra headers installs its own stage. With
    // tls the request arrives at the port the binding advertises, without it at 8080.
    Answer answer_with(std::function<void(proxy::Flow&)> mark, std::string host = "app.example.com", bool tls = true) {
        stage_->answer = [mark](proxy::Flow& flow) {
            http::Response r = backend_response();
            mark(flow);
            return r;
        };
        return run(request("/x", {{"host", host}}), tls, true, tls ? "127.0.0.1:8443" : "127.0.0.1:8080");
    }
};

// A member's response: the backend stage gives the flow its origin, the member and the time.
void from_member(proxy::Flow& flow) {
    flow.origin = proxy::Origin::backend;
    // Differs from the "forged" value in backend_response(), so a test can tell the proxy's header
    // from one passed through.
    flow.backend_id = "b1";
    // 8250 microseconds are 8.25 ms, which shows that the fraction survives in both headers that
    // report it.
    flow.origin_latency = 8250us;
}

// The flow still holds a member and a latency here, so the missing backend headers follow from the
// origin and not from a lack of data.
TEST_F(Decoration, OwnAnswerGetsRulesButNoBackendHeaders) {
    const Answer a = answer_with([](proxy::Flow& flow) {
        from_member(flow);
        // Has to follow from_member, which sets the origin to backend.
        flow.origin = proxy::Origin::answer;  // rules not applied yet: the decoration applies them
    });
    EXPECT_EQ(a.body, "payload");
    const std::string timing = a.header("server-timing");
    EXPECT_TRUE(timing.starts_with("proxy;dur=")) << timing;
    EXPECT_FALSE(timing.contains("origin;")) << "no member answered: " << timing;
    // A single field that starts with proxy means the backend's app;dur=3 was replaced and not
    // left standing beside the proxy's own.
    EXPECT_EQ(a.response.headers.count("server-timing"), 1u);
    // The backend sent these three names itself, and the vhost has the switches on, yet none may
    // reach the client when no member is credited.
    EXPECT_FALSE(a.has("x-zel-gate-backend"));
    EXPECT_FALSE(a.has("x-zelgate-backend-time"));
    EXPECT_FALSE(a.has("x-zel-gate-backend-time"));
    EXPECT_EQ(a.header("alt-svc"), "h3=\":8443\"; ma=86400");
    EXPECT_EQ(a.response.headers.get_all("set-cookie"), (std::vector<std::string_view>{"id=7; Path=/"}));
    EXPECT_EQ(a.header("x-rule"), "1");
    EXPECT_EQ(a.header("etag"), "\"v1\"");
    EXPECT_EQ(a.header("cache-control"), "public, max-age=600");
}

TEST_F(Decoration, MemberResponseNamesItsBackend) {
    const Answer a = answer_with(from_member);
    const std::string timing = a.header("server-timing");
    // The proxy's own duration varies from run to run, so just its prefix is checked; the origin
    // part is fixed by from_member.
    EXPECT_TRUE(timing.starts_with("proxy;dur=")) << timing;
    EXPECT_TRUE(timing.ends_with(", origin;dur=8.25")) << timing;
    EXPECT_EQ(a.header("x-zel-gate-backend"), "b1");
    EXPECT_EQ(a.header("x-zelgate-backend-time"), "8.25ms");
    // The backend sent both spellings of the time header. One comes back with the proxy's 8.25ms
    // in place of 1ms, the other is gone.
    EXPECT_FALSE(a.has("x-zel-gate-backend-time"));
    EXPECT_FALSE(a.has("x-rule")) << "the backend stage applied the rules";
    EXPECT_EQ(a.reason, proxy::Reason::none);
}

// The flow names a member and the backend sent its own copies, so this covers both sides: nothing
// is added while the switches are off, and the incoming values are still stripped.
TEST_F(Decoration, SwitchesOffReportNoBackend) {
    const Answer a = answer_with(from_member, "quiet.example.com");
    EXPECT_FALSE(a.has("x-zel-gate-backend"));
    EXPECT_FALSE(a.has("x-zel-gate-backend-time"));
    EXPECT_FALSE(a.has("x-zelgate-backend-time"));
    EXPECT_FALSE(a.has("alt-svc")) << "HTTP/3 is off on this vhost";
}

// Same vhost as the TLS tests that do get the header, with just the transport and port changed.
// The backend's own h2=":9999" must not slip through either.
TEST_F(Decoration, CleartextGetsNoAltSvc) {
    const Answer a = answer_with([](proxy::Flow&) {}, "app.example.com", false);
    EXPECT_FALSE(a.has("alt-svc"));
}

TEST_F(Decoration, Origins) {
    const auto redirect_host = [](bool http3) {
        redirect::CompiledHost host;
        host.http3_enabled = http3;
        return host;
    };
    // Static because the flow keeps pointers to these hosts, and because the markers below can
    // then name them without capturing them.
    static const redirect::CompiledHost kRedirectWithout = redirect_host(false);
    static const redirect::CompiledHost kRedirectWith = redirect_host(true);
    static const not_found::CompiledHost kNotFoundWithout = [] {
        not_found::CompiledHost host;
        host.http3_enabled = false;
        return host;
    }();
    // Builds a marker that sets the origin and leaves the member, latency and matched hosts as the
    // pipeline made them.
    const auto origin = [](proxy::Origin o) { return [o](proxy::Flow& flow) { flow.origin = o; }; };
    struct Case {
        const char* name;
        std::function<void(proxy::Flow&)> mark;
        bool rules;         // x-rule set
        bool alt_svc;       // advertised
        // Empty where the backend's value is dropped and no no-store takes its place, as for the
        // 404 host.
        std::string cache_control;
        // Stands for the backend's other cache headers too: when false, the loop also expects
        // x-cache and expires to be gone.
        bool etag;
        bool server;
    };
    // The requests all go to "app", which has HTTP/3 on. A redirect or 404 row without alt-svc
    // therefore shows that the switch of the matched host decides, not that of the vhost.
    const Case cases[] = {
        {"member's response", origin(proxy::Origin::backend), false, true, "public, max-age=600", true, true},
        {"tunnel", origin(proxy::Origin::tunnel), false, true, "public, max-age=600", true, true},
        {"authentication failure", origin(proxy::Origin::authentication_failure), false, true, "public, max-age=600",
         true, true},
        {"redirect without h3",
         [](proxy::Flow& flow) {
             // Origin and match are set together: the origin says which kind of host answered, the
             // match supplies its HTTP/3 setting.
             flow.origin = proxy::Origin::redirect_host;
             flow.hosts.redirect = config::RedirectMatch{&kRedirectWithout, nullptr};
         },
         true, false, "public, max-age=600", true, true},
        {"redirect with h3",
         [](proxy::Flow& flow) {
             flow.origin = proxy::Origin::redirect_host;
             flow.hosts.redirect = config::RedirectMatch{&kRedirectWith, nullptr};
         },
         true, true, "public, max-age=600", true, true},
        {"404 host without h3",
         [](proxy::Flow& flow) {
             flow.origin = proxy::Origin::not_found_host;
             flow.hosts.not_found = &kNotFoundWithout;
         },
         true, false, "", false, true},
        {"local page", origin(proxy::Origin::page), true, true, "no-store", false, true},
        {"local error", origin(proxy::Origin::local_error), true, true, "no-store", false, true},
        // The welcome page is a local page too: its cache headers go as well.
        {"welcome", origin(proxy::Origin::welcome), false, false, "no-store", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer a = answer_with(c.mark);
        EXPECT_EQ(a.has("x-rule"), c.rules);
        EXPECT_EQ(a.has("alt-svc"), c.alt_svc);
        EXPECT_EQ(a.header("cache-control"), c.cache_control);
        EXPECT_EQ(a.has("etag"), c.etag);
        EXPECT_EQ(a.has("server"), c.server);
        // Decoration changes headers alone; the payload passes whatever the origin.
        EXPECT_EQ(a.body, "payload");
        if (!c.etag) {  // local pages and 404 hosts lose every cache header
            EXPECT_FALSE(a.has("x-cache"));
            EXPECT_FALSE(a.has("expires"));
        }
    }
}

TEST_F(Decoration, WelcomeLosesEveryDecorationHeader) {
    // Sets its own stage because it adds headers to the response, which a marker for answer_with()
    // cannot reach.
    stage_->answer = [](proxy::Flow& flow) {
        http::Response r = backend_response();
        flow.origin = proxy::Origin::welcome;
        // A member is named on purpose, so that the missing backend header is due to the welcome
        // origin.
        flow.backend_id = "b1";
        r.headers.append("x-zelgate-request-id", "1");
        r.headers.append("vary", "accept-encoding");
        r.headers.append("strict-transport-security", "max-age=1");
        return r;
    };
    const Answer a = run(request("/x"), true, true, "127.0.0.1:8443");
    for (const char* name :
         {"server", "server-timing", "alt-svc", "x-zelgate-request-id", "x-zel-gate-backend", "x-zelgate-backend-time",
          "x-cache", "vary", "strict-transport-security", "x-content-type-options"}) {
        EXPECT_FALSE(a.has(name)) << name;
    }
    // The one header of the group that is replaced and not removed: public, max-age=600 becomes
    // no-store.
    EXPECT_EQ(a.header("cache-control"), "no-store");
}

TEST_F(Decoration, AuthenticationGateMakesEveryResponsePrivate) {
    // Sent in cleartext because this vhost is declared for http alone. The origin is left
    // unmarked, so the result does not hang on a special one.
    const Answer a = answer_with([](proxy::Flow&) {}, "private.example.com", false);
    EXPECT_EQ(a.header("cache-control"), "private, no-store");
}

TEST_F(Decoration, LocalErrorPageLeavesUncacheable) {
    stage_->answer = [](proxy::Flow& flow) {
        http::Response r = flow.refuse(proxy::Reason::upstream_timeout);
        // Added after refuse() has built the page, so they can only be removed later, once the
        // stage has returned.
        r.headers.append("etag", "\"e\"");
        r.headers.append("x-cache-status", "HIT");
        return r;
    };
    const Answer a = run(request("/x"));
    EXPECT_EQ(a.response.status, 504);
    EXPECT_EQ(a.reason, proxy::Reason::upstream_timeout);
    EXPECT_EQ(a.header("cache-control"), "no-store");
    EXPECT_FALSE(a.has("etag"));
    EXPECT_FALSE(a.has("x-cache-status"));
}

// Two decimals are kept even when they are zeros: 12500 microseconds give 12.50, and zero gives
// 0.00 and not an empty text.
TEST(DecorationText, Milliseconds) {
    EXPECT_EQ(proxy::milliseconds_text(12500us), "12.50");
    EXPECT_EQ(proxy::milliseconds_text(8250us), "8.25");
    EXPECT_EQ(proxy::milliseconds_text(0us), "0.00");
}

}  // namespace
}  // namespace proxy_test
