// The tunnel registry and its sessions: what is listed, what kill does, which entry a session
// removes when it ends, and the counters a tunnel moves.

#include <gtest/gtest.h>

#include <thread>

#include "json/write.h"
#include "proxy/websocket/tunnels.h"

namespace {

namespace ws = proxy::websocket;
using namespace std::chrono_literals;

// Builds exchanges and sessions around one shared Metrics object, so a test can read from metrics_
// what a session did to the counters. A session leaves the registry when its last shared_ptr goes,
// so a test must keep the result of open() in a variable for as long as the tunnel should exist.
class Registry : public ::testing::Test {
protected:
    // Makes the record a session is attached to. The active counter is raised by hand before the
    // record is built. Passing no client address, or with_vhost = false, gives the two incomplete
    // records whose handling is tested further down.
    std::shared_ptr<proxy::body::Exchange> exchange(std::uint64_t id, std::optional<std::string> client = "192.0.2.7",
                                                    bool with_vhost = true) {
        proxy::body::ExchangeInit init;
        init.method = "GET";
        init.host = "chat.test";
        init.path = "/socket";
        init.id = id;
        init.services = services_;
        init.client_ip = std::move(client);
        init.websocket_bootstrap = "h1_upgrade";
        if (with_vhost) init.vhost_metrics = vhost_.get();  // the fixture outlives every record
        metrics_->active.fetch_add(1);
        return std::make_shared<proxy::body::Exchange>(std::move(init));
    }

    std::shared_ptr<ws::TunnelSession> open(std::uint64_t id, std::string_view protocol = "h1-upgrade",
                                            bool established = true) {
        return registry_->register_inner(exchange(id), "http://127.0.0.1:9000", protocol, established, std::nullopt,
                                         parent_);
    }

    std::shared_ptr<metrics::Metrics> metrics_ = std::make_shared<metrics::Metrics>();
    std::shared_ptr<metrics::VhostMetrics> vhost_ = std::make_shared<metrics::VhostMetrics>();
    // Reads metrics_ while the fixture is being initialised. Members are initialised in
    // declaration order, so this one must stay below metrics_.
    std::shared_ptr<const proxy::Services> services_ = [this] {
        auto s = std::make_shared<proxy::Services>();
        s->metrics = metrics_;
        return s;
    }();
    std::shared_ptr<ws::TunnelRegistry> registry_ = std::make_shared<ws::TunnelRegistry>();
    base::CancellationToken parent_;
};

// The ids are registered as 30, 4, 12 and come back as 4, 30, so the order follows the id and not
// the time of registration. Session 12 is left out because it was opened with established = false.
TEST_F(Registry, ListsEstablishedTunnelsInIdOrder) {
    auto late = open(30);
    auto early = open(4, "h2-rfc8441-h1-upstream");
    auto pending = open(12, "h2-rfc8441-h2-upstream", false);
    const auto listed = registry_->list();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].id, 4u);
    EXPECT_EQ(listed[0].protocol, "h2-rfc8441-h1-upstream");
    EXPECT_EQ(listed[1].id, 30u);
    EXPECT_EQ(listed[1].client, "192.0.2.7");
    EXPECT_EQ(listed[1].host, "chat.test");
    EXPECT_EQ(listed[1].upstream, "http://127.0.0.1:9000");

    // Not yet established: invisible, yet it can be cut.
    const auto killed = registry_->kill(12);
    // kill returns the information of the entry it cut, which shows that the right session was
    // found, and an empty result for an unknown id such as 99. Only the token of session 12 is
    // cancelled.
    ASSERT_TRUE(killed);
    EXPECT_EQ(killed->protocol, "h2-rfc8441-h2-upstream");
    EXPECT_TRUE(pending->cancel.is_cancelled());
    EXPECT_FALSE(early->cancel.is_cancelled());
    EXPECT_FALSE(registry_->kill(99));

    pending->establish();
    EXPECT_EQ(registry_->list().size(), 3u);  // killed, still there until its tasks let go
}

TEST_F(Registry, EndedSessionsLeaveAndAreNeverKilled) {
    auto session = open(5);
    // The registry must not own its sessions: once the test's single shared_ptr is reset, the weak
    // pointer has to expire at once. An owning entry would keep the session alive and listed.
    std::weak_ptr<ws::TunnelSession> weak = session;
    session.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(registry_->list().empty());
    EXPECT_FALSE(registry_->kill(5));
}

// Two sessions share id 7, and the later one takes over the entry. When the first ends, its
// cleanup must recognise that the entry is no longer its own. Removing by id alone would make the
// second tunnel invisible and impossible to kill.
TEST_F(Registry, AnEndingSessionLeavesItsSuccessorsEntry) {
    auto first = open(7);
    auto second = open(7);
    first.reset();
    const auto listed = registry_->list();
    ASSERT_EQ(listed.size(), 1u);
    ASSERT_TRUE(registry_->kill(7));
    EXPECT_TRUE(second->cancel.is_cancelled());
}

// open() hands parent_ to the registry, so cancelling it has to cut the session without any call
// to kill.
TEST_F(Registry, ParentCancellationReachesTheSession) {
    auto session = open(8);
    EXPECT_FALSE(session->cancel.is_cancelled());
    parent_.cancel();
    EXPECT_TRUE(session->cancel.is_cancelled());
}

TEST_F(Registry, ClientWithoutAddressIsADash) {
    auto session = registry_->register_inner(exchange(3, std::nullopt), "u", "h1-upgrade", true, std::nullopt, parent_);
    EXPECT_EQ(registry_->list().at(0).client, "-");
}

TEST_F(Registry, OutlivesNothingItDoesNotOwn) {
    auto session = open(2);
    // The order is the point of the test: with the registry gone first, the ending session has
    // nothing to remove itself from and must cope with that.
    registry_.reset();  // the session holds only a weak reference back
    session.reset();
}

// Each row names its protocol's counters by pointer to member, so one loop body can check them
// all. Both h2 protocols share one pair of counters.
TEST_F(Registry, EstablishedTunnelsAreCountedOncePerKind) {
    struct Case {
        std::string_view protocol;
        decltype(&metrics::Metrics::websocket_h1_total) total;
        decltype(&metrics::Metrics::websocket_h1_active) active;
    };
    const std::vector<Case> cases = {
        {"h1-upgrade", &metrics::Metrics::websocket_h1_total, &metrics::Metrics::websocket_h1_active},
        {"h2-rfc8441-h1-upstream", &metrics::Metrics::websocket_h2_total, &metrics::Metrics::websocket_h2_active},
        {"h2-rfc8441-h2-upstream", &metrics::Metrics::websocket_h2_total, &metrics::Metrics::websocket_h2_active},
        {"h3-rfc9220", &metrics::Metrics::websocket_h3_total, &metrics::Metrics::websocket_h3_active},
    };
    std::uint64_t id = 100;
    for (const auto& c : cases) {
        metrics::Metrics& m = *metrics_;
        // Totals only grow and the two h2 rows add to the same one, so they are compared with
        // their value before the row: the second h2 row goes from 1 to 2. Active counters fall
        // back to 0 after each row and can be compared with fixed numbers.
        const auto total_before = (m.*c.total).load();
        const auto all_before = m.websocket_total.load();
        const auto durations_before = m.websocket_duration_count.load();
        auto session = open(++id, c.protocol, false);
        EXPECT_EQ((m.*c.active).load(), 0u) << c.protocol;
        session->establish();
        // The second call must change nothing, or the total would rise by 2 for one tunnel.
        session->establish();
        EXPECT_EQ((m.*c.total).load(), total_before + 1) << c.protocol;
        EXPECT_EQ((m.*c.active).load(), 1u) << c.protocol;
        EXPECT_EQ(m.websocket_total.load(), all_before + 1);
        EXPECT_EQ(m.websocket_active.load(), 1u);
        EXPECT_EQ(session->active().exchange->websocket_phase_value.load(), ws::Phase::tunnel_started);
        // Dropping the last reference ends the session, which lowers both active counters and
        // records exactly one duration.
        session.reset();
        EXPECT_EQ((m.*c.active).load(), 0u) << c.protocol;
        EXPECT_EQ(m.websocket_active.load(), 0u);
        EXPECT_EQ(m.websocket_duration_count.load(), durations_before + 1);
    }
    // Never established: never counted, never timed.
    const auto durations = metrics_->websocket_duration_count.load();
    // The session dies within this statement without having been established. The total stays at
    // 4, one for each row of the table above.
    open(500, "h1-upgrade", false).reset();
    EXPECT_EQ(metrics_->websocket_duration_count.load(), durations);
    EXPECT_EQ(metrics_->websocket_total.load(), 4u);
}

TEST_F(Registry, ByteAccounting) {
    auto session = open(9);
    proxy::body::Exchange& record = *session->active().exchange;
    // Zero bytes are no activity, so the time stamp keeps its initial 0.
    ws::record_session_bytes(record, *session, 0, true);
    EXPECT_EQ(session->last_activity_ms.load(), 0u);
    // Stamps are whole milliseconds since the session started. The pause makes the next one at
    // least 5, which tells it apart from the initial 0.
    std::this_thread::sleep_for(5ms);
    // The flag gives the direction: true adds to rx_bytes and bytes_in, false to tx_bytes and
    // bytes_out.
    ws::record_session_bytes(record, *session, 100, true);
    ws::record_session_bytes(record, *session, 7, false);
    EXPECT_EQ(session->rx_bytes.load(), 100u);
    EXPECT_EQ(session->tx_bytes.load(), 7u);
    EXPECT_GE(session->last_activity_ms.load(), 5u);
    EXPECT_EQ(metrics_->websocket_bytes_in.load(), 100u);
    EXPECT_EQ(metrics_->websocket_bytes_out.load(), 7u);
    EXPECT_EQ(record.request_bytes.load(), 0u);  // the metered bodies count those
    const auto info = session->info();
    EXPECT_EQ(info.rx_bytes, 100u);
    EXPECT_EQ(info.tx_bytes, 7u);
    EXPECT_GE(info.duration_ms, 5u);

    std::atomic<std::uint64_t> last{0};
    // A start two seconds in the past makes the next stamp at least 2000 without any waiting.
    const auto started = ws::Clock::now() - 2s;
    ws::record_bytes(record, 0, false, last, started);
    EXPECT_EQ(last.load(), 0u);
    // record_bytes, unlike record_session_bytes, also moves the record's own byte counts, and it
    // touches no session. The process total for outgoing bytes becomes 7 + 30 = 37 while the
    // session's tx_bytes stays at 7.
    ws::record_bytes(record, 30, false, last, started);
    ws::record_bytes(record, 5, true, last, started);
    EXPECT_GE(last.load(), 2000u);
    EXPECT_EQ(record.response_bytes.load(), 30u);
    EXPECT_EQ(record.request_bytes.load(), 5u);
    EXPECT_EQ(metrics_->websocket_bytes_out.load(), 37u);
    EXPECT_EQ(session->tx_bytes.load(), 7u);

    // An exchange without vhost counters still counts for the process.
    auto bare = exchange(10, "198.51.100.1", false);
    // Incoming bytes add up over the whole test: 100 + 5 + 11 = 116.
    ws::record_bytes(*bare, 11, true, last, started);
    EXPECT_EQ(metrics_->websocket_bytes_in.load(), 116u);
}

TEST_F(Registry, InformationJsonKeepsItsMemberOrder) {
    // The last three numbers all differ, so two swapped members would show up in the text.
    const ws::TunnelInfo info{5, "192.0.2.7", "chat.test", "http://b:1", "h1-upgrade", 12, 3, 4};
    EXPECT_EQ(json::to_compact(info),
              R"({"id":5,"client":"192.0.2.7","host":"chat.test","upstream":"http://b:1","protocol":"h1-upgrade",)"
              R"("duration_ms":12,"rx_bytes":3,"tx_bytes":4})");
}

}  // namespace
