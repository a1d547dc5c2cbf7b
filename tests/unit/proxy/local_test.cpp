// Requests the proxy answers itself: redirect hosts, 404 hosts, the local pages, and custom
// error pages in place of error answers.

#include <gtest/gtest.h>

#include "fixture.h"
#include "pages/builtin.h"
#include "proxy/error.h"
#include "proxy/local.h"

namespace proxy_test {
namespace {

// A fragment without outer braces, to be placed inside a vhost object. The 404 page sets its own
// status 200, while the 401 page sets none and so keeps the status of the answer it replaces.
constexpr std::string_view kVhostErrors =
    R"("pages":{"errors":{"404":{"kind":"html","status":200,"html":"<p>vhost 404</p>"},)"
    R"("401":{"kind":"html","html":"<p>login</p>"}}})";

// Document-level fragment whose names overlap with the vhosts on purpose: "*.example.com" also
// covers app.example.com, and "*.shop.test" covers a.shop.test. The wildcard redirect host has a
// single rule, for https only, so cleartext requests find no rule there. "old" and "gone" have
// HTTP/2 and HTTP/3 switched off.
constexpr std::string_view kLocalHosts =
    R"("redirects":[)"
    R"({"id":"old","http2_enabled":false,"http3_enabled":false,)"
    R"("frontend":{"hosts":["old.example.com"],"listener_ids":["http","https","h2c"]},)"
    R"("rules":[{"id":"docs","path_prefix":"/docs","target_type":"url","target":"https://new.example.com/manual",)"
    R"("path_mode":"strip_prefix","status_code":301,"cache_seconds":300},)"
    R"({"id":"all","path_prefix":"/","target_type":"path","target":"/moved","path_mode":"replace","status_code":302}]},)"
    R"({"id":"wild","frontend":{"hosts":["*.example.com"],"listener_ids":["http","https"]},)"
    R"("rules":[{"id":"tls","source_scheme":"https","target_type":"host","target":"secure.example.com","status_code":307}]}],)"
    R"("not_found_hosts":[)"
    R"({"id":"gone","http2_enabled":false,"http3_enabled":false,)"
    R"("frontend":{"hosts":["gone.example.com"],"listener_ids":["http","https","h2c"]},)"
    R"("page":{"kind":"builtin","status":503}},)"
    R"({"id":"shop","frontend":{"hosts":["*.shop.test"],"listener_ids":["http"]}}],)"
    R"("pages":{"direct_ip":{"kind":"html","html":"<p>ip</p>"},"unknown_host":{"kind":"builtin"},)"
    R"("errors":{"404":{"kind":"html","html":"<p>global 404</p>"},"503":{"kind":"html","html":"<p>busy</p>"},)"
    R"("401":{"kind":"html","html":"<p>global login</p>"}}})";

// Runs whole requests through the pipeline against one shared document. stage_->seen records what
// gets as far as the backend stage, so an empty list proves that the proxy answered by itself.
class LocalAnswers : public Pipeline {
protected:
    void SetUp() override {
        // The HTTP/3 binding has the same address as the TLS requests made by get(), which is what
        // lets RedirectRules check for alt-svc.
        bindings_ = {http3_test::binding("127.0.0.1:8443", 86400)};
        // Four vhosts: app has error pages of its own, site answers with a fixed page, shopvh lies
        // under a wildcard 404 host, and plain has no pages, so the document's apply.
        load(document(
            {vhost_json("app", {"app.example.com"}, {"http", "https", "h2c"}, {}, kVhostErrors),
             vhost_json("site", {"site.example.com"}, {"http"}, {},
                        R"("pages":{"response":{"kind":"html","html":"<p>site</p>"}})"),
             vhost_json("shopvh", {"a.shop.test"}, {"http"}), vhost_json("plain", {"plain.example.com"}, {"http"})},
            kLocalHosts));
    }

    // The tls flag also picks the local address: 8443 with TLS, 8080 without. The host goes in as
    // given, so a case can add a port to it.
    Answer get(std::string host, std::string target = "/x", bool tls = false,
               http::Method method = http::MethodKind::get) {
        return run(request(std::move(target), {{"host", std::move(host)}}, http::kHttp11, std::move(method)), tls, true,
                   tls ? "127.0.0.1:8443" : "127.0.0.1:8080");
    }

    Answer h2(std::string authority, std::string path = "/x") {
        return run(request("http://" + authority + path, {}, http::kHttp2), false, true, "127.0.0.1:8081");
    }
};

TEST_F(LocalAnswers, RedirectRules) {
    struct Case {
        std::string host;
        std::string target;
        bool tls;
        std::uint16_t status;
        std::string location;
        std::string cache_control;
    };
    // First case: strip_prefix cuts "/docs" from "/docs/a/b" and appends "/a/b" to "/manual"; the
    // query is kept, and cache_seconds 300 becomes max-age=300. Second: replace swaps the whole
    // path for "/moved" but keeps query, scheme and the port from the host. Last: the wildcard
    // rule changes only the host. Rules without cache_seconds answer no-store.
    const std::vector<Case> cases = {
        {"old.example.com", "/docs/a/b?q=1", false, 301, "https://new.example.com/manual/a/b?q=1",
         "public, max-age=300"},
        {"old.example.com:8080", "/other?q=1", false, 302, "http://old.example.com:8080/moved?q=1", "no-store"},
        {"old.example.com", "/", true, 302, "https://old.example.com/moved", "no-store"},
        {"app.example.com", "/a?b=c", true, 307, "https://secure.example.com/a?b=c", "no-store"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host + c.target);
        const Answer a = get(c.host, c.target, c.tls);
        EXPECT_EQ(a.response.status, c.status);
        EXPECT_EQ(a.header(http::Token::location), c.location);
        EXPECT_EQ(a.header(http::Token::cache_control), c.cache_control);
        EXPECT_EQ(a.body, "");
        // A redirect is a configured answer, so no error reason is recorded for it.
        EXPECT_EQ(a.reason, proxy::Reason::none);
    }
    // Even app.example.com, which has a vhost, was answered by the redirect host over TLS before
    // its backend came into play.
    EXPECT_TRUE(stage_->seen.empty());
    // The host without HTTP/3 never advertises it; the wildcard host (HTTP/3 on) does.
    EXPECT_FALSE(get("old.example.com", "/", true).has("alt-svc"));
    EXPECT_TRUE(get("app.example.com", "/", true).has("alt-svc"));
}

TEST_F(LocalAnswers, HttpsOnlyRuleLetsCleartextReachTheVhost) {
    // The same host as in the last redirect case, now without TLS: its only rule asks for https,
    // so the request goes on to the vhost and its backend.
    const Answer a = get("app.example.com", "/a");
    EXPECT_EQ(a.response.status, 200);
    EXPECT_EQ(a.body, "backend says hi");
    ASSERT_EQ(stage_->seen.size(), 1u);
    // A host that only the wildcard redirect host knows, over cleartext: no rule, no vhost.
    EXPECT_EQ(get("nothing.example.com").response.status, 404);
}

TEST_F(LocalAnswers, NotFoundHostPages) {
    const Answer gone = get("gone.example.com");
    EXPECT_EQ(gone.response.status, 503);
    // "gone" asks for the built-in page with status 503, so the template for 503 is used and not
    // the one for 404.
    EXPECT_EQ(gone.body, std::string(pages::error_template(503)));
    EXPECT_EQ(gone.header(http::Token::content_type), "text/html; charset=utf-8");
    EXPECT_FALSE(gone.has(http::Token::cache_control)) << "a 404 host's answer loses its cache headers";
    EXPECT_EQ(gone.reason, proxy::Reason::none) << "a configured page, no local error";

    // The wildcard 404 host answers ahead of the vhost for a.shop.test.
    const Answer shop = get("a.shop.test");
    EXPECT_EQ(shop.response.status, 404);
    // This 404 host configures no page at all; the default is status 404 with the welcome
    // document.
    EXPECT_EQ(shop.body, std::string(pages::welcome_document()));
    EXPECT_FALSE(shop.has("server"));

    const Answer post = get("gone.example.com", "/x", false, http::MethodKind::post);
    // Only GET and HEAD are served. Other methods get 405 with the allowed ones listed, and not
    // the host's 503 page.
    EXPECT_EQ(post.response.status, 405);
    EXPECT_EQ(post.header(http::Token::allow), "GET, HEAD");
    EXPECT_EQ(post.body, "");

    const Answer head = get("gone.example.com", "/x", false, http::MethodKind::head);
    EXPECT_EQ(head.response.status, 503);
    EXPECT_EQ(head.body, "");
    // HEAD answers with the length that GET would send, although its own body is empty.
    EXPECT_EQ(head.header(http::Token::content_length), std::to_string(pages::error_template(503).size()));
    EXPECT_TRUE(stage_->seen.empty());
}

// The check for HTTP/2 comes before the host's own answer: neither the 503 page of "gone" nor the
// redirect of "old" appears, but 421 for both.
TEST_F(LocalAnswers, HostsWithHttp2OffRefuseHttp2) {
    for (const std::string host : {"gone.example.com", "old.example.com"}) {
        const Answer a = h2(host);
        EXPECT_EQ(a.response.status, 421) << host;
        EXPECT_EQ(a.body, "ZelGate: HTTP/2 is disabled for this vhost\n");
        EXPECT_EQ(a.header(http::Token::content_type), "text/plain; charset=utf-8");
    }
    // The wildcard redirect host does not list the h2c listener, so this request reaches the vhost
    // of app.example.com.
    EXPECT_EQ(h2("app.example.com").response.status, 200);
}

TEST_F(LocalAnswers, PagesWithoutARoute) {
    struct Case {
        std::string host;
        std::uint16_t status;
        std::string body;
    };
    // An IP address as host takes the direct_ip page, with or without a port. "localhost" is a
    // name that no host entry covers, so it takes the unknown_host page. site.example.com has a
    // vhost, whose response page stands in for a backend.
    const std::vector<Case> cases = {
        {"127.0.0.1:8080", 200, "<p>ip</p>"},
        {"127.0.0.1", 200, "<p>ip</p>"},
        {"localhost", 404, std::string(pages::error_template(404))},  // the unknown-host page
        {"site.example.com", 200, "<p>site</p>"},
    };
    for (const auto& c : cases) {
        // The path must not matter: a deep path with a query gets the same page as "/".
        for (const std::string path : {"/", "/deep/path?q=1"}) {
            const Answer a = get(c.host, path);
            EXPECT_EQ(a.response.status, c.status) << c.host << path;
            EXPECT_EQ(a.body, c.body) << c.host << path;
            EXPECT_EQ(a.header(http::Token::cache_control), "no-store");
        }
    }
    EXPECT_TRUE(stage_->seen.empty());
    EXPECT_EQ(get("site.example.com", "/", false, http::MethodKind::post).response.status, 405);
}

TEST_F(LocalAnswers, ErrorPagesReplaceErrorAnswers) {
    // This backend answers 401 for "/denied" and 404 for other paths, with headers that a replaced
    // answer must partly lose. For "/refused" it also marks the flow as an authentication failure,
    // which exempts the answer from replacement.
    stage_->answer = [](proxy::Flow& flow) {
        http::Response r;
        r.status = flow.request.target == "/denied" ? 401 : 404;
        r.headers.append(http::Token::www_authenticate, "Basic realm=\"x\"");
        r.headers.append("set-cookie", "a=1");
        r.headers.append(http::Token::location, "/login");
        r.body = http::Body::from_static("backend error");
        if (flow.request.target == "/refused") flow.origin = proxy::Origin::authentication_failure;
        return r;
    };
    // The vhost's own page wins, and its status replaces the backend's.
    const Answer vhost404 = get("app.example.com", "/missing");
    // The backend sent 404; the page's configured 200 takes its place.
    EXPECT_EQ(vhost404.response.status, 200);
    EXPECT_EQ(vhost404.body, "<p>vhost 404</p>");
    EXPECT_FALSE(vhost404.has("set-cookie"));

    const Answer denied = get("app.example.com", "/denied");
    // The 401 page has no status, so the backend's stays. The challenge header is kept because a
    // client cannot log in without it, while cookie and location belonged to the replaced answer.
    EXPECT_EQ(denied.response.status, 401);
    EXPECT_EQ(denied.body, "<p>login</p>");
    EXPECT_EQ(denied.header(http::Token::www_authenticate), "Basic realm=\"x\"");
    EXPECT_FALSE(denied.has("set-cookie"));
    EXPECT_FALSE(denied.has(http::Token::location));

    // A vhost without pages takes the document's.
    const Answer global = get("plain.example.com", "/missing");
    EXPECT_EQ(global.response.status, 404);
    EXPECT_EQ(global.body, "<p>global 404</p>");

    // A refusal of the authentication gates keeps its own answer.
    const Answer refused = get("app.example.com", "/refused");
    // app has a 404 page, as "/missing" showed, so only the flow's origin can be what keeps this
    // body in place.
    EXPECT_EQ(refused.response.status, 404);
    EXPECT_EQ(refused.body, "backend error");
}

TEST_F(LocalAnswers, LocalPagesAreNeverReplaced) {
    // The unknown-host page (404) and the 404 host's 503 page stay although the document has
    // pages for both statuses.
    EXPECT_EQ(get("localhost").body, std::string(pages::error_template(404)));
    // If pages were replaced here, the two bodies would be "<p>global 404</p>" and "<p>busy</p>"
    // from kLocalHosts.
    EXPECT_EQ(get("gone.example.com").body, std::string(pages::error_template(503)));
}

TEST_F(LocalAnswers, LocalErrorsAndTheInflightRefusalTakeThePage) {
    // Unlike the shared document, this one has no unknown_host page. An unknown host is then a
    // plain local error, and such errors do take the document's error page.
    load(document({vhost_json("plain", {"plain.example.com"}, {"http"})},
                  R"("pages":{"errors":{"404":{"kind":"html","html":"<p>global 404</p>"},)"
                  R"("503":{"kind":"html","html":"<p>busy</p>"}}})"));
    const Answer none = get("nobody.example.com");
    EXPECT_EQ(none.response.status, 404);
    EXPECT_EQ(none.body, "<p>global 404</p>");

    // With room for one request in flight, the answer kept in held occupies the only place. held
    // must therefore stay alive until the second request has been refused.
    build(1);
    Answer held = run(request("/x", {{"host", "plain.example.com"}}), false, false);
    EXPECT_EQ(held.response.status, 200);
    const Answer busy = get("plain.example.com");
    EXPECT_EQ(busy.response.status, 503);
    EXPECT_EQ(busy.body, "<p>busy</p>");
    EXPECT_EQ(busy.header(http::Token::cache_control), "no-store");
}

// Every enabled vhost has a default route, so the fallback page answers only a flow that found a
// vhost but no route; the step is checked on such a flow directly.
TEST_F(LocalAnswers, FallbackPageWhenTheVhostHasNoRoute) {
    load(document({vhost_json("fb", {"fb.example.com"}, {"http"}, {},
                              R"("pages":{"fallback":{"kind":"html","html":"<p>fallback</p>"}})"),
                   vhost_json("bare", {"bare.example.com"}, {"http"})}));
    // local_answers() is called without the pipeline in front of it, so the test fills in what it
    // reads from the flow: snapshot, authority and frontend. The route is left unset, which is the
    // case under test.
    const auto snapshot = snapshot_->load();
    http::Request r = request("/x", {{"host", "fb.example.com"}});
    proxy::Services services;
    proxy::Flow flow(r, services);
    flow.snapshot = snapshot;
    flow.authority = "fb.example.com";
    flow.hosts.frontend = snapshot->frontend("fb.example.com", addr("127.0.0.1:8080"), false);
    // A missing frontend would lead to the answer for an unknown host, so the test stops here and
    // does not check the wrong page.
    ASSERT_NE(flow.hosts.frontend, nullptr);
    auto answer = proxy::local_answers(flow);
    ASSERT_TRUE(answer);
    // The page configures no status; a fallback page answers 404 by default.
    EXPECT_EQ(answer->status, 404);
    EXPECT_EQ(answer->body.buffered().value_or(""), "<p>fallback</p>");
    EXPECT_EQ(flow.origin, proxy::Origin::page);

    // The same flow is used again with only the frontend exchanged. This vhost has no fallback
    // page, so the result is a local error with the reason no_route, and the origin left by the
    // first call is overwritten.
    flow.hosts.frontend = snapshot->frontend("bare.example.com", addr("127.0.0.1:8080"), false);
    answer = proxy::local_answers(flow);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 404);
    EXPECT_EQ(flow.origin, proxy::Origin::local_error);
    EXPECT_EQ(flow.reason, proxy::Reason::no_route);
}

}  // namespace
}  // namespace proxy_test
