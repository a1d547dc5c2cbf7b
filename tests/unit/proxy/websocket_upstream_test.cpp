// The backend side of a WebSocket handshake: the upstream head of each shape, the Origin of a
// legacy backend, what the exchange records for each kind of backend answer, the wait for the
// backend connection's switch and the 200 an extended-CONNECT bridge answers after it.

#include <gtest/gtest.h>

#include "proxy/error.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "proxy/websocket/upstream.h"
#include "server/extensions.h"

namespace {

namespace asio = boost::asio;
namespace ws = proxy::websocket;
using namespace std::chrono_literals;

// Builds the record into which the upgrade code writes its phase and error. The tests take a fresh
// one for each case, so a value stored by one case cannot pass for the result of the next. The
// metrics object stays shared with the caller.
std::shared_ptr<proxy::body::Exchange> exchange(const std::shared_ptr<metrics::Metrics>& metrics) {
    auto services = std::make_shared<proxy::Services>();
    services->metrics = metrics;
    proxy::body::ExchangeInit init;
    init.services = services;
    init.websocket_bootstrap = "h1_upgrade";
    metrics->active.fetch_add(1);
    return std::make_shared<proxy::body::Exchange>(std::move(init));
}

// Drains the body on an io_context of its own, so a plain test function can read a coroutine-based
// body. The response is not const because reading consumes it; a second call on the same response
// would not see the same frames.
std::string body_text(http::Response& response) {
    std::string out;
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (;;) {
                auto frame = co_await response.body.next();
                // The end of the body and a frame that is not data both end the loop, so text
                // after such a frame would not be collected.
                if (!frame || !frame->is_data()) co_return;
                out.append(frame->data);
            }
        },
        asio::detached);
    // The coroutine holds references to out, io and response. Running the context here lets it
    // finish while they are still alive and before out is returned.
    io.run();
    return out;
}

// A connection that is never read: only its presence matters here.
class Idle final : public http::UpgradedIo {
public:
    // The executor is handed in so that the object belongs to the io_context of its test case, as
    // a real connection would.
    explicit Idle(asio::any_io_executor ex) : ex_(std::move(ex)) {}
    asio::any_io_executor get_executor() override { return ex_; }
    // Completes at once with zero bytes and success, so code that did read would see an empty read
    // and not hang.
    asio::awaitable<base::Result<std::size_t>> read_some(std::span<char>) override { co_return std::size_t{0}; }
    asio::awaitable<base::Status> write_all(std::string_view) override { co_return base::Status{}; }
    asio::awaitable<base::Status> shutdown_send() override { co_return base::Status{}; }
    void close() noexcept override {}

private:
    asio::any_io_executor ex_;
};

TEST(LegacyOrigin, SchemeOfTheBackendAndTheHostValue) {
    struct Case {
        std::string_view url;
        std::string_view host;
        std::optional<std::string> origin;
    };
    const Case cases[] = {
        {"http://10.0.0.5:8080", "10.0.0.5:8080", "http://10.0.0.5:8080"},
        {"https://backend.internal:443", " backend.internal \t", "https://backend.internal"},
        {"backend.internal:80", "backend.internal", std::nullopt},  // no scheme separator
        {"http://b:80", "   ", std::nullopt},                       // blank host
        {"http://b:80", "b\x01", std::nullopt},                     // not text
    };
    for (const Case& c : cases) EXPECT_EQ(proxy::legacy_websocket_origin(c.url, c.host), c.origin) << c.url;
}

// prepare_upstream edits the request in place and reports success as a bool. Its last argument
// chooses the shape: false for an HTTP/1.1 upgrade, true for a tunnel over HTTP/2.
TEST(UpstreamHead, EachShape) {
    // Makes a new request per shape, since the call under test rewrites its argument. The
    // content-length is there to be removed, and the key is there to be kept, replaced or dropped,
    // depending on the shape.
    auto request = [] {
        http::Request r;
        r.method = http::MethodKind::get;
        r.headers.append(http::Token::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
        r.headers.append(http::Token::sec_websocket_version, "13");
        r.headers.append(http::Token::sec_websocket_protocol, "chat");
        r.headers.append(http::Token::content_length, "0");
        return r;
    };

    // An HTTP/1.1 client's own key goes on; the upgrade fields are set; no body framing.
    http::Request h1 = request();
    // The handshake is left at its defaults and sets no key of its own, so the client's key has to
    // survive. ASSERT ends the test on failure, as the head below would mean nothing then.
    ASSERT_TRUE(ws::prepare_upstream(h1, ws::Handshake{}, false));
    EXPECT_EQ(h1.headers.get(http::Token::connection), "Upgrade");
    EXPECT_EQ(h1.headers.get(http::Token::upgrade), "websocket");
    EXPECT_EQ(h1.headers.get(http::Token::sec_websocket_key), "dGhlIHNhbXBsZSBub25jZQ==");
    EXPECT_EQ(h1.headers.get(http::Token::sec_websocket_protocol), "chat");
    EXPECT_FALSE(h1.headers.contains(http::Token::content_length));
    EXPECT_EQ(h1.version, http::kHttp11);

    // An HTTP/2 client bridged to HTTP/1.1: a GET with the generated key in place of any other.
    http::Request bridged = request();
    // Method and version start as an HTTP/2 client sends them, so the GET and HTTP/1.1 expected
    // below can come only from the rewrite.
    bridged.method = http::MethodKind::connect;
    bridged.version = http::kHttp2;
    ws::Handshake h2;
    h2.upstream_key = "AQIDBAUGBwgJCgsMDQ4PEA==";
    h2.client_transport = ws::ClientTransport::Http2ExtendedConnect;
    ASSERT_TRUE(ws::prepare_upstream(bridged, h2, false));
    EXPECT_EQ(bridged.method, http::MethodKind::get);
    EXPECT_EQ(bridged.version, http::kHttp11);
    // The request already carried a key. Appending the generated one would give a count of 2, and
    // get() alone might not show the duplicate.
    EXPECT_EQ(bridged.headers.count(http::Token::sec_websocket_key), 1u);
    EXPECT_EQ(bridged.headers.get(http::Token::sec_websocket_key), "AQIDBAUGBwgJCgsMDQ4PEA==");

    // An HTTP/2 backend tunnel stays an Extended CONNECT without HTTP/1.1-only fields.
    http::Request tunnelled = request();
    tunnelled.method = http::MethodKind::connect;
    tunnelled.version = http::kHttp2;
    // The handshake is the one used for the bridge and still holds a generated key. The last
    // argument alone makes the difference, so neither that key nor the client's may appear in the
    // head.
    ASSERT_TRUE(ws::prepare_upstream(tunnelled, h2, true));
    EXPECT_EQ(tunnelled.method, http::MethodKind::connect);
    EXPECT_EQ(tunnelled.version, http::kHttp2);
    EXPECT_FALSE(tunnelled.headers.contains(http::Token::connection));
    EXPECT_FALSE(tunnelled.headers.contains(http::Token::upgrade));
    EXPECT_FALSE(tunnelled.headers.contains(http::Token::sec_websocket_key));

    // A generated key that cannot be a header value.
    http::Request broken = request();
    // A copy, so h2 stays intact. CR LF would end the header line and start another one, so the
    // call has to report failure and not write the value.
    ws::Handshake bad = h2;
    bad.upstream_key = "bad\r\nkey";
    EXPECT_FALSE(ws::prepare_upstream(broken, bad, false));
}

TEST(UpgradeAnswer, WhatGoesOnAndWhatTheExchangeRecords) {
    ws::Handshake h1;
    h1.accept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
    // The valid 101 below names no protocol and is still accepted, so a backend may leave the
    // offered "chat" unanswered.
    h1.protocols = {"chat"};
    // Differs from h1 in the client transport alone, so the two 200 cases below can part only on
    // that.
    ws::Handshake h3 = h1;
    h3.client_transport = ws::ClientTransport::Http3ExtendedConnect;
    auto answer = [](std::uint16_t status, std::initializer_list<std::pair<http::Token, std::string_view>> fields) {
        http::Response r;
        r.status = status;
        for (const auto& [name, value] : fields) r.headers.append(name, value);
        return r;
    };
    // The status is that of the proxy's own refusal, empty when the backend's answer may go on. An
    // answer can therefore be neither upgraded nor refused: the 403 is passed to the client as an
    // ordinary response.
    struct Case {
        const char* name;
        http::Response response;
        const ws::Handshake* handshake;
        bool upgraded;
        std::optional<std::uint16_t> status;
        std::string_view text;
        ws::Phase phase;
        ws::TunnelError error;
    };
    // A 200 is harmless to an HTTP/1.1 client, which waits for 101. To an extended CONNECT a 2xx
    // means that the tunnel is open, so the same 200 must become a 502 when the backend has not
    // switched. Answers that pass leave the record at request_received and none.
    const Case cases[] = {
        {"valid 101",
         answer(101, {{http::Token::upgrade, "websocket"},
                      {http::Token::connection, "Upgrade"},
                      {http::Token::sec_websocket_accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="}}),
         &h1, true, std::nullopt, "", ws::Phase::upstream_101_received, ws::TunnelError::none},
        {"101 with a wrong accept",
         answer(101, {{http::Token::upgrade, "websocket"},
                      {http::Token::connection, "Upgrade"},
                      {http::Token::sec_websocket_accept, "AAAA"}}),
         &h1, false, 502, "ZelGate: invalid upstream WebSocket handshake\n", ws::Phase::upstream_rejected,
         ws::TunnelError::invalid_101_handshake},
        {"refusal passes", answer(403, {}), &h1, false, std::nullopt, "", ws::Phase::request_received,
         ws::TunnelError::none},
        {"2xx to an HTTP/1.1 client passes", answer(200, {}), &h1, false, std::nullopt, "", ws::Phase::request_received,
         ws::TunnelError::none},
        {"2xx without a switch for an HTTP/3 client", answer(200, {}), &h3, false, 502,
         "ZelGate: HTTP/1.1 WebSocket upstream returned 2xx without switching protocols\n",
         ws::Phase::upstream_rejected, ws::TunnelError::upstream_2xx_without_101},
    };
    for (const Case& c : cases) {
        auto metrics = std::make_shared<metrics::Metrics>();
        auto record = exchange(metrics);
        ws::AnswerCheck check = ws::check_upgrade_answer(c.response, *c.handshake, false, record.get());
        EXPECT_EQ(check.upgraded, c.upgraded) << c.name;
        // Ends the test when one side has a refusal and the other has not, so the dereference of
        // c.status below is valid.
        ASSERT_EQ(check.refusal.has_value(), c.status.has_value()) << c.name;
        if (check.refusal) {
            // The refusal is a value until proxy::error turns it into a response. Both the status
            // and the exact text, with its final newline, are part of what the client sees.
            http::Response answer = proxy::error(*check.refusal);
            EXPECT_EQ(answer.status, *c.status) << c.name;
            EXPECT_EQ(body_text(answer), c.text) << c.name;
        }
        EXPECT_EQ(record->websocket_phase_value.load(), c.phase) << c.name;
        EXPECT_EQ(record->websocket_error_value.load(), c.error) << c.name;
    }
}

// Each case starts the wait, lets one event end it and then compares the result with the
// exchange's record. A successful wait leaves the phase at request_received; tunnel_ready appears
// only in the accept_backend_upgrade test further down.
TEST(BackendUpgradeWait, Outcomes) {
    struct Case {
        const char* name;
        int action;  // 0 fulfil, 1 fail, 2 cancel the parent
        std::optional<std::uint16_t> status;
        ws::Phase phase;
        ws::TunnelError error;
    };
    const Case cases[] = {
        {"switched", 0, std::nullopt, ws::Phase::request_received, ws::TunnelError::none},
        {"switch failed", 1, 502, ws::Phase::upgrade_failed, ws::TunnelError::backend_on_upgrade},
        {"shutdown during the wait", 2, 503, ws::Phase::upgrade_cancelled, ws::TunnelError::shutdown},
    };
    for (const Case& c : cases) {
        // Declared first and so destroyed last: the promise, the handle and the Idle connection
        // inside the result all depend on this context or its executor.
        asio::io_context io;
        auto metrics = std::make_shared<metrics::Metrics>();
        auto record = exchange(metrics);
        base::CancellationToken parent;
        // The test keeps the promise and the wait gets the handle. The promise lives until the end
        // of the iteration, so the outcome comes from the posted action and not from a promise
        // that was dropped.
        auto [promise, handle] = http::UpgradePromise::make(io.get_executor());
        // Still empty after the run if the wait did not return, which tells a hang from a refusal.
        std::optional<ws::BackendUpgrade> result;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                result.emplace(co_await ws::wait_backend_upgrade(handle, parent, record.get()));
            },
            asio::detached);
        // Queued after the coroutine, so that the wait is already under way when the action
        // arrives, as with a backend that switches late.
        asio::post(io, [&] {
            if (c.action == 0) promise.fulfil(std::make_unique<Idle>(io.get_executor()));
            if (c.action == 1) promise.fail("connection was not upgraded");
            if (c.action == 2) parent.cancel();
        });
        // Returns early once no work is left. The limit turns a wait that does not end into a
        // failed assertion instead of a blocked test run.
        io.run_for(5s);
        ASSERT_TRUE(result) << c.name;
        // A connection and a refusal exclude each other. For "switch failed" the status is 502, so
        // !c.status is false and io has to be null.
        EXPECT_EQ(result->io != nullptr, !c.status) << c.name;
        ASSERT_EQ(result->refusal.has_value(), c.status.has_value()) << c.name;
        if (result->refusal) {
            EXPECT_EQ(proxy::status_of(*result->refusal), *c.status) << c.name;
        }
        // Both a failed switch and a shutdown mark the exchange's body as failed; a success must
        // not.
        EXPECT_EQ(record->body_error.load(), c.status.has_value()) << c.name;
        EXPECT_EQ(record->websocket_phase_value.load(), c.phase) << c.name;
        EXPECT_EQ(record->websocket_error_value.load(), c.error) << c.name;
    }
}

// The 101 becomes the client's 200 only once the backend connection has switched; on any refusal
// the response is left as the backend sent it. The wait watches the request's own shutdown, the
// process's only when the request carries none.
TEST(AcceptBackendUpgrade, AnswersOnlyOnceTheBackendSwitched) {
    // The two shutdown sources are separate actions, so a case can show which token the wait
    // listens to.
    enum class Action { fulfil, fail, cancel_request, cancel_process };
    struct Case {
        const char* name;
        bool with_exchange;
        bool with_handle;
        bool request_shutdown;  // the request carries its own shutdown token
        Action action;
        std::optional<std::uint16_t> status;
        ws::Phase phase;
        ws::TunnelError error;
    };
    // The promise is fulfilled even in "exchange gone" and "no upgrade handle", so their 500 and
    // 502 come from the missing part and not from the backend. With the exchange gone nothing can
    // be recorded, and the record stays as it started.
    const Case cases[] = {
        {"switched", true, true, true, Action::fulfil, std::nullopt, ws::Phase::tunnel_ready, ws::TunnelError::none},
        {"switched, process token", true, true, false, Action::fulfil, std::nullopt, ws::Phase::tunnel_ready,
         ws::TunnelError::none},
        {"exchange gone", false, true, true, Action::fulfil, 500, ws::Phase::request_received, ws::TunnelError::none},
        {"no upgrade handle", true, false, true, Action::fulfil, 502, ws::Phase::upgrade_failed,
         ws::TunnelError::backend_on_upgrade},
        {"switch failed", true, true, true, Action::fail, 502, ws::Phase::upgrade_failed,
         ws::TunnelError::backend_on_upgrade},
        {"request's shutdown", true, true, true, Action::cancel_request, 503, ws::Phase::upgrade_cancelled,
         ws::TunnelError::shutdown},
        {"process shutdown without the request's", true, true, false, Action::cancel_process, 503,
         ws::Phase::upgrade_cancelled, ws::TunnelError::shutdown},
    };
    for (const Case& c : cases) {
        asio::io_context io;
        auto metrics = std::make_shared<metrics::Metrics>();
        auto record = exchange(metrics);
        // Not the services object inside exchange(): its shutdown token is the process-wide one
        // that this call sees, and cancel_process cancels it.
        proxy::Services services;
        http::Request request;
        base::CancellationToken request_token;
        // Without this entry the wait has to fall back to services.shutdown. The cancel_request
        // case also shows that cancelling request_token here reaches the token stored in the
        // request.
        if (c.request_shutdown) request.extensions.insert(server::ServerShutdown{request_token});
        http::Response response;
        response.status = 101;
        response.headers.append(http::Token::connection, "Upgrade");
        response.headers.append(http::Token::upgrade, "websocket");
        auto [promise, handle] = http::UpgradePromise::make(io.get_executor());
        // A default-made handle stands for a backend response that came without an upgrade to wait
        // for.
        http::OnUpgrade given = c.with_handle ? handle : http::OnUpgrade();
        // The record itself lives on when the pointer is null, so its phase can still be read
        // after the call.
        proxy::body::Exchange* given_exchange = c.with_exchange ? record.get() : nullptr;
        std::optional<ws::BackendUpgrade> result;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                // The response goes in by reference and is edited in place, so the checks below
                // read the same object.
                result.emplace(
                    co_await ws::accept_backend_upgrade(services, response, std::move(given), request, given_exchange));
            },
            asio::detached);
        asio::post(io, [&] {
            if (c.action == Action::fulfil) promise.fulfil(std::make_unique<Idle>(io.get_executor()));
            if (c.action == Action::fail) promise.fail("connection was not upgraded");
            if (c.action == Action::cancel_request) request_token.cancel();
            if (c.action == Action::cancel_process) services.shutdown.cancel();
        });
        io.run_for(5s);
        ASSERT_TRUE(result) << c.name;
        ASSERT_EQ(result->refusal.has_value(), c.status.has_value()) << c.name;
        EXPECT_EQ(result->io != nullptr, !c.status) << c.name;
        if (result->refusal) {
            EXPECT_EQ(proxy::status_of(*result->refusal), *c.status) << c.name;
            // The head must be untouched after a refusal. In "request's shutdown" the refusal is
            // 503 while the response still says 101 with its Upgrade field.
            EXPECT_EQ(response.status, 101) << c.name;
            EXPECT_EQ(response.headers.get(http::Token::upgrade), "websocket") << c.name;
        } else {
            // HTTP/2 and HTTP/3 have no 101 and do not allow Connection or Upgrade, so the status
            // changes and both fields go together.
            EXPECT_EQ(response.status, 200) << c.name;
            EXPECT_FALSE(response.headers.contains(http::Token::connection)) << c.name;
            EXPECT_FALSE(response.headers.contains(http::Token::upgrade)) << c.name;
        }
        EXPECT_EQ(record->websocket_phase_value.load(), c.phase) << c.name;
        EXPECT_EQ(record->websocket_error_value.load(), c.error) << c.name;
    }
}

}  // namespace
