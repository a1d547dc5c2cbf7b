// Requests through the service entry: the fact steps' refusals, local errors, the in-flight
// limit, the request id and the record each admitted exchange leaves in the log.

#include <gtest/gtest.h>

#include <set>

#include "fixture.h"
#include "pages/builtin.h"
#include "proxy/error.h"
#include "proxy/facts.h"

namespace proxy_test {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The rows are initialised by position, so a new field has to be added to all of them in the same
// order. The tls flag also selects the local address that the request is said to have arrived on.
struct FactCase {
    const char* name;
    http::Version version;
    http::MethodKind method;
    std::string target;
    Headers headers;
    bool tls;
    std::uint16_t status;
    std::string body;  // exact text for plain answers; empty: the stage answered
};

// Each row sends one request through the full service and compares the status and the exact text,
// which tells apart refusals that share status 400: a bad authority, a bad hostname and an
// ambiguous path.
TEST_F(Pipeline, FactStepsRefuseWhatTheyCannotName) {
    load(app_document());
    const std::string authority = "ZelGate: invalid or conflicting request authority\n";
    const std::string hostname = "ZelGate: invalid hostname\n";
    // HTTP/1 rows take the authority from exactly one Host header, and an absolute target is
    // refused even if it agrees with Host. HTTP/2 and HTTP/3 rows take it from the target, whose
    // scheme must match the tls flag. A Host sent alongside may differ in case, so
    // "APP.example.com" passes, but an added ":443" counts as a conflict.
    const FactCase cases[] = {
        {"origin form", http::kHttp11, http::MethodKind::get, "/x", {{"host", "app.example.com"}}, false, 200, ""},
        {"absolute form",
         http::kHttp11,
         http::MethodKind::get,
         "http://app.example.com/x",
         {{"host", "app.example.com"}},
         false,
         400,
         authority},
        {"two hosts",
         http::kHttp11,
         http::MethodKind::get,
         "/x",
         {{"host", "app.example.com"}, {"host", "app.example.com"}},
         false,
         400,
         authority},
        {"no host", http::kHttp11, http::MethodKind::get, "/x", {}, false, 400, authority},
        {"http/1.0 without host", http::kHttp10, http::MethodKind::get, "/x", {}, false, 400, authority},
        {"user part",
         http::kHttp11,
         http::MethodKind::get,
         "/x",
         {{"host", "u@app.example.com"}},
         false,
         400,
         hostname},
        {"not a host", http::kHttp11, http::MethodKind::get, "/x", {{"host", "bad host"}}, false, 400, hostname},
        {"port zero",
         http::kHttp11,
         http::MethodKind::get,
         "/x",
         {{"host", "app.example.com:0"}},
         false,
         400,
         hostname},
        {"not textual",
         http::kHttp11,
         http::MethodKind::get,
         "/x",
         {{"host", "app\x01.example.com"}},
         false,
         400,
         hostname},
        {"ambiguous path",
         http::kHttp11,
         http::MethodKind::get,
         "/a/../b",
         {{"host", "app.example.com"}},
         false,
         400,
         "ZelGate: ambiguous request path\n"},
        {"connect over http/1.1",
         http::kHttp11,
         http::MethodKind::connect,
         "app.example.com:443",
         {{"host", "app.example.com"}},
         false,
         501,
         "ZelGate: CONNECT is not supported\n"},
        {"h2 over tls", http::kHttp2, http::MethodKind::get, "https://app.example.com/x", {}, true, 200, ""},
        {"h2 over tls, scheme http",
         http::kHttp2,
         http::MethodKind::get,
         "http://app.example.com/x",
         {},
         true,
         400,
         authority},
        {"h2c, scheme https",
         http::kHttp2,
         http::MethodKind::get,
         "https://app.example.com/x",
         {},
         false,
         400,
         authority},
        {"h2 host differing in case",
         http::kHttp2,
         http::MethodKind::get,
         "https://app.example.com/x",
         {{"host", "APP.example.com"}},
         true,
         200,
         ""},
        {"h2 host differing",
         http::kHttp2,
         http::MethodKind::get,
         "https://app.example.com/x",
         {{"host", "app.example.com:443"}},
         true,
         400,
         authority},
        {"h2 two hosts",
         http::kHttp2,
         http::MethodKind::get,
         "https://app.example.com/x",
         {{"host", "app.example.com"}, {"host", "app.example.com"}},
         true,
         400,
         authority},
        {"h2 empty authority", http::kHttp2, http::MethodKind::get, "https:///x", {}, true, 400, authority},
        {"h2 control in authority",
         http::kHttp2,
         http::MethodKind::get,
         std::string("https://app.exa\x7fmple.com/x"),
         {},
         true,
         400,
         authority},
        {"h3", http::kHttp3, http::MethodKind::get, "https://app.example.com/x", {}, true, 200, ""},
        {"h3 scheme http", http::kHttp3, http::MethodKind::get, "http://app.example.com/x", {}, true, 400, authority},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The third argument asks run() to read the response body, which the text comparison below
        // depends on.
        const Answer a = run(request(c.target, c.headers, c.version, c.method), c.tls, true,
                             c.tls ? "127.0.0.1:8443" : "127.0.0.1:8080");
        EXPECT_EQ(a.response.status, c.status);
        if (c.body.empty()) {
            EXPECT_EQ(a.body, "backend says hi");
        } else {
            EXPECT_EQ(a.body, c.body);
            EXPECT_EQ(a.header(http::Token::cache_control), "no-store");
        }
    }
}

// One vhost with one host name takes any path and method here, including the "*" target of
// OPTIONS, which is not a path at all.
TEST_F(Pipeline, EveryPathAndMethodReachesTheForwarder) {
    load(app_document());
    for (const auto method :
         {http::MethodKind::get, http::MethodKind::post, http::MethodKind::delete_, http::MethodKind::options}) {
        EXPECT_EQ(
            run(request("/any/deep/path?q=1", {{"host", "app.example.com"}}, http::kHttp11, method)).response.status,
            200);
    }
    EXPECT_EQ(
        run(request("*", {{"host", "app.example.com"}}, http::kHttp11, http::MethodKind::options)).response.status,
        200);
    // Four methods on the deep path plus the single "*" request.
    EXPECT_EQ(stage_->seen.size(), 5u);
}

// A host that no vhost claims is answered locally: the stage is never called, yet the exchange is
// logged, with the vhost left empty.
TEST_F(Pipeline, UnknownHostGetsTheNoRoutePage) {
    load(app_document());
    const Answer a = run(request("/x", {{"host", "other.example.com"}}));
    EXPECT_EQ(a.response.status, 404);
    EXPECT_EQ(a.body, std::string(pages::error_template(404)));
    EXPECT_EQ(a.header(http::Token::content_type), "text/html; charset=utf-8");
    EXPECT_TRUE(stage_->seen.empty());
    ASSERT_EQ(entries().size(), 1u);
    EXPECT_EQ(entries()[0].status, 404);
    EXPECT_FALSE(entries()[0].vhost.has_value());
}

// The request goes straight to the router instead of through run(), so it carries no connection
// facts beyond those inserted here. The first pass has neither address and the second has the peer
// alone, which shows that the peer is looked up before the local address.
TEST_F(Pipeline, MissingConnectionFactsAnswer500) {
    load(app_document());
    for (const bool peer : {false, true}) {
        http::Request r = request("/x");
        if (peer) r.extensions.insert(server::PeerAddr{addr("192.0.2.50:40000")});
        std::optional<http::Response> out;
        asio::co_spawn(
            io_, [&]() -> asio::awaitable<void> { out.emplace(co_await router_->handle(r)); }, asio::detached);
        // run() leaves the context stopped once it is out of work, so without restart() the second
        // pass would return at once and out would stay empty.
        io_.restart();
        io_.run();
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(out->status, 500);
        EXPECT_EQ(out->body.buffered(), peer ? "Missing request extension: server::LocalAddr\n"
                                             : "Missing request extension: server::PeerAddr\n");
    }
    EXPECT_TRUE(stage_->seen.empty());
    // The exchange fails before it is counted, so a missing fact leaves no trace in the request
    // total.
    EXPECT_EQ(metrics_->requests.load(), 0u);
}

// Every reason's answer: the built-in page of its status or its text, no-store, the marker, and
// retry-after only where the reason asks for it.
TEST(LocalErrors, PageOrTextByStatus) {
    // A reason whose status is in this set gets the built-in HTML page, and the others get their
    // own plain text. A new page for another status has to be added here as well.
    const std::set<std::uint16_t> paged = {401, 403, 404, 429, 503, 504};
    // Kept by reason rather than by status, because reasons may share a status and still differ in
    // whether a retry is suggested.
    const std::set<proxy::Reason> retry_after = {proxy::Reason::member_busy, proxy::Reason::no_healthy_member,
                                                 proxy::Reason::connect_failure};
    // The loop casts indexes to reasons, so it relies on values without gaps below kReasons. Value
    // 0 is left out.
    for (std::size_t i = 1; i < proxy::kReasons; ++i) {
        const auto reason = static_cast<proxy::Reason>(i);
        SCOPED_TRACE(proxy::name(reason));
        const std::string_view text = proxy::text_of(reason);
        EXPECT_TRUE(text.starts_with("ZelGate: ") && text.ends_with("\n"));
        http::Response r = proxy::error(reason);
        EXPECT_EQ(r.status, proxy::status_of(reason));
        EXPECT_EQ(r.headers.get(http::Token::cache_control), "no-store");
        EXPECT_EQ(r.headers.get(http::Token::retry_after),
                  retry_after.contains(reason) ? std::optional<std::string_view>("1") : std::nullopt);
        std::string body;
        // A body that is not held in memory leaves the string empty, which then fails against the
        // expected page or text.
        if (auto b = r.body.buffered()) body = std::string(*b);
        if (paged.contains(r.status)) {
            EXPECT_EQ(body, std::string(pages::error_template(r.status)));
            EXPECT_EQ(r.headers.get(http::Token::content_type), "text/html; charset=utf-8");
            EXPECT_EQ(r.headers.get(http::Token::x_content_type_options), "nosniff");
        } else {
            EXPECT_EQ(body, text);
            EXPECT_EQ(r.headers.get(http::Token::content_type), "text/plain; charset=utf-8");
            EXPECT_FALSE(r.headers.contains(http::Token::x_content_type_options));
        }
    }
}

// With a single permit, an exchange whose body is still unread blocks the next ones. They are
// refused and counted but leave no log entry.
TEST_F(Pipeline, InflightLimitRefusesWithoutARecord) {
    load(app_document());
    build(1);
    // The first exchange holds the only permit while its response body is unread.
    Answer held = run(request("/x"), false, false);
    EXPECT_EQ(held.response.status, 200);
    EXPECT_EQ(inflight_->available(), 0u);

    // HEAD gets the same 503 and headers as GET, but without the page.
    for (const auto method : {http::MethodKind::get, http::MethodKind::head}) {
        const Answer refused = run(request("/x", {{"host", "app.example.com"}}, http::kHttp11, method));
        EXPECT_EQ(refused.response.status, 503);
        EXPECT_EQ(refused.body, method == http::MethodKind::head ? "" : std::string(pages::error_template(503)));
        EXPECT_EQ(refused.header(http::Token::cache_control), "no-store");
    }
    // The total of 3 is the held request plus two refusals, so refused requests count as requests
    // too. They never become active, which is why active stays at 1.
    EXPECT_EQ(metrics_->requests.load(), 3u);
    EXPECT_EQ(metrics_->rejected_requests.load(), 2u);
    EXPECT_EQ(metrics_->active.load(), 1u);
    EXPECT_EQ(vhost_counters("app").rejected.load(), 2u);
    EXPECT_EQ(vhost_counters("app").requests.load(), 3u);
    // Empty for two reasons: refusals write no entry, and the held exchange writes its own when it
    // completes.
    EXPECT_TRUE(entries().empty());
    EXPECT_EQ(stage_->seen.size(), 1u);

    held = Answer{};  // the body drops: the exchange completes, the permit returns
    EXPECT_EQ(inflight_->available(), 1u);
    ASSERT_EQ(entries().size(), 1u);
    // The body was dropped before it was read to the end, so the exchange ends as "cancelled"
    // although its status was 200. It still counts as completed.
    EXPECT_EQ(entries()[0].outcome, "cancelled");
    EXPECT_EQ(metrics_->active.load(), 0u);
    EXPECT_EQ(metrics_->completed.load(), 1u);
    // Proves that the returned permit can be used again.
    EXPECT_EQ(run(request("/x")).response.status, 200);
}

// The ids come from a counter that starts at 1 for this fixture. Both client headers, in either
// spelling, have to give way to the generated id.
TEST_F(Pipeline, RequestIdReplacesTheClients) {
    load(app_document());
    run(request("/x", {{"host", "app.example.com"}, {"x-request-id", "client-chosen"}, {"X-Request-Id", "again"}}));
    run(request("/y"));
    ASSERT_EQ(stage_->seen.size(), 2u);
    EXPECT_EQ(stage_->seen[0].x_request_id, "1");
    EXPECT_EQ(stage_->seen[1].x_request_id, "2");
}

// Follows one POST of 300 bytes, answered with 1000, through the stage, the log entry and both
// sets of counters, which must agree on the sizes.
TEST_F(Pipeline, ExchangeRecordReachesTheLog) {
    load(app_document());
    // Without this the 300 request bytes would not be consumed by the stage, and the byte counts
    // below depend on them.
    stage_->read_body = true;
    stage_->answer = [](proxy::Flow& flow) {
        // The stage stands in for the forwarder, so it has to record the upstream status itself
        // for the log entry to show one.
        flow.exchange->upstream_status.store(201);
        http::Response r;
        r.status = 201;
        r.body = http::Body::from_string(std::string(1000, 'r'));
        return r;
    };
    // The mixed case, the port and the query are deliberate. The stage sees the host as
    // "app.example.com", the log keeps "App.Example.com:8080" as received, and the logged path
    // loses "?x=1".
    http::Request r = request("/upload?x=1", {{"host", "App.Example.com:8080"}}, http::kHttp11, http::MethodKind::post);
    r.body = http::Body::from_string(std::string(300, 'q'));
    const Answer a = run(std::move(r));
    EXPECT_EQ(a.response.status, 201);
    ASSERT_EQ(stage_->seen.size(), 1u);
    EXPECT_EQ(stage_->seen[0].body.size(), 300u);
    EXPECT_EQ(stage_->seen[0].host, "app.example.com");
    EXPECT_EQ(stage_->seen[0].client_ip, "192.0.2.50");

    const auto logged = entries();
    ASSERT_EQ(logged.size(), 1u);
    const logging::LogEntry& e = logged[0];
    EXPECT_EQ(e.id, 1u);
    EXPECT_EQ(e.method, "POST");
    EXPECT_EQ(e.host, "App.Example.com:8080");
    EXPECT_EQ(e.path, "/upload");
    EXPECT_EQ(e.http_version, "1.1");
    EXPECT_EQ(e.transport, "h1");
    EXPECT_EQ(e.vhost, "app");
    EXPECT_EQ(e.route, "app/main");
    EXPECT_EQ(e.status, 201);
    EXPECT_EQ(e.upstream_status, 201);
    EXPECT_EQ(e.request_bytes, 300u);
    EXPECT_EQ(e.response_bytes, 1000u);
    EXPECT_EQ(e.outcome, "complete");
    EXPECT_EQ(e.cache, "-");
    // The stage built this response itself without marking where it came from, so it is not
    // treated as a proxied one; no backend is logged either.
    EXPECT_EQ(e.cache_reason, "not_proxy_response");
    EXPECT_EQ(e.client_ip, "192.0.2.50");
    EXPECT_FALSE(e.backend.has_value());

    EXPECT_EQ(metrics_->http1_requests.load(), 1u);
    EXPECT_EQ(metrics_->bytes_in.load(), 300u);
    EXPECT_EQ(metrics_->bytes_out.load(), 1000u);
    EXPECT_EQ(metrics_->responses[1].load(), 1u);
    EXPECT_EQ(metrics_->errors.load(), 0u);
    const auto& v = vhost_counters("app");
    EXPECT_EQ(v.completed.load(), 1u);
    // Completion has to bring the active count back to 0, or the gauge would drift upwards with
    // each request.
    EXPECT_EQ(v.active.load(), 0u);
    EXPECT_EQ(v.request_bytes.load(), 300u);
    EXPECT_EQ(v.response_bytes.load(), 1000u);
}

TEST_F(Pipeline, LoggedHostAndPathAreCapped) {
    load(app_document());
    // A 300-byte path, whose cut at 256 bytes would split a two-byte sequence.
    std::string path = "/" + std::string(254, 'p') + "\xc3\xa9" + std::string(43, 'q');
    run(request(path, {{"host", std::string(300, 'h')}}));
    ASSERT_EQ(entries().size(), 1u);
    // The host has its own cap of 253 bytes. The request is refused with 400 and is logged all the
    // same, so the caps also hold for input that never reached the stage.
    EXPECT_EQ(entries()[0].host, std::string(253, 'h'));
    EXPECT_EQ(entries()[0].path, "/" + std::string(254, 'p'));
    EXPECT_EQ(entries()[0].status, 400);
}

// The transport label is coarser than the version: HTTP/1.0 is logged as "h1", just like 1.1.
TEST_F(Pipeline, VersionsAreLabelledAndCounted) {
    load(app_document());
    run(request("/x", {{"host", "app.example.com"}}, http::kHttp10));
    run(request("https://app.example.com/x", {}, http::kHttp2), true, true, "127.0.0.1:8443");
    run(request("https://app.example.com/x", {}, http::kHttp3), true, true, "127.0.0.1:8443");
    const auto e = entries();
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].http_version, "1.0");
    EXPECT_EQ(e[0].transport, "h1");
    EXPECT_EQ(e[1].http_version, "2");
    EXPECT_EQ(e[1].transport, "h2");
    EXPECT_EQ(e[2].http_version, "3");
    EXPECT_EQ(e[2].transport, "h3");
    // The 1.0 request is in the total of 3 but not in http1_requests, so the counters by version
    // add up to 2 here.
    EXPECT_EQ(metrics_->http1_requests.load(), 0u);
    EXPECT_EQ(metrics_->http2_requests.load(), 1u);
    EXPECT_EQ(metrics_->http3_requests.load(), 1u);
    EXPECT_EQ(metrics_->requests.load(), 3u);
}

// Three requests give one handshake error. The first and third are handshakes that differ in how
// the stage answers, and the second is not taken as a handshake.
TEST_F(Pipeline, WebSocketAnswerOtherThan101IsAHandshakeError) {
    load(app_document());
    // Valid handshakes (the WebSocket form step refuses others with 400).
    const std::pair<std::string, std::string> key{"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="};
    const std::pair<std::string, std::string> version{"sec-websocket-version", "13"};
    run(request("/ws",
                {{"host", "app.example.com"}, {"upgrade", "WebSocket"}, {"connection", "upgrade"}, key, version}));
    // An upgrade list that names another protocol beside websocket is handled as an ordinary
    // request: it has no key or version, is not refused for that, and leaves the bootstrap field
    // empty.
    run(request("/ws", {{"host", "app.example.com"}, {"upgrade", "websocket, h2c"}, {"connection", "upgrade"}}));
    stage_->answer = [](proxy::Flow& flow) {
        http::Response r;
        r.status = 200;
        // Marks the answer as coming from the tunnel. Together with a status other than 101, this
        // is what the handshake error counter looks for.
        flow.origin = proxy::Origin::tunnel;
        return r;
    };
    run(request("/ws",
                {{"host", "app.example.com"}, {"upgrade", "websocket"}, {"connection", "upgrade"}, key, version}));
    EXPECT_EQ(metrics_->websocket_handshake_errors.load(), 1u);
    const auto e = entries();
    ASSERT_EQ(e.size(), 3u);
    // The mixed-case "WebSocket" is recognised too. The phase stays at "request_received" because
    // the stage answers without starting a tunnel.
    EXPECT_EQ(e[0].websocket_bootstrap, "h1_upgrade");
    EXPECT_EQ(e[0].websocket_phase, "request_received");
    EXPECT_FALSE(e[1].websocket_bootstrap.has_value());
}

TEST_F(Pipeline, ForwardingContextNamesTheClient) {
    load(app_document(R"("cloudflare_client_ip":true)", R"("forwarding":{"trusted_proxies":["192.0.2.0/24"]})"));
    run(request("/x", {{"host", "app.example.com"}, {"x-forwarded-for", "198.51.100.7"}}));
    // "unknown" is not an address, so the client falls back to the connection's peer instead of an
    // empty value.
    run(request("/x", {{"host", "app.example.com"}, {"x-forwarded-for", "unknown"}}));
    ASSERT_EQ(stage_->seen.size(), 2u);
    EXPECT_EQ(stage_->seen[0].client_ip, "198.51.100.7");
    EXPECT_EQ(stage_->seen[1].client_ip, "192.0.2.50");
    // The log has to name the same client as the stage saw, not the peer.
    EXPECT_EQ(entries()[0].client_ip, "198.51.100.7");
}

// Case and port survive here; the lowercased host without a port that the stage sees is derived
// separately.
TEST(EffectiveHost, KeepsTheAuthorityAsReceived) {
    http::Request r = request("/x", {{"host", "App.Example.com:8080"}});
    EXPECT_EQ(proxy::effective_host(r, false), "App.Example.com:8080");
    r = request("https://App.example.com:8443/x", {}, http::kHttp2);
    EXPECT_EQ(proxy::effective_host(r, true), "App.example.com:8443");
    // The target holds a host and a port but no scheme, and the result is empty rather than
    // "app.example.com:443".
    r = request("app.example.com:443", {}, http::kHttp2, http::MethodKind::connect);
    EXPECT_FALSE(proxy::effective_host(r, true).has_value()) << "a plain CONNECT has no scheme";
}

}  // namespace
}  // namespace proxy_test
