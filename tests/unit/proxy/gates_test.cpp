// The request gates through the service entry: the handshake forms, protocol switches, forced
// HTTPS, country policies, the rate limit, host policies and access lists, the route's gates,
// location responses, the administration cookie and Basic authentication, each refusal at its
// place in the order of the steps.

#include <map>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "fixture.h"
#include "http/connect_protocol.h"
#include "pages/builtin.h"
#include "proxy/forward.h"
#include "unit/basic_auth/hashes.h"

namespace proxy_test {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

class Countries final : public geoip::CountryLookup {
public:
    std::map<std::string, std::string> table;
    std::optional<std::string> country(const net::IpAddress& address) const override {
        const auto it = table.find(net::to_string(address));
        if (it == table.end()) return std::nullopt;
        return it->second;
    }
};

// Tests compare whole bodies with this, which also checks that the page goes out exactly as the
// template stands.
std::string page(std::uint16_t status) { return std::string(pages::error_template(status)); }

class Gates : public Pipeline {
protected:
    // The host appears only in the absolute target, because the empty list removes the default
    // host header. The protocol travels as an extension, not as a header; nullopt gives a plain
    // CONNECT. With versioned set, the request also carries the WebSocket version 13.
    http::Request h2_connect(std::optional<std::string> protocol, bool versioned = false) {
        http::Request r = request("https://ws.example.com/chat", {}, http::kHttp2, http::MethodKind::connect);
        if (versioned) r.headers.append(http::Token::sec_websocket_version, "13");
        if (protocol) r.extensions.insert(http::ConnectProtocol{*protocol});
        return r;
    }
};

TEST_F(Gates, HandshakeFormsAndProtocolSwitches) {
    // "app" switches HTTP/2 off and "ws" leaves it at its default, so the last two rows send the
    // same kind of request and differ only in the vhost: 421 against 200.
    load(document({vhost_json("app", {"app.example.com"}, {"http", "https"}, {}, R"("http2_enabled":false)"),
                   vhost_json("ws", {"ws.example.com"}, {"http", "https"})}));
    // Several rows break more than one rule, and the status shows which check comes first. The
    // first has an unknown, doubled host and still gets 501. The h2 CONNECT rows go through the
    // steps in turn: no protocol or "WebSocket" in capitals gives 501, "websocket" without a
    // version gives 400, and with version 13 the vhost's own setting gives 421.
    const struct {
        const char* name;
        http::Request request;
        bool tls;
        std::uint16_t status;
        // Empty means that the body and the refusal headers are not checked, as for the row the
        // backend answers.
        std::string body;
    } cases[] = {
        {"CONNECT over HTTP/1.1 comes first, whatever the host",
         request("x:443", {{"host", "nowhere.example"}, {"host", "twice"}}, http::kHttp11, http::MethodKind::connect),
         false, 501, "ZelGate: CONNECT is not supported\n"},
        {"upgrade request",
         request("/", {{"host", "ws.example.com"}, {"upgrade", "websocket"}, {"connection", "Upgrade"}}), false, 400,
         "ZelGate: invalid or unsupported WebSocket upgrade\n"},
        {"connection token alone", request("/", {{"host", "ws.example.com"}, {"connection", "keep-alive, upgrade"}}),
         false, 400, "ZelGate: invalid or unsupported WebSocket upgrade\n"},
        {"upgrade before the path refusal", request("/a/../b", {{"host", "ws.example.com"}, {"upgrade", "h2c"}}), false,
         400, "ZelGate: invalid or unsupported WebSocket upgrade\n"},
        {"h2 CONNECT without protocol", h2_connect(std::nullopt), true, 501, "ZelGate: CONNECT is not supported\n"},
        {"h2 CONNECT, protocol in capitals", h2_connect("WebSocket"), true, 501,
         "ZelGate: unsupported Extended CONNECT protocol\n"},
        {"h2 WebSocket CONNECT without a version", h2_connect("websocket"), true, 400,
         "ZelGate: invalid HTTP/2 WebSocket Extended CONNECT\n"},
        {"valid h2 WebSocket CONNECT, RFC 8441 off", h2_connect("websocket", true), true, 421,
         "ZelGate: RFC 8441 WebSocket transport is not enabled for this vhost\n"},
        {"h2 to a vhost with HTTP/2 off", request("https://app.example.com/x", {}, http::kHttp2), true, 421,
         "ZelGate: HTTP/2 is disabled for this vhost\n"},
        {"h2 to a vhost with HTTP/2 on", request("https://ws.example.com/x", {}, http::kHttp2), true, 200, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The const row cannot be moved into run(), so its parts are carried over to a new
        // request. The empty header list matters: the default host would otherwise be added beside
        // the row's own.
        http::Request r = request("/", {});
        r.method = c.request.method;
        r.target = c.request.target;
        r.version = c.request.version;
        for (const auto field : c.request.headers) r.headers.append(field.name, field.value);
        // ConnectProtocol is the one extension carried over; a row that sets another would lose it
        // here.
        if (const auto* p = c.request.extensions.get<http::ConnectProtocol>()) r.extensions.insert(*p);
        // The local address has to match the transport, since 8080 is the cleartext listener and
        // 8443 the TLS one.
        const Answer a = run(std::move(r), c.tls, true, c.tls ? "127.0.0.1:8443" : "127.0.0.1:8080");
        EXPECT_EQ(a.response.status, c.status);
        if (!c.body.empty()) {
            EXPECT_EQ(a.body, c.body);
            EXPECT_EQ(a.header(http::Token::content_type), "text/plain; charset=utf-8");
            EXPECT_EQ(a.header(http::Token::cache_control), "no-store");
        }
    }
}

TEST_F(Gates, ForcedHttpsRedirect) {
    load(app_document(R"("force_ssl":true)"));
    // The redirect keeps the path and query but exchanges the request's port 8080 for 8443, the
    // port of the TLS listener.
    Answer a = run(request("/x?y=1", {{"host", "app.example.com:8080"}}));
    EXPECT_EQ(a.response.status, 308);
    EXPECT_EQ(a.header(http::Token::location), "https://app.example.com:8443/x?y=1");
    EXPECT_EQ(a.header(http::Token::cache_control), "no-store");
    EXPECT_EQ(a.body, "");
    a = run(request("/x", {{"host", "app.example.com"}}), true, true, "127.0.0.1:8443");
    EXPECT_EQ(a.response.status, 200) << "TLS requests are not redirected";
    // Two requests were sent and one was seen, so the redirect was answered without the backend.
    EXPECT_TRUE(stage_->seen.size() == 1);

    // The remaining cases call the function directly with a hand-made frontend. Port 443 is the
    // https default and is left out of the location, and the target "*", which is no path, becomes
    // "/".
    config::CompiledFrontend frontend;
    frontend.force_ssl = true;
    frontend.force_ssl_port = 443;
    EXPECT_EQ(proxy::force_ssl_redirect(frontend, "app.example.com", "*")->headers.get(http::Token::location),
              "https://app.example.com/");
    // An IPv6 host arrives without brackets and needs them in a URL.
    EXPECT_EQ(proxy::force_ssl_redirect(frontend, "::1", "/p")->headers.get(http::Token::location), "https://[::1]/p");
    // A target with a control character, here 0x7f, gives no redirect at all instead of a location
    // containing it.
    EXPECT_FALSE(proxy::force_ssl_redirect(frontend, "app.example.com", "/a\x7f"));
    // Without a known TLS port there is nowhere to redirect to, even though force_ssl is still on.
    frontend.force_ssl_port.reset();
    EXPECT_FALSE(proxy::force_ssl_redirect(frontend, "app.example.com", "/"));
}

TEST_F(Gates, CountryPoliciesComeBeforeTheRateLimit) {
    // The profile lets only DE in while the vhost blocks "de", so no country can pass both. DE
    // passes the profile and is refused by the vhost, which also shows that case does not matter;
    // FR is refused by the profile although the vhost would let it through. A client of unknown
    // country is refused too.
    const std::string profile = R"("acl_profiles":[{"id":"p","name":"P","acl":{"default":"allow"},)"
                                R"("country_access":{"mode":"allow","countries":["DE"]}}])";
    // country_access sits inside the rate_limit object, yet it applies although "enabled" is false
    // there.
    load(document({vhost_json("app", {"app.example.com"}, {"http"}, {},
                              R"("acl_profile_id":"p","rate_limit":{"enabled":false,"requests":1,"burst":0,)"
                              R"("country_access":{"mode":"block","countries":["de"]}})")},
                  profile));
    const struct {
        std::optional<std::string> country;
        std::uint16_t status;
    } cases[] = {{"DE", 403}, {"FR", 403}, {std::nullopt, 403}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.country.value_or("none"));
        // Each case gets its own lookup, and build() has to follow because the router took its
        // copy of geoip_ earlier. For the last case the table stays empty.
        auto countries = std::make_shared<Countries>();
        if (c.country) countries->table["192.0.2.50"] = *c.country;
        geoip_ = countries;
        build();
        const Answer a = run(request("/"));
        EXPECT_EQ(a.response.status, c.status);
        EXPECT_EQ(a.body, page(403));
        EXPECT_EQ(a.reason, proxy::Reason::country_denied);
    }
    EXPECT_EQ(limiter_->size(), 0u) << "refused requests are not counted";
}

TEST_F(Gates, RateLimitAnswers429WithRetryAfter) {
    // With a burst of 0 exactly two requests pass in the window, so the third is the first to be
    // refused.
    load(app_document(R"("rate_limit":{"enabled":true,"requests":2,"burst":0,"window_seconds":30})"));
    EXPECT_EQ(run(request("/")).response.status, 200);
    EXPECT_EQ(run(request("/")).response.status, 200);
    const Answer a = run(request("/"));
    EXPECT_EQ(a.response.status, 429);
    EXPECT_EQ(a.reason, proxy::Reason::rate_limited);
    // The wait is close to the whole 30 second window; 29 is accepted because some time passes
    // between the requests. If the header were missing, stoi would throw on the empty string and
    // fail the test.
    const auto retry = std::stoi(a.header(http::Token::retry_after));
    EXPECT_TRUE(retry >= 29 && retry <= 30) << retry;
    EXPECT_EQ(a.body, page(429));
    EXPECT_EQ(a.header(http::Token::content_type), "text/html; charset=utf-8");
    EXPECT_EQ(run(request("/", {{"host", "other.example.com"}})).response.status, 404) << "no vhost: never counted";
}

TEST_F(Gates, HostPoliciesAndAccessLists) {
    const std::string deny_peer = R"({"default":"allow","rules":[{"network":"192.0.2.0/24","action":"deny"}]})";
    load(document({vhost_json("app", {"app.example.com"}, {"http"},
                              {location_json("private", "/private", "prefix", R"("acl":)" + deny_peer),
                               location_json("open", "/open")}),
                   vhost_json("locked", {"locked.example.com"}, {"http"}, {}, R"("acl":)" + deny_peer)},
                  R"("host_policies":[{"hosts":["ghost.example.com"],"acl":)" + deny_peer + "}]"));
    // The two "app" rows show that a location's list stays with that location: /private/x is
    // refused while /open on the same vhost reaches the backend, which leaves the reason at none.
    const struct {
        const char* host;
        const char* path;
        std::uint16_t status;
        proxy::Reason reason;
    } cases[] = {
        // a host no vhost serves: the policy answers before the 404
        {"ghost.example.com", "/", 403, proxy::Reason::access_denied},
        {"nobody.example.com", "/", 404, proxy::Reason::no_route},
        {"locked.example.com", "/", 403, proxy::Reason::access_denied},
        {"app.example.com", "/private/x", 403, proxy::Reason::access_denied},
        {"app.example.com", "/open", 200, proxy::Reason::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host) + c.path);
        const Answer a = run(request(c.path, {{"host", c.host}}));
        EXPECT_EQ(a.response.status, c.status);
        EXPECT_EQ(a.reason, c.reason);
        // Whichever list refused, the client gets the same page and headers.
        if (c.status == 403) {
            EXPECT_EQ(a.body, page(403));
            EXPECT_EQ(a.header(http::Token::x_content_type_options), "nosniff");
            EXPECT_EQ(a.header(http::Token::cache_control), "no-store");
        }
    }
}

TEST_F(Gates, LocationResponses) {
    // The second location configures a body for status 204, which cannot carry one, so the text
    // must not appear in the answer.
    load(document(
        {vhost_json("app", {"app.example.com"}, {"http"},
                    {location_json("hello", "/hello", "prefix",
                                   R"("response":{"status":201,"content_type":"text/x-hello","body":"hi there"})"),
                     location_json("none", "/none", "prefix", R"("response":{"status":204,"body":"dropped"})")})}));
    Answer a = run(request("/hello"));
    EXPECT_EQ(a.response.status, 201);
    EXPECT_EQ(a.body, "hi there");
    EXPECT_EQ(a.header(http::Token::content_type), "text/x-hello");
    EXPECT_EQ(a.reason, proxy::Reason::none) << "a configured answer, no local error";
    // HEAD gets no body, although the same location sends "hi there" to a GET.
    a = run(request("/hello", {{"host", "app.example.com"}}, http::kHttp11, http::MethodKind::head));
    EXPECT_EQ(a.body, "");
    a = run(request("/none"));
    EXPECT_EQ(a.response.status, 204);
    EXPECT_EQ(a.body, "");
    // None of the three requests reached the backend: a configured response ends the pipeline.
    EXPECT_TRUE(stage_->seen.empty());

    // Validation keeps configured statuses in 200..599; the response still guards its range.
    const vhost::LocationResponse odd{1000, "text/plain", "odd"};
    // 1000 lies outside the range and is answered as 500 instead of being sent.
    EXPECT_EQ(proxy::local_location_response(odd, http::MethodKind::get).status, 500);
    // A control character makes the content type unusable as a header value, so the header is left
    // out and the response still goes out.
    vhost::LocationResponse bad{200, "text/plain\x01", "x"};
    EXPECT_FALSE(
        proxy::local_location_response(bad, http::MethodKind::get).headers.contains(http::Token::content_type));
    // An empty type is kept as an empty header. The comparison is with an optional, so a missing
    // header would fail it.
    vhost::LocationResponse empty_type{200, "", "x"};
    EXPECT_EQ(proxy::local_location_response(empty_type, http::MethodKind::get).headers.get(http::Token::content_type),
              "");
}

TEST_F(Gates, AdminCookieIsSetAside) {
    load(app_document());
    std::string seen_cookie;
    stage_->answer = [&](proxy::Flow& flow) {
        seen_cookie = std::string(flow.request.headers.get(http::Token::cookie).value_or("<none>"));
        EXPECT_EQ(flow.admin_cookies, std::vector<std::string>{"zelgate_session=abc"});
        return http::Response{};
    };
    EXPECT_EQ(
        run(request("/", {{"host", "app.example.com"}, {"cookie", "zelgate_session=abc; theme=dark"}})).response.status,
        200);
    // The remaining cookie is forwarded without the separator that followed the one taken out.
    EXPECT_EQ(seen_cookie, "theme=dark");
}

// Every enabled vhost has a catch-all default route, so a request to it always finds a route and
// the vhost's fallback page never answers: the request goes to the backend.
TEST_F(Gates, FallbackPageOfAVhostIsNotReached) {
    load(app_document(R"("pages":{"fallback":{"kind":"html","html":"<p>fallback</p>"}})"));
    const Answer a = run(request("/nothing/here"));
    EXPECT_EQ(a.response.status, 200);
    EXPECT_EQ(a.body, "backend says hi");
    ASSERT_EQ(stage_->seen.size(), 1u);
    // The default route's id is the vhost id, a slash and "main".
    EXPECT_EQ(stage_->seen[0].route, "app/main");
}

// The fields of a valid handshake except the host, which upgrade_to() puts in front.
const Headers kUpgrade = {{"upgrade", "websocket"},
                          {"connection", "Upgrade"},
                          {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="},
                          {"sec-websocket-version", "13"}};

// The extra fields are appended and replace nothing. Passing sec-websocket-version "8" therefore
// gives a request with two version fields, 13 and then 8.
Headers upgrade_to(std::string host, Headers extra = {}) {
    Headers h = {{"host", std::move(host)}};
    h.insert(h.end(), kUpgrade.begin(), kUpgrade.end());
    h.insert(h.end(), extra.begin(), extra.end());
    return h;
}

TEST_F(Gates, WebSocketSwitch) {
    // "app" turns WebSockets off and "ws" keeps the default, so the same valid handshake is
    // refused on one and goes on to the backend on the other.
    load(document({vhost_json("app", {"app.example.com"}, {"http"}, {}, R"("websockets":false)"),
                   vhost_json("ws", {"ws.example.com"}, {"http"})}));
    Answer a = run(request("/chat", upgrade_to("app.example.com")));
    EXPECT_EQ(a.response.status, 403);
    EXPECT_EQ(a.reason, proxy::Reason::websocket_disabled);
    // The fixture and its metrics are new for each test, so the refused handshake above accounts
    // for the whole count.
    EXPECT_EQ(metrics_->websocket_handshake_errors.load(), 1u);
    bool handshake_seen = false;
    stage_->answer = [&](proxy::Flow& flow) {
        handshake_seen = flow.handshake.has_value() && flow.websocket;
        return http::Response{};
    };
    a = run(request("/chat", upgrade_to("ws.example.com")));
    EXPECT_TRUE(handshake_seen) << "a valid handshake goes on to the backend stage";
    // Carries both versions, 13 and 8. The reason separates this malformed handshake from the
    // switched-off case above.
    a = run(request("/chat", upgrade_to("ws.example.com", {{"sec-websocket-version", "8"}})));
    EXPECT_EQ(a.response.status, 400);
    EXPECT_EQ(a.reason, proxy::Reason::invalid_websocket_upgrade);
}

class BasicGates : public Gates {
protected:
    // Builds the Authorization value from "user:password", so basic("alice:right") matches the
    // user load_basic() configures and basic("alice:wrong") does not.
    static std::string basic(std::string_view user_password) { return "Basic " + base::base64_encode(user_password); }

    void load_basic(bool require_tls, bool forward = false) {
        // Being static, the hash is computed on the first call and reused by later tests in the
        // same process. It is pasted into the JSON below without escaping, so it must not contain
        // quotes or backslashes.
        static const std::string hash = basic_auth_test::hash_password("right");
        load(app_document(std::string(R"("basic_auth":{"enabled":true,"realm":"Team","require_tls":)") +
                          (require_tls ? "true" : "false") + R"(,"forward_credentials":)" +
                          (forward ? "true" : "false") + R"(,"users":[{"username":"alice","password_hash":")" + hash +
                          R"("}]})"));
    }
};

TEST_F(BasicGates, ChallengesVerifiesAndForwards) {
    load_basic(false);
    // Filled by the stage, so it gets an entry only for a request that passed authentication.
    std::vector<std::string> seen_authorization;
    stage_->answer = [&](proxy::Flow& flow) {
        seen_authorization.emplace_back(flow.request.headers.get(http::Token::authorization).value_or("<none>"));
        // The first signed-in request sends "remote-user: root". A client must not be able to name
        // a user to the backend this way, so the header has to be gone by now.
        EXPECT_FALSE(flow.request.headers.contains(http::HeaderName("remote-user")));
        http::Response r;
        r.body = http::Body::from_static("backend says hi");
        return r;
    };
    // Without credentials the gate answers with a challenge carrying the configured realm, and the
    // backend is not called.
    Answer a = run(request("/"));
    EXPECT_EQ(a.response.status, 401);
    EXPECT_EQ(a.header(http::Token::www_authenticate), "Basic realm=\"Team\", charset=\"UTF-8\"");
    EXPECT_EQ(a.body, "ZelGate: authentication required\n") << "no error page replaces the refusal";
    EXPECT_EQ(a.header(http::Token::cache_control), "private, no-store");

    a = run(
        request("/", {{"host", "app.example.com"}, {"authorization", basic("alice:right")}, {"remote-user", "root"}}));
    EXPECT_EQ(a.response.status, 200);
    EXPECT_EQ(a.body, "backend says hi");
    // The second identical request is admitted from the remembered success.
    a = run(request("/", {{"host", "app.example.com"}, {"authorization", basic("alice:right")}}));
    EXPECT_EQ(a.response.status, 200);
    // Two successes with the same credentials leave one entry, not two.
    EXPECT_EQ(basic_auth_remembered_->size(), 1u);
    // Two entries for three requests: the challenged one never arrived, and for the other two the
    // Authorization header was removed because forward_credentials is false.
    EXPECT_EQ(seen_authorization, (std::vector<std::string>{"<none>", "<none>"}))
        << "the flow keeps nothing to forward";

    // The remembered success does not help a wrong password. The failure is recorded in
    // basic_auth_limits_, which then holds one entry.
    a = run(request("/", {{"host", "app.example.com"}, {"authorization", basic("alice:wrong")}}));
    EXPECT_EQ(a.response.status, 401);
    EXPECT_EQ(basic_auth_limits_->size(), 1u);
}

// Basic authentication comes before the WebSocket switch: 401 first, then 403 once signed in.
TEST_F(BasicGates, WebSocketBehindBasicAuth) {
    static const std::string hash = basic_auth_test::hash_password("right");
    load(app_document(
        R"("websockets":false,"basic_auth":{"enabled":true,"require_tls":false,"users":[{"username":"alice","password_hash":")" +
        hash + R"("}]})"));
    // The handshake itself is valid, so authentication is the only thing missing from this
    // request.
    const Answer challenged = run(request("/chat", upgrade_to("app.example.com")));
    EXPECT_EQ(challenged.response.status, 401);
    EXPECT_EQ(challenged.reason, proxy::Reason::none) << "a gate's refusal is no local error";
    const Answer a = run(request("/chat", upgrade_to("app.example.com", {{"authorization", basic("alice:right")}})));
    EXPECT_EQ(a.response.status, 403);
    EXPECT_EQ(a.body, page(403));
    // The page is the same one an access list sends, so only the reason shows which gate refused.
    EXPECT_EQ(a.reason, proxy::Reason::websocket_disabled) << "not the access lists' 403";
}

TEST_F(BasicGates, RequireTlsAnswers403OnCleartext) {
    load_basic(true);
    // The credentials are correct, so the cleartext transport alone causes the refusal. It is a
    // 403 and not a 401, and the same credentials pass over TLS below.
    Answer a = run(request("/", {{"host", "app.example.com"}, {"authorization", basic("alice:right")}}));
    EXPECT_EQ(a.response.status, 403);
    EXPECT_EQ(a.body, "ZelGate: authentication required\n");
    a = run(request("/", {{"host", "app.example.com"}, {"authorization", basic("alice:right")}}), true, true,
            "127.0.0.1:8443");
    EXPECT_EQ(a.response.status, 200);
}

TEST_F(BasicGates, LockedOutClientGets429) {
    load_basic(false);
    // Records the failures directly against the address run() uses, without sending ten requests
    // with wrong passwords.
    for (int i = 0; i < 10; ++i) basic_auth_limits_->failed(*net::parse_ip_address("192.0.2.50"));
    // The password is right, so the 429 shows that the lockout is decided before the credentials
    // can admit anyone.
    const Answer a = run(request("/", {{"host", "app.example.com"}, {"authorization", basic("alice:right")}}));
    EXPECT_EQ(a.response.status, 429);
    EXPECT_EQ(a.header(http::Token::retry_after), "60");
    // Without a challenge header the client is told to wait, not to ask for the password again.
    EXPECT_FALSE(a.has(http::Token::www_authenticate));
}

}  // namespace
}  // namespace proxy_test
