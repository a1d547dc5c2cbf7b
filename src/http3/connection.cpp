/*
 * Runs the server side of one QUIC connection from its first packet until the worker forgets it.
 * start builds the QUIC and TLS objects and registers the connection's IDs; on_read and on_timer
 * then feed in packets and expiries, and the outcome leads to a write, to established or to
 * fail_read. A shutdown drains through begin_drain, while close_now closes at once. These paths
 * meet in end, which takes effect once, and finished_ turns later calls away.
 */
#include "http3/connection.h"

#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <chrono>
#include <limits>
#include <vector>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "http3/callbacks.h"
#include "http3/clock.h"
#include "http3/log.h"
#include "http3/packet_sizes.h"
#include "http3/random.h"
#include "http3/request.h"
#include "http3/worker.h"

namespace http3 {

namespace {

constexpr auto kHandshakeTimeout = std::chrono::seconds(10);

// Given to the TLS session along with the Connection pointer, so that the TLS side can find the
// QUIC connection it belongs to.
void* connection_of(void* user) { return static_cast<Connection*>(user)->native(); }

}  // namespace

Connection::~Connection() {
    // Either pointer is still null when start or the HTTP/3 set-up failed early or was not
    // reached.
    if (h3_ != nullptr) nghttp3_conn_del(h3_);
    if (conn_ != nullptr) ngtcp2_conn_del(conn_);
}

base::Status Connection::start(const ngtcp2_pkt_hd& hd, const ngtcp2_cid* original_dcid, const Address& local,
                               const Address& remote, std::shared_ptr<const tls::QuicCrypto> crypto) {
    // Stored first because the path built below points into these members.
    local_ = local;
    remote_ = remote;
    local_address_ = to_socket_address(local);
    peer_address_ = to_socket_address(remote);
    // The default is a transport error with code 0. fail_read takes that pair to mean that no
    // specific error has been recorded yet.
    ngtcp2_connection_close_error_default(&ccerr_);

    ngtcp2_path path{};
    path.local.addr = const_cast<sockaddr*>(local_.sa());
    path.local.addrlen = local_.length;
    path.remote.addr = const_cast<sockaddr*>(remote_.sa());
    path.remote.addrlen = remote_.length;

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    // The starting time has to come from the same clock as the timestamps passed with later
    // packets and expiries.
    settings.initial_ts = timestamp();
    settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
    settings.handshake_timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(kHandshakeTimeout).count();
    settings.max_tx_udp_payload_size = kMaxUdpPayload;
    settings.max_window = shared_->transport.connection_receive_window;
    settings.max_stream_window = shared_->transport.stream_receive_window;
    settings.token = hd.token;

    const Transport& t = shared_->transport;
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = t.stream_receive_window;
    params.initial_max_stream_data_bidi_remote = t.stream_receive_window;
    params.initial_max_stream_data_uni = t.stream_receive_window;
    params.initial_max_data = t.connection_receive_window;
    params.initial_max_streams_bidi = t.max_streams_bidi;
    params.initial_max_streams_uni = t.max_streams_uni;
    // The parameter is in nanoseconds, and 0 tells the client that this side sets no idle timeout.
    params.max_idle_timeout = t.idle_timeout_ms ? *t.idle_timeout_ms * NGTCP2_MILLISECONDS : 0;
    params.max_datagram_frame_size = t.datagram_receive_buffer;
    params.disable_active_migration = 1;
    // After a Retry the client addresses the ID that the Retry gave it, so hd.dcid is the Retry's
    // source ID and the client's first choice is the one recovered from the token. The client
    // checks both against what it saw and fails the handshake if they differ. Without a Retry,
    // hd.dcid is itself the first choice.
    if (original_dcid != nullptr) {
        params.original_dcid = *original_dcid;
        params.retry_scid = hd.dcid;
        params.retry_scid_present = 1;
    } else {
        params.original_dcid = hd.dcid;
    }

    ngtcp2_cid scid;
    scid.datalen = kCidLength;
    random_bytes(scid.data, scid.datalen);
    // The token is computed from the shared secret and the connection ID, so it can be computed
    // again without being stored.
    if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, shared_->secret.data(),
                                                     shared_->secret.size(), &scid) != 0) {
        return base::fail("cannot make a stateless reset token");
    }
    params.stateless_reset_token_present = 1;

    const ngtcp2_callbacks callbacks = quic_callbacks();
    // Passing this makes the Connection the user data that the QUIC callbacks receive.
    if (int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &callbacks, &settings, &params,
                                        nullptr, this);
        rv != 0) {
        // Keeps the destructor from freeing a connection that was not created, and tells close_now
        // that there is nothing to send on.
        conn_ = nullptr;
        return base::fail("cannot create a QUIC connection: {}", ngtcp2_strerror(rv));
    }
    auto session = crypto->server_session(&connection_of, this);
    if (!session) return std::unexpected(std::move(session.error()));
    tls_ = std::move(*session);
    ngtcp2_conn_set_tls_native_handle(conn_, tls_->native());

    // Registration comes last, so a start that fails leaves no entry in the worker's tables. Two
    // IDs lead here because the client keeps using the destination ID it chose until it learns
    // scid from a reply. shared_from_this requires that the object is already owned by a
    // shared_ptr.
    worker_->add_cid(cid_key(scid), shared_from_this());
    client_dcid_ = cid_key(hd.dcid);
    worker_->add_cid(client_dcid_, shared_from_this());
    client_dcid_registered_ = true;
    worker_->connections_[this] = shared_from_this();
    return {};
}

void Connection::on_read(const Address& local, const Address& remote, const std::uint8_t* data, std::size_t length) {
    if (finished_) return;
    ngtcp2_path path{};
    path.local.addr = const_cast<sockaddr*>(local.sa());
    path.local.addrlen = local.length;
    path.remote.addr = const_cast<sockaddr*>(remote.sa());
    path.remote.addrlen = remote.length;
    ngtcp2_pkt_info pi{};
    // Keeps the connection alive to the end of this call, even if handling the packet drops other
    // references to it.
    auto self = shared_from_this();
    // Sampled before the read, so that only the packet that completes the handshake runs
    // established.
    const bool was_done = handshake_done_;
    const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, length, timestamp());
    if (rv != 0) {
        fail_read(rv);
        return;
    }
    if (handshake_done_ && !was_done) {
        established();
        // established may itself have closed the connection, for instance when the HTTP/3 set-up
        // fails; nothing may be written after that.
        if (finished_) return;
    }
    write_soon();
}

// Ends the connection after an error from the QUIC layer. Some codes end it silently; the rest
// first send a CONNECTION_CLOSE carrying the most specific error known. The flag passed to end
// marks a failure before the handshake was complete, for the metrics.
void Connection::fail_read(int rv) {
    switch (rv) {
        // The peer has already closed, and an endpoint in the draining state must not send, so no
        // close packet goes out.
        case NGTCP2_ERR_DRAINING:
            if (!error_) error_ = "HTTP/3 connection closed by the client";
            end(!handshake_done_);
            return;
        case NGTCP2_ERR_RETRY:
        case NGTCP2_ERR_DROP_CONN: end(!handshake_done_); return;
        case NGTCP2_ERR_CRYPTO:
            // Code 0 of the transport type is the default from start. Anything else was recorded
            // by an earlier, more specific failure and is kept. A TLS alert maps into the crypto
            // error range, so alert 40 goes out as 0x128.
            if (ccerr_.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT && ccerr_.error_code == 0) {
                ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr_, ngtcp2_conn_get_tls_alert(conn_),
                                                                            nullptr, 0);
            }
            break;
        default:
            if (ccerr_.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT && ccerr_.error_code == 0) {
                ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr_, rv, nullptr, 0);
            }
            break;
    }
    // An earlier reason, such as the handshake timeout set in on_timer, takes precedence over the
    // general text.
    if (!error_) error_ = fmt::format("QUIC connection error: {}", ngtcp2_strerror(rv));
    send_connection_close();
    end(!handshake_done_);
}

// Closes at once with an application error code, without waiting for open requests. It passes
// false to end, so a deliberate close is not counted as a failed handshake.
void Connection::close_now(std::uint64_t app_code, std::string_view reason) {
    if (finished_) return;
    if (conn_ == nullptr) {
        end(false);
        return;
    }
    ngtcp2_connection_close_error_set_application_error(
        &ccerr_, app_code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    send_connection_close();
    end(false);
}

void Connection::established() {
    // From here on the client addresses IDs issued by this side. Clearing the flag stops end from
    // removing the key a second time, when it might belong to another connection.
    if (client_dcid_registered_) {
        worker_->remove_cid(client_dcid_);
        client_dcid_registered_ = false;
    }
    // The local IP is where the packets arrived; without it, the binding's own IP.
    if (local_address_.ip.is_unspecified()) {
        if (shared_->address.ip.is_unspecified()) {
            close_now(kH3InternalError, "local destination unavailable");
            return;
        }
        local_address_.ip = shared_->address.ip;
    }
    local_address_.port = shared_->address.port;
    auto& m = *shared_->services.metrics;
    m.connections.fetch_add(1, std::memory_order_relaxed);
    m.active_connections.fetch_add(1, std::memory_order_relaxed);
    m.http3_connections.fetch_add(1, std::memory_order_relaxed);
    m.http3_active_connections.fetch_add(1, std::memory_order_relaxed);
    m.tls_connections.fetch_add(1, std::memory_order_relaxed);
    // Tells end that the gauges above were raised, so that it lowers them only for connections
    // that got this far.
    counted_ = true;
    if (h3_ == nullptr && !setup_http3()) {
        close_now(kH3InternalError, "");
        return;
    }
    // Catches a shutdown that began while the handshake was still running.
    if (draining_ || shared_->services.shutdown.is_cancelled()) begin_drain();
}

bool Connection::setup_http3() {
    if (h3_ != nullptr) return true;
    nghttp3_settings settings;
    nghttp3_settings_default(&settings);
    settings.max_field_section_size = kFieldSectionLimit;
    // With no dynamic table and no blocked streams, a request's fields can be decoded without
    // waiting for data from the QPACK encoder stream.
    settings.qpack_max_dtable_capacity = 0;
    settings.qpack_blocked_streams = 0;
    bool connect_protocol = false;
    // Settings are sent once per connection, so the answer from the current snapshot holds for its
    // whole life. Without a snapshot, extended CONNECT stays off.
    if (auto snapshot = shared_->services.snapshots->current()) {
        net::SocketAddress local = local_address_;
        local.port = shared_->address.port;
        connect_protocol = snapshot->websocket_rfc9220_on(local);
    }
    settings.enable_connect_protocol = connect_protocol ? 1 : 0;
    const nghttp3_callbacks callbacks = http3_callbacks();
    if (nghttp3_conn_server_new(&h3_, &callbacks, &settings, nghttp3_mem_default(), this) != 0) {
        h3_ = nullptr;
        return false;
    }
    nghttp3_conn_set_max_client_streams_bidi(h3_, shared_->transport.max_streams_bidi);
    std::int64_t control = -1;
    std::int64_t encoder = -1;
    std::int64_t decoder = -1;
    // HTTP/3 needs three streams opened by this side: control, QPACK encoder and QPACK decoder.
    // Each must be open before its ID is bound, and a client that allows fewer than three
    // unidirectional streams makes the set-up fail here.
    if (ngtcp2_conn_open_uni_stream(conn_, &control, nullptr) != 0 ||
        nghttp3_conn_bind_control_stream(h3_, control) != 0 ||
        ngtcp2_conn_open_uni_stream(conn_, &encoder, nullptr) != 0 ||
        ngtcp2_conn_open_uni_stream(conn_, &decoder, nullptr) != 0 ||
        nghttp3_conn_bind_qpack_streams(h3_, encoder, decoder) != 0) {
        error_ = "HTTP/3 set-up failed";
        return false;
    }
    return true;
}

// Keeps the connection alive only while it has streams, which leaves one without requests to its
// idle timeout. The QUIC layer is told only when the wanted state changes.
void Connection::update_keep_alive() {
    const bool wanted = !streams_.empty();
    if (wanted == keep_alive_ || conn_ == nullptr) return;
    keep_alive_ = wanted;
    ngtcp2_duration interval = 0;
    if (wanted) {
        // The effective idle timeout is the smaller of the two sides' non-zero values.
        const auto& t = shared_->transport;
        ngtcp2_duration idle = t.idle_timeout_ms ? *t.idle_timeout_ms * NGTCP2_MILLISECONDS : 0;
        if (const ngtcp2_transport_params* peer = ngtcp2_conn_get_remote_transport_params(conn_);
            peer != nullptr && peer->max_idle_timeout != 0) {
            idle = idle == 0 ? peer->max_idle_timeout : std::min(idle, peer->max_idle_timeout);
        }
        // Half the timeout leaves time for the ping to be answered: with 30 s here and 10 s at the
        // peer, idle is 10 s and the interval 5 s. With no timeout on either side the interval
        // stays 0, the same as when nothing is open.
        interval = idle / 2;
    }
    ngtcp2_conn_set_keep_alive_timeout(conn_, interval);
}

void Connection::arm_timer() {
    if (finished_) return;
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
    // Every packet moves the expiry, mostly later: a wait already set for no later than it stays
    // (it wakes early, finds nothing due and sets the next), so the timer is not reset per packet.
    if (timer_armed_ && timer_expiry_ <= expiry) return;
    if (expiry == std::numeric_limits<ngtcp2_tstamp>::max()) {
        // Nothing is due (no idle timeout on either side, nothing in flight): no wake-up.
        if (timer_armed_) timer_.cancel();
        timer_armed_ = false;
        return;
    }
    const ngtcp2_tstamp now = timestamp();
    // Timestamps are unsigned, so subtracting from an expiry already past would wrap to a huge
    // wait; such an expiry fires at once instead.
    const auto wait = std::chrono::nanoseconds(expiry > now ? expiry - now : 0);
    timer_armed_ = true;
    timer_expiry_ = expiry;
    // Setting a new expiry cancels the pending wait, whose handler then gets an error and returns
    // without touching the new state.
    timer_.expires_after(wait);
    // The weak pointer keeps a pending wait from prolonging the connection's life.
    timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        if (ec) return;
        if (auto self = weak.lock()) {
            self->timer_armed_ = false;
            self->on_timer();
        }
    });
}

void Connection::on_timer() {
    if (finished_) return;
    const int rv = ngtcp2_conn_handle_expiry(conn_, timestamp());
    if (rv != 0) {
        // An idle timeout ends the connection without a close packet, unlike the errors passed to
        // fail_read.
        if (rv == NGTCP2_ERR_IDLE_CLOSE) {
            error_ = "HTTP/3 connection idle timeout";
            end(!handshake_done_);
            return;
        }
        if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) error_ = "QUIC handshake timed out";
        fail_read(rv);
        return;
    }
    // In either period no new data may be sent, so an expiry here only finishes the connection.
    if (ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) {
        end(!handshake_done_);
        return;
    }
    // Sends whatever the expiry made due, such as a probe for a lost packet.
    write();
}

void Connection::end(bool handshake_failed) {
    if (finished_) return;
    // Set before anything is woken, so a call back into end returns at once.
    finished_ = true;
    timer_.cancel();
    // Removing the IDs below may drop other references to this object; self holds it until the
    // posted call has run.
    auto self = shared_from_this();
    auto& m = *shared_->services.metrics;
    if (counted_) {
        m.http3_active_connections.fetch_sub(1, std::memory_order_relaxed);
        m.active_connections.fetch_sub(1, std::memory_order_relaxed);
        if (error_ && !draining_ && log()->should_log(spdlog::level::debug)) {
            log()->debug("HTTP/3 connection ended error={}", *error_);
        }
    } else if (handshake_failed && !shared_->services.shutdown.is_cancelled()) {
        m.tls_handshake_errors.fetch_add(1, std::memory_order_relaxed);
    }
    for (auto& [id, st] : streams_) {
        // The error is in place before the waiters wake, so they find the reason when they resume.
        // A request already received in full gets no input error, and errors recorded earlier
        // stay.
        st->closed = true;
        if (!st->in_end && !st->in_error) st->in_error = "HTTP/3 connection closed";
        if (!st->out_error) st->out_error = "HTTP/3 connection closed";
        st->in_waiter.wake();
        st->out_waiter.wake();
        st->head_waiter.wake();
        st->cancel.emit(asio::cancellation_type::terminal);
    }
    streams_.clear();
    // Every CID the connection ever issued leaves the table before the connection goes.
    if (conn_ != nullptr) {
        std::vector<ngtcp2_cid> scids(ngtcp2_conn_get_num_scid(conn_));
        ngtcp2_conn_get_scid(conn_, scids.data());
        for (const auto& cid : scids) worker_->remove_cid(cid_key(cid));
    }
    // Still registered only when the connection ends before established has run.
    if (client_dcid_registered_) worker_->remove_cid(client_dcid_);
    client_dcid_registered_ = false;
    permit_ = base::Semaphore::Permit();
    // Posted rather than called, because callers up the stack, such as on_read after fail_read,
    // may still be using the object; forgetting it here could destroy it under them.
    asio::post(ex_, [self, worker = worker_] { worker->forget(self.get()); });
}

// Starts a graceful shutdown. The first call sends a notice and schedules the final GOAWAY;
// further calls find shutdown_sent_ set and only check whether the drain is complete. Before the
// handshake is done there are no established requests to wait for, so the connection closes at
// once.
void Connection::begin_drain() {
    if (finished_) return;
    draining_ = true;
    if (!handshake_done_) {
        close_now(kH3NoError, "shutdown");
        return;
    }
    if (h3_ != nullptr && !shutdown_sent_) {
        shutdown_sent_ = true;
        nghttp3_conn_submit_shutdown_notice(h3_);
        write();
        // The final GOAWAY a PTO later, so requests already on the way are still taken.
        auto timer = std::make_shared<asio::steady_timer>(ex_, std::chrono::nanoseconds(ngtcp2_conn_get_pto(conn_)));
        // The handler holds both the connection and the timer; without its own reference the timer
        // would be destroyed on return and the wait cancelled.
        timer->async_wait([self = shared_from_this(), timer](const boost::system::error_code&) {
            // The connection may have ended during the wait.
            if (self->finished_ || self->h3_ == nullptr) return;
            nghttp3_conn_shutdown(self->h3_);
            self->final_goaway_ = true;
            self->write();
            self->maybe_finish_drain();
        });
        return;
    }
    maybe_finish_drain();
}

// Answers a client's GOAWAY with the final one directly, without the notice and delay of
// begin_drain. If a drain has already sent its notice, the final GOAWAY is left to that drain's
// timer.
void Connection::answer_peer_goaway() {
    if (finished_ || h3_ == nullptr) return;
    if (!shutdown_sent_) {
        shutdown_sent_ = true;
        nghttp3_conn_shutdown(h3_);
        final_goaway_ = true;
        write();
    }
    maybe_finish_drain();
}

// Closes once the final GOAWAY is out and no task or stream remains. While work is left it just
// returns, so it has to be called again when that work ends.
void Connection::maybe_finish_drain() {
    if (finished_ || !final_goaway_ || tasks_ > 0 || !streams_.empty()) return;
    if (draining_) {
        close_now(kH3NoError, "shutdown");
    } else if (peer_goaway_) {
        close_now(kH3NoError, "");
    }
}

}  // namespace http3
