/*
 * Carries WebSocket bytes between an HTTP/2 client and a backend, with one TunnelSession per
 * tunnel as the state both directions share. Toward HTTP/1.1, hand_off_bridge waits for the
 * upgrade, then bridge_h2_to_h1 starts pump for one direction and returns a BridgeResponse for the
 * other. Toward HTTP/2 the order is open_h2_backend_tunnel before the request is sent,
 * check_h2_backend_answer on the reply, and hand_off_h2_backend on a valid 2xx. In both shapes
 * idle_watch runs alongside and ends the tunnel through the session's cancel token, against which
 * both directions race their reads.
 */
#include "proxy/websocket/h2_tunnel.h"

#include <span>
#include <variant>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/race.h"
#include "base/timeout.h"
#include "model/compression/policy.h"
#include "proxy/error.h"
#include "proxy/websocket/tunnel.h"
#include "proxy/websocket/upstream.h"

namespace proxy::websocket {

namespace {

// The backend connection of a bridged tunnel, shared by its two directions: the pump writes,
// the response stream reads (one operation of each kind at a time, on one executor). Closed when
// both have let go.
struct SharedConnection {
    explicit SharedConnection(std::unique_ptr<http::UpgradedIo> io) : io(std::move(io)) {}
    SharedConnection(const SharedConnection&) = delete;
    SharedConnection& operator=(const SharedConnection&) = delete;
    // Runs when the later of pump and BridgeResponse drops its pointer, so neither can close the
    // connection under the other's pending operation. io must not be null.
    ~SharedConnection() { io->close(); }

    std::unique_ptr<http::UpgradedIo> io;
};

// Client toward backend: every data frame written whole before the next is taken; the end of
// the client's stream half-closes the backend connection. Stops quietly on the session's token,
// a failed stream or a failed write; records nothing.
asio::awaitable<void> pump(http::Body client, std::shared_ptr<SharedConnection> backend,
                           std::shared_ptr<TunnelSession> session, std::shared_ptr<body::Exchange> exchange) {
    const base::CancellationToken token = session->cancel;
    FrameBoundary sent;  // the client's frames written to the backend
    while (!token.is_cancelled()) {
        // An empty result means the token won the race; leaving by break rather than co_return
        // leads to the shutdown Close below.
        auto raced = co_await base::unless_cancelled(token, client.next());
        if (!raced) break;
        base::Result<http::Frame>& frame = *raced;
        if (!frame) co_return;
        // Trailers have no counterpart in the backend's raw byte stream, so they are passed over;
        // the end frame still follows.
        if (frame->is_trailers()) continue;
        if (frame->is_end()) {
            (void)co_await backend->io->shutdown_send();
            co_return;
        }
        // The write is not raced against the token: a cancel that comes meanwhile is seen at the
        // loop's next test, after the whole frame went out. begin_write without a matching advance
        // marks the position as unknown, so the two must enclose the write.
        sent.begin_write();
        if (!co_await backend->io->write_all(frame->data)) co_return;
        sent.advance(frame->data);
        record_session_bytes(*exchange, *session, frame->data.size(), true);
    }
    // The server shuts down: the backend hears why (a masked Close, as from a client).
    if (session->shutdown.is_cancelled() && sent.between_frames()) {
        (void)co_await base::run_until(base::Until::after(kGoingAwayBound),
                                       backend->io->write_all(going_away_frame(true)));
    }
}

// Backend toward client: the body of the bridged 2xx response. Each frame is one read into the
// tunnel's buffer (the frame's bytes live until the next read). The backend closing or the
// session's token ends the stream; a read error fails it (the client's stream is then reset).
class BridgeResponse final : public http::BodySource {
public:
    BridgeResponse(std::shared_ptr<SharedConnection> backend, std::shared_ptr<TunnelSession> session,
                   std::shared_ptr<body::Exchange> exchange)
        : backend_(std::move(backend)), session_(std::move(session)), exchange_(std::move(exchange)) {}

    asio::awaitable<base::Result<http::Frame>> next() override {
        // A null backend_ is the mark of an ended stream; session_ and exchange_ are null from
        // then on too, so this test has to come first.
        if (!backend_) co_return http::Frame::make_end();
        const base::CancellationToken token = session_->cancel;
        if (token.is_cancelled()) co_return end_cancelled();
        // Allocated at the first read, so a tunnel cancelled before that needs no buffer.
        if (!buffer_) buffer_ = std::make_unique<char[]>(kBridgeBuffer);
        auto raced =
            co_await base::unless_cancelled(token, backend_->io->read_some(std::span(buffer_.get(), kBridgeBuffer)));
        if (!raced) co_return end_cancelled();
        base::Result<std::size_t>& read = *raced;
        // The error lives in the local raced, not in the connection, so it outlasts drop_state.
        if (!read) {
            drop_state();
            co_return std::unexpected(std::move(read.error()));
        }
        if (*read == 0) {
            drop_state();
            co_return http::Frame::make_end();
        }
        // Counted as soon as read. The frame below is a view into buffer_, which the next call
        // overwrites, so the consumer must be done with it by then.
        record_session_bytes(*exchange_, *session_, *read, false);
        const std::string_view data(buffer_.get(), *read);
        going_away_.handed_on(data);
        co_return http::Frame::make_data(data);
    }

    bool is_end_stream() const override { return !backend_; }

private:
    // The stream of a cancelled tunnel ends; at the server's shutdown its last frame is the Close.
    http::Frame end_cancelled() {
        // Takes two calls at a shutdown: the first returns the Close and keeps the state, the
        // second finds the token still cancelled, gets nothing from take, and ends the stream. The
        // bytes of the Close belong to going_away_, which drop_state leaves alone.
        if (auto close = going_away_.take(session_->shutdown.is_cancelled())) return http::Frame::make_data(*close);
        drop_state();
        return http::Frame::make_end();
    }

    // The read side, the session and the exchange go once the stream has ended; the buffer stays
    // until the last frame has been taken.
    void drop_state() {
        // Gives up this side's share of the connection; it closes here only if pump has already
        // finished.
        backend_.reset();
        session_.reset();
        exchange_.reset();
    }

    std::shared_ptr<SharedConnection> backend_;
    std::shared_ptr<TunnelSession> session_;
    std::shared_ptr<body::Exchange> exchange_;
    std::unique_ptr<char[]> buffer_;
    GoingAway going_away_{false};
};

// The token is passed separately because a weak pointer may have no session left to read it from.
// The strong pointer taken in the loop is released before the next sleep, so the watch does not
// keep a finished tunnel alive.
asio::awaitable<void> idle_watch(std::weak_ptr<TunnelSession> weak, base::CancellationToken token,
                                 Clock::duration timeout) {
    while (!token.is_cancelled()) {
        if (!co_await base::sleep_unless_cancelled(timeout, token)) co_return;
        const std::shared_ptr<TunnelSession> session = weak.lock();
        if (!session) co_return;
        // Checked once per full period: a tunnel ends between one and two periods after its
        // last transfer.
        if (!idle_check(Clock::now(), session->started, session->last_activity_ms.load(std::memory_order_relaxed),
                        timeout)
                 .timed_out) {
            // With a timeout of 60 s and the last transfer at 10 s, the check at 60 s sees 50 s of
            // quiet and goes on; the one at 120 s sees 110 s and cancels.
            continue;
        }
        // The timeout has to be recorded here, since pump and both body sources take the cancel
        // for an ordinary end and report no error. A session may have no exchange, and is then
        // only cancelled.
        if (const auto& exchange = session->active().exchange) {
            exchange->body_error.store(true, std::memory_order_relaxed);
            exchange->websocket_error(Phase::tunnel_error, TunnelError::idle_timeout);
            exchange->metrics().websocket_errors.fetch_add(1, std::memory_order_relaxed);
        }
        session->cancel.cancel();
        co_return;
    }
}

}  // namespace

// ---- H2MeteredBody -----------------------------------------------------------------------------

H2MeteredBody::H2MeteredBody(http::Body inner, std::shared_ptr<TunnelSession> session,
                             std::shared_ptr<body::Exchange> exchange, bool from_client)
    : inner_(std::move(inner)),
      session_(std::move(session)),
      exchange_(std::move(exchange)),
      cancelled_(session_->cancel),
      from_client_(from_client),
      going_away_(from_client) {}

// Replacing inner_ lets go of the wrapped stream at once instead of when this body is destroyed.
// session_ and exchange_ are null afterwards, so next tests done_ before it uses them.
void H2MeteredBody::finish() {
    done_ = true;
    inner_ = http::Body();
    session_.reset();
    exchange_.reset();
}

// Must run before finish, which drops the session whose shutdown token is read here. The Close is
// masked on the client's request stream and unmasked on the backend's response stream, as the
// constructor sets from from_client.
std::optional<http::Frame> H2MeteredBody::going_away() {
    if (!session_) return std::nullopt;
    auto close = going_away_.take(session_->shutdown.is_cancelled());
    if (!close) return std::nullopt;
    return http::Frame::make_data(*close);
}

asio::awaitable<base::Result<http::Frame>> H2MeteredBody::next() {
    if (done_) co_return http::Frame::make_end();
    // Tested before polling, so a stream that has data ready each time still stops. After a Close
    // was returned, done_ is still false; the next call comes back here, gets no second Close and
    // finishes.
    if (cancelled_.is_cancelled()) {
        if (auto close = going_away()) co_return std::move(*close);
        finish();
        co_return http::Frame::make_end();
    }
    std::optional<base::Result<http::Frame>> polled;
    if (inner_.source() == nullptr) {
        // A buffered body answers at once.
        polled.emplace(co_await inner_.next());
    } else {
        // Lets a cancel wake a stream that is waiting for a silent peer; without the race it would
        // stay suspended until the peer sent something.
        auto raced = co_await base::unless_cancelled(cancelled_, inner_.next());
        if (!raced) {
            if (auto close = going_away()) co_return std::move(*close);
            finish();
            co_return http::Frame::make_end();
        }
        polled.emplace(std::move(*raced));
    }
    base::Result<http::Frame>& frame = *polled;
    // The error is moved out first and finish releases the wrapped stream, so a call after a
    // failure yields a plain end and not the error again.
    if (!frame) {
        base::Error error = std::move(frame.error());
        finish();
        co_return std::unexpected(std::move(error));
    }
    if (frame->is_end()) {
        finish();
        co_return http::Frame::make_end();
    }
    // Trailers are handed on uncounted and are kept from the frame tracking, as they are not part
    // of the WebSocket byte stream. Both calls read frame->data and so precede the move in the
    // return.
    if (frame->is_data()) {
        record_session_bytes(*exchange_, *session_, frame->data.size(), from_client_);
        going_away_.handed_on(frame->data);
    }
    co_return std::move(*frame);
}

http::Body wrap_h2_request_body(http::Body client_body, std::shared_ptr<TunnelSession> session,
                                std::shared_ptr<body::Exchange> exchange) {
    // The final true counts the bytes as sent by the client and masks the Close, because this
    // stream speaks to the backend as a client.
    return http::Body::from_source(
        std::make_unique<H2MeteredBody>(std::move(client_body), std::move(session), std::move(exchange), true));
}

http::Body wrap_h2_response_body(http::Body backend_body, std::shared_ptr<TunnelSession> session,
                                 std::shared_ptr<body::Exchange> exchange) {
    // The final false counts the bytes as coming from the backend and leaves the Close unmasked,
    // as a server sends it.
    return http::Body::from_source(
        std::make_unique<H2MeteredBody>(std::move(backend_body), std::move(session), std::move(exchange), false));
}

// ---- idle watch and bridge ---------------------------------------------------------------------

namespace {

// A session in the process's registry, or unlisted when there is none.
std::shared_ptr<TunnelSession> open_session(const Services& services, std::shared_ptr<body::Exchange> exchange,
                                            std::string upstream, std::string_view protocol, bool established,
                                            const http::Request& request) {
    // The lease is copied, not moved, since the request is const and keeps its own.
    std::optional<server::SharedLease> lease;
    if (const auto* held = request.extensions.get<server::SharedLease>()) lease = *held;
    const auto* shutdown = request.extensions.get<server::ServerShutdown>();
    // The request's own shutdown token takes precedence over the process-wide one; it becomes the
    // parent the session is registered under.
    base::CancellationToken parent = shutdown != nullptr ? shutdown->token : services.shutdown;
    std::shared_ptr<TunnelRegistry> registry = services.tunnels ? services.tunnels : std::make_shared<TunnelRegistry>();
    return registry->register_inner(std::move(exchange), std::move(upstream), protocol, established, std::move(lease),
                                    std::move(parent));
}

}  // namespace

void spawn_h2_idle_watch(const Services& services, const asio::any_io_executor& executor,
                         const std::shared_ptr<TunnelSession>& session) {
    // The session turns into a weak pointer here, while the token and timeout are copied, so the
    // task refers to nothing owned by the caller.
    services.tasks.spawn(executor, idle_watch(session, session->cancel, services.websocket_idle_timeout));
}

http::Body bridge_h2_to_h1(const Services& services, const asio::any_io_executor& executor, http::Body client_stream,
                           std::unique_ptr<http::UpgradedIo> backend, std::shared_ptr<body::Exchange> exchange,
                           std::string upstream, const http::Request& request) {
    // exchange is copied here because the pump and the response body need it as well.
    std::shared_ptr<TunnelSession> session =
        open_session(services, exchange, std::move(upstream), kH2ToH1, true, request);
    spawn_h2_idle_watch(services, executor, session);
    auto shared = std::make_shared<SharedConnection>(std::move(backend));
    // The pump gets its own copies of the three pointers; the response body below takes the
    // remaining ones. Either direction can therefore end first without pulling the connection,
    // session or exchange from under the other.
    services.tasks.spawn(executor, pump(std::move(client_stream), shared, session, exchange));
    return http::Body::from_source(
        std::make_unique<BridgeResponse>(std::move(shared), std::move(session), std::move(exchange)));
}

// ---- the forwarder's HTTP/2 shapes -------------------------------------------------------------

bool h2_backend_tunnel(const Handshake& handshake, bool backend_http2, bool legacy) {
    return handshake.client_transport == ClientTransport::Http2ExtendedConnect && backend_http2 && !legacy;
}

std::shared_ptr<TunnelSession> open_h2_backend_tunnel(const Services& services, const asio::any_io_executor& executor,
                                                      http::Request& request, std::shared_ptr<body::Exchange> exchange,
                                                      std::string upstream) {
    // The false leaves the session not established; check_h2_backend_answer does that on a valid
    // 2xx.
    std::shared_ptr<TunnelSession> session =
        open_session(services, exchange, std::move(upstream), kH2ToH2, false, request);
    spawn_h2_idle_watch(services, executor, session);
    // The session must exist before the wrapper, whose constructor copies its cancel token. From
    // here a cancel of the session also ends the request stream toward the backend.
    request.body = wrap_h2_request_body(std::move(request.body), session, std::move(exchange));
    return session;
}

std::optional<Reason> check_h2_backend_answer(const http::Response& response, const Handshake& handshake,
                                              TunnelSession& session, body::Exchange* exchange) {
    // Tested ahead of the range check: 101 is also below 200 and would otherwise go to the client
    // as an ordinary answer. HTTP/2 has no protocol switch, so a 101 cannot be a valid reply.
    if (response.status == 101) {
        session.cancel.cancel();
        if (exchange != nullptr) exchange->websocket_error(Phase::upstream_rejected, TunnelError::unexpected_h2_101);
        return Reason::h2_websocket_switched;
    }
    // A 403, for instance, cancels the session, which ends the metered request stream, and returns
    // nothing. A valid 2xx returns nothing too, so the caller has to look at the status before
    // handing off a tunnel.
    if (response.status < 200 || response.status > 299) {
        session.cancel.cancel();
        return std::nullopt;
    }
    if (!validate_h2_response(response.headers, handshake)) {
        session.cancel.cancel();
        if (exchange != nullptr) exchange->websocket_error(Phase::upstream_rejected, TunnelError::invalid_h2_handshake);
        return Reason::invalid_h2_websocket_answer;
    }
    // A null exchange skips only the recording; the session is established either way.
    if (exchange != nullptr) exchange->websocket_phase(Phase::upstream_2xx_received);
    session.establish();
    return std::nullopt;
}

void hand_off_h2_backend(http::Response& response, std::shared_ptr<TunnelSession> session,
                         std::shared_ptr<body::Exchange> exchange) {
    // The tunnel's length is not known in advance, and a length left over from the backend would
    // contradict the open-ended stream that follows.
    response.headers.remove(http::Token::content_length);
    response.headers.remove(http::Token::transfer_encoding);
    // Compressing would change the opaque frame bytes and could hold back small messages.
    response.extensions.insert(compression::Skip{});
    response.body = wrap_h2_response_body(std::move(response.body), std::move(session), std::move(exchange));
}

asio::awaitable<std::optional<Reason>> hand_off_bridge(const Services& services, http::Response& response,
                                                       http::OnUpgrade backend_upgrade,
                                                       std::optional<http::Body> client_stream,
                                                       const http::Request& request,
                                                       std::shared_ptr<body::Exchange> exchange, std::string upstream) {
    // Checked before the upgrade is awaited, so a lost client stream costs no wait.
    if (!client_stream) co_return Reason::h2_request_stream_lost;
    // The coroutine's own exchange pointer keeps the raw one valid across the wait; services,
    // response and request are references, and the caller must keep them alive until this
    // completes.
    BackendUpgrade upgraded =
        co_await accept_backend_upgrade(services, response, std::move(backend_upgrade), request, exchange.get());
    if (upgraded.refusal) co_return upgraded.refusal;
    // The body is replaced only after a refusal has been ruled out. The pump and the idle watch
    // are spawned on the executor this coroutine runs on.
    response.body = bridge_h2_to_h1(services, co_await asio::this_coro::executor, std::move(*client_stream),
                                    std::move(upgraded.io), exchange, std::move(upstream), request);
    co_return std::nullopt;
}

}  // namespace proxy::websocket
