/*
 * Keeps the shared record of each open WebSocket tunnel, with a registry that finds it by id.
 * Registering builds a session and stores a weak reference to it; establishing it, then or later,
 * reports the phase, returns the permit and raises the process counters. Transfer loops then add
 * their bytes and refresh the last-activity time, while listing and killing read the same session
 * from outside. Dropping the last reference removes the registry entry and then lowers the active
 * counters, so the session's lifetime drives the cleanup.
 */
#include "proxy/websocket/tunnels.h"

#include <limits>

namespace proxy::websocket {

namespace {

// Truncates, so 1.9 ms gives 1. A negative duration gives 0, since casting it to unsigned would
// wrap to a huge value.
std::uint64_t whole_ms(Clock::duration elapsed) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::uint64_t whole_micros(Clock::duration elapsed) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    return us > 0 ? static_cast<std::uint64_t>(us) : 0;
}

// The process counters of the tunnel kinds, overall first.
using ProcessCell = std::remove_reference_t<decltype(std::declval<metrics::Metrics&>().websocket_h1_total)>;

// Points into the process metrics and owns nothing, so it is only good while that metrics object
// lives.
struct KindCounters {
    ProcessCell* total;
    ProcessCell* active;
};

// Kind 0 and any unknown value share the h1 pair, so both pointers are non-null for every input.
KindCounters kind_counters(metrics::Metrics& m, std::uint8_t kind) {
    switch (kind) {
        case 1: return {&m.websocket_h2_total, &m.websocket_h2_active};
        case 2: return {&m.websocket_h3_total, &m.websocket_h3_active};
        default: return {&m.websocket_h1_total, &m.websocket_h1_active};
    }
}

// Null when there is no exchange or its services hold no metrics; callers test the result and skip
// counting.
metrics::Metrics* process_metrics(const body::Exchange* exchange) {
    if (exchange == nullptr) return nullptr;
    return exchange->services().metrics.get();
}

void add_websocket_bytes(body::Exchange& exchange, std::uint64_t bytes, bool from_client) {
    if (metrics::Metrics* m = process_metrics(&exchange)) {
        (from_client ? m->websocket_bytes_in : m->websocket_bytes_out).fetch_add(bytes, std::memory_order_relaxed);
    }
}

}  // namespace

// The dash is part of the match and case counts: "h2-x" gives 1, while "h2" and "h1-upgrade" give
// 0.
std::uint8_t transport_kind(std::string_view protocol) {
    if (protocol.starts_with("h2-")) return 1;
    if (protocol.starts_with("h3-")) return 2;
    return 0;
}

// ---- ActiveTunnel ------------------------------------------------------------------------------

ActiveTunnel::ActiveTunnel(Clock::time_point started, std::shared_ptr<body::Exchange> exchange, std::uint8_t kind)
    : started(started), exchange(std::move(exchange)), kind(kind) {}

bool ActiveTunnel::establish() {
    bool expected = false;
    // The exchange of false for true lets exactly one of several concurrent callers through, so
    // the permit is released and the counters are raised once.
    if (!established_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return false;
    if (exchange) {
        exchange->websocket_phase(Phase::tunnel_started);
        // An open tunnel no longer holds an in-flight permit, or as many open WebSockets as the
        // limit allows would refuse every other request; the exchange still counts as active.
        exchange->release_permit();
    }
    // Runs even without an exchange, in which case the pointer is null and only the established
    // flag has changed.
    if (metrics::Metrics* m = process_metrics(exchange.get())) {
        const KindCounters counters = kind_counters(*m, kind);
        m->websocket_total.fetch_add(1, std::memory_order_relaxed);
        m->websocket_active.fetch_add(1, std::memory_order_relaxed);
        counters.total->fetch_add(1, std::memory_order_relaxed);
        counters.active->fetch_add(1, std::memory_order_relaxed);
    }
    return true;
}

ActiveTunnel::~ActiveTunnel() {
    // A tunnel that was never established added nothing to the active counts, so subtracting here
    // would make them wrap below zero.
    if (!established()) return;
    if (metrics::Metrics* m = process_metrics(exchange.get())) {
        // The kind is const, so this picks the same pair that establish() raised.
        const KindCounters counters = kind_counters(*m, kind);
        m->websocket_active.fetch_sub(1, std::memory_order_relaxed);
        counters.active->fetch_sub(1, std::memory_order_relaxed);
        // Count and sum grow together, so their quotient is the mean lifetime: tunnels of 1 s and
        // 2 s leave count 2 and 3000000 micros.
        m->websocket_duration_count.fetch_add(1, std::memory_order_relaxed);
        m->websocket_duration_micros.fetch_add(whole_micros(Clock::now() - started), std::memory_order_relaxed);
    }
}

// ---- TunnelSession -----------------------------------------------------------------------------

namespace {

// Gives "-" both without an exchange and when the exchange has no client address stored.
std::string client_text(const body::Exchange* exchange) {
    if (exchange == nullptr) return "-";
    auto ip = exchange->client_ip.get();
    return ip ? std::move(*ip) : std::string("-");
}

}  // namespace

// Members initialise in their declared order, not the order written here. The exchange is moved
// into active_ only after client, host and id have been read from it; declaring active_ earlier
// would make those reads see a null pointer. Without an exchange the id is 0.
TunnelSession::TunnelSession(std::weak_ptr<TunnelRegistry> registry, Init init, Clock::time_point now)
    : client(client_text(init.exchange.get())),
      host(init.exchange ? init.exchange->host : std::string()),
      upstream(std::move(init.upstream)),
      protocol(init.protocol),
      started(now),
      id(init.exchange ? init.exchange->id : 0),
      shutdown(init.parent),
      cancel(init.parent.child()),
      connection_lease_(std::move(init.connection_lease)),
      active_(now, std::move(init.exchange), transport_kind(init.protocol)),
      registry_(std::move(registry)) {}

TunnelSession::~TunnelSession() {
    // The lock yields nothing once the registry is gone, and then there is no entry to remove.
    // Otherwise forget() takes the registry's mutex, so the last reference to a session must not
    // be dropped by a thread holding that mutex.
    if (auto registry = registry_.lock()) registry->forget(id);
    // active_ (the metric side and the exchange), the lease and the token go with the members.
}

void TunnelSession::establish() { active_.establish(); }

TunnelInfo TunnelSession::info() const {
    return TunnelInfo{
        .id = id,
        .client = client,
        .host = host,
        .upstream = upstream,
        .protocol = protocol,
        .duration_ms = whole_ms(Clock::now() - started),
        .rx_bytes = rx_bytes.load(std::memory_order_relaxed),
        .tx_bytes = tx_bytes.load(std::memory_order_relaxed),
    };
}

// ---- TunnelRegistry ----------------------------------------------------------------------------

std::shared_ptr<TunnelSession> TunnelRegistry::register_inner(std::shared_ptr<body::Exchange> exchange,
                                                              std::string upstream, std::string_view protocol,
                                                              bool established,
                                                              std::optional<server::SharedLease> connection_lease,
                                                              base::CancellationToken parent) {
    const Clock::time_point now = Clock::now();
    auto session =
        std::make_shared<TunnelSession>(weak_from_this(),
                                        TunnelSession::Init{std::move(exchange), std::move(upstream), protocol,
                                                            std::move(connection_lease), std::move(parent)},
                                        now);
    {
        std::lock_guard lock(mutex_);
        // With a repeated id the older session keeps running, but list() and kill() can no longer
        // reach it.
        sessions_[session->id] = session;
    }
    // Done after the mutex is released, so phase reporting and counting do not hold up the
    // registry. A list() running in between leaves the session out.
    if (established) session->establish();
    return session;
}

std::vector<TunnelInfo> TunnelRegistry::list() {
    std::vector<TunnelInfo> out;
    // A reference taken here may turn out to be the last one; the session's destructor takes the
    // lock, so the references are dropped only after it is released (declared before the lock).
    std::vector<std::shared_ptr<TunnelSession>> held;
    std::lock_guard lock(mutex_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        auto session = it->second.lock();
        if (!session) {
            // Erasing returns the next entry, so the loop continues without its own increment.
            it = sessions_.erase(it);
            continue;
        }
        if (session->active().established()) out.push_back(session->info());
        // Sessions not yet established are kept here too, as any reference taken under the lock
        // could be the last.
        held.push_back(std::move(session));
        ++it;
    }
    return out;
}

std::optional<TunnelInfo> TunnelRegistry::kill(std::uint64_t id) {
    // Declared outside the locked block so that, if this becomes the last reference, the
    // destructor runs with the mutex free.
    std::shared_ptr<TunnelSession> session;
    {
        std::lock_guard lock(mutex_);
        const auto found = sessions_.find(id);
        if (found == sessions_.end()) return std::nullopt;
        session = found->second.lock();
    }
    // The entry exists but its session has ended; the entry is left for forget() or list() to
    // erase.
    if (!session) return std::nullopt;
    // Established or not, the session is cancelled, so an id absent from list() can still be
    // killed. The byte counts are a snapshot from before the cancellation and may still grow while
    // the tunnel stops.
    TunnelInfo info = session->info();
    session->cancel.cancel();
    return info;
}

void TunnelRegistry::forget(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    const auto found = sessions_.find(id);
    // list() may already have swept the dead entry.
    if (found == sessions_.end()) return;
    // While a session is being destroyed its own weak reference is already dead; an entry that
    // meanwhile belongs to another live session with the same id stays.
    if (found->second.expired()) sessions_.erase(found);
}

// ---- byte accounting ---------------------------------------------------------------------------

void record_session_bytes(body::Exchange& exchange, TunnelSession& session, std::uint64_t bytes, bool from_client) {
    // An empty transfer must not refresh the activity time, or it would postpone the idle timeout.
    if (bytes == 0) return;
    add_websocket_bytes(exchange, bytes, from_client);
    (from_client ? session.rx_bytes : session.tx_bytes).fetch_add(bytes, std::memory_order_relaxed);
    // Stored as an offset from the session's start: a transfer 2.5 s in stores 2500.
    session.last_activity_ms.store(whole_ms(Clock::now() - session.started), std::memory_order_relaxed);
}

void record_bytes(body::Exchange& exchange, std::uint64_t bytes, bool from_client,
                  std::atomic<std::uint64_t>& last_activity_ms, Clock::time_point started) {
    // As with sessions, zero bytes count as no activity.
    if (bytes == 0) return;
    add_websocket_bytes(exchange, bytes, from_client);
    (from_client ? exchange.request_bytes : exchange.response_bytes).fetch_add(bytes, std::memory_order_relaxed);
    // `started` must be the same time point the idle check uses, because the stored value is only
    // an offset from it.
    last_activity_ms.store(whole_ms(Clock::now() - started), std::memory_order_relaxed);
}

}  // namespace proxy::websocket
