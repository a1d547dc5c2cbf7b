// The TCP relay in process: a stream listener on loopback between blocking clients and upstream
// peers started by each test; outcomes read from the host's counters.
#include "stream/tcp.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "peers.h"
#include "server/workers.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace peers;

// serve_tcp on 127.0.0.1 (a kernel-chosen port) for a host relaying to `upstream_port`.
class Relay {
public:
    // The defaults keep the limits out of the way, so a test sets only the one it is about. The
    // grace matters only once shutdown has begun.
    explicit Relay(std::uint16_t upstream_port, std::size_t max_connections = 16, std::uint64_t idle_seconds = 300,
                   std::uint64_t connect_seconds = 5, std::chrono::seconds grace = 10s)
        : workers_(2) {
        stream::Host host;
        host.id = "relay";
        host.upstream = net::SocketAddress{net::IpAddress::v4(127, 0, 0, 1), upstream_port};
        host.max_connections = max_connections;
        host.idle_timeout_seconds = idle_seconds;
        host.connect_timeout_seconds = connect_seconds;
        // Binding happens before the workers start, and the port is known before the constructor
        // returns, so a test can connect at once.
        auto listener =
            server::Listener::bind(workers_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        EXPECT_TRUE(listener.has_value());
        port_ = listener->local_endpoint().port();
        workers_.start();
        // Spawned before control_.run() starts on its thread, because run() returns at once when
        // an io_context has no work. The future carries the listener's final status to the test
        // thread.
        done_ = asio::co_spawn(control_, stream::serve_tcp(std::move(*listener), host, grace, shutdown_, metrics),
                               asio::use_future);
        control_thread_ = std::thread([this] { control_.run(); });
    }
    ~Relay() {
        // The listener has to end first, since control_.run() returns only when the coroutine is
        // done. The workers are stopped after that, as the relay may still need them until then.
        if (!stopped_) (void)stop();
        control_thread_.join();
        workers_.stop();
        workers_.join();
    }

    std::uint16_t port() const { return port_; }

    // Cancels the shutdown token; the listener's outcome, or nullopt when it did not end within
    // `bound`.
    std::optional<base::Status> stop(std::chrono::seconds bound = 20s) {
        stopped_ = true;
        shutdown_.cancel();
        return ended(bound);
    }
    std::optional<base::Status> ended(std::chrono::seconds bound) {
        // A future can be read only once, so the outcome is kept here and later calls return the
        // stored copy.
        if (!result_) {
            if (done_.wait_for(bound) != std::future_status::ready) return std::nullopt;
            result_ = done_.get();
        }
        return result_;
    }

    stream::MetricsView view() const { return metrics->view(); }
    // Every admitted connection has ended.
    bool settled() const {
        // Both conditions are tested on one snapshot. They also hold before the first connection
        // is counted (0 active, 0 == 0), which is why tests usually ask for an expected
        // sessions_total as well.
        const auto v = view();
        return v.active == 0 && v.sessions_completed == v.sessions_total;
    }

    const std::shared_ptr<stream::Metrics> metrics = std::make_shared<stream::Metrics>();

private:
    server::Workers workers_;
    asio::io_context control_;
    std::thread control_thread_;
    base::CancellationToken shutdown_;
    std::future<base::Status> done_;
    std::optional<base::Status> result_;
    std::uint16_t port_ = 0;
    bool stopped_ = false;
};

// An upstream whose accept queue is full: further connections hang in the handshake.
struct FullBacklog {
    FullBacklog() : listener(tcp_listen(0)), port(local_port(listener.get())) {
        // A backlog of 0 holds one connection; a few more make sure it is full.
        for (int i = 0; i < 3; ++i) {
            // Non-blocking, because a connect to a full queue would otherwise stall the
            // constructor itself. The result is ignored: a connect still in progress is what is
            // wanted here.
            Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
            auto a = v4("127.0.0.1", port);
            (void)::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a));
            // The handles are kept so that the sockets stay open and go on occupying the queue for
            // the life of this object.
            fillers.push_back(std::move(fd));
        }
        // Gives the handshakes time to reach the queue before a test relies on it being full.
        std::this_thread::sleep_for(100ms);
    }
    Fd listener;
    std::uint16_t port;
    std::vector<Fd> fillers;
};

TEST(TcpRelay, RelaysBothWaysAndCarriesTheClientsHalfClose) {
    TcpEcho echo;
    Relay relay(echo.port());
    Fd client = tcp_connect(relay.port());
    ASSERT_TRUE(client);
    ASSERT_TRUE(send_all(client.get(), "hello upstream"));
    ASSERT_EQ(receive(client.get(), 14).data, "hello upstream");
    // Half-closed: the request is complete, the reply still comes, then the end.
    ASSERT_TRUE(send_all(client.get(), "last"));
    ::shutdown(client.get(), SHUT_WR);
    const auto rest = receive_to_end(client.get());
    EXPECT_EQ(rest.data, "last");
    EXPECT_TRUE(rest.eof);

    ASSERT_TRUE(eventually([&] { return relay.settled() && relay.view().sessions_total == 1; }));
    const auto v = relay.view();
    // "hello upstream" is 14 bytes and "last" is 4, so 18 go in, and the echo sends the same 18
    // back out.
    EXPECT_EQ(v.bytes_in, 18u);
    EXPECT_EQ(v.bytes_out, 18u);
    EXPECT_EQ(v.errors, 0u);
    EXPECT_EQ(v.rejected, 0u);
    EXPECT_EQ(v.packets_in, 0u);
    EXPECT_EQ(v.packets_out, 0u);
}

TEST(TcpRelay, UpstreamClosingFirstLeavesTheClientSending) {
    // A bare listener instead of TcpEcho, so that the test decides when the upstream side sends
    // and when it closes.
    Fd upstream = tcp_listen();
    Relay relay(local_port(upstream.get()));
    Fd client = tcp_connect(relay.port());
    ASSERT_TRUE(client);
    Fd server = tcp_accept(upstream.get());
    ASSERT_TRUE(server);

    ASSERT_TRUE(send_all(server.get(), "bye"));
    ::shutdown(server.get(), SHUT_WR);
    // Reading to the end proves that the upstream's half-close was carried over, not just its
    // three bytes.
    const auto got = receive_to_end(client.get());
    EXPECT_EQ(got.data, "bye");
    EXPECT_TRUE(got.eof);

    // The other direction still runs.
    ASSERT_TRUE(send_all(client.get(), "still talking"));
    EXPECT_EQ(receive(server.get(), 13).data, "still talking");
    ::shutdown(client.get(), SHUT_WR);
    EXPECT_TRUE(receive_to_end(server.get()).eof);

    ASSERT_TRUE(eventually([&] { return relay.settled() && relay.view().sessions_total == 1; }));
    EXPECT_EQ(relay.view().errors, 0u);
    // bytes_out counts upstream to client ("bye", 3) and bytes_in counts client to upstream
    // ("still talking", 13).
    EXPECT_EQ(relay.view().bytes_out, 3u);
    EXPECT_EQ(relay.view().bytes_in, 13u);
}

TEST(TcpRelay, LimitClosesTheNextClientUntilASlotIsFree) {
    TcpEcho echo;
    Relay relay(echo.port(), /*max_connections=*/1);
    Fd first = tcp_connect(relay.port());
    ASSERT_TRUE(send_all(first.get(), "a"));
    // Waiting for the echo makes sure that the first connection really holds the only slot before
    // the second one arrives.
    ASSERT_EQ(receive(first.get(), 1).data, "a");

    Fd second = tcp_connect(relay.port());
    // The connect itself succeeds even over the limit. The refusal shows only as the close that
    // follows.
    ASSERT_TRUE(second);
    EXPECT_TRUE(closed_within(second.get(), 3000ms));
    EXPECT_EQ(relay.view().rejected, 1u);
    // The first relays on.
    ASSERT_TRUE(send_all(first.get(), "b"));
    EXPECT_EQ(receive(first.get(), 1).data, "b");

    first.reset();
    // The slot comes back only when the relay has noticed the close, so connecting the third
    // client without this wait would be a race.
    ASSERT_TRUE(eventually([&] { return relay.view().active == 0; }));
    Fd third = tcp_connect(relay.port());
    ASSERT_TRUE(send_all(third.get(), "c"));
    EXPECT_EQ(receive(third.get(), 1).data, "c");
    // The first and third clients make two sessions. The second is counted under rejected alone.
    EXPECT_EQ(relay.view().sessions_total, 2u);
    EXPECT_EQ(relay.view().rejected, 1u);
}

TEST(TcpRelay, UpstreamConnectFailuresCloseTheClientAndCount) {
    struct Case {
        const char* name;
        bool full_backlog;  // otherwise a refused port
    };
    // Every round builds a new Relay, so the counters start from zero and exact values can be
    // compared.
    for (const Case c : {Case{"refused", false}, Case{"timed out", true}}) {
        SCOPED_TRACE(c.name);
        // Declared ahead of the relay so that it is destroyed after it and the queue stays full
        // throughout the round.
        std::optional<FullBacklog> full;
        std::uint16_t port = 0;
        if (c.full_backlog) {
            full.emplace();
            port = full->port;
        } else {
            port = closed_tcp_port();
        }
        Relay relay(port, 16, 300, /*connect_seconds=*/1);
        Fd client = tcp_connect(relay.port());
        ASSERT_TRUE(client);
        // The 8 s bound leaves ample room for the 1 s connect timeout. Either kind of close is
        // accepted, but no bytes may reach the client.
        const auto got = receive_to_end(client.get(), 8000ms);
        EXPECT_TRUE(got.eof || got.error);
        EXPECT_EQ(got.data, "");
        ASSERT_TRUE(eventually([&] { return relay.view().errors == 1 && relay.settled(); }));
        // A session whose upstream connect failed still counts as started and as completed.
        EXPECT_EQ(relay.view().sessions_total, 1u);
        EXPECT_EQ(relay.view().sessions_completed, 1u);
    }
}

TEST(TcpRelay, IdleTimeoutClosesASilentRelayButOneSidedTrafficKeepsItOpen) {
    Fd upstream = tcp_listen();
    Relay relay(local_port(upstream.get()), 16, /*idle_seconds=*/1);

    // Silent: closed on both sides after the idle timeout, no error.
    Fd quiet = tcp_connect(relay.port());
    Fd quiet_server = tcp_accept(upstream.get());
    ASSERT_TRUE(quiet_server);
    EXPECT_TRUE(closed_within(quiet.get(), 5000ms));
    EXPECT_TRUE(closed_within(quiet_server.get(), 5000ms));

    // Only the upstream talks, every 300 ms for 2.4 s: the relay stays open throughout.
    Fd talk = tcp_connect(relay.port());
    Fd talk_server = tcp_accept(upstream.get());
    ASSERT_TRUE(talk_server);
    std::string got;
    // Each 300 ms gap is well below the 1 s idle limit, while the eight together last 2.4 s. A
    // timer that watched only the client's direction, or was never renewed, would close the relay
    // partway through.
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(send_all(talk_server.get(), "."));
        const auto r = receive(talk.get(), 1, 2000ms);
        ASSERT_FALSE(r.eof || r.error) << "closed after " << i << " ticks";
        got += r.data;
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_EQ(got, "........");
    talk.reset();
    // Two sessions, the silent one and the talking one. No error may be counted, so ending by idle
    // timeout is a normal end.
    ASSERT_TRUE(eventually([&] { return relay.settled() && relay.view().sessions_total == 2; }));
    EXPECT_EQ(relay.view().errors, 0u);
}

TEST(TcpRelay, ShutdownEndsIdleRelaysAtOnce) {
    TcpEcho echo;
    Relay relay(echo.port(), 16, 300, 5, /*grace=*/60s);
    Fd client = tcp_connect(relay.port());
    ASSERT_TRUE(send_all(client.get(), "x"));
    ASSERT_EQ(receive(client.get(), 1).data, "x");

    // Well before the 60 s grace.
    const auto outcome = relay.stop(20s);
    ASSERT_TRUE(outcome.has_value());
    // Two layers: the outer optional says that the listener ended in time, the inner status that
    // it ended without an error.
    EXPECT_TRUE(outcome->has_value());
    EXPECT_TRUE(closed_within(client.get(), 2000ms));
    const auto v = relay.view();
    EXPECT_EQ(v.active, 0u);
    EXPECT_EQ(v.sessions_completed, 1u);
    EXPECT_EQ(v.errors, 0u);
}

TEST(TcpRelay, ShutdownAbortsAPendingConnectAfterTheGrace) {
    FullBacklog full;
    // With a connect timeout of 300 s, only the 1 s grace can end the pending connect within the
    // 20 s bound below.
    Relay relay(full.port, 16, 300, /*connect_seconds=*/300, /*grace=*/1s);
    Fd client = tcp_connect(relay.port());
    ASSERT_TRUE(client);
    // Shutdown must find the connection already admitted and waiting on its upstream, otherwise
    // the test would pass without covering the abort.
    ASSERT_TRUE(eventually([&] { return relay.view().active == 1; }));

    const auto outcome = relay.stop(20s);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->has_value());
    EXPECT_TRUE(closed_within(client.get(), 2000ms));
    const auto v = relay.view();
    EXPECT_EQ(v.sessions_total, 1u);
    EXPECT_EQ(v.sessions_completed, 1u);
    EXPECT_EQ(v.active, 0u);
}

TEST(TcpRelay, CopiesLargeTransfersIntact) {
    TcpEcho echo;
    Relay relay(echo.port());
    Fd client = tcp_connect(relay.port());
    std::string payload(4 << 20, '\0');
    // The pattern repeats every 251 bytes (0, 131, 11, ...), which does not divide a power-of-two
    // buffer size, so a block that is lost, doubled or swapped shows up in the comparison.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131 % 251);
    // Sending needs its own thread: the echo returns data while the 4 MiB are still going out, and
    // with nobody reading it the socket buffers would fill and every side would block.
    std::thread writer([&] {
        send_all(client.get(), payload);
        ::shutdown(client.get(), SHUT_WR);
    });
    const auto got = receive_to_end(client.get(), 20000ms);
    // Joined before any assertion can leave the test, since destroying a joinable std::thread
    // terminates the process.
    writer.join();
    EXPECT_TRUE(got.eof);
    // EXPECT_TRUE on the comparison rather than EXPECT_EQ, which would print both 4 MiB strings on
    // a mismatch.
    EXPECT_TRUE(got.data == payload);
    ASSERT_TRUE(eventually([&] { return relay.settled(); }));
    EXPECT_EQ(relay.view().bytes_in, payload.size());
    EXPECT_EQ(relay.view().bytes_out, payload.size());
}

}  // namespace
