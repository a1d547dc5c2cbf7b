// WebSocket tunnels over HTTP/2 Extended CONNECT, seen from inside: the metering wrappers of the
// HTTP/2 backend shape, the bridge to an HTTP/1.1 backend connection (pump and response stream),
// and the idle watch: bytes, phases, errors, counters and what a kill does.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "base/timeout.h"
#include "http/body_pipe.h"
#include "proxy/websocket/h2_tunnel.h"

namespace {

namespace asio = boost::asio;
namespace ws = proxy::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A backend connection over a loopback socket.
class SocketIo final : public http::UpgradedIo {
public:
    // The wrapper takes sole ownership of the socket, so handing a SocketIo to the bridge leaves
    // the test with only the far end.
    explicit SocketIo(tcp::socket socket) : socket_(std::move(socket)) {}
    asio::any_io_executor get_executor() override { return socket_.get_executor(); }
    // An orderly end from the peer becomes a successful read of 0 bytes, and other socket errors
    // become a failed Result. The reader can therefore tell a finished backend from a broken one
    // without knowing asio's error codes.
    asio::awaitable<base::Result<std::size_t>> read_some(std::span<char> buffer) override {
        // as_tuple hands the error code back as a value. With plain use_awaitable the end of
        // stream would be thrown as an exception and the checks below would not run.
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                        asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::eof) co_return 0;
        if (ec) co_return base::fail(ec.message());
        co_return n;
    }
    // async_write repeats partial writes until the whole view is sent or an error occurs, so n
    // needs no check. The view does not own its bytes: the caller must keep them alive until the
    // coroutine has finished.
    asio::awaitable<base::Status> write_all(std::string_view bytes) override {
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return base::fail(ec.message());
        co_return base::Status{};
    }
    // Only the sending half is shut, so read_some can still deliver what the peer sends
    // afterwards. The shutdown's error is dropped and success reported, because a peer that has
    // already gone is no failure here.
    asio::awaitable<base::Status> shutdown_send() override {
        boost::system::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_send, ec);
        co_return base::Status{};
    }
    // The overload with an error code is required by noexcept: an exception leaving this function
    // would terminate the process.
    void close() noexcept override {
        boost::system::error_code ec;
        socket_.close(ec);
    }

private:
    tcp::socket socket_;
};

// Fixture with one io_context that is driven only inside run(), on the test's own thread.
// Coroutines spawned beforehand stand still until the next run(), and those still unfinished when
// it returns go on in the one after it.
class H2Tunnel : public ::testing::Test {
protected:
    // Each exchange gets a fresh id, starting at 1, and shares services_, so the counts of several
    // exchanges in one test add up in the same metrics_.
    std::shared_ptr<proxy::body::Exchange> exchange() {
        proxy::body::ExchangeInit init;
        init.method = "CONNECT";
        init.host = "chat.test";
        init.path = "/socket";
        init.id = ++last_id_;
        init.services = services_;
        init.client_ip = "192.0.2.7";
        init.websocket_bootstrap = "h2_extended_connect";
        // The active count is raised by hand here, since no server code accepts a request in these
        // tests.
        metrics_->active.fetch_add(1);
        return std::make_shared<proxy::body::Exchange>(std::move(init));
    }

    // Runs the io_context until `done` or a bound of two seconds.
    template <typename T>
    T run(asio::awaitable<T> task) {
        auto future = asio::co_spawn(io_, std::move(task), asio::use_future);
        // An io_context that ran out of work in an earlier run() stays stopped. Without restart()
        // the run_for calls below would return at once and the new task would not move.
        io_.restart();
        // The context is driven in slices of 1 ms, 2000 at most, and the future is polled between
        // slices. The loop thus stops soon after the task is done, even if other coroutines still
        // wait on timers.
        for (int i = 0; i < 2000 && future.wait_for(0s) != std::future_status::ready; ++i) io_.run_for(1ms);
        EXPECT_EQ(future.wait_for(0s), std::future_status::ready);
        // get() also rethrows an exception that escaped from the task, which then fails the test.
        return future.get();
    }

    // A connected pair of loopback sockets: the proxy's side, the backend's side.
    std::pair<tcp::socket, tcp::socket> socket_pair() {
        // Port 0 lets the system pick a free port, so tests running side by side do not collide;
        // local_endpoint() then tells the port chosen.
        tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        tcp::socket near(io_);
        // A blocking connect before accept() does not deadlock on one thread: the listening
        // socket's backlog completes the connection in the kernel, and accept() only picks it up.
        near.connect(acceptor.local_endpoint());
        tcp::socket far = acceptor.accept();
        return {std::move(near), std::move(far)};
    }

    // The services a tunnel reads: the registry, the tracker, the process's token, the idle timeout.
    const proxy::Services& host(std::chrono::steady_clock::duration idle) {
        // The copy still points to the same metrics_ as services_, so what a tunnel counts through
        // it shows up in the fixture's metrics.
        auto s = std::make_shared<proxy::Services>(*services_);
        s->tunnels = registry_;
        // Tests read tasks_.running() after spawning through this copy, so they rely on copies of
        // the tracker sharing one count.
        s->tasks = tasks_;
        s->shutdown = app_token_;
        s->websocket_idle_timeout = idle;
        // The reference returned below stays valid because hosts_ holds the object until the
        // fixture is destroyed; with s as the only owner it would dangle on return.
        hosts_.push_back(s);
        return *s;
    }

    asio::io_context io_;
    std::shared_ptr<metrics::Metrics> metrics_ = std::make_shared<metrics::Metrics>();
    // The initialiser reads metrics_, so metrics_ must stay declared above this member: members
    // are initialised in the order of declaration.
    std::shared_ptr<const proxy::Services> services_ = [this] {
        auto s = std::make_shared<proxy::Services>();
        s->metrics = metrics_;
        return s;
    }();
    std::shared_ptr<ws::TunnelRegistry> registry_ = std::make_shared<ws::TunnelRegistry>();
    base::TaskTracker tasks_;
    base::CancellationToken app_token_;
    std::uint64_t last_id_ = 0;
    std::vector<std::shared_ptr<proxy::Services>> hosts_;
    http::Request request_;  // no lease, no shutdown handle
};

// Reads every frame of a body into a string; trailers are noted, errors returned.
asio::awaitable<base::Result<std::string>> drain(http::Body& body, bool* saw_trailers = nullptr) {
    // The body is taken by reference and stays with the caller, so a test can check what an ended
    // body still holds before it is destroyed.
    std::string out;
    // The bound of 1000 frames keeps a body that does not end from looping forever. Reaching it
    // returns the text gathered so far as a success.
    for (int i = 0; i < 1000; ++i) {
        auto frame = co_await body.next();
        if (!frame) co_return std::unexpected(std::move(frame.error()));
        if (frame->is_end()) co_return out;
        // Trailers come before the end frame, so reading goes on after them; they add nothing to
        // the text.
        if (frame->is_trailers()) {
            if (saw_trailers) *saw_trailers = true;
            continue;
        }
        out += frame->data;
    }
    co_return out;
}

// One session serves both cases in turn. The client's chunks, 5 + 6 = 11 bytes, must land in rx
// and the backend's 10 bytes in tx, in the session as well as in the process's metrics.
TEST_F(H2Tunnel, WrappersCountEachDirectionIntoTheSessionAndPassFramesOn) {
    auto record = exchange();
    auto session =
        registry_->register_inner(record, "https://chat.backend:443", ws::kH2ToH2, false, std::nullopt, app_token_);
    http::Headers trailers;
    trailers.append("x-end", "1");
    struct Case {
        bool from_client;
        std::vector<std::string> chunks;
        bool with_trailers;
    };
    for (const Case& c : {Case{true, {"hello", " world"}, false}, Case{false, {"0123456789"}, true}}) {
        auto [inner, sender] = http::make_body_pipe(io_.get_executor());
        // The request wrapper meters what comes from the client, the response wrapper what comes
        // from the backend; both get the same session and record.
        http::Body wrapped = c.from_client ? ws::wrap_h2_request_body(std::move(inner), session, record)
                                           : ws::wrap_h2_response_body(std::move(inner), session, record);
        // The sender runs as a coroutine of its own beside drain(). It takes its data as
        // parameters, which are copied into the coroutine's frame; captures would die with the
        // temporary lambda at the first suspension.
        asio::co_spawn(
            io_,
            [](http::BodySender s, std::vector<std::string> chunks, bool t) -> asio::awaitable<void> {
                for (auto& chunk : chunks) (void)co_await s.send(chunk);
                http::Headers end;
                // Without trailers finish() gets an empty header list, and the check below expects
                // that no trailers frame reaches the reader then.
                if (t) end.append("x-end", "1");
                (void)co_await s.finish(std::move(end));
            }(std::move(sender), c.chunks, c.with_trailers),
            asio::detached);
        bool saw_trailers = false;
        auto got = run(drain(wrapped, &saw_trailers));
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(saw_trailers, c.with_trailers);
        std::string joined;
        for (auto& chunk : c.chunks) joined += chunk;
        EXPECT_EQ(*got, joined);
    }
    EXPECT_EQ(session->rx_bytes.load(), 11u);
    EXPECT_EQ(session->tx_bytes.load(), 10u);
    EXPECT_EQ(metrics_->websocket_bytes_in.load(), 11u);
    EXPECT_EQ(metrics_->websocket_bytes_out.load(), 10u);
    // The exchange's own counters belong to its body meters.
    EXPECT_EQ(record->request_bytes.load(), 0u);
    // The wrappers were given the record too, yet its byte counts must stay 0; counting there as
    // well would count the same bytes twice.
    EXPECT_EQ(record->response_bytes.load(), 0u);
}

TEST_F(H2Tunnel, KillEndsAWaitingWrapperNormallyAndRecordsNoError) {
    auto record = exchange();
    auto session =
        registry_->register_inner(record, "https://chat.backend:443", ws::kH2ToH2, true, std::nullopt, app_token_);
    // sender stays in scope and unused for the whole test, so the pipe itself neither delivers,
    // ends nor fails. Only the kill can wake the reader.
    auto [inner, sender] = http::make_body_pipe(io_.get_executor());
    http::Body wrapped = ws::wrap_h2_response_body(std::move(inner), session, record);
    // The id is copied out first, because the session pointer is given up on the next line and the
    // kill needs the id later.
    const std::uint64_t id = session->id;
    session.reset();  // the wrapper alone keeps the tunnel
    ASSERT_EQ(registry_->list().size(), 1u);

    asio::co_spawn(
        io_,
        [](std::shared_ptr<ws::TunnelRegistry> registry, std::uint64_t id) -> asio::awaitable<void> {
            // The pause lets drain() reach its wait inside the wrapper, so the kill hits a
            // suspended read and not a body nobody has asked yet.
            co_await base::sleep_for(20ms);
            (void)registry->kill(id);
        }(registry_, id),
        asio::detached);
    auto got = run(drain(wrapped));
    ASSERT_TRUE(got);  // ended, not failed
    EXPECT_EQ(*got, "");
    // wrapped is still in scope here, so the session must be released at the end of the stream and
    // not only by the wrapper's destructor.
    EXPECT_TRUE(registry_->list().empty());  // the ended wrapper let go of the session
    EXPECT_FALSE(record->body_error.load());
    EXPECT_EQ(record->websocket_error_value.load(), ws::TunnelError::none);
    // The phase also stays where it was: a kill is an ordinary end and does not move it to
    // tunnel_error.
    EXPECT_EQ(record->websocket_phase_value.load(), ws::Phase::tunnel_started);

    // An error of the wrapped stream passes on unchanged.
    auto again =
        registry_->register_inner(record, "https://chat.backend:443", ws::kH2ToH2, true, std::nullopt, app_token_);
    auto [inner2, sender2] = http::make_body_pipe(io_.get_executor());
    http::Body failing = ws::wrap_h2_request_body(std::move(inner2), again, record);
    // The failure is put into the pipe before anyone reads; the first next() must still deliver it
    // with its message.
    sender2.fail(base::Error("HTTP/2 stream was reset"));
    auto failed = run(drain(failing));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "HTTP/2 stream was reset");
    // The wrapper only hands the error to its reader. It does not mark the exchange itself.
    EXPECT_FALSE(record->body_error.load());
}

// Three tunnels share one idle limit: one without traffic, one with traffic at a third of the
// limit, and one that is dropped at once. Only the first may be cancelled and counted as an error.
TEST_F(H2Tunnel, IdleWatchCancelsOnlyIdleTunnels) {
    // The limit must lie well above the 50 ms between the busy tunnel's bytes and well below the
    // 600 ms the test runs, or a slow machine would blur the two outcomes.
    constexpr auto kIdle = 150ms;
    auto idle_record = exchange();
    auto busy_record = exchange();
    auto idle = registry_->register_inner(idle_record, "u", ws::kH2ToH1, true, std::nullopt, app_token_);
    auto busy = registry_->register_inner(busy_record, "u", ws::kH2ToH1, true, std::nullopt, app_token_);
    auto gone = registry_->register_inner(exchange(), "u", ws::kH2ToH1, true, std::nullopt, app_token_);
    const auto ex = io_.get_executor();
    ws::spawn_h2_idle_watch(host(kIdle), ex, idle);
    ws::spawn_h2_idle_watch(host(kIdle), ex, busy);
    ws::spawn_h2_idle_watch(host(kIdle), ex, gone);
    gone.reset();  // a tunnel that ended before the first check leaves no trace

    // Traffic on the busy tunnel every 50 ms, in alternating directions, for 600 ms.
    run([](std::shared_ptr<ws::TunnelSession> s, std::shared_ptr<proxy::body::Exchange> e) -> asio::awaitable<bool> {
        // Twelve rounds of 50 ms make 600 ms, four times the idle limit, so the idle tunnel's
        // watch has ample time to fire while the busy one must hold out.
        for (int i = 0; i < 12; ++i) {
            co_await base::sleep_for(50ms);
            // One byte per round is enough to count as activity. The last argument flips the
            // direction, so each direction on its own moves only every 100 ms.
            ws::record_session_bytes(*e, *s, 1, i % 2 == 0);
        }
        co_return true;
    }(busy, busy_record));

    // The test still holds idle, so the cancellation comes from the watch and not from the session
    // going away.
    EXPECT_TRUE(idle->cancel.is_cancelled());
    EXPECT_TRUE(idle_record->body_error.load());
    EXPECT_EQ(idle_record->websocket_phase_value.load(), ws::Phase::tunnel_error);
    EXPECT_EQ(idle_record->websocket_error_value.load(), ws::TunnelError::idle_timeout);
    EXPECT_FALSE(busy->cancel.is_cancelled());
    EXPECT_FALSE(busy_record->body_error.load());
    // Exactly one error: the idle tunnel's. The dropped tunnel's watch ended without counting one.
    EXPECT_EQ(metrics_->websocket_errors.load(), 1u);

    // Of the three watches only the busy tunnel's still runs; cancelling it ends its watch.
    EXPECT_EQ(tasks_.running(), 1u);
    busy->cancel.cancel();
    // cancel() only signals; the watch has to be resumed on the io_context to finish, and these 5
    // ms give it the chance.
    run([]() -> asio::awaitable<bool> {
        co_await base::sleep_for(5ms);
        co_return true;
    }());
    EXPECT_EQ(tasks_.running(), 0u);
    // A watch ended by cancellation is no idle timeout, so the count stays at 1.
    EXPECT_EQ(metrics_->websocket_errors.load(), 1u);
}

// The bridge: the client's frames reach the backend, its end half-closes the backend connection,
// the backend's replies still reach the client until it closes; trailers are ignored.
TEST_F(H2Tunnel, BridgeCarriesBothWaysAndHalfClosesOnTheClientsEnd) {
    auto [near, far] = socket_pair();
    auto record = exchange();
    auto [client_body, client] = http::make_body_pipe(io_.get_executor());
    // The 10 s idle limit is far beyond the 2 s bound of run(), so the idle watch cannot
    // interfere. The bridge becomes owner of the client's body and of the near socket.
    http::Body response =
        ws::bridge_h2_to_h1(host(10s), io_.get_executor(), std::move(client_body),
                            std::make_unique<SocketIo>(std::move(near)), record, "http://127.0.0.1:9", request_);
    // The io_context has not run yet, so the tunnel must be registered and counted before
    // bridge_h2_to_h1 returns, not later in the pump.
    ASSERT_EQ(registry_->list().size(), 1u);
    EXPECT_EQ(registry_->list()[0].protocol, "h2-rfc8441-h1-upstream");
    EXPECT_EQ(metrics_->websocket_h2_active.load(), 1u);

    // The client sends a frame and trailers, then ends its stream.
    asio::co_spawn(
        io_,
        [](http::BodySender s) -> asio::awaitable<void> {
            (void)co_await s.send("ping!");
            http::Headers t;
            t.append("x-t", "1");
            (void)co_await s.finish(std::move(t));
        }(std::move(client)),
        asio::detached);

    // The backend reads to the end of the client's bytes, then answers twice and closes.
    auto backend = asio::co_spawn(
        io_,
        [](tcp::socket s) -> asio::awaitable<std::string> {
            std::string got;
            char buf[64];
            // The loop ends through the error code, which is end of file once the bridge has
            // half-closed its side. Without that half-close the backend would wait here and run()
            // would hit its bound.
            for (int i = 0; i < 100; ++i) {
                auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
                if (ec) break;
                got.append(buf, n);
            }
            // This write comes after the client's end has been seen, so it arrives only if the
            // bridge still reads from the backend after shutting its sending side.
            co_await asio::async_write(s, asio::buffer(std::string_view("pong-1,")), asio::use_awaitable);
            // The pause makes it likely that the two answers reach the bridge in separate reads,
            // so the stream must go on after its first chunk.
            co_await base::sleep_for(10ms);
            co_await asio::async_write(s, asio::buffer(std::string_view("pong-2")), asio::use_awaitable);
            s.close();
            co_return got;
        }(std::move(far)),
        asio::use_future);

    auto got = run(drain(response));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, "pong-1,pong-2");
    // The response can end only after the backend has closed its socket, so its coroutine must be
    // done by now and the future is read without waiting.
    ASSERT_EQ(backend.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(backend.get(), "ping!");

    // The test gives up the response body, then lets the io_context run for 5 ms so that what is
    // left of the bridge can finish before the registry is checked.
    response = http::Body();
    run([]() -> asio::awaitable<bool> {
        co_await base::sleep_for(5ms);
        co_return true;
    }());
    EXPECT_TRUE(registry_->list().empty());
    EXPECT_EQ(metrics_->websocket_h2_active.load(), 0u);
    EXPECT_EQ(record->websocket_phase_value.load(), ws::Phase::tunnel_started);
    EXPECT_FALSE(record->body_error.load());
    // In: "ping!" is 5 bytes, and the trailers do not count. Out: "pong-1," with 7 and "pong-2"
    // with 6 make 13.
    EXPECT_EQ(metrics_->websocket_bytes_in.load(), 5u);
    EXPECT_EQ(metrics_->websocket_bytes_out.load(), 13u);
}

TEST_F(H2Tunnel, KilledBridgeEndsTheResponseStreamAndClosesTheBackend) {
    auto [near, far] = socket_pair();
    auto record = exchange();
    // client is held until the last line of the test, so the client's stream does not end by
    // itself and the kill alone stops the bridge.
    auto [client_body, client] = http::make_body_pipe(io_.get_executor());
    http::Body response =
        ws::bridge_h2_to_h1(host(10s), io_.get_executor(), std::move(client_body),
                            std::make_unique<SocketIo>(std::move(near)), record, "http://127.0.0.1:9", request_);
    // The bridge returns only a body, so the id comes from the registry. at(0) throws if no tunnel
    // was registered, which fails the test at this point.
    const std::uint64_t id = registry_->list().at(0).id;
    asio::co_spawn(
        io_,
        [](std::shared_ptr<ws::TunnelRegistry> r, std::uint64_t id) -> asio::awaitable<void> {
            co_await base::sleep_for(20ms);
            (void)r->kill(id);
        }(registry_, id),
        asio::detached);
    auto got = run(drain(response));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "");
    response = http::Body();

    // The pump stopped too: the backend sees its connection closed (not just half-closed).
    auto closed = run([](tcp::socket& s) -> asio::awaitable<bool> {
        char buf[8];
        // Depending on how the system tears the connection down, the peer sees an end of file or a
        // reset; both are accepted as closed.
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        co_return ec == asio::error::eof || ec == asio::error::connection_reset;
    }(far));
    EXPECT_TRUE(closed);
    EXPECT_TRUE(registry_->list().empty());
    EXPECT_FALSE(record->body_error.load());
    // Like the killed wrapper, a killed bridge is not counted as an error.
    EXPECT_EQ(metrics_->websocket_errors.load(), 0u);
    client = http::BodySender();
}

}  // namespace

namespace {

// Feeds seven backend answers to the check and compares its four effects: the local refusal, the
// error and phase on the exchange, the session's state, and the count of tunnels opened.
TEST_F(H2Tunnel, HttpTwoBackendAnswersDecideTheTunnel) {
    struct Case {
        std::uint16_t status;
        std::vector<std::pair<std::string, std::string>> headers;
        std::optional<std::string> answer;  // the client's local answer, none: the backend's goes on
        ws::TunnelError error;
        ws::Phase phase;
        bool tunnel;  // established and still open
    };
    // A 200 opens the tunnel with or without a chosen subprotocol. A 200 with a content-length or
    // with the unoffered "mqtt" is refused, as is a 101, which HTTP/2 does not have. The 404 and
    // 503 are no handshake errors: they get no local answer, but no tunnel either.
    const std::vector<Case> cases = {
        {200, {}, std::nullopt, ws::TunnelError::none, ws::Phase::tunnel_started, true},
        {200,
         {{"sec-websocket-protocol", "chat"}},
         std::nullopt,
         ws::TunnelError::none,
         ws::Phase::tunnel_started,
         true},
        {101,
         {},
         "ZelGate: HTTP/2 WebSocket upstream returned HTTP/1.1 switching protocols\n",
         ws::TunnelError::unexpected_h2_101,
         ws::Phase::upstream_rejected,
         false},
        {200,
         {{"content-length", "0"}},
         "ZelGate: invalid upstream HTTP/2 WebSocket handshake\n",
         ws::TunnelError::invalid_h2_handshake,
         ws::Phase::upstream_rejected,
         false},
        {200,
         {{"sec-websocket-protocol", "mqtt"}},
         "ZelGate: invalid upstream HTTP/2 WebSocket handshake\n",
         ws::TunnelError::invalid_h2_handshake,
         ws::Phase::upstream_rejected,
         false},
        {404, {}, std::nullopt, ws::TunnelError::none, ws::Phase::request_received, false},
        {503, {}, std::nullopt, ws::TunnelError::none, ws::Phase::request_received, false},
    };
    ws::Handshake handshake;
    handshake.client_transport = ws::ClientTransport::Http2ExtendedConnect;
    // "chat" is the only subprotocol offered, which is what makes the answer "mqtt" invalid and
    // "chat" valid.
    handshake.protocols = {"chat"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        auto record = exchange();
        // Each case needs a session of its own, because a refused answer cancels it for good.
        auto session = registry_->register_inner(record, "http://b", ws::kH2ToH2, false, std::nullopt, app_token_);
        http::Response response;
        response.status = c.status;
        for (const auto& [name, value] : c.headers) response.headers.append(std::string_view(name), value);
        const auto refusal = ws::check_h2_backend_answer(response, handshake, *session, record.get());
        // ASSERT stops the test on a mismatch; the block below dereferences c.answer and needs it
        // to be present whenever a refusal is.
        ASSERT_EQ(refusal.has_value(), c.answer.has_value());
        if (refusal) {
            // The client sees 502 whatever the backend sent: 101 and 200 both end up here.
            EXPECT_EQ(proxy::status_of(*refusal), 502);
            EXPECT_EQ(proxy::text_of(*refusal), *c.answer);
        }
        EXPECT_EQ(record->websocket_error_value.load(), c.error);
        EXPECT_EQ(record->websocket_phase_value.load(), c.phase);
        EXPECT_EQ(session->active().established(), c.tunnel);
        // A session without a tunnel must be cancelled even when the backend's answer is passed
        // on, as with 404 and 503.
        EXPECT_EQ(session->cancel.is_cancelled(), !c.tunnel);
    }
    // metrics_ is shared by the seven cases, and only the first two opened a tunnel.
    EXPECT_EQ(metrics_->websocket_h2_total.load(), 2u);
}

}  // namespace
