#pragma once
// The registry of open WebSocket tunnels and the session each tunnel's tasks share. A session is
// registered once both sides of its tunnel are connected (or, for an HTTP/2 client tunnelled to
// an HTTP/2 backend, before the backend answers, and established when its answer is accepted).
// The registry lists established tunnels and cuts one by cancelling its token; it never keeps a
// session alive: a session leaves it when the tunnel's tasks release their last reference.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancellation.h"
#include "json/schema.h"
#include "proxy/body/exchange.h"
#include "server/extensions.h"

namespace proxy::websocket {

using Clock = std::chrono::steady_clock;

// What the administration endpoints show of one tunnel.
struct TunnelInfo {
    std::uint64_t id = 0;
    std::string client;
    std::string host;
    std::string upstream;
    std::string protocol;
    std::uint64_t duration_ms = 0;
    std::uint64_t rx_bytes = 0;
    std::uint64_t tx_bytes = 0;

    friend bool operator==(const TunnelInfo&, const TunnelInfo&) = default;
};

// The transport kind of a transport name: "h2-…" 1, "h3-…" 2, anything else 0.
std::uint8_t transport_kind(std::string_view protocol);

// The metric side of a tunnel: counted as established once, and as ended when it goes.
class ActiveTunnel {
public:
    ActiveTunnel(Clock::time_point started, std::shared_ptr<body::Exchange> exchange, std::uint8_t kind);
    ActiveTunnel(const ActiveTunnel&) = delete;
    ActiveTunnel& operator=(const ActiveTunnel&) = delete;
    // An established tunnel leaves the active counts and adds its lifetime to the duration summary.
    ~ActiveTunnel();

    // Counts the tunnel as established and gives the exchange's in-flight permit back; only the
    // first call counts. True for that call.
    bool establish();
    bool established() const { return established_.load(std::memory_order_acquire); }

    const Clock::time_point started;
    const std::shared_ptr<body::Exchange> exchange;
    const std::uint8_t kind;

private:
    std::atomic<bool> established_{false};
};

class TunnelRegistry;

class TunnelSession {
public:
    struct Init {
        std::shared_ptr<body::Exchange> exchange;
        std::string upstream;
        std::string_view protocol;
        std::optional<server::SharedLease> connection_lease;
        base::CancellationToken parent;
    };
    TunnelSession(std::weak_ptr<TunnelRegistry> registry, Init init, Clock::time_point now);
    TunnelSession(const TunnelSession&) = delete;
    TunnelSession& operator=(const TunnelSession&) = delete;
    // Removes its own registry entry (never another session's), then ends the metric side.
    ~TunnelSession();

    // Counts the tunnel as established and records the phase on the exchange; once.
    void establish();
    TunnelInfo info() const;

    const std::string client;
    const std::string host;
    const std::string upstream;
    const std::string protocol;
    const Clock::time_point started;
    const std::uint64_t id;
    // The server's shutdown (the parent token): cancelled, it tells a shutdown from a kill.
    const base::CancellationToken shutdown;
    // Cancelled by kill, by the parent token, or by the creator when the handshake fails late.
    const base::CancellationToken cancel;

    std::atomic<std::uint64_t> rx_bytes{0};  // client toward backend
    std::atomic<std::uint64_t> tx_bytes{0};  // backend toward client
    // Milliseconds from `started` to the last recorded transfer; 0 until then.
    std::atomic<std::uint64_t> last_activity_ms{0};

    ActiveTunnel& active() { return active_; }
    const ActiveTunnel& active() const { return active_; }

private:
    // Destroyed in reverse: the metric side (with the exchange) ends before the lease goes.
    std::optional<server::SharedLease> connection_lease_;
    ActiveTunnel active_;
    std::weak_ptr<TunnelRegistry> registry_;
};

class TunnelRegistry : public std::enable_shared_from_this<TunnelRegistry> {
public:
    // Registers a session under the exchange's id (replacing the entry of an older one);
    // `established` establishes it at once.
    std::shared_ptr<TunnelSession> register_inner(std::shared_ptr<body::Exchange> exchange, std::string upstream,
                                                  std::string_view protocol, bool established,
                                                  std::optional<server::SharedLease> connection_lease,
                                                  base::CancellationToken parent);
    // The established tunnels, ascending by id; drops the entries of ended sessions.
    std::vector<TunnelInfo> list();
    // Cancels the tunnel's token and answers its information; nothing for an unknown or ended id.
    std::optional<TunnelInfo> kill(std::uint64_t id);

private:
    friend class TunnelSession;
    void forget(std::uint64_t id);

    std::mutex mutex_;
    std::map<std::uint64_t, std::weak_ptr<TunnelSession>> sessions_;
};

// Accounting of `bytes` carried by a tunnel with a session: the vhost's and the process's
// WebSocket byte counters, the session's counter of that direction and its last activity. The
// exchange's own byte counters are left alone (its metered bodies count those frames).
void record_session_bytes(body::Exchange& exchange, TunnelSession& session, std::uint64_t bytes, bool from_client);

// The same for a transfer loop without a session: the vhost's and process's WebSocket counters,
// the exchange's byte counter of that direction, and `last_activity_ms` measured from `started`.
void record_bytes(body::Exchange& exchange, std::uint64_t bytes, bool from_client,
                  std::atomic<std::uint64_t>& last_activity_ms, Clock::time_point started);

}  // namespace proxy::websocket

template <>
inline constexpr auto json::schema<proxy::websocket::TunnelInfo> =
    json::record<proxy::websocket::TunnelInfo>("TunnelInfo", json::field<&proxy::websocket::TunnelInfo::id>("id"),
                                               json::field<&proxy::websocket::TunnelInfo::client>("client"),
                                               json::field<&proxy::websocket::TunnelInfo::host>("host"),
                                               json::field<&proxy::websocket::TunnelInfo::upstream>("upstream"),
                                               json::field<&proxy::websocket::TunnelInfo::protocol>("protocol"),
                                               json::field<&proxy::websocket::TunnelInfo::duration_ms>("duration_ms"),
                                               json::field<&proxy::websocket::TunnelInfo::rx_bytes>("rx_bytes"),
                                               json::field<&proxy::websocket::TunnelInfo::tx_bytes>("tx_bytes"));
