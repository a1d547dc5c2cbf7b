// The HTTP/1.1 tunnel: the idle rule, how a tunnel's end is classified and recorded, the copy
// between two real socket pairs (metering, half-close, kill, idle timeout), and the tracked task
// that waits for both protocol switches, registers the tunnel and gives its in-flight permit back.

#include <gtest/gtest.h>

#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/io_error.h"
#include "base/race.h"
#include "base/timeout.h"
#include "proxy/websocket/tunnel.h"

namespace {

namespace asio = boost::asio;
namespace ws = proxy::websocket;
using namespace std::chrono_literals;
using Socket = asio::local::stream_protocol::socket;
using ws::Clock;

// An upgraded connection over one end of a socket pair.
class SocketIo final : public http::UpgradedIo {
public:
    // Takes the socket over by move, so the tunnel's end of the pair lives exactly as long as this
    // object.
    explicit SocketIo(Socket socket) : socket_(std::move(socket)) {}
    asio::any_io_executor get_executor() override { return socket_.get_executor(); }
    // End of stream is reported as a successful read of 0 bytes, and every other error as a
    // failure. The copy depends on that difference to tell a half-close from a broken connection.
    asio::awaitable<base::Result<std::size_t>> read_some(std::span<char> buffer) override {
        // as_tuple returns the error code as a value. Without it use_awaitable would throw, and an
        // ordinary end of stream would leave the coroutine as an exception.
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                        asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::eof) co_return std::size_t{0};
        if (ec) co_return base::fail(base::io_error(ec, base::ErrorSide::client));
        co_return n;
    }
    asio::awaitable<base::Status> write_all(std::string_view bytes) override {
        // async_write repeats partial writes until the whole view is sent or an error occurs, so
        // the count n needs no check. The bytes behind the view must stay valid until then.
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                                                  asio::as_tuple(asio::use_awaitable));
        if (ec) co_return base::fail(base::io_error(ec, base::ErrorSide::client));
        co_return base::Status{};
    }
    asio::awaitable<base::Status> shutdown_send() override {
        boost::system::error_code ec;
        // Closes the sending direction only. The peer sees end of stream but can still send, which
        // the half-close test needs.
        socket_.shutdown(Socket::shutdown_send, ec);
        if (ec) co_return base::fail(base::io_error(ec, base::ErrorSide::client));
        co_return base::Status{};
    }
    void close() noexcept override {
        boost::system::error_code ec;
        // Closing also cancels a read or write still pending on the socket. The error code
        // overload is used because this function is noexcept and the result has no reader.
        socket_.close(ec);
    }

private:
    Socket socket_;
};

// Reads until the peer closes its sending side.
asio::awaitable<std::string> read_to_end(Socket& socket) {
    std::string out;
    char buffer[512];
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        // The bytes are appended before the error is looked at, so data that arrives together with
        // an error is kept. Any error ends the loop, a reset as well as a clean end of stream.
        out.append(buffer, n);
        if (ec) co_return out;
    }
}

asio::awaitable<void> write(Socket& socket, std::string_view bytes) {
    // The result is dropped, so a failed write shows only in what the other side receives. The
    // view must outlive the await; the callers pass string literals.
    co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), asio::as_tuple(asio::use_awaitable));
}

// Gives each test its own io_context, counters, registry and a permit limit of one. Nothing
// asynchronous moves until run() drives io_, so whatever a test sets up before that call is in
// place before the first coroutine step.
class Tunnel : public ::testing::Test {
protected:
    Tunnel() {
        // Filled in through a non-const pointer and only then stored in services_, which is const
        // from there on. The members it refers to are already initialised when the constructor
        // body runs.
        auto services = std::make_shared<proxy::Services>();
        services->metrics = metrics_;
        services->inflight = inflight_;
        services->tunnels = registry_;
        services->shutdown = app_token_;
        services->websocket_idle_timeout = 30s;
        services_ = services;
    }

    std::shared_ptr<proxy::body::Exchange> exchange(std::uint64_t id = 7) {
        proxy::body::ExchangeInit init;
        init.method = "GET";
        init.host = "chat.test";
        init.path = "/socket";
        init.id = id;
        init.services = services_;
        init.client_ip = "192.0.2.9";
        init.websocket_bootstrap = "h1_upgrade";
        // The limit has a single permit, so the first live exchange takes it and a second one
        // created meanwhile gets none. That makes the handover of the permit visible through
        // available().
        init.holds_permit = inflight_->try_acquire();
        metrics_->active.fetch_add(1);
        return std::make_shared<proxy::body::Exchange>(std::move(init));
    }

    // A connected pair: the end the tunnel gets (as an upgraded connection) and the peer's end.
    std::pair<std::unique_ptr<http::UpgradedIo>, Socket> pair() {
        Socket inner(io_);
        Socket outer(io_);
        // Joins the two sockets directly, with no listener or port. Both use io_, so the tunnel
        // and its peers take turns on one thread.
        asio::local::connect_pair(inner, outer);
        return {std::make_unique<SocketIo>(std::move(inner)), std::move(outer)};
    }

    // Runs `body` as a coroutine to completion, within a bound.
    void run(std::function<asio::awaitable<void>()> body) {
        // Set only when the body returns normally. A body that hangs or throws leaves it false,
        // and the assertion below reports it.
        bool done = false;
        asio::co_spawn(
            io_,
            [&]() -> asio::awaitable<void> {
                co_await body();
                done = true;
            },
            asio::detached);
        // Returns as soon as io_ has no work left, so five seconds is a ceiling and not a delay.
        // It also drives tasks that were spawned on io_ before this call.
        io_.run_for(5s);
        ASSERT_TRUE(done) << "the scenario did not finish";
    }

    static ws::Phase phase(const proxy::body::Exchange& exchange) { return exchange.websocket_phase_value.load(); }
    static ws::TunnelError error(const proxy::body::Exchange& exchange) {
        return exchange.websocket_error_value.load();
    }

    asio::io_context io_;
    std::shared_ptr<metrics::Metrics> metrics_ = std::make_shared<metrics::Metrics>();
    // One permit is enough to see it taken and given back: available() is 0 or 1.
    std::shared_ptr<proxy::InflightLimit> inflight_ = std::make_shared<proxy::InflightLimit>(1);
    std::shared_ptr<ws::TunnelRegistry> registry_ = std::make_shared<ws::TunnelRegistry>();
    base::CancellationToken app_token_;
    std::shared_ptr<const proxy::Services> services_;
};

// Calls the idle rule with computed time points, so no case has to wait. Idle time is the time
// since the start minus the last activity, never below 0, and the limit is 2 s throughout.
TEST(TunnelRules, IdleCheck) {
    const Clock::time_point started = Clock::now();
    struct Case {
        const char* name;
        Clock::duration since_start;
        std::uint64_t last_activity_ms;
        bool timed_out;
        Clock::duration next_wait;
    };
    // With 5000 ms elapsed and activity at 4000, the tunnel has been idle for 1000 ms and may wait
    // 1000 more. At 6000 it has been idle for exactly 2000, and reaching the limit already counts
    // as a timeout. When now lies before the start, or the activity lies after now, idle time is 0
    // and the full 2000 ms remain. The largest stamp must not wrap into a negative time and look
    // like long idleness.
    const Case cases[] = {
        {"nothing read yet, within the limit", 1500ms, 0, false, 500ms},
        {"nothing read for the whole limit", 2000ms, 0, true, 0ms},
        {"read recently", 5000ms, 4000, false, 1000ms},
        {"last read exactly the limit ago", 6000ms, 4000, true, 0ms},
        {"clock before the start counts as zero", -50ms, 0, false, 2000ms},
        {"activity later than now counts as no idleness", 1000ms, 3000, false, 2000ms},
        {"activity beyond the clock's range", 1000ms, UINT64_MAX, false, 2000ms},
    };
    for (const Case& c : cases) {
        const ws::IdleVerdict verdict = ws::idle_check(started + c.since_start, started, c.last_activity_ms, 2s);
        EXPECT_EQ(verdict.timed_out, c.timed_out) << c.name;
        // The remaining wait has a meaning only while the limit has not been reached.
        if (!c.timed_out) {
            EXPECT_EQ(verdict.next_wait, c.next_wait) << c.name;
        }
    }
    // An unbounded idle timeout never fires.
    EXPECT_FALSE(ws::idle_check(started + 1000h, started, 0, Clock::duration::max()).timed_out);
}

TEST(TunnelRules, EndOfTunnel) {
    struct Case {
        base::Status result;
        bool normal;
    };
    const auto io = [](base::IoKind kind) -> base::Status {
        return base::fail(base::Error::io(kind, base::ErrorSide::backend, "x"));
    };
    // The I/O errors of a peer that simply went away count as a normal end, because many
    // connections close that way. A timeout, an unclassified I/O error, a plain message and a TLS
    // error do not. The idle error belongs to the second group, so an idle tunnel is reported as
    // failed.
    const Case cases[] = {
        {base::Status{}, true},
        {io(base::IoKind::connection_reset), true},
        {io(base::IoKind::connection_aborted), true},
        {io(base::IoKind::not_connected), true},
        {io(base::IoKind::broken_pipe), true},
        {io(base::IoKind::unexpected_eof), true},
        {io(base::IoKind::timed_out), false},
        {io(base::IoKind::other), false},
        {base::fail(ws::idle_timeout_error()), false},
        {base::fail("plain failure"), false},
        {base::fail(base::Error::data_plane(base::ErrorKind::tls, base::ErrorSide::backend, "x")), false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(ws::ended_normally(cases[i].result), cases[i].normal) << "case " << i;
    }
}

TEST_F(Tunnel, RecordsItsEnd) {
    auto closed = exchange(1);
    // The same bridge_error is passed in both halves of the test, but it is stored only when the
    // end was not normal. A broken pipe therefore leaves the error at none.
    ws::record_end(*closed, base::fail(base::Error::io(base::IoKind::broken_pipe, base::ErrorSide::client, "x")),
                   ws::TunnelError::bridge_error);
    EXPECT_EQ(phase(*closed), ws::Phase::tunnel_closed);
    EXPECT_EQ(error(*closed), ws::TunnelError::none);
    EXPECT_FALSE(closed->body_error.load());

    auto failed = exchange(2);
    ws::record_end(*failed, base::fail(ws::idle_timeout_error()), ws::TunnelError::bridge_error);
    EXPECT_EQ(phase(*failed), ws::Phase::tunnel_error);
    EXPECT_EQ(error(*failed), ws::TunnelError::bridge_error);
    EXPECT_TRUE(failed->body_error.load());
    // Two tunnels ended and the counter stands at 1, so the normal close added nothing.
    EXPECT_EQ(metrics_->websocket_errors.load(), 1u);
}

// Both sides talk, the client closes first: the backend still gets to finish, each direction is
// counted once where it was read, and the tunnel ends in success.
TEST_F(Tunnel, CarriesBothWaysThroughAHalfClose) {
    auto record = exchange();
    auto session =
        registry_->register_inner(record, "http://127.0.0.1:1", "h1-upgrade", true, std::nullopt, app_token_);
    auto [client_io, client_peer] = pair();
    auto [backend_io, backend_peer] = pair();
    // One start time goes to both metered ends and to the tunnel. The shared clock holds
    // milliseconds relative to it, so different origins would make the idle calculation wrong.
    const Clock::time_point started = Clock::now();
    // Both directions stamp the same value, so a read on either side keeps the whole tunnel alive.
    auto clock = std::make_shared<std::atomic<std::uint64_t>>(0);
    // The last argument marks the client's side. Bytes read there count as request and rx bytes,
    // bytes read from the backend as response and tx bytes.
    ws::MeteredIo client(started, std::move(client_io), record, session, clock, true);
    ws::MeteredIo backend(started, std::move(backend_io), record, session, clock, false);

    // Starts as a failure, so the check for success below cannot pass unless the tunnel really
    // returned.
    base::Status result = base::fail("not run");
    std::string backend_got;
    std::string client_got;
    run([&]() -> asio::awaitable<void> {
        // The three lambdas stay in this frame until the final await is over. Their coroutines
        // reach the captures through the lambda objects, so a temporary lambda here would leave
        // them dangling.
        auto client_side = [&]() -> asio::awaitable<void> {
            co_await write(client_peer, "hello backend");
            // Ends only the sending direction, so this peer can still collect the late reply.
            client_peer.shutdown(Socket::shutdown_send);
            client_got = co_await read_to_end(client_peer);
        };
        auto backend_side = [&]() -> asio::awaitable<void> {
            // Reading to the end before answering proves two things: the half-close was passed on,
            // since this would otherwise never return, and the opposite direction still works
            // afterwards.
            backend_got = co_await read_to_end(backend_peer);  // ends with the client's half-close
            co_await write(backend_peer, "late reply");
            // Ends the second direction, which lets the tunnel return and the client's read
            // finish.
            backend_peer.close();
        };
        auto carried = [&]() -> asio::awaitable<void> {
            result = co_await ws::tunnel(client, backend, session->cancel, clock, started, 30s);
        };
        std::vector<asio::awaitable<void>> all;
        all.push_back(carried());
        all.push_back(client_side());
        all.push_back(backend_side());
        co_await base::run_all_until(base::Until{}, std::move(all));
    });
    EXPECT_TRUE(result) << (result ? "" : result.error().joined());
    EXPECT_EQ(backend_got, "hello backend");
    EXPECT_EQ(client_got, "late reply");
    // "hello backend" has 13 bytes and "late reply" has 10. Counting at the write as well as at
    // the read would give 23 in each direction.
    EXPECT_EQ(record->request_bytes.load(), 13u);
    EXPECT_EQ(record->response_bytes.load(), 10u);
    EXPECT_EQ(session->rx_bytes.load(), 13u);
    EXPECT_EQ(session->tx_bytes.load(), 10u);
    EXPECT_EQ(metrics_->websocket_bytes_in.load(), 13u);
    EXPECT_EQ(metrics_->websocket_bytes_out.load(), 10u);
}

// Traffic that keeps coming more often than the idle timeout holds the tunnel open; once it
// stops, the tunnel ends with the idle error about one timeout after the last read.
TEST_F(Tunnel, IdleTimeoutCountsFromTheLastRead) {
    auto record = exchange();
    auto session =
        registry_->register_inner(record, "http://127.0.0.1:1", "h1-upgrade", true, std::nullopt, app_token_);
    auto [client_io, client_peer] = pair();
    auto [backend_io, backend_peer] = pair();
    const Clock::time_point started = Clock::now();
    auto clock = std::make_shared<std::atomic<std::uint64_t>>(0);
    ws::MeteredIo client(started, std::move(client_io), record, session, clock, true);
    ws::MeteredIo backend(started, std::move(backend_io), record, session, clock, false);

    base::Status result;
    Clock::time_point last_write;
    Clock::time_point ended;
    // Cancelled when the tunnel returns, to stop the writer's final sleep. Left alone, that sleep
    // would end after about 5.6 s, beyond the 5 s that run() allows.
    base::CancellationToken tunnel_ended;
    run([&]() -> asio::awaitable<void> {
        auto talk = [&]() -> asio::awaitable<void> {
            // The first and last of the six writes lie about 500 ms apart, twice the timeout of
            // 250 ms. A limit counted from the start, or from the first read, would end the tunnel
            // before the writes are over.
            for (int i = 0; i < 6; ++i) {
                co_await write(client_peer, "x");
                last_write = Clock::now();
                co_await base::sleep_for(100ms);
            }
            co_await base::sleep_for(5s);  // silent from here on
        };
        // Keeps taking the forwarded bytes off the backend's socket until the tunnel closes it.
        auto drain = [&]() -> asio::awaitable<void> { co_await read_to_end(backend_peer); };
        auto carried = [&]() -> asio::awaitable<void> {
            result = co_await ws::tunnel(client, backend, session->cancel, clock, started, 250ms);
            ended = Clock::now();
            tunnel_ended.cancel();
        };
        std::vector<asio::awaitable<void>> all;
        all.push_back(carried());
        all.push_back(talk());
        all.push_back(drain());
        co_await base::run_all_until(base::Until::cancelled(tunnel_ended), std::move(all));
    });
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is_io(base::IoKind::timed_out));
    EXPECT_EQ(result.error().message(), "WebSocket idle timeout");
    // All six bytes were read, so the tunnel was still open at the last write.
    EXPECT_EQ(session->rx_bytes.load(), 6u);
    EXPECT_GE(ended - last_write, 200ms);  // not before the limit (the clock keeps whole ms)
    EXPECT_LT(ended - last_write, 2s);
}

// The whole task: it waits for both switches, registers the tunnel already established (which
// hands the in-flight permit back), is listed, and a kill ends it as a normal close that
// removes it from the registry.
TEST_F(Tunnel, TaskRegistersReleasesThePermitAndEndsOnKill) {
    auto record = exchange(42);
    ASSERT_EQ(inflight_->available(), 0u);
    // The task waits on the handles while the test keeps the promises, and so decides when each
    // connection has switched.
    auto [client_promise, client_handle] = http::UpgradePromise::make(io_.get_executor());
    auto [backend_promise, backend_handle] = http::UpgradePromise::make(io_.get_executor());
    auto [client_io, client_peer] = pair();
    auto [backend_io, backend_peer] = pair();

    ws::TunnelStart start{
        std::move(client_handle), std::move(backend_handle), record, "http://127.0.0.1:9", std::nullopt, std::nullopt};
    ASSERT_TRUE(ws::spawn(io_.get_executor(), std::move(start)));
    // After the reset below the test holds no strong reference, so the record's expiry shows that
    // the task has finished with it.
    std::weak_ptr<proxy::body::Exchange> weak = record;
    record.reset();

    std::vector<ws::TunnelInfo> listed_while_open;
    std::string echoed;
    run([&]() -> asio::awaitable<void> {
        // Gives the task time to start and reach its wait before the empty registry is checked.
        co_await base::sleep_for(20ms);
        EXPECT_TRUE(registry_->list().empty());  // nothing is listed before both sides switched
        backend_promise.fulfil(std::move(backend_io));
        client_promise.fulfil(std::move(client_io));
        co_await write(client_peer, "ping");
        char buffer[4];
        // Waits for exactly four bytes. Once they have crossed the tunnel it must be registered
        // and running, so the checks that follow need no further delay.
        co_await asio::async_read(backend_peer, asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        echoed.assign(buffer, 4);
        // Copied now, because the entry is gone by the time the fields are compared.
        listed_while_open = registry_->list();
        EXPECT_EQ(inflight_->available(), 1u);  // the open tunnel holds no permit
        EXPECT_EQ(metrics_->websocket_h1_active.load(), 1u);
        // The temporary strong reference ends with this block. If it lived on, the wait for expiry
        // below could not succeed.
        if (auto held = weak.lock()) {
            EXPECT_EQ(phase(*held), ws::Phase::tunnel_started);
        }
        EXPECT_TRUE(registry_->kill(42));
        co_await read_to_end(client_peer);  // the kill closes the client's connection
        // kill only asks the tunnel to stop, and the task may still be unwinding when the client
        // sees its connection close. The loop allows up to 100 × 5 ms for the record to be
        // released.
        for (int i = 0; i < 100 && !weak.expired(); ++i) co_await base::sleep_for(5ms);
    });
    EXPECT_EQ(echoed, "ping");
    ASSERT_EQ(listed_while_open.size(), 1u);
    EXPECT_EQ(listed_while_open[0].id, 42u);
    EXPECT_EQ(listed_while_open[0].protocol, "h1-upgrade");
    EXPECT_EQ(listed_while_open[0].upstream, "http://127.0.0.1:9");
    EXPECT_EQ(listed_while_open[0].client, "192.0.2.9");
    EXPECT_EQ(listed_while_open[0].rx_bytes, 4u);
    EXPECT_TRUE(weak.expired());  // the task let the exchange go
    EXPECT_TRUE(registry_->list().empty());
    EXPECT_EQ(metrics_->websocket_h1_total.load(), 1u);
    EXPECT_EQ(metrics_->websocket_h1_active.load(), 0u);
    // A killed tunnel is a normal close: no error is counted, yet its duration is recorded once
    // like that of any other established tunnel.
    EXPECT_EQ(metrics_->websocket_errors.load(), 0u);
    EXPECT_EQ(metrics_->websocket_duration_count.load(), 1u);
}

// A failed switch on either side is an upgrade failure; a shutdown during the wait records nothing.
TEST_F(Tunnel, TaskUpgradeWaitOutcomes) {
    struct Case {
        const char* name;
        bool fail_client;
        bool cancel;
        ws::Phase phase;
        ws::TunnelError error;
        std::uint64_t errors;
    };
    const Case cases[] = {
        {"client connection never switched", true, false, ws::Phase::upgrade_failed, ws::TunnelError::on_upgrade, 1},
        {"shutdown during the wait", false, true, ws::Phase::upgrade_wait, ws::TunnelError::none, 0},
    };
    for (const Case& c : cases) {
        // The fixture's metrics serve both rows, so the error left by the first has to be cleared
        // before the second is judged.
        metrics_->websocket_errors = 0;
        base::CancellationToken shutdown;
        auto record = exchange();
        auto [client_promise, client_handle] = http::UpgradePromise::make(io_.get_executor());
        auto [backend_promise, backend_handle] = http::UpgradePromise::make(io_.get_executor());
        auto [backend_io, backend_peer] = pair();
        // The backend has switched in both rows, so the outcome depends on the client's side
        // alone.
        backend_promise.fulfil(std::move(backend_io));
        ASSERT_TRUE(
            ws::spawn(io_.get_executor(), ws::TunnelStart{std::move(client_handle), std::move(backend_handle), record,
                                                          "http://127.0.0.1:9", std::nullopt, shutdown}));
        run([&]() -> asio::awaitable<void> {
            co_await base::sleep_for(10ms);
            if (c.fail_client) client_promise.fail("connection was not upgraded");
            // In this row the client's promise is neither fulfilled nor failed, so only the
            // shutdown can end the wait.
            if (c.cancel) shutdown.cancel();
            // The test keeps its own reference to inspect the record afterwards. A count of 1
            // means the task has dropped its copy and will write nothing more to it.
            for (int i = 0; i < 100 && record.use_count() > 1; ++i) co_await base::sleep_for(5ms);
        });
        // Once io_ has run out of work it counts as stopped, and the next run_for would return at
        // once. The restart lets the following row run.
        io_.restart();
        EXPECT_EQ(record.use_count(), 1) << c.name;
        EXPECT_EQ(phase(*record), c.phase) << c.name;
        EXPECT_EQ(error(*record), c.error) << c.name;
        EXPECT_EQ(record->body_error.load(), c.errors > 0) << c.name;
        EXPECT_EQ(metrics_->websocket_errors.load(), c.errors) << c.name;
        EXPECT_TRUE(registry_->list().empty()) << c.name;
        // The tunnel was never registered, so neither the list nor the total may show it.
        EXPECT_EQ(metrics_->websocket_h1_total.load(), 0u) << c.name;
    }
}

// The tracker decides whether a tunnel may start at all.
TEST_F(Tunnel, ClosedTrackerStartsNothing) {
    // Works on a copy because services_ is const and the tracker has to be closed.
    auto services = std::make_shared<proxy::Services>(*services_);
    services->tasks.close();
    // Filled in by hand, since exchange() would attach the fixture's own services and not the ones
    // with the closed tracker. No permit is taken here.
    proxy::body::ExchangeInit init;
    init.services = services;
    init.websocket_bootstrap = "h1_upgrade";
    metrics_->active.fetch_add(1);
    auto record = std::make_shared<proxy::body::Exchange>(std::move(init));
    auto [client_promise, client_handle] = http::UpgradePromise::make(io_.get_executor());
    auto [backend_promise, backend_handle] = http::UpgradePromise::make(io_.get_executor());
    EXPECT_FALSE(ws::spawn(io_.get_executor(), ws::TunnelStart{std::move(client_handle), std::move(backend_handle),
                                                               record, "u", std::nullopt, std::nullopt}));
    // io_ never ran, so the refused start must have released the record right away and not through
    // a task that is still queued.
    EXPECT_EQ(record.use_count(), 1);
}

}  // namespace
