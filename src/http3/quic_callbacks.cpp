/*
 * Ties ngtcp2, which drives the QUIC transport, to nghttp3, which parses HTTP/3, and to the
 * connection's table of streams. Each callback gets the Connection back from the user pointer,
 * updates its streams and wakes the coroutines waiting on them. Stream bytes go into nghttp3, and
 * what it reports consumed is returned to the client as flow-control credit. A stream is entered
 * in the table when it opens and leaves it when it closes, and the last one to leave may finish a
 * drain. A non-zero return fails the whole connection, so faults of a single stream return 0.
 */
#include "http3/callbacks.h"

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <nghttp3/nghttp3.h>

#include <memory>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "http3/connection.h"
#include "http3/connection_id.h"
#include "http3/random.h"
#include "http3/receive_body.h"
#include "http3/request.h"
#include "http3/worker.h"

namespace http3 {

namespace {

// The low two bits of a QUIC stream ID tell who opened it and whether it is one-way: 4 & 3 is 0, a
// client's two-way stream, and 6 & 3 is 2, a client's one-way stream.
bool is_client_bidi(std::int64_t id) { return (id & 0x3) == 0; }
bool is_client_uni(std::int64_t id) { return (id & 0x3) == 2; }

}  // namespace

// What the QUIC layer tells a connection: new and retired IDs, the handshake's end, stream
// data, and the opening, reset and closing of streams.
struct QuicCallbacks {
    // The user pointer carries no ownership, so the Connection has to be alive whenever ngtcp2
    // calls back.
    static Connection& of(void* user) { return *static_cast<Connection*>(user); }

    static void rand(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*) { random_bytes(dest, length); }

    static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length,
                                     void* user) {
        Connection& c = of(user);
        random_bytes(cid->data, length);
        cid->datalen = length;
        const auto& secret = c.shared_->secret;
        // The token is computed from the secret and the ID, so the ID must be filled in first. The
        // same pair gives the same token again, without stored state.
        if (ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), cid) != 0) {
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        // Registered last, so a failed token leaves no entry behind; remove_connection_id later
        // removes it under the same key.
        c.worker_->add_cid(cid_key(*cid), c.shared_from_this());
        return 0;
    }

    static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
        of(user).worker_->remove_cid(cid_key(*cid));
        return 0;
    }

    static int handshake_completed(ngtcp2_conn*, void* user) {
        Connection& c = of(user);
        c.handshake_done_ = true;
        return 0;
    }

    static int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id, std::uint64_t,
                                const std::uint8_t* data, std::size_t length, void* user, void*) {
        Connection& c = of(user);
        // The HTTP/3 layer is set up by the first stream data if it is not there yet, which is why
        // other callbacks allow for a null h3_.
        if (c.h3_ == nullptr && !c.setup_http3()) return NGTCP2_ERR_CALLBACK_FAILURE;
        auto st = c.find(stream_id);
        // nghttp3 gets no more of a malformed stream. The dropped bytes are still credited, as the
        // connection's window is shared and would otherwise shrink for the other streams.
        if (st && st->malformed) {
            ngtcp2_conn_extend_max_stream_offset(c.conn_, stream_id, length);
            ngtcp2_conn_extend_max_offset(c.conn_, length);
            return 0;
        }
        // The result leaves out DATA payload, so only framing and header bytes are credited below.
        // A DATA frame with a 3-byte header and 1,000 bytes of payload gives 3; the payload's
        // credit is due once the body has been used.
        const auto consumed =
            nghttp3_conn_read_stream(c.h3_, stream_id, data, length, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
        if ((consumed == NGHTTP3_ERR_MALFORMED_HTTP_MESSAGING || consumed == NGHTTP3_ERR_MALFORMED_HTTP_HEADER) && st) {
            // A malformed request is an error of its stream alone (RFC 9114 section 4.1.2).
            st->malformed = true;
            if (!st->in_end) st->in_error = "malformed HTTP/3 request";
            // Both waiters are woken, since the request's task may be waiting for the head or for
            // body data.
            st->in_waiter.wake();
            st->head_waiter.wake();
            ngtcp2_conn_shutdown_stream(c.conn_, stream_id, kH3MessageError);
            ngtcp2_conn_extend_max_stream_offset(c.conn_, stream_id, length);
            ngtcp2_conn_extend_max_offset(c.conn_, length);
            return 0;
        }
        // Any other error, or one on a stream without an entry, ends the connection. The close
        // error is stored before the failure is returned, so that it carries the matching HTTP/3
        // code.
        if (consumed < 0) {
            c.error_ = fmt::format("HTTP/3 stream error: {}", nghttp3_strerror(static_cast<int>(consumed)));
            ngtcp2_connection_close_error_set_application_error(
                &c.ccerr_, nghttp3_err_infer_quic_app_error_code(static_cast<int>(consumed)), nullptr, 0);
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        ngtcp2_conn_extend_max_stream_offset(c.conn_, stream_id, static_cast<std::uint64_t>(consumed));
        ngtcp2_conn_extend_max_offset(c.conn_, static_cast<std::uint64_t>(consumed));
        return 0;
    }

    static int stream_open(ngtcp2_conn*, std::int64_t stream_id, void* user) {
        Connection& c = of(user);
        // One-way client streams get no Stream entry; their bytes still reach nghttp3 through
        // recv_stream_data.
        if (!is_client_bidi(stream_id)) return 0;
        auto st = std::make_shared<Stream>(stream_id);
        st->builder.set_limit(kFieldSectionLimit);
        // Entered even if it is refused just below, so that stream_close finds it and cleans up as
        // for any other stream.
        c.streams_.emplace(stream_id, st);
        c.update_keep_alive();
        // The limit is held against tasks_, not the number of open streams: with a limit of 100
        // and 100 tasks, the next request is refused. H3_REQUEST_REJECTED tells the client that
        // nothing was processed, so it may retry.
        if (c.final_goaway_ || c.tasks_ >= c.shared_->settings.max_concurrent_bidistream) {
            st->closed = true;
            ngtcp2_conn_shutdown_stream(c.conn_, stream_id, kH3RequestRejected);
            return 0;
        }
        c.spawn_request(st);
        return 0;
    }

    static int acked_stream_data_offset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t length,
                                        void* user, void*) {
        Connection& c = of(user);
        if (c.h3_ == nullptr) return 0;
        // Lets nghttp3 release response data it was keeping until the client acknowledged it.
        if (int rv = nghttp3_conn_add_ack_offset(c.h3_, stream_id, length); rv != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
        return 0;
    }

    static int stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id, std::uint64_t code, void* user,
                            void*) {
        Connection& c = of(user);
        // Without this flag the code was not set by the application, so the close counts as one
        // without error.
        if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) code = kH3NoError;
        if (c.h3_ != nullptr) {
            const int rv = nghttp3_conn_close_stream(c.h3_, stream_id, code);
            // A stream unknown to nghttp3 is no error here: it may close before any of its data
            // was read.
            if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) {
                ngtcp2_connection_close_error_set_application_error(
                    &c.ccerr_, nghttp3_err_infer_quic_app_error_code(rv), nullptr, 0);
                return NGTCP2_ERR_CALLBACK_FAILURE;
            }
        }
        if (auto st = c.find(stream_id)) {
            st->closed = true;
            // An earlier, more exact error is kept, and a side that ended normally gets none.
            if (!st->in_end && !st->in_error) st->in_error = "HTTP/3 stream closed";
            if (!st->out_error && !st->out_eof) st->out_error = "HTTP/3 stream closed";
            st->in_waiter.wake();
            st->out_waiter.wake();
            st->head_waiter.wake();
            // Bytes still unacknowledged give back their room now; the count is zeroed so they
            // cannot be released twice.
            c.release_room(st->unacked);
            st->unacked = 0;
            c.streams_.erase(stream_id);
            c.update_keep_alive();
            if (c.streams_.empty() && c.final_goaway_) {
                // Posted so that it runs after ngtcp2 has left this callback; the captured pointer
                // keeps the connection alive until then.
                asio::post(c.ex_, [self = c.shared_from_this()] { self->maybe_finish_drain(); });
            }
        }
        // Each closed client stream allows one new one of its kind, which keeps the number that
        // may be open at once constant.
        if (is_client_bidi(stream_id)) ngtcp2_conn_extend_max_streams_bidi(c.conn_, 1);
        if (is_client_uni(stream_id)) ngtcp2_conn_extend_max_streams_uni(c.conn_, 1);
        return 0;
    }

    // The stream's request side ends early (reset by the client, or no longer read here): the
    // HTTP/3 layer reads no more of it.
    static int read_side_gone(Connection& c, std::int64_t stream_id) {
        if (c.h3_ != nullptr && nghttp3_conn_shutdown_stream_read(c.h3_, stream_id) != 0) {
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        return 0;
    }

    static int stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t, void* user, void*) {
        Connection& c = of(user);
        if (auto st = c.find(stream_id)) {
            // A request that had already arrived in full stays valid, and the response side is
            // left alone.
            if (!st->in_end) st->in_error = "HTTP/3 stream was reset by the client";
            st->in_waiter.wake();
            st->head_waiter.wake();
        }
        return read_side_gone(c, stream_id);
    }

    // This side stopped reading the stream (the client's STOP_SENDING is answered by the QUIC
    // layer itself: it resets the sending side, and writes to the stream end).
    static int stream_stop_sending(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, void* user, void*) {
        return read_side_gone(of(user), stream_id);
    }

    static int extend_max_stream_data(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, void* user, void*) {
        Connection& c = of(user);
        // nghttp3 sets aside a stream that flow control has blocked; the larger window makes it
        // eligible for writing again.
        if (c.h3_ != nullptr && nghttp3_conn_unblock_stream(c.h3_, stream_id) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
        return 0;
    }
};

ngtcp2_callbacks quic_callbacks() {
    // Zeroed first, so callbacks not assigned here stay null, which ngtcp2 takes as absent.
    ngtcp2_callbacks cb{};
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = QuicCallbacks::rand;
    cb.get_new_connection_id = QuicCallbacks::get_new_connection_id;
    cb.remove_connection_id = QuicCallbacks::remove_connection_id;
    cb.handshake_completed = QuicCallbacks::handshake_completed;
    cb.recv_stream_data = QuicCallbacks::recv_stream_data;
    cb.stream_open = QuicCallbacks::stream_open;
    cb.acked_stream_data_offset = QuicCallbacks::acked_stream_data_offset;
    cb.stream_close = QuicCallbacks::stream_close;
    cb.stream_reset = QuicCallbacks::stream_reset;
    cb.stream_stop_sending = QuicCallbacks::stream_stop_sending;
    cb.extend_max_stream_data = QuicCallbacks::extend_max_stream_data;
    return cb;
}

}  // namespace http3
