// The UDP relay in process: a stream listener on loopback between client sockets and an echo
// upstream started by each test; outcomes read from the host's counters.
#include "stream/udp.h"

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

// serve_udp on `listen_ip` (a kernel-chosen port) for a host relaying to `upstream_port`.
class Relay {
public:
    // The session limit goes into max_connections, the same field that limits connections in the
    // TCP relay.
    explicit Relay(std::uint16_t upstream_port, std::size_t max_sessions = 16, std::uint64_t idle_seconds = 300,
                   net::IpAddress listen_ip = net::IpAddress::v4(127, 0, 0, 1))
        : workers_(1) {
        stream::Host host;
        host.id = "udp-relay";
        host.protocol = stream::Protocol::udp;
        host.upstream = net::SocketAddress{net::IpAddress::v4(127, 0, 0, 1), upstream_port};
        host.max_connections = max_sessions;
        host.idle_timeout_seconds = idle_seconds;
        // The socket is bound on the worker's context before that worker runs, so datagrams sent
        // right after construction already have a socket to queue in.
        auto bound = stream::bind_udp(workers_.context(0), net::SocketAddress{listen_ip, 0});
        EXPECT_TRUE(bound.has_value());
        port_ = bound->socket.local_endpoint().port();
        workers_.start();
        // Queued before control_.run() starts, which would otherwise find no work and return.
        done_ =
            asio::co_spawn(control_, stream::serve_udp(host, std::move(*bound), metrics, shutdown_), asio::use_future);
        control_thread_ = std::thread([this] { control_.run(); });
    }
    ~Relay() {
        // Ending serve_udp lets control_.run() return, so this must come before the join. The
        // workers are stopped last.
        if (!stopped_) (void)stop();
        control_thread_.join();
        workers_.stop();
        workers_.join();
    }

    std::uint16_t port() const { return port_; }

    // Call it at most once per relay: get() empties the future, and waiting on it again is
    // undefined. stopped_ keeps the destructor from making a second call.
    std::optional<base::Status> stop(std::chrono::seconds bound = 20s) {
        stopped_ = true;
        shutdown_.cancel();
        if (done_.wait_for(bound) != std::future_status::ready) return std::nullopt;
        return done_.get();
    }

    stream::MetricsView view() const { return metrics->view(); }

    const std::shared_ptr<stream::Metrics> metrics = std::make_shared<stream::Metrics>();

private:
    server::Workers workers_;
    asio::io_context control_;
    std::thread control_thread_;
    base::CancellationToken shutdown_;
    std::future<base::Status> done_;
    std::uint16_t port_ = 0;
    bool stopped_ = false;
};

// Sends `data` through the relay and answers the reply.
std::optional<Datagram> round_trip(int client, const Relay& relay, std::string_view data,
                                   const char* ip = "127.0.0.1") {
    // Returns the next datagram waiting on the client socket, whatever it answers, so tests
    // compare the data. nullopt means that nothing came within receive_from's 3 s default.
    send_to(client, data, ip, relay.port());
    return receive_from(client);
}

TEST(UdpRelay, OneSessionPerSourcePortEachWithItsOwnUpstreamSocket) {
    UdpEcho echo;
    Relay relay(echo.port());
    Fd a = udp_socket();
    Fd b = udp_socket();
    // The second round must reuse the sessions of the first, which is why the totals below are two
    // sessions but four packets.
    for (int round = 0; round < 2; ++round) {
        auto ra = round_trip(a.get(), relay, "from a");
        auto rb = round_trip(b.get(), relay, "from b");
        ASSERT_TRUE(ra && rb);
        EXPECT_EQ(ra->data, "from a");
        EXPECT_EQ(rb->data, "from b");
        // Replies come from the listening address, never from a session's own port.
        EXPECT_EQ(ra->from_port, relay.port());
        EXPECT_EQ(ra->from_ip, "127.0.0.1");
    }
    // The echo saw two different source ports, one per client, and no new ones in the second
    // round.
    EXPECT_EQ(echo.sources().size(), 2u);
    // Counted after the send that the client may already have seen.
    ASSERT_TRUE(eventually([&] { return relay.view().packets_out == 4; }));
    const auto v = relay.view();
    EXPECT_EQ(v.sessions_total, 2u);
    EXPECT_EQ(v.active, 2u);
    EXPECT_EQ(v.packets_in, 4u);
    EXPECT_EQ(v.packets_out, 4u);
    // Four datagrams of 6 bytes each ("from a" or "from b") make 24 in each direction.
    EXPECT_EQ(v.bytes_in, 24u);
    EXPECT_EQ(v.bytes_out, 24u);
}

TEST(UdpRelay, ZeroLengthDatagramTravelsAsOne) {
    UdpEcho echo;
    Relay relay(echo.port());
    Fd a = udp_socket();
    auto r = round_trip(a.get(), relay, "");
    // A result with empty data means that a datagram did arrive. A dropped one would give nullopt.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data, "");
    EXPECT_EQ(relay.view().packets_in, 1u);
    EXPECT_EQ(relay.view().bytes_in, 0u);
    EXPECT_TRUE(eventually([&] { return relay.view().packets_out == 1; }));
}

TEST(UdpRelay, LimitDropsNewClientsUntilASessionEnds) {
    UdpEcho echo;
    Relay relay(echo.port(), /*max_sessions=*/1, /*idle_seconds=*/1);
    Fd a = udp_socket();
    Fd b = udp_socket();
    ASSERT_TRUE(round_trip(a.get(), relay, "a1"));
    send_to(b.get(), "b1", "127.0.0.1", relay.port());
    // The 300 ms wait is short against the 1 s idle limit. It also gives the relay time to count
    // the datagram before the counters are read.
    EXPECT_FALSE(receive_from(b.get(), 300ms));
    EXPECT_EQ(relay.view().rejected, 1u);
    // "a1" and "b1" are 2 bytes each.
    EXPECT_EQ(relay.view().bytes_in, 4u);  // also the dropped one

    // a's session ends after a second of silence; b gets one of its own.
    ASSERT_TRUE(eventually([&] { return relay.view().active == 0; }));
    EXPECT_EQ(relay.view().sessions_completed, 1u);
    auto rb = round_trip(b.get(), relay, "b2");
    ASSERT_TRUE(rb);
    // Getting "b2" and not "b1" also shows that the dropped datagram was not kept for later.
    EXPECT_EQ(rb->data, "b2");
    EXPECT_EQ(relay.view().sessions_total, 2u);
}

TEST(UdpRelay, IdleSessionEndsAndTheNextDatagramOpensANewOne) {
    UdpEcho echo;
    Relay relay(echo.port(), 16, /*idle_seconds=*/1);
    Fd a = udp_socket();
    ASSERT_TRUE(round_trip(a.get(), relay, "one"));
    ASSERT_TRUE(eventually([&] { return relay.view().active == 0; }));
    EXPECT_EQ(relay.view().errors, 0u);
    // Same client socket and so the same source port. After the idle end it gets a new session
    // instead of finding a stale one.
    auto r = round_trip(a.get(), relay, "two");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data, "two");
    EXPECT_EQ(relay.view().sessions_total, 2u);
    EXPECT_EQ(relay.view().active, 1u);
}

TEST(UdpRelay, ClosedUpstreamPortEndsTheSessionWithOneError) {
    // A port with nothing bound: the kernel answers port unreachable.
    std::uint16_t closed = 0;
    {
        // Bound only to learn a free port number. The socket closes at the end of this block,
        // before the relay starts.
        Fd probe = udp_socket();
        closed = local_port(probe.get());
    }
    Relay relay(closed);
    Fd a = udp_socket();
    send_to(a.get(), "anyone?", "127.0.0.1", relay.port());
    // Waiting for active == 0 matters for the next send: it must open a second session, not land
    // in the one that is ending.
    ASSERT_TRUE(eventually([&] { return relay.view().errors == 1 && relay.view().active == 0; }));
    send_to(a.get(), "again", "127.0.0.1", relay.port());
    ASSERT_TRUE(eventually([&] { return relay.view().sessions_total == 2 && relay.view().active == 0; }));
    // One error for each of the two sessions.
    EXPECT_EQ(relay.view().errors, 2u);
    EXPECT_EQ(relay.view().packets_out, 0u);
}

TEST(UdpRelay, DatagramsFromStrangersToASessionPortAreNotDelivered) {
    UdpEcho echo;
    Relay relay(echo.port());
    Fd a = udp_socket();
    ASSERT_TRUE(round_trip(a.get(), relay, "hi"));
    const auto sources = echo.sources();
    // With a single client, the one port that the echo saw is the session's upstream-facing port,
    // which the stranger aims at next.
    ASSERT_EQ(sources.size(), 1u);
    Fd stranger = udp_socket();
    send_to(stranger.get(), "injected", "127.0.0.1", *sources.begin());
    EXPECT_FALSE(receive_from(a.get(), 300ms));
    // Had the stranger's datagram been passed on late, it would be first in a's queue and this
    // would read "injected".
    auto r = round_trip(a.get(), relay, "still here");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data, "still here");
    // Only the replies to "hi" and "still here" are counted as sent out.
    EXPECT_TRUE(eventually([&] { return relay.view().packets_out == 2; }));
}

TEST(UdpRelay, WildcardHostAnswersFromTheAddressTheClientUsed) {
    UdpEcho echo;
    Relay relay(echo.port(), 16, 300, net::IpAddress::v4(0, 0, 0, 0));
    for (const char* ip : {"127.0.0.2", "127.0.0.1"}) {
        SCOPED_TRACE(ip);
        Fd a = udp_socket();
        auto r = round_trip(a.get(), relay, "where from?", ip);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->from_ip, ip);
        EXPECT_EQ(r->from_port, relay.port());
    }
}

TEST(UdpRelay, BurstsLongerThanOneReadBatchArriveWhole) {
    UdpEcho echo;
    Relay relay(echo.port());
    Fd a = udp_socket();
    // Replies pile up while the loop below is still sending, so the client asks for a 1 MiB
    // receive buffer to hold them until it starts reading.
    const int rcvbuf = 1 << 20;
    ::setsockopt(a.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    constexpr int kCount = 150;  // over two batches, within the default socket buffers
    for (int i = 0; i < kCount; ++i) send_to(a.get(), "datagram " + std::to_string(i), "127.0.0.1", relay.port());
    // The count stops at 150 or at the first 3 s without a datagram, so a loss shows as a lower
    // number and not as a hang.
    int received = 0;
    while (received < kCount && receive_from(a.get(), 3000ms)) ++received;
    // Nothing is left behind in a socket once the burst is over.
    EXPECT_EQ(received, kCount);
    // All 150 come from one source port and share a session, so the limit of 16 is never touched.
    EXPECT_EQ(relay.view().rejected, 0u);
}

TEST(UdpRelay, ShutdownEndsEverySession) {
    UdpEcho echo;
    Relay relay(echo.port());
    Fd a = udp_socket();
    Fd b = udp_socket();
    ASSERT_TRUE(round_trip(a.get(), relay, "a"));
    ASSERT_TRUE(round_trip(b.get(), relay, "b"));
    // The idle limit is the default 300 s, so both sessions are still open here and only the
    // shutdown can end them within the test.
    ASSERT_EQ(relay.view().active, 2u);
    const auto outcome = relay.stop();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->has_value());
    // Read without polling: the sessions must already be over when serve_udp reports its outcome.
    EXPECT_EQ(relay.view().active, 0u);
    EXPECT_EQ(relay.view().sessions_completed, 2u);
}

TEST(UdpRelay, BindFailureNamesTheSystemError) {
    // Never started: bind_udp gives its result directly and needs only a context to attach the
    // socket to.
    server::Workers workers(1);
    auto first = stream::bind_udp(workers.context(0), net::SocketAddress{net::IpAddress::v4(127, 0, 0, 1), 0});
    ASSERT_TRUE(first.has_value());
    const auto port = first->socket.local_endpoint().port();
    // `first` is still in scope and holds the port, so this second bind has to fail.
    auto second = stream::bind_udp(workers.context(0), net::SocketAddress{net::IpAddress::v4(127, 0, 0, 1), port});
    ASSERT_FALSE(second.has_value());
    // An exact comparison: the message is the system's text for EADDRINUSE with nothing added
    // around it.
    EXPECT_EQ(second.error().message(), "Address already in use");
}

}  // namespace
