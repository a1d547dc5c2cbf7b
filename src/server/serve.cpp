/*
 * Runs a listener from its first accept to its last connection. serve_inner checks the settings,
 * builds one shared state and passes worker_loop to run_listener; a worker loop accepts, takes a
 * permit and starts a task per connection. A connection goes straight to HTTP/1.1, or first
 * through a TlsAccept while the TLS handshake or the h2c preface settles the protocol, and its
 * socket then moves on to an HTTP/1.1 or HTTP/2 connection. On stop, a worker ends accepting
 * first, then drains its connection set, then aborts what is left.
 */
#include "server/serve.h"

#include <cerrno>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/deadline.h"
#include "server/acceptor_tasks.h"
#include "server/connection_set.h"
#include "server/h2c.h"
#include "server/http1_connection.h"
#include "server/http2_connection.h"
#include "server/log.h"
#include "server/tcp_upgraded_io.h"
#include "tls/choose.h"
#include "tls/stream.h"

namespace server {

namespace {

using tcp = asio::ip::tcp;
// Errors come back as the first tuple element instead of being thrown, so the loops below can test
// them and go on.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// State shared by the worker loops of one listener.
struct ListenerShared : ListenerStop {
    Router router;
    base::CancellationToken shutdown;
    // serve_frontend gets this from its caller, so one limit can span several listeners; the other
    // two entry points create one for their listener alone.
    std::shared_ptr<base::Semaphore> permits;
    // How long worker_loop lets open connections finish by themselves before it aborts them.
    std::chrono::nanoseconds drain{};
    // May be null, for a listener without counters; test it before use.
    std::shared_ptr<Counters> metrics;
    Http1Settings http1;
    std::optional<TlsMode> tls;
    std::shared_ptr<const tls::ListenerContext> tls_context;  // with `tls`: one per listener
    bool h2c = false;
    std::shared_ptr<const SnapshotSource> snapshots;
    std::chrono::nanoseconds http2_idle{};
    // What the listener's HTTP/1.1 connections share; for the cleartext connections of a fixed TLS
    // mode, with its cleartext router.
    std::shared_ptr<const ConnectionShared> connections;
    // Set only for a fixed TLS mode that has a cleartext router, the same condition under which
    // tls_connection reads it.
    std::shared_ptr<const ConnectionShared> cleartext_connections;
};

// One worker's side of a listener. The accept loop and the handshake tasks share ownership of it,
// so the set is still there for a handshake that ends after accepting has stopped.
struct WorkerState : AcceptingSocket {
    // The base is initialised first and takes the acceptor over, so `bound` has to read it through
    // the base's member: `a` is already empty by then.
    WorkerState(std::unique_ptr<tcp::acceptor> a, const asio::any_io_executor& ex)
        : AcceptingSocket(std::move(a), ex),
          bound(bound_address(*acceptor)),
          set(std::make_shared<ConnectionSet>(ex)) {}
    // A listener bound to one address accepts every connection on exactly that address and port:
    // no need to ask the kernel for each. None for a wildcard bind.
    static std::optional<tcp::endpoint> bound_address(const tcp::acceptor& acceptor) {
        boost::system::error_code ec;
        const tcp::endpoint at = acceptor.local_endpoint(ec);
        // A failed lookup is treated like a wildcard: accept_loop then asks for the local address
        // per connection.
        if (ec || at.address().is_unspecified()) return std::nullopt;
        return at;
    }
    std::optional<tcp::endpoint> bound;
    std::shared_ptr<ConnectionSet> set;
};

// Runs an HTTP/1.1 connection in a task of its own, in the worker's set.
void spawn_http1(WorkerState& w, std::shared_ptr<Http1Connection> conn) {
    // The set is given a raw pointer, so this comes before `conn` is moved away.
    w.set->add(conn.get());
    Http1Connection::start(std::move(conn));
}

// Runs an HTTP/2 connection in a task of its own, in the worker's set.
void spawn_http2(const asio::any_io_executor& ex, WorkerState& w, std::unique_ptr<http::UpgradedIo> io,
                 const ConnectionContext& ctx, bool extended_connect) {
    // Unlike spawn_http1, nothing is added to the set here; the task receives the set itself. The
    // HTTP/2 context is built in this call because `ctx` is only a reference to the caller's
    // object.
    asio::co_spawn(ex, http2_connection(w.set, std::move(io), http2_context(ctx, extended_connect)), asio::detached);
}

// Reads the snapshot that is current now, so the answer is fixed for the connection when it
// starts. Without a source or a snapshot the answer is no.
bool rfc8441_on(const std::shared_ptr<const SnapshotSource>& source, const net::SocketAddress& local, bool tls) {
    if (!source) return false;
    auto snapshot = source->current();
    return snapshot && snapshot->websocket_rfc8441_on(local, tls);
}

// A connection before its TLS handshake is done. Its one deadline is the handshake budget from
// the accept; the deadline, shutdown and abort all drop it by shutting the socket down, which
// fails the wait in progress.
class TlsAccept final : public LiveConnection {
public:
    // Why the connection was dropped. The tasks test this besides the result of a wait, since a
    // wait may have succeeded just before the drop.
    enum class Stop : std::uint8_t { none, deadline, shutdown };

    explicit TlsAccept(tcp::socket socket) : socket_(std::move(socket)) {}
    ~TlsAccept() override = default;

    // start_tls moves the socket into the stream, so code must go through here to reach the one in
    // use. Once the stream is moved out, this is the emptied member and no longer the connection's
    // descriptor.
    tcp::socket& socket() { return stream ? stream->socket() : socket_; }
    void start_tls(std::shared_ptr<const tls::ListenerContext> context) {
        stream = std::make_unique<tls::Stream>(std::move(socket_), std::move(context));
    }

    void on_read_deadline() override {
        if (sniffing) {
            // The wait ends; the socket stays usable for HTTP/1.1.
            if (stop == Stop::none) stop = Stop::deadline;
            // Cancelling fails only the pending wait, while drop() also shuts both directions
            // down.
            boost::system::error_code ec;
            socket().cancel(ec);
            return;
        }
        drop(Stop::deadline);
    }
    // The tasks here set only the read deadline; a write deadline would end the wait in the same
    // way.
    void on_write_deadline() override { on_read_deadline(); }
    void begin_shutdown() override {
        if (!sniffing) drop(Stop::shutdown);  // the h2c preface read runs to its own deadline
    }
    // Acts during the preface read too: h2c_connection then finds Stop::shutdown and closes
    // instead of going on with HTTP/1.1.
    void abort() override { drop(Stop::shutdown); }

    Stop stop = Stop::none;
    std::unique_ptr<tls::Stream> stream;
    bool sniffing = false;  // reading the h2c preface

private:
    void drop(Stop why) {
        // The first reason stays. A deadline followed by an abort remains a deadline, and so still
        // counts as a failed handshake.
        if (stop == Stop::none) stop = why;
        // Not closed here: the descriptor stays the TLS stream's until the task closes it, so
        // nothing can reach a descriptor reused by another connection. The wait in progress fails,
        // and any later read sees the shut socket.
        boost::system::error_code ec;
        socket().shutdown(tcp::socket::shutdown_both, ec);
        socket().cancel(ec);
    }

    tcp::socket socket_;
};

// Reads the first byte without consuming it; nullopt when the peer closed, failed or was dropped.
asio::awaitable<std::optional<unsigned char>> peek_first_byte(TlsAccept& a) {
    for (;;) {
        auto [ec] = co_await a.socket().async_wait(tcp::socket::wait_read, use_tuple);
        if (ec || a.stop != TlsAccept::Stop::none) co_return std::nullopt;
        unsigned char byte = 0;
        boost::system::error_code rec;
        // Peeking leaves the byte queued, so the TLS stream or the HTTP/1.1 connection reads it
        // again as its first.
        const std::size_t n = a.socket().receive(asio::buffer(&byte, 1), tcp::socket::message_peek, rec);
        // Readiness without data is no close: wait again.
        if (rec == asio::error::would_block || rec == asio::error::try_again) continue;
        if (rec || n == 0) co_return std::nullopt;
        co_return byte;
    }
}

// The content type that opens a TLS handshake record. An HTTP/1.1 method starts with a printable
// character, such as G (0x47), so one byte tells the two apart.
constexpr unsigned char kTlsHandshakeRecord = 0x16;

// The TLS front of one connection: the handshake (with the configuration chosen after the
// ClientHello on public listeners), then HTTP/1.1 over the stream.
asio::awaitable<void> tls_connection(std::shared_ptr<ListenerShared> shared, std::shared_ptr<WorkerState> w,
                                     std::shared_ptr<TlsAccept> accept, ConnectionContext ctx) {
    const auto ex = co_await asio::this_coro::executor;
    TlsAccept& a = *accept;
    const TlsMode& mode = *shared->tls;
    const auto* snapshot_mode = std::get_if<TlsMode::Snapshot>(&mode.mode);
    // Handshake failures are counted on listeners that have counters (not the administration one).
    Counters* counters = shared->metrics.get();
    // A handshake cut short by the server's own shutdown is not counted; one that missed its
    // deadline is.
    auto handshake_failed = [&] {
        if (counters && a.stop != TlsAccept::Stop::shutdown) {
            counters->tls_handshake_errors.fetch_add(1, std::memory_order_relaxed);
        }
    };
    // For the paths that give the connection up. Those that hand it on call leave() without
    // closing, as the socket already belongs to the new connection.
    auto end = [&] {
        boost::system::error_code ec;
        a.socket().close(ec);
        a.leave();
    };
    try {
        const auto* fixed = std::get_if<TlsMode::Fixed>(&mode.mode);
        // Only with a cleartext router is the first byte looked at; otherwise the connection goes
        // straight to the ClientHello.
        if (fixed && fixed->cleartext) {
            const auto first = co_await peek_first_byte(a);
            if (!first || a.stop != TlsAccept::Stop::none) {
                end();
                co_return;
            }
            if (*first != kTlsHandshakeRecord) {
                // Cleartext HTTP: served by the cleartext router.
                a.read_deadline = Clock::time_point::max();
                // Swapped before `ctx` is moved into the connection, which would otherwise use the
                // TLS router.
                ctx.shared = shared->cleartext_connections;
                ctx.transport = Transport::kCleartext;
                auto conn = std::make_shared<Http1Connection>(std::move(a.socket()), std::move(ctx));
                spawn_http1(*w, std::move(conn));
                // The new connection joined the set before this one leaves, so a wait for the set
                // to empty cannot end between the two.
                a.leave();
                co_return;
            }
        }
        a.start_tls(shared->tls_context);
        // The handshake is split in two so that the configuration can be chosen by the server name
        // the client asks for.
        auto hello = co_await a.stream->read_client_hello();
        if (!hello || a.stop != TlsAccept::Stop::none) {
            handshake_failed();
            end();
            co_return;
        }
        std::shared_ptr<const tls::ServerConfig> config;
        if (snapshot_mode) {
            {
                std::shared_ptr<const config::Snapshot> snapshot =
                    snapshot_mode->app ? snapshot_mode->app->current() : nullptr;
                if (snapshot) {
                    config = tls::choose_server_config(*snapshot, hello->server_name, ctx.local, snapshot_mode->http2);
                }
            }  // the snapshot is not held through the handshake
            if (!config) {
                end();  // no configuration for this name: closed without an answer, not counted
                co_return;
            }
        } else {
            // serve_inner has refused a fixed mode without a configuration, so this is not null.
            config = fixed->config;
        }
        auto done = co_await a.stream->finish_handshake(std::move(config));
        if (!done || a.stop != TlsAccept::Stop::none) {
            handshake_failed();
            end();
            co_return;
        }
        if (counters) counters->tls_connections.fetch_add(1, std::memory_order_relaxed);
        a.read_deadline = Clock::time_point::max();
        // Set before either hand-over below, because both protocols take the transport from `ctx`.
        ctx.transport = Transport::kTls;
        // The protocol agreed through ALPN decides. Any other value, or no agreement, goes on as
        // HTTP/1.1.
        if (a.stream->alpn() == "h2") {
            if (counters) counters->http2_connections.fetch_add(1, std::memory_order_relaxed);
            // Extended CONNECT can be on only in snapshot mode; in a fixed mode this is false
            // without a lookup.
            const bool extended = snapshot_mode && rfc8441_on(snapshot_mode->app, ctx.local, true);
            auto io = std::make_unique<TcpUpgradedIo>(std::move(a.stream), std::string(), ctx.lease);
            spawn_http2(ex, *w, std::move(io), ctx, extended);
            a.leave();
            co_return;
        }
        auto conn = std::make_shared<Http1Connection>(std::move(a.stream), std::move(ctx));
        spawn_http1(*w, std::move(conn));
        a.leave();
    } catch (...) {
        // An exception takes the same way out as a failed handshake, so the socket is closed and
        // the TlsAccept does not stay in the set.
        handshake_failed();
        end();
    }
}

// A cleartext connection of an h2c listener: HTTP/2 when it opens with the client preface (read
// within the handshake budget), HTTP/1.1 otherwise, with the bytes read so far served first.
asio::awaitable<void> h2c_connection(std::shared_ptr<ListenerShared> shared, std::shared_ptr<WorkerState> w,
                                     std::shared_ptr<TlsAccept> accept, ConnectionContext ctx) {
    const auto ex = co_await asio::this_coro::executor;
    TlsAccept& a = *accept;
    // Exactly as long as the preface, and reads ask only for the part still missing, so bytes
    // after the preface stay in the socket.
    char got[kH2Preface.size()];
    std::size_t have = 0;
    bool matches = true;
    try {
        boost::system::error_code ec;
        // A read after a false readiness then returns would_block instead of holding up the
        // worker's thread. Both hand-overs below undo this.
        a.socket().non_blocking(true, ec);
        while (have < kH2Preface.size() && !ec) {
            auto [wec] = co_await a.socket().async_wait(tcp::socket::wait_read, use_tuple);
            // When the deadline cancels the wait, the loop ends with what has arrived, and that
            // goes to HTTP/1.1 below.
            if (wec || a.stop != TlsAccept::Stop::none) break;
            const std::size_t n = a.socket().read_some(asio::buffer(got + have, kH2Preface.size() - have), ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                ec = {};
                continue;
            }
            if (ec || n == 0) break;
            have += n;
            // Compares what has arrived so far, so a mismatch shows before all bytes are in: "POST
            // /" is six bytes, differs from "PRI * " and goes to HTTP/1.1 at once. A matching
            // part, such as a lone "P", waits for more.
            if (std::string_view(got, have) != kH2Preface.substr(0, have)) {
                matches = false;
                break;
            }
        }
    } catch (...) {
        boost::system::error_code ec;
        a.socket().close(ec);
        a.leave();
        co_return;
    }
    a.read_deadline = Clock::time_point::max();
    boost::system::error_code ec;
    if (matches && have == kH2Preface.size() && a.stop == TlsAccept::Stop::none) {
        a.socket().non_blocking(false, ec);
        if (shared->metrics) shared->metrics->http2_connections.fetch_add(1, std::memory_order_relaxed);
        const bool extended = rfc8441_on(shared->snapshots, ctx.local, false);
        // The preface has been read off the socket, so it is passed along for the HTTP/2 side to
        // see.
        auto io = std::make_unique<TcpUpgradedIo>(std::move(a.socket()), std::string(kH2Preface), ctx.lease);
        spawn_http2(ex, *w, std::move(io), ctx, extended);
    } else if (a.stop == TlsAccept::Stop::shutdown || !a.socket().is_open()) {
        // Aborted or already closed: there is nobody left to serve.
        a.socket().close(ec);
    } else {
        a.socket().non_blocking(false, ec);
        // The view points into this coroutine's frame and is valid only until the coroutine ends.
        auto conn =
            std::make_shared<Http1Connection>(std::move(a.socket()), std::move(ctx), std::string_view(got, have));
        spawn_http1(*w, std::move(conn));
    }
    a.leave();
}

// Accepts until the worker stops or a fatal error ends the whole listener. A socket that is not
// moved into a connection closes when its loop round ends.
asio::awaitable<void> accept_loop(std::shared_ptr<ListenerShared> shared, std::shared_ptr<WorkerState> w) {
    const auto ex = co_await asio::this_coro::executor;
    while (!w->stopping) {
        tcp::endpoint peer;
        auto [ec, socket] = co_await w->acceptor->async_accept(peer, use_tuple);
        // Taken right after the accept, so the handshake budget also covers the work below.
        const auto accepted = Clock::now();
        // Stopping may have begun during the wait; a socket accepted at that moment is dropped
        // unserved.
        if (w->stopping) break;
        if (ec) {
            const AcceptFailure kind = classify(ec);
            if (kind == AcceptFailure::fatal) {
                shared->fail(base::Error(ec.message()).context("listener accept failed"));
                break;
            }
            // Only the warning depends on the pacer's answer; the pause follows each failure that
            // is not fatal.
            if (w->pacer.warn_now()) server_log()->warn("accepting a connection failed, retrying: {}", ec.message());
            co_await w->pacer.pause(kind);
            continue;
        }
        boost::system::error_code lec;
        // With a bound address `lec` stays clear, so the check below matters only when the kernel
        // was asked.
        const tcp::endpoint local = w->bound ? *w->bound : socket.local_endpoint(lec);
        if (lec) {
            shared->fail(base::Error(lec.message()).context("accepted local address unavailable"));
            break;
        }

        // Does not wait for a slot: over the limit, the connection is turned away at once.
        auto permit = shared->permits->try_acquire();
        if (!permit) {
            if (shared->metrics) shared->metrics->rejected_connections.fetch_add(1, std::memory_order_relaxed);
            continue;  // closed unread as `socket` goes
        }
        // The result is not looked at: the connection is served without the option too.
        socket.set_option(tcp::no_delay(true), lec);
        if (shared->metrics) {
            // Reached only with a permit; a refused connection shows in rejected_connections
            // alone.
            shared->metrics->connections.fetch_add(1, std::memory_order_relaxed);
            shared->metrics->active_connections.fetch_add(1, std::memory_order_relaxed);
        }
        ConnectionContext ctx;
        ctx.peer = to_socket_address(peer);
        ctx.local = to_socket_address(local);
        // The permit moves into the lease, which copies of the context share, so the slot stays
        // taken until the last holder lets go.
        ctx.lease = std::make_shared<ConnectionLease>(std::move(*permit), shared->metrics);
        ctx.transport = Transport::kCleartext;
        ctx.shared = shared->connections;
        if (shared->tls) {
            auto accept = std::make_shared<TlsAccept>(std::move(socket));
            // Set before the set learns of the connection, so it is never in there without its
            // deadline.
            accept->read_deadline = accepted + kTlsHandshakeBudget;
            w->set->add(accept.get());
            // The handler holds `accept` until the task has completed, because the set was given
            // only a raw pointer.
            asio::co_spawn(ex, tls_connection(shared, w, accept, std::move(ctx)), [accept](std::exception_ptr) {});
            continue;
        }
        if (ctx.shared->h2c) {
            auto accept = std::make_shared<TlsAccept>(std::move(socket));
            // Must be on before the connection joins the set; a deadline or shutdown would
            // otherwise shut a socket that HTTP/1.1 may still need.
            accept->sniffing = true;
            accept->read_deadline = accepted + kTlsHandshakeBudget;
            w->set->add(accept.get());
            asio::co_spawn(ex, h2c_connection(shared, w, accept, std::move(ctx)), [accept](std::exception_ptr) {});
            continue;
        }
        spawn_http1(*w, std::make_shared<Http1Connection>(std::move(socket), std::move(ctx)));
    }
}

// One worker's life on this listener. The order of the steps after the stop matters: a connection
// accepted later would miss the shutdown.
asio::awaitable<void> worker_loop(std::shared_ptr<ListenerShared> shared, std::unique_ptr<tcp::acceptor> acceptor) {
    const auto ex = co_await asio::this_coro::executor;
    auto w = std::make_shared<WorkerState>(std::move(acceptor), ex);
    asio::co_spawn(ex, ConnectionSet::run_sweeper(w->set), asio::detached);
    // Marks the end of accepting however the loop ends, by return or by exception.
    asio::co_spawn(ex, accept_loop(shared, w), [w](std::exception_ptr) { w->accept_ended.set(); });

    co_await shared->stop.cancelled();
    co_await stop_accepting(*w);

    ConnectionSet& set = *w->set;
    // With abort_now the drain is skipped and open connections are aborted right away.
    if (!shared->abort_now) {
        set.begin_shutdown();
        // Ends as soon as the set is empty, or when the drain time has passed.
        co_await set.wait_empty(base::deadline_after(shared->drain));
    }
    co_await abort_until_empty(set);
    // Connections whose task ended are deleted in a posted step: let those run, so no lease
    // outlives the listener.
    co_await set.wait_empty(Clock::now() + kAbortGrace);
    // Stopped last, so the sweeper keeps running over the set through the drain and the abort.
    set.stop_sweeper();
}

}  // namespace

// Setup errors are returned before run_listener is called, so a listener with bad settings accepts
// nothing.
asio::awaitable<base::Status> serve_inner(ServeInner settings) {
    auto shared = std::make_shared<ListenerShared>();
    shared->router = std::move(settings.router);
    shared->shutdown = settings.shutdown;
    // A child of the caller's token: cancelling that one stops the workers as well.
    shared->stop = settings.shutdown.child();
    shared->permits = std::move(settings.permits);
    shared->drain = settings.drain;
    shared->metrics = std::move(settings.metrics);
    shared->http1 = settings.http1;
    shared->tls = std::move(settings.tls);
    shared->h2c = settings.h2c;
    shared->snapshots = std::move(settings.snapshots);
    shared->http2_idle = settings.http2_idle;
    if (shared->tls) {
        auto context = tls::ListenerContext::create();
        if (!context) co_return std::unexpected(std::move(context.error()).context("listener TLS context"));
        shared->tls_context = std::move(*context);
        if (const auto* fixed = std::get_if<TlsMode::Fixed>(&shared->tls->mode); fixed && !fixed->config) {
            co_return base::fail("TLS listener has no server configuration");
        }
    }
    // These checks let the code below and accept_loop use both without testing for null.
    if (!shared->router) co_return base::fail("listener has no router");
    if (!shared->permits) co_return base::fail("listener has no connection limit");
    {
        auto connections = std::make_shared<ConnectionShared>();
        // A bare pointer to what `router` keeps alive; change the two together, as the cleartext
        // copy below does.
        connections->handler = shared->router.get();
        connections->router = shared->router;
        connections->shutdown = shared->shutdown;
        connections->settings = shared->http1;
        // A TLS listener ignores the h2c setting: with both on, this is false.
        connections->h2c = shared->h2c && !shared->tls;
        connections->snapshots = shared->snapshots;
        connections->http2_idle_timeout = std::chrono::duration_cast<Clock::duration>(shared->http2_idle);
        shared->connections = connections;
        if (const auto* fixed = shared->tls ? std::get_if<TlsMode::Fixed>(&shared->tls->mode) : nullptr;
            fixed && fixed->cleartext) {
            // A copy in which only the handler and its router differ, so settings, shutdown and
            // timeouts match those of the TLS side.
            auto cleartext = std::make_shared<ConnectionShared>(*connections);
            cleartext->handler = fixed->cleartext.get();
            cleartext->router = fixed->cleartext;
            shared->cleartext_connections = std::move(cleartext);
        }
    }

    const base::Status result = co_await run_listener(settings.listener, shared, worker_loop);
    co_return result;
}

// Serves with a connection limit of its own and no TLS mode.
asio::awaitable<base::Status> serve(Listener listener, std::chrono::nanoseconds drain, Router router,
                                    base::CancellationToken shutdown, std::size_t connection_limit,
                                    std::shared_ptr<Counters> metrics, Http1Settings http1) {
    ServeInner s;
    s.listener = std::move(listener);
    s.router = std::move(router);
    s.shutdown = std::move(shutdown);
    s.permits = base::Semaphore::create(connection_limit);
    s.drain = drain;
    s.metrics = std::move(metrics);
    s.http1 = http1;
    co_return co_await serve_inner(std::move(s));
}

// Serves TLS and cleartext on one port: the cleartext router in the fixed mode is what makes
// tls_connection look at the first byte.
asio::awaitable<base::Status> serve_tls_with_plain_redirect(Listener listener, std::chrono::nanoseconds drain,
                                                            Router router, Router cleartext_router,
                                                            base::CancellationToken shutdown,
                                                            std::shared_ptr<const tls::ServerConfig> config,
                                                            std::size_t connection_limit, Http1Settings http1) {
    ServeInner s;
    s.listener = std::move(listener);
    s.router = std::move(router);
    s.shutdown = std::move(shutdown);
    s.permits = base::Semaphore::create(connection_limit);
    s.drain = drain;
    s.http1 = http1;
    s.tls = TlsMode{TlsMode::Fixed{std::move(cleartext_router), std::move(config)}};
    co_return co_await serve_inner(std::move(s));
}

// Takes the permits from the caller instead of a number, and picks the TLS configuration per
// connection when `tls` is given.
asio::awaitable<base::Status> serve_frontend(Listener listener, std::chrono::nanoseconds drain, Router router,
                                             base::CancellationToken shutdown, std::shared_ptr<base::Semaphore> permits,
                                             std::shared_ptr<Counters> metrics, Http1Settings http1,
                                             std::optional<TlsMode::Snapshot> tls, bool h2c,
                                             std::shared_ptr<const SnapshotSource> snapshots) {
    ServeInner s;
    s.listener = std::move(listener);
    s.router = std::move(router);
    s.shutdown = std::move(shutdown);
    s.permits = std::move(permits);
    s.drain = drain;
    s.metrics = std::move(metrics);
    s.http1 = http1;
    if (tls) {
        // Has to come before the move on the next statement, which may empty `tls->app`. A source
        // passed by the caller takes precedence.
        if (!snapshots) snapshots = tls->app;
        s.tls = TlsMode{std::move(*tls)};
    }
    s.h2c = h2c;
    s.snapshots = std::move(snapshots);
    co_return co_await serve_inner(std::move(s));
}

}  // namespace server
