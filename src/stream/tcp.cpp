/*
 * Relays TCP connections accepted by a listener to one upstream address. serve_tcp builds the
 * shared state and hands worker_loop to the listener runner; accept_loop takes a permit per
 * connection, creates a Relay and spawns connection(), which connects upstream under a timeout and
 * then awaits Relay::run. That runs one copy coroutine per direction beside a loop that watches
 * for idleness. A relay's flags, times and list links are plain fields because it stays on one
 * worker, while the metrics and permits are shared between workers. relay_tcp uses the same Relay
 * for two sockets it is given, without admission or a set.
 */
#include "stream/tcp.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/deadline.h"
#include "base/io_error.h"
#include "base/logging.h"
#include "base/saturating.h"
#include "base/semaphore.h"
#include "net/asio.h"
#include "server/acceptor_tasks.h"
#include "stream/buffer_pool.h"

namespace stream {

namespace {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Awaits yield the error code as a value instead of throwing, so a cancelled timer or a closed
// socket is an ordinary result here.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

const std::shared_ptr<spdlog::logger>& stream_log() {
    static const auto log = base::logging::get("zel_gate::stream");
    return log;
}

std::string peer_text(const tcp::endpoint& peer) { return net::to_string(server::to_socket_address(peer)); }

// POSIX lets EAGAIN and EWOULDBLOCK differ, so both count as nothing to read yet.
bool would_block(const boost::system::error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

// The admission of one connection: its permit, and the obligation to update the gauges when the
// connection is gone. Runs exactly once, however the relay ends.
class Admission {
public:
    Admission() = default;
    // `metrics` must not be null; serve_tcp refuses a listener without counters before it gets
    // here.
    Admission(base::Semaphore::Permit permit, std::shared_ptr<Metrics> metrics)
        : permit_(std::move(permit)), metrics_(std::move(metrics)) {
        metrics_->active.fetch_add(1, std::memory_order_relaxed);
    }
    // Moving empties the source's metrics_, and the destructor does nothing without it, so the
    // accounting follows the last holder.
    Admission(Admission&&) noexcept = default;
    // Assign only onto an empty Admission: the members are replaced without the destructor's
    // accounting for the old ones.
    Admission& operator=(Admission&&) noexcept = default;
    ~Admission() {
        if (!metrics_) return;
        // The permit goes back before the gauge drops, so another worker may admit a connection in
        // between and `active` may briefly read one above the limit.
        permit_.release();
        metrics_->active.fetch_sub(1, std::memory_order_relaxed);
        metrics_->sessions_completed.fetch_add(1, std::memory_order_relaxed);
    }

private:
    base::Semaphore::Permit permit_;
    std::shared_ptr<Metrics> metrics_;
};

class RelaySet;

// One relayed connection pair with its idle timer. Lives on one worker thread.
class Relay : public std::enable_shared_from_this<Relay> {
public:
    Relay(tcp::socket client_socket, tcp::socket upstream_socket, std::chrono::nanoseconds idle_timeout,
          std::shared_ptr<Metrics> counters)
        : client(std::move(client_socket)),
          upstream(std::move(upstream_socket)),
          timer(client.get_executor()),
          idle(idle_timeout),
          metrics(std::move(counters)) {}
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // Relays until the end; the sockets are closed when it returns.
    asio::awaitable<base::Status> run(base::CancellationToken shutdown);

    // Ends the relay now: write halves not yet half-closed are shut down, both sockets closed.
    void end();
    // Drops the connection now, whatever it is doing (connecting included).
    void abort();

    // Must stay declared before `timer`, which takes its executor from this member when
    // constructed.
    tcp::socket client;
    tcp::socket upstream;
    asio::steady_timer timer;
    const std::chrono::nanoseconds idle;
    const std::shared_ptr<Metrics> metrics;

    // Lives as long as the Relay object, so the permit returns when the last reference goes, not
    // when the sockets close. Empty for relay_tcp.
    Admission admission;
    tcp::endpoint peer;
    // True while the upstream connect is pending; the timeout handler and abort() go by it.
    bool connecting = false;
    bool connect_timed_out = false;
    // Tells connection() that a failure comes from being dropped, which is neither counted nor
    // logged as an error.
    bool aborted = false;

private:
    friend class RelaySet;
    void direction_done(int direction, std::exception_ptr ex, base::Result<std::uint64_t> result);
    static asio::awaitable<base::Result<std::uint64_t>> direction(std::shared_ptr<Relay> self, int direction);

    // Index 0 is client to upstream, index 1 upstream to client, here and in finished_. Each entry
    // is the instant that direction last finished writing a chunk.
    Clock::time_point activity_[2]{};
    bool finished_[2]{};  // the direction ended with its half-close
    // Directions spawned and not yet completed; run() does not return before this is back at 0.
    int running_ = 0;
    bool ended_ = false;
    // The failure that ended the relay. Later ones are dropped, because they follow from the
    // sockets being closed.
    std::optional<base::Error> error_;

    // Membership in a listener's set of relays on this worker.
    std::shared_ptr<RelaySet> owner_;
    // Non-owning links: the set does not keep relays alive, and the destructor unlinks. owner_ in
    // turn keeps the set alive until its last relay is gone.
    Relay* prev_ = nullptr;
    Relay* next_ = nullptr;
};

// The relays of one listener on one worker, so the drain can wait for them and abort them.
class RelaySet {
public:
    // The timer serves as a wake-up: remove() cancels it when the last relay leaves.
    explicit RelaySet(const asio::any_io_executor& ex) : empty_(ex, Clock::time_point::max()) {}

    static void add(const std::shared_ptr<RelaySet>& self, Relay& r) {
        r.owner_ = self;
        r.next_ = self->head_;
        if (self->head_) self->head_->prev_ = &r;
        self->head_ = &r;
        ++self->size_;
    }
    void remove(Relay& r) {
        if (r.prev_)
            r.prev_->next_ = r.next_;
        else
            head_ = r.next_;
        if (r.next_) r.next_->prev_ = r.prev_;
        r.prev_ = r.next_ = nullptr;
        if (--size_ == 0) empty_.cancel();
    }
    std::size_t size() const { return size_; }

    void abort_all() {
        for (Relay* r = head_; r;) {
            // Read before abort(), so that the walk does not depend on `r` staying linked.
            Relay* next = r->next_;
            r->abort();
            r = next;
        }
    }
    // True when every relay is gone before the deadline.
    asio::awaitable<bool> wait_empty(Clock::time_point deadline) {
        // The wait ends at the deadline or by remove()'s cancel. The size is checked again either
        // way, so a relay added in the meantime is waited for too.
        while (size_ > 0 && Clock::now() < deadline) {
            empty_.expires_at(deadline);
            co_await empty_.async_wait(use_tuple);
        }
        co_return size_ == 0;
    }

private:
    Relay* head_ = nullptr;
    std::size_t size_ = 0;
    asio::steady_timer empty_;
};

Relay::~Relay() {
    if (owner_) owner_->remove(*this);
}

// Safe to call repeatedly; the first call does the work. Closing the sockets makes pending copies
// complete with errors, which direction_done ignores because ended_ is already set. Cancelling the
// timer lets run() notice the end.
void Relay::end() {
    if (ended_) return;
    ended_ = true;
    boost::system::error_code ec;
    // The client's write half is the upstream-to-client direction's, and the other way round.
    if (!finished_[1]) client.shutdown(tcp::socket::shutdown_send, ec);
    if (!finished_[0]) upstream.shutdown(tcp::socket::shutdown_send, ec);
    client.close(ec);
    upstream.close(ec);
    timer.cancel();
}

void Relay::abort() {
    aborted = true;
    // Without running copies there is nothing to half-close. Closing `upstream` completes a
    // pending connect, after which connection() sees `aborted` and returns.
    if (connecting || running_ == 0) {
        boost::system::error_code ec;
        client.close(ec);
        upstream.close(ec);
        timer.cancel();
        return;
    }
    end();
}

// Completion of one copy. A failure ends both directions, whereas a clean end only marks its own:
// if the client finishes sending, the upstream's answer still flows until that side ends too.
void Relay::direction_done(int direction, std::exception_ptr ex, base::Result<std::uint64_t> result) {
    --running_;
    if (!ended_) {
        if (ex) {
            error_ = base::Error("relay direction failed");
            end();
        } else if (!result) {
            error_ = std::move(result.error());
            end();
        } else {
            finished_[direction] = true;
            if (finished_[0] && finished_[1]) end();
        }
    }
    timer.cancel();  // the relay loop looks again
}

// `self` is held in the coroutine frame, which keeps the sockets, times and counters that the copy
// refers to alive until it completes.
asio::awaitable<base::Result<std::uint64_t>> Relay::direction(std::shared_ptr<Relay> self, int direction) {
    Relay& r = *self;
    if (direction == 0)
        co_return co_await copy_with_activity(r.client, r.upstream, r.activity_[0], r.metrics->bytes_in);
    co_return co_await copy_with_activity(r.upstream, r.client, r.activity_[1], r.metrics->bytes_out);
}

asio::awaitable<base::Status> Relay::run(base::CancellationToken shutdown) {
    auto self = shared_from_this();
    const auto ex = client.get_executor();
    const auto start = Clock::now();
    // Idleness counts from here, so a connection on which no byte ever moves is ended as well.
    activity_[0] = activity_[1] = start;

    boost::system::error_code ec;
    // copy_with_activity reads until the socket would block; on a blocking socket that last read
    // would stall the whole worker.
    client.non_blocking(true, ec);
    if (!ec) upstream.non_blocking(true, ec);
    if (ec) {
        end();
        co_return std::unexpected(base::io_error(ec, base::ErrorSide::internal));
    }

    // Shutdown ends the relay on its own worker.
    std::weak_ptr<Relay> weak = self;
    // Holds a weak reference, so the registration does not prolong the relay's life; if the relay
    // is gone when the posted step runs, nothing happens.
    auto registration = shutdown.on_cancel([weak, ex] {
        asio::post(ex, [weak] {
            if (auto r = weak.lock()) r->end();
        });
    });

    // Set before spawning, so that each completion counts down from 2 and abort() sees the copies
    // as running.
    running_ = 2;
    for (int d = 0; d < 2; ++d) {
        asio::co_spawn(ex, direction(self, d), [self, d](std::exception_ptr e, base::Result<std::uint64_t> result) {
            self->direction_done(d, e, std::move(result));
        });
    }

    // One timer: it fires at the idle deadline of the latest chunk and is re-armed from there;
    // the directions only store the instant of their last chunk.
    while (!ended_) {
        // With an idle limit of 60 s and a last chunk at 0 s, the timer is set for 60 s. A chunk
        // at 45 s only stores its time; the timer still fires at 60 s, finds the deadline now at
        // 105 s and is set again. A wake by direction_done just repeats the calculation.
        const auto last = std::max(activity_[0], activity_[1]);
        const auto deadline = base::deadline_after(idle, last);
        if (Clock::now() >= deadline) {
            // Idling out leaves error_ empty, so run() returns success.
            end();
            break;
        }
        timer.expires_at(deadline);
        co_await timer.async_wait(use_tuple);
    }
    // Both copies must complete before the result is final. No wake-up is lost: direction_done
    // runs on this same worker, so it cannot slip in between the check and the wait.
    while (running_ > 0) {
        timer.expires_at(Clock::time_point::max());
        co_await timer.async_wait(use_tuple);
    }
    if (error_) co_return std::unexpected(std::move(*error_));
    co_return base::Status{};
}

// Settings of one listener, filled in by serve_tcp and then read by its connections on every
// worker through a pointer to const, so they need no lock.
struct HostShared {
    std::string id;
    tcp::endpoint upstream;
    std::chrono::nanoseconds connect_timeout{};
    std::chrono::nanoseconds idle{};
    std::shared_ptr<Metrics> metrics;
    base::CancellationToken shutdown;
};

// The task of one admitted connection: connect, relay, and the accounting as the relay goes.
asio::awaitable<void> connection(std::shared_ptr<Relay> r, std::shared_ptr<const HostShared> host) {
    Metrics& m = *host->metrics;
    const auto log_failure = [&](std::string_view what, const std::string& error) {
        // Counted whatever the log level; the text is built only when debug logging is on.
        m.errors.fetch_add(1, std::memory_order_relaxed);
        if (stream_log()->should_log(spdlog::level::debug)) {
            stream_log()->debug("{} stream={} peer={} error={}", what, host->id, peer_text(r->peer), error);
        }
    };

    // The relay joins its set before this coroutine first runs, so a drain may already have
    // aborted it.
    if (r->aborted) co_return;
    boost::system::error_code ec;
    r->upstream.open(host->upstream.protocol(), ec);
    if (ec) {
        if (!r->aborted) log_failure("TCP stream upstream connect failed", ec.message());
        r->abort();
        co_return;
    }
    r->connecting = true;
    // The relay's one timer limits the connect here; run() reuses it for idleness, so this wait
    // must be over by then.
    r->timer.expires_after(host->connect_timeout);
    r->timer.async_wait([r](const boost::system::error_code& tec) {
        // A timer that has already fired can no longer be cancelled, and its handler may run after
        // the connect completed. Checking `connecting` stops it from closing an upstream that is
        // in use.
        if (tec || !r->connecting) return;
        r->connect_timed_out = true;
        boost::system::error_code ignored;
        r->upstream.close(ignored);
    });
    auto [cec] = co_await r->upstream.async_connect(host->upstream, use_tuple);
    r->connecting = false;
    r->timer.cancel();
    // Looked at before the connect result, since abort() makes the connect fail and that is no
    // upstream error.
    if (r->aborted) {
        r->abort();
        co_return;
    }
    // Also tested before `cec`: a connect may succeed just as the timeout closes its socket, and
    // the result would then look good for a closed socket.
    if (r->connect_timed_out) {
        m.errors.fetch_add(1, std::memory_order_relaxed);
        if (stream_log()->should_log(spdlog::level::debug)) {
            stream_log()->debug("TCP stream upstream connect timed out stream={} peer={}", host->id,
                                peer_text(r->peer));
        }
        r->abort();
        co_return;
    }
    if (cec) {
        log_failure("TCP stream upstream connect failed", cec.message());
        r->abort();
        co_return;
    }
    // Each chunk is written as read: Nagle would hold small writes for the peer's delayed ACK.
    r->client.set_option(tcp::no_delay(true), ec);
    // A failure to set either option is ignored: the relay works without it, only with more delay.
    r->upstream.set_option(tcp::no_delay(true), ec);

    auto status = co_await r->run(host->shutdown);
    // Idle timeouts and shutdown return success, so what arrives here is a failed copy or socket
    // setup.
    if (!status && !r->aborted) log_failure("TCP stream relay ended", status.error().joined());
}

// State shared by the worker loops of one listener.
struct ListenerShared : server::ListenerStop {
    std::shared_ptr<const HostShared> host;
    std::shared_ptr<base::Semaphore> permits;
    std::chrono::nanoseconds grace{};
};

struct WorkerState : server::AcceptingSocket {
    WorkerState(std::unique_ptr<tcp::acceptor> a, const asio::any_io_executor& ex)
        : AcceptingSocket(std::move(a), ex), relays(std::make_shared<RelaySet>(ex)) {}
    // Shared because each relay also holds the set and may outlive this state.
    std::shared_ptr<RelaySet> relays;
};

asio::awaitable<void> accept_loop(std::shared_ptr<ListenerShared> shared, std::shared_ptr<WorkerState> w) {
    const auto ex = co_await asio::this_coro::executor;
    const HostShared& host = *shared->host;
    Metrics& m = *host.metrics;
    while (!w->stopping) {
        tcp::endpoint peer;
        auto [ec, socket] = co_await w->acceptor->async_accept(peer, use_tuple);
        // Stopping may have been asked for during the wait; a socket accepted at that moment is
        // closed as it goes out of scope.
        if (w->stopping) break;
        if (ec) {
            const auto kind = server::classify(ec);
            // A fatal failure is reported through the listener's shared state, while others are
            // retried after a pause so that a lasting condition does not spin this worker.
            if (kind == server::AcceptFailure::fatal) {
                shared->fail(base::Error(ec.message()).context("stream TCP accept failed"));
                break;
            }
            if (w->pacer.warn_now()) {
                stream_log()->warn("TCP stream accept failed, retrying stream={} error={}", host.id, ec.message());
            }
            co_await w->pacer.pause(kind);
            continue;
        }
        // Over the limit a client is accepted and closed at once rather than left waiting in the
        // backlog.
        auto permit = shared->permits->try_acquire();
        if (!permit) {
            m.rejected.fetch_add(1, std::memory_order_relaxed);
            continue;  // closed unread as `socket` goes
        }
        m.sessions_total.fetch_add(1, std::memory_order_relaxed);
        auto r = std::make_shared<Relay>(std::move(socket), tcp::socket(ex), host.idle, host.metrics);
        r->admission = Admission(std::move(*permit), host.metrics);
        r->peer = peer;
        // Joined before the task is spawned, so that a drain starting now already counts this
        // connection.
        RelaySet::add(w->relays, *r);
        // The empty handler drops an exception that leaves connection(), which confines it to this
        // one connection.
        asio::co_spawn(ex, connection(r, shared->host), [](std::exception_ptr) {});
    }
}

asio::awaitable<void> worker_loop(std::shared_ptr<ListenerShared> shared, std::unique_ptr<tcp::acceptor> acceptor) {
    const auto ex = co_await asio::this_coro::executor;
    auto w = std::make_shared<WorkerState>(std::move(acceptor), ex);
    // Accepting runs as its own coroutine so that this one can wait for the stop. accept_ended is
    // set even when the loop ends by an exception.
    asio::co_spawn(ex, accept_loop(shared, w), [w](std::exception_ptr) { w->accept_ended.set(); });

    co_await shared->stop.cancelled();
    // Comes before the drain; otherwise a connection could join the set after it was found empty.
    co_await server::stop_accepting(*w);

    RelaySet& relays = *w->relays;
    // Relaying connections end at once on the shutdown token; pending connects get the grace.
    if (!shared->abort_now) co_await relays.wait_empty(base::deadline_after(shared->grace));
    // Aborts what outlived the grace, or everything still there when abort_now skipped it.
    co_await server::abort_until_empty(relays);
}

}  // namespace

// Copies until `from` ends, then half-closes `to` and returns the byte count. `from` must be
// non-blocking, and both sockets, `activity` and `counter` must outlive the coroutine.
asio::awaitable<base::Result<std::uint64_t>> copy_with_activity(tcp::socket& from, tcp::socket& to,
                                                                Clock::time_point& activity,
                                                                std::atomic<std::uint64_t>& counter) {
    std::uint64_t total = 0;
    for (;;) {
        auto [wec] = co_await from.async_wait(tcp::socket::wait_read, use_tuple);
        if (wec) co_return std::unexpected(base::io_error(wec, base::ErrorSide::internal));
        // The buffer is held only while data moves; it goes back before the next wait.
        BufferLease buffer = BufferLease::take();
        // Drains what has arrived under one lease: with 80 KiB waiting, reads of up to 32 KiB may
        // give 32, 32 and 16 before the socket would block and the buffer goes back.
        for (;;) {
            boost::system::error_code ec;
            const std::size_t n = from.read_some(asio::buffer(buffer.bytes().data(), kCopyBufferSize), ec);
            if (would_block(ec)) break;
            if (ec == asio::error::eof) {
                // Passes the end of input on while the opposite direction keeps running.
                // not_connected means the peer is already gone, which leaves nothing to
                // half-close.
                to.shutdown(tcp::socket::shutdown_send, ec);
                if (ec && ec != asio::error::not_connected) {
                    co_return std::unexpected(base::io_error(ec, base::ErrorSide::internal));
                }
                co_return total;
            }
            if (ec) co_return std::unexpected(base::io_error(ec, base::ErrorSide::internal));
            // The whole chunk is written before the next read, so a slow receiver holds back the
            // sender instead of data piling up here.
            auto [xec, written] = co_await asio::async_write(to, asio::buffer(buffer.bytes().data(), n), use_tuple);
            if (xec) co_return std::unexpected(base::io_error(xec, base::ErrorSide::internal));
            total = base::saturating_add(total, n);
            counter.fetch_add(n, std::memory_order_relaxed);
            // Updated only after a full write, so a write stuck for the idle limit, with the other
            // direction quiet, lets the relay time out.
            activity = Clock::now();
        }
    }
}

asio::awaitable<base::Status> relay_tcp(tcp::socket client, tcp::socket upstream, std::chrono::nanoseconds idle,
                                        base::CancellationToken shutdown, std::shared_ptr<Metrics> metrics) {
    // Both sockets must already be connected and run on the same worker, and `metrics` must not be
    // null, as the copies count into it.
    auto r = std::make_shared<Relay>(std::move(client), std::move(upstream), idle, std::move(metrics));
    auto status = co_await r->run(std::move(shutdown));
    r->end();
    co_return status;
}

asio::awaitable<base::Status> serve_tcp(server::Listener listener, Host host, std::chrono::nanoseconds grace,
                                        base::CancellationToken shutdown, std::shared_ptr<Metrics> metrics) {
    if (!metrics) co_return base::fail("stream listener has no counters");
    // A limit of 0 would turn every client away, so it is reported as an error instead of being
    // served.
    if (host.max_connections == 0) co_return base::fail("stream listener has no connection limit");

    auto h = std::make_shared<HostShared>();
    h->id = host.id;
    h->upstream = tcp::endpoint(net::to_asio(host.upstream), host.upstream.port);
    h->connect_timeout = base::saturating_seconds(host.connect_timeout_seconds);
    h->idle = base::saturating_seconds(host.idle_timeout_seconds);
    h->metrics = std::move(metrics);
    h->shutdown = shutdown;

    auto shared = std::make_shared<ListenerShared>();
    shared->host = std::move(h);
    // The worker loops wait on this child, while relays watch the caller's token kept in
    // HostShared.
    shared->stop = shutdown.child();
    // One semaphore for all workers: a limit of 100 with 4 workers allows 100 connections in
    // total, not 400.
    shared->permits = base::Semaphore::create(host.max_connections);
    shared->grace = grace;

    const base::Status result = co_await server::run_listener(listener, shared, worker_loop);
    co_return result;
}

}  // namespace stream
