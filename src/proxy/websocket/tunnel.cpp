/*
 * Carries an upgraded WebSocket connection from the wait for both upgrades to the final record. A
 * spawned task waits for the client and backend connections, registers a session, wraps both sides
 * in metering and runs the pump, in which two copy loops and an idle watcher race. They share one
 * end state: the first error, or the second finished direction, cancels the rest. The result is
 * recorded before the session and the exchange are let go. The pump, idle rules and recording also
 * serve tunnels started elsewhere.
 */
#include "proxy/websocket/tunnel.h"

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/deadline.h"
#include "base/race.h"
#include "base/task_tracker.h"

namespace proxy::websocket {

namespace {

// A negative span, from a clock read before its reference point, counts as zero instead of
// wrapping to a huge unsigned value.
std::uint64_t whole_ms(Clock::duration elapsed) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// Milliseconds as a duration, clamped where the clock's duration ends.
Clock::duration ms_duration(std::uint64_t ms) {
    constexpr auto kMaxMs = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration::max()).count());
    // Without the clamp, converting a very large count to the clock's finer ticks would overflow.
    if (ms >= kMaxMs) return Clock::duration::max();
    return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

// The end of a tunnel's race: the first error, if any; `stop` ends what still runs.
struct TunnelEnd {
    explicit TunnelEnd(base::CancellationToken s) : stop(std::move(s)) {}

    // Always a child token: cancelling it ends this race only, while cancelling its parent ends
    // the race from outside.
    base::CancellationToken stop;
    std::optional<base::Error> error;
    // Directions that reached their end cleanly. It is a plain integer, so the operations sharing
    // this state must not run in parallel.
    int finished = 0;

    // Only the first failure counts: an operation ended by the stop fails too.
    void fail(base::Error e) {
        // This also drops errors that follow an outside cancellation, so a kill or shutdown leaves
        // `error` empty.
        if (stop.is_cancelled()) return;
        error = std::move(e);
        stop.cancel();
    }
};

// One direction: reads from `from` and writes everything read to `to`; at the end of `from`'s
// stream, shuts `to`'s sending side down. The second direction to finish ends the tunnel.
asio::awaitable<void> copy_direction(MeteredIo& from, MeteredIo& to, std::span<char> buffer, TunnelEnd& end) {
    // The next read starts only after the write is done, so the buffer can be reused and a slow
    // receiver holds back its sender.
    for (;;) {
        auto n = co_await from.read_some(buffer);
        if (!n) co_return end.fail(std::move(n.error()));
        if (*n == 0) break;
        auto written = co_await to.write_all(std::string_view(buffer.data(), *n));
        if (!written) co_return end.fail(std::move(written.error()));
    }
    // Only this direction is closed; the other may go on. If the client finishes first, the count
    // becomes 1 and the backend can still send. Its own end makes the count 2 and cancels `stop`,
    // which also wakes the idle watcher that would otherwise keep the race open.
    if (auto shut = co_await to.shutdown_send(); !shut) co_return end.fail(std::move(shut.error()));
    if (++end.finished == 2) end.stop.cancel();
}

// Fires the idle check whenever the tunnel could have gone idle; ends the tunnel on a timeout.
asio::awaitable<void> idle_watch(std::shared_ptr<const std::atomic<std::uint64_t>> last_activity,
                                 Clock::time_point started, Clock::duration idle_timeout, TunnelEnd& end) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    Clock::duration wait = idle_timeout;
    for (;;) {
        timer.expires_at(base::deadline_after(wait));
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;  // the tunnel ended
        // Traffic does not touch the timer; the check on expiry works out what is left. With a 60
        // s timeout and the last activity at 45 s, the check at 60 s finds 15 s idle and waits 45
        // s more, until 105 s.
        const IdleVerdict verdict =
            idle_check(Clock::now(), started, last_activity->load(std::memory_order_relaxed), idle_timeout);
        if (verdict.timed_out) co_return end.fail(idle_timeout_error());
        wait = verdict.next_wait;
    }
}

// One upgrade handle, stored into `out`; a failure ends the wait for the other one.
asio::awaitable<void> take_upgrade(http::OnUpgrade handle, std::unique_ptr<http::UpgradedIo>& out, TunnelEnd& end) {
    auto io = co_await handle.get();
    if (!io) co_return end.fail(std::move(io.error()));
    out = std::move(*io);
}

// Both upgrade handles, within the upgrade's bound. Ended::cancelled without an error: the
// token `end.stop` descends from (a shutdown) stopped the wait.
asio::awaitable<base::Ended> wait_upgrades(http::OnUpgrade client, http::OnUpgrade backend,
                                           std::unique_ptr<http::UpgradedIo>& client_io,
                                           std::unique_ptr<http::UpgradedIo>& backend_io, TunnelEnd& end) {
    std::vector<asio::awaitable<void>> takes;
    takes.push_back(take_upgrade(std::move(client), client_io, end));
    takes.push_back(take_upgrade(std::move(backend), backend_io, end));
    base::Until until = base::Until::after(kUpgradeWait);
    // Waiting on `stop` lets a failure of one handle end the wait for the other. The result is
    // then a cancellation with an error set, which the caller must tell apart from a shutdown.
    until.token = end.stop;
    co_return co_await base::run_all_until(std::move(until), std::move(takes));
}

// Covers a failed handle as well as a wait that ran out of time.
void record_upgrade_failure(body::Exchange& exchange) {
    exchange.body_error.store(true, std::memory_order_relaxed);
    exchange.websocket_error(Phase::upgrade_failed, TunnelError::on_upgrade);
    exchange.metrics().websocket_errors.fetch_add(1, std::memory_order_relaxed);
}

// The task behind spawn. It owns the exchange, the session and both connections, and releases them
// in that need: connections first, then the session, then the exchange.
asio::awaitable<void> run(TunnelStart start) {
    std::shared_ptr<body::Exchange> exchange = std::move(start.exchange);
    const Services& services = exchange->services();
    exchange->websocket_phase(Phase::upgrade_wait);
    const base::CancellationToken parent = start.shutdown ? *start.shutdown : services.shutdown;

    std::unique_ptr<http::UpgradedIo> client_io;
    std::unique_ptr<http::UpgradedIo> backend_io;
    {
        TunnelEnd end(parent.child());
        const base::Ended ended =
            co_await wait_upgrades(std::move(start.client), std::move(start.backend), client_io, backend_io, end);
        if (ended == base::Ended::cancelled && !end.error) co_return;  // shutdown: nothing is recorded
        const bool upgraded = ended == base::Ended::completed && !end.error;
        // Both pointers must be set beyond this point, because MeteredIo reads and writes through
        // its connection without checking it.
        if (!upgraded || !client_io || !backend_io) {
            record_upgrade_failure(*exchange);
            co_return;
        }
    }

    // Idle time counts from here, so the wait for the upgrades does not use any of it up. The zero
    // below stands for activity at this moment.
    const Clock::time_point started = Clock::now();
    auto clock = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<TunnelSession> session;
    if (services.tunnels) {
        session = services.tunnels->register_inner(exchange, std::move(start.upstream), "h1-upgrade", true,
                                                   std::move(start.connection_lease), parent);
    } else {
        // Without a registry the tunnel is simply not listed; it still counts and stops alike.
        auto registry = std::make_shared<TunnelRegistry>();
        session = registry->register_inner(exchange, std::move(start.upstream), "h1-upgrade", true,
                                           std::move(start.connection_lease), parent);
    }
    const base::CancellationToken cancel = session->cancel;

    base::Status result;
    {
        MeteredIo client(started, std::move(client_io), exchange, session, clock, true);
        MeteredIo backend(started, std::move(backend_io), exchange, session, clock, false);
        result = co_await tunnel(client, backend, cancel, clock, started, services.websocket_idle_timeout);
        // Recorded before the farewell, so a side that fails or stalls during the goodbye cannot
        // change how the tunnel's end is logged.
        record_end(*exchange, result, TunnelError::bridge_error);
        // The parent token is tested, not the session's: a shutdown sends Close frames, while a
        // kill of this one session just closes the connections.
        if (result && parent.is_cancelled()) co_await say_going_away(client, backend);
    }  // both connections close here
    session.reset();   // leaves the registry and the active counts
    exchange.reset();  // the last holder writes the access-log entry
}

}  // namespace

// ---- shared pieces ------------------------------------------------------------------------------

IdleVerdict idle_check(Clock::time_point now, Clock::time_point started, std::uint64_t last_activity_ms,
                       Clock::duration idle_timeout) {
    // Both subtractions stop at zero, since activity may be recorded just after `now` was read.
    // With a 60 s timeout and `now` at 90 s, activity at 50,000 ms means 40 s idle and a next wait
    // of 20 s; activity at 30,000 ms means 60 s idle, which already times out.
    const Clock::duration since_start = now > started ? now - started : Clock::duration::zero();
    const Clock::duration active = ms_duration(last_activity_ms);
    const Clock::duration idle = since_start > active ? since_start - active : Clock::duration::zero();
    if (idle >= idle_timeout) return {true, Clock::duration::zero()};
    return {false, idle_timeout - idle};
}

// The timed_out kind is not among those ended_normally accepts, so an idle timeout is recorded as
// a tunnel error.
base::Error idle_timeout_error() {
    return base::Error::io(base::IoKind::timed_out, base::ErrorSide::internal, "WebSocket idle timeout");
}

// Peers often drop a WebSocket connection without an orderly close, so these connection-loss kinds
// count as a normal end.
bool ended_normally(const base::Status& result) {
    if (result) return true;
    switch (result.error().io_kind()) {
        case base::IoKind::connection_reset:
        case base::IoKind::connection_aborted:
        case base::IoKind::not_connected:
        case base::IoKind::broken_pipe:
        case base::IoKind::unexpected_eof: return true;
        default: return false;
    }
}

// `error` is used only when the end was not normal; otherwise the phase alone is set and no error
// is counted.
void record_end(body::Exchange& exchange, const base::Status& result, TunnelError error) {
    if (ended_normally(result)) {
        exchange.websocket_phase(Phase::tunnel_closed);
        return;
    }
    exchange.body_error.store(true, std::memory_order_relaxed);
    exchange.websocket_error(Phase::tunnel_error, error);
    exchange.metrics().websocket_errors.fetch_add(1, std::memory_order_relaxed);
}

// ---- MeteredIo ----------------------------------------------------------------------------------

MeteredIo::MeteredIo(Clock::time_point started, std::unique_ptr<http::UpgradedIo> io,
                     std::shared_ptr<body::Exchange> exchange, std::shared_ptr<TunnelSession> session,
                     std::shared_ptr<std::atomic<std::uint64_t>> last_activity, bool from_client)
    : started_(started),
      io_(std::move(io)),
      exchange_(std::move(exchange)),
      session_(std::move(session)),
      last_activity_(std::move(last_activity)),
      from_client_(from_client) {}

// Lets the callers close both connections simply by leaving the scope that holds the two sides.
MeteredIo::~MeteredIo() { close(); }

void MeteredIo::close() noexcept {
    if (io_) io_->close();
}

asio::awaitable<base::Status> MeteredIo::write_all(std::string_view bytes) {
    // Announced before the write and followed by the bytes only on success, so a write that fails
    // or is cut off is not taken for fully sent. The farewell relies on this to know whether it
    // may insert a frame.
    sent_.begin_write();
    auto done = co_await io_->write_all(bytes);
    if (done) sent_.advance(bytes);
    co_return done;
}

// Bytes are metered on reading and not on writing, so each byte passing through the tunnel is
// counted once, on the side it came from.
asio::awaitable<base::Result<std::size_t>> MeteredIo::read_some(std::span<char> buffer) {
    auto n = co_await io_->read_some(buffer);
    if (n && *n > 0) meter(*n);
    co_return n;
}

// Bytes read from the client count as received and those read from the backend as sent, as seen
// from the proxy.
void MeteredIo::meter(std::size_t n) {
    if (exchange_) record_bytes(*exchange_, n, from_client_, *last_activity_, started_);
    if (session_) {
        (from_client_ ? session_->rx_bytes : session_->tx_bytes).fetch_add(n, std::memory_order_relaxed);
        // Measured from the session's own start, which is a different zero point from the
        // `started_` used for the idle clock.
        session_->last_activity_ms.store(whole_ms(Clock::now() - session_->started), std::memory_order_relaxed);
    }
}

// ---- tunnel and spawn ---------------------------------------------------------------------------

asio::awaitable<base::Status> tunnel(MeteredIo& client, MeteredIo& backend, base::CancellationToken cancel,
                                     std::shared_ptr<const std::atomic<std::uint64_t>> last_activity,
                                     Clock::time_point started, Clock::duration idle_timeout) {
    // Both buffers zero-filled once, for the whole tunnel.
    std::vector<char> buffers(2 * kTunnelBufferBytes);
    // Each direction has its own half of the block, because both may have a read or write in
    // progress at the same time.
    const std::span<char> upward(buffers.data(), kTunnelBufferBytes);
    const std::span<char> downward(buffers.data() + kTunnelBufferBytes, kTunnelBufferBytes);
    // Killed or shut down (`cancel`): a normal close.
    TunnelEnd end(cancel.child());
    std::vector<asio::awaitable<void>> parts;
    parts.push_back(copy_direction(client, backend, upward, end));
    parts.push_back(copy_direction(backend, client, downward, end));
    parts.push_back(idle_watch(std::move(last_activity), started, idle_timeout, end));
    // The parts refer to the buffers and to `end` in this frame, so both must stay alive until the
    // race is over.
    co_await base::run_all_until(base::Until::cancelled(end.stop), std::move(parts));
    // A cancellation from outside leaves no error and therefore returns success; callers that care
    // must look at their tokens.
    if (end.error) co_return std::unexpected(std::move(*end.error));
    co_return base::Status{};
}

namespace {

asio::awaitable<void> farewell(MeteredIo& side, bool masked) {
    // In the middle of a frame, the Close bytes would be taken as that frame's payload, so then
    // the side is only shut down.
    if (side.sent_frames().between_frames()) {
        if (!co_await side.write_all(going_away_frame(masked))) co_return;
    }
    if (!co_await side.shutdown_send()) co_return;
    // Closing with unread input would reset the connection, and the Close could be lost.
    std::array<char, 4096> scratch;
    // What arrives is thrown away until the peer ends or fails. The loop has no limit of its own
    // and relies on the bound set by say_going_away.
    for (;;) {
        auto n = co_await side.read_some(scratch);
        if (!n || *n == 0) co_return;
    }
}

}  // namespace

// WebSocket requires masking from the client end only, and the proxy is the client towards the
// backend, so only that Close is masked. Both sides run together under one bound, so a slow peer
// does not delay the other's Close.
asio::awaitable<void> say_going_away(MeteredIo& client, MeteredIo& backend) {
    std::vector<asio::awaitable<void>> sides;
    sides.push_back(farewell(client, false));
    sides.push_back(farewell(backend, true));
    co_await base::run_all_until(base::Until::after(kGoingAwayBound), std::move(sides));
}

bool spawn(const asio::any_io_executor& executor, TunnelStart start) {
    if (!start.exchange) return false;
    // The tracker is copied out first, because the exchange it is reached through moves into the
    // task with `start`.
    const base::TaskTracker tracker = start.exchange->services().tasks;
    return tracker.spawn(executor, run(std::move(start)));
}

}  // namespace proxy::websocket
