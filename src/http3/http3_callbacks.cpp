/*
 * Connects the HTTP/3 library to a connection's streams. Incoming heads, data and trailers are
 * stored in the Stream, and the coroutine waiting for them is woken. In the other direction
 * read_data lends queued response chunks to the library, and h3_acked_stream_data frees them once
 * the client has acknowledged them. Callbacks look the stream up by its ID and must cope with one
 * that is gone. The library is in the middle of its own work here, so they change state and wake
 * waiters but leave building packets to write().
 */
#include "http3/callbacks.h"

#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>

#include <array>
#include <memory>

#include <boost/asio/post.hpp>

#include "http3/connection.h"
#include "http3/receive_body.h"
#include "http3/request.h"

namespace http3 {

// What the HTTP/3 layer tells a connection: request heads, data and trailers, acknowledged
// response data, the client's GOAWAY; and where it pulls response bodies from.
struct Http3Callbacks {
    // The user pointer must be the Connection itself, since the cast cannot check it.
    static Connection& of(void* user) { return *static_cast<Connection*>(user); }

    // Acknowledgements count bytes, not chunks, so front_acked remembers how far into the first
    // chunk they reach. With chunks of 10 and 20 bytes handed over, an acknowledgement of 15
    // removes the first, lowers handed to 1 and leaves front_acked at 5.
    static int h3_acked_stream_data(nghttp3_conn*, std::int64_t stream_id, std::uint64_t length, void* user, void*) {
        Connection& c = of(user);
        auto st = c.find(stream_id);
        if (!st) return 0;
        st->unacked -= std::min(st->unacked, length);
        c.release_room(length);
        std::uint64_t n = length;
        // Only chunks already handed to the library may be freed, hence the test on handed.
        while (n > 0 && !st->out.empty() && st->handed > 0) {
            const std::size_t left = st->out.front().size() - st->front_acked;
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, left));
            st->front_acked += take;
            n -= take;
            if (st->front_acked == st->out.front().size()) {
                st->out.pop_front();
                --st->handed;
                st->front_acked = 0;
            }
        }
        st->out_waiter.wake();
        return 0;
    }

    static int h3_recv_data(nghttp3_conn*, std::int64_t stream_id, const std::uint8_t* data, std::size_t length,
                            void* user, void*) {
        Connection& c = of(user);
        auto st = c.find(stream_id);
        if (!st || st->reading_stopped || st->closed) {
            // Nobody will read these bytes, but they used up the client's windows. Without the
            // credit, dropped data would slowly close the connection's window for the other
            // streams too.
            ngtcp2_conn_extend_max_stream_offset(c.conn_, stream_id, length);
            ngtcp2_conn_extend_max_offset(c.conn_, length);
            return 0;
        }
        // No credit is given here; receive_data gives it when the chunk is taken, so the windows
        // bound how much can queue up.
        st->in.emplace_back(reinterpret_cast<const char*>(data), length);
        st->in_waiter.wake();
        return 0;
    }

    // The library reports bytes here that it had held back and has now processed itself, so their
    // window room is returned at once.
    static int h3_deferred_consume(nghttp3_conn*, std::int64_t stream_id, std::size_t consumed, void* user, void*) {
        Connection& c = of(user);
        ngtcp2_conn_extend_max_stream_offset(c.conn_, stream_id, consumed);
        ngtcp2_conn_extend_max_offset(c.conn_, consumed);
        return 0;
    }

    static int h3_begin_headers(nghttp3_conn*, std::int64_t stream_id, void* user, void*) {
        if (auto st = of(user).find(stream_id)) {
            // One builder serves both the head and the trailers, so it must start empty for each
            // section.
            st->builder.clear();
            st->in_head_fields = true;
        }
        return 0;
    }

    static int h3_begin_trailers(nghttp3_conn*, std::int64_t stream_id, void* user, void*) {
        if (auto st = of(user).find(stream_id)) {
            st->builder.clear();
            st->in_head_fields = false;
        }
        return 0;
    }

    // Used for header and trailer fields alike. The never-index flag is passed on with the field,
    // so the mark the client put on a sensitive value is kept.
    static int h3_recv_header(nghttp3_conn*, std::int64_t stream_id, std::int32_t, nghttp3_rcbuf* name,
                              nghttp3_rcbuf* value, std::uint8_t flags, void* user, void*) {
        auto st = of(user).find(stream_id);
        if (!st) return 0;
        const auto n = nghttp3_rcbuf_get_buf(name);
        const auto v = nghttp3_rcbuf_get_buf(value);
        st->builder.add(std::string_view(reinterpret_cast<const char*>(n.base), n.len),
                        std::string_view(reinterpret_cast<const char*>(v.base), v.len),
                        (flags & NGHTTP3_NV_FLAG_NEVER_INDEX) != 0);
        return 0;
    }

    // Ends the head in one of three ways: too large is answered with 431, malformed resets the
    // stream, and otherwise the request becomes ready. Each way wakes request_task, which gives up
    // silently when head_failed is set.
    static int h3_end_headers(nghttp3_conn*, std::int64_t stream_id, int fin, void* user, void*) {
        Connection& c = of(user);
        auto st = c.find(stream_id);
        if (!st || st->head_ready || st->head_failed) return 0;
        if (st->builder.too_large()) {
            st->builder.clear();
            st->head_failed = true;
            st->head_waiter.wake();
            // Answered here: 431 without a body, and the rest of the request is not wanted.
            std::array<nghttp3_nv, 1> nv{};
            static const char kStatus[] = ":status";
            static const char k431[] = "431";
            nv[0].name = reinterpret_cast<std::uint8_t*>(const_cast<char*>(kStatus));
            nv[0].namelen = sizeof(kStatus) - 1;
            nv[0].value = reinterpret_cast<std::uint8_t*>(const_cast<char*>(k431));
            nv[0].valuelen = sizeof(k431) - 1;
            // Marks the response as sent, so send_head would refuse to submit a second one.
            st->response_submitted = true;
            // Without a data reader the response ends with its head.
            nghttp3_conn_submit_response(c.h3_, stream_id, nv.data(), nv.size(), nullptr);
            if (!fin) {
                // Body data still on its way is then credited and dropped by h3_recv_data.
                st->reading_stopped = true;
                ngtcp2_conn_shutdown_stream_read(c.conn_, stream_id, kH3NoError);
            }
            return 0;
        }
        if (!st->builder.finish(st->request)) {
            st->builder.clear();
            st->head_failed = true;
            st->head_waiter.wake();
            ngtcp2_conn_shutdown_stream(c.conn_, stream_id, kH3MessageError);
            return 0;
        }
        st->builder.clear();
        st->request.version = http::kHttp3;
        st->head_ready = true;
        // A request that ends with its head has no body, so the first receive_data call can report
        // the end without waiting.
        if (fin) st->in_end = true;
        st->head_waiter.wake();
        return 0;
    }

    static int h3_end_trailers(nghttp3_conn*, std::int64_t stream_id, int, void* user, void*) {
        Connection& c = of(user);
        auto st = c.find(stream_id);
        if (!st) return 0;
        auto trailers = st->builder.finish_trailers();
        st->builder.clear();
        if (!trailers || st->builder.too_large()) {
            // receive_data still delivers the chunks queued before this error, while
            // receive_trailers reports it at once.
            st->in_error = "malformed HTTP/3 trailer section";
            st->in_waiter.wake();
            ngtcp2_conn_shutdown_stream(c.conn_, stream_id, kH3MessageError);
            return 0;
        }
        // No wake is needed yet: receive_trailers returns them only when in_end is set, which
        // h3_end_stream does.
        st->in_trailers = std::move(*trailers);
        return 0;
    }

    static int h3_end_stream(nghttp3_conn*, std::int64_t stream_id, void* user, void*) {
        if (auto st = of(user).find(stream_id)) {
            st->in_end = true;
            st->in_waiter.wake();
        }
        return 0;
    }

    // The library no longer wants the client's data on this stream, so the receiving side is shut
    // in QUIC; h3_reset_stream is the counterpart for the sending side.
    static int h3_stop_sending(nghttp3_conn*, std::int64_t stream_id, std::uint64_t code, void* user, void*) {
        Connection& c = of(user);
        if (ngtcp2_conn_shutdown_stream_read(c.conn_, stream_id, code) != 0) return NGHTTP3_ERR_CALLBACK_FAILURE;
        return 0;
    }

    static int h3_reset_stream(nghttp3_conn*, std::int64_t stream_id, std::uint64_t code, void* user, void*) {
        Connection& c = of(user);
        if (ngtcp2_conn_shutdown_stream_write(c.conn_, stream_id, code) != 0) return NGHTTP3_ERR_CALLBACK_FAILURE;
        return 0;
    }

    static int h3_shutdown(nghttp3_conn*, std::int64_t, void* user) {
        // The client sent GOAWAY: the connection ends once the requests it has sent are done.
        Connection& c = of(user);
        // Repeated GOAWAY frames post the answer once. It is posted because it must not call back
        // into the library from inside this callback.
        if (!c.peer_goaway_) {
            c.peer_goaway_ = true;
            asio::post(c.ex_, [self = c.shared_from_this()] { self->answer_peer_goaway(); });
        }
        return 0;
    }

    // Lends whole chunks to the library without copying. They must stay in place in out until
    // acknowledged, so handed moves forward here and nothing is removed. With three chunks queued,
    // room for two and out_eof set, the first call returns two and the second returns the last one
    // together with the end flag.
    static nghttp3_ssize read_data(nghttp3_conn* h3, std::int64_t stream_id, nghttp3_vec* vec, std::size_t count,
                                   std::uint32_t* pflags, void* user, void*) {
        Connection& c = of(user);
        auto st = c.find(stream_id);
        if (!st) return NGHTTP3_ERR_CALLBACK_FAILURE;
        std::size_t n = 0;
        while (n < count && st->handed < st->out.size()) {
            std::string& chunk = st->out[st->handed];
            vec[n].base = reinterpret_cast<std::uint8_t*>(chunk.data());
            vec[n].len = chunk.size();
            // The bytes move from unsent to unacked, which eases the stream's own limit but now
            // counts against the connection's send window.
            st->unsent -= std::min(st->unsent, chunk.size());
            st->unacked += chunk.size();
            c.unacked_ += chunk.size();
            ++st->handed;
            ++n;
        }
        // A send_data call waiting on the unsent limit may go on now.
        if (n > 0) st->out_waiter.wake();
        if (st->handed == st->out.size() && st->out_eof) {
            *pflags |= NGHTTP3_DATA_FLAG_EOF;
            if (st->out_trailers) {
                std::vector<http::H2Field> fields;
                http::h2_trailer_fields(*st->out_trailers, fields);
                if (!fields.empty()) {
                    // With trailers to follow, the body's end must not end the stream; the trailer
                    // section does that instead.
                    const std::vector<nghttp3_nv> nv = name_values(fields);
                    if (nghttp3_conn_submit_trailers(h3, stream_id, nv.data(), nv.size()) != 0) {
                        return NGHTTP3_ERR_CALLBACK_FAILURE;
                    }
                    *pflags |= NGHTTP3_DATA_FLAG_NO_END_STREAM;
                }
                st->out_trailers.reset();
            }
            return static_cast<nghttp3_ssize>(n);
        }
        // The stream now sleeps until send_data or finish resumes it.
        if (n == 0) return NGHTTP3_ERR_WOULDBLOCK;
        return static_cast<nghttp3_ssize>(n);
    }
};

nghttp3_callbacks http3_callbacks() {
    nghttp3_callbacks cb{};
    cb.acked_stream_data = Http3Callbacks::h3_acked_stream_data;
    cb.recv_data = Http3Callbacks::h3_recv_data;
    cb.deferred_consume = Http3Callbacks::h3_deferred_consume;
    cb.begin_headers = Http3Callbacks::h3_begin_headers;
    cb.recv_header = Http3Callbacks::h3_recv_header;
    cb.end_headers = Http3Callbacks::h3_end_headers;
    cb.begin_trailers = Http3Callbacks::h3_begin_trailers;
    // Trailer fields go through the same function as head fields; the two begin callbacks have
    // already cleared the builder.
    cb.recv_trailer = Http3Callbacks::h3_recv_header;
    cb.end_trailers = Http3Callbacks::h3_end_trailers;
    cb.stop_sending = Http3Callbacks::h3_stop_sending;
    cb.end_stream = Http3Callbacks::h3_end_stream;
    cb.reset_stream = Http3Callbacks::h3_reset_stream;
    cb.shutdown = Http3Callbacks::h3_shutdown;
    return cb;
}

nghttp3_data_reader response_body_reader() { return nghttp3_data_reader{&Http3Callbacks::read_data}; }

// The result only points into fields, so those must outlive it and stay unchanged. The const_cast
// is needed because the library's struct has non-const pointers.
std::vector<nghttp3_nv> name_values(const std::vector<http::H2Field>& fields) {
    std::vector<nghttp3_nv> nv(fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) {
        nv[i].name = reinterpret_cast<std::uint8_t*>(const_cast<char*>(fields[i].name.data()));
        nv[i].namelen = fields[i].name.size();
        nv[i].value = reinterpret_cast<std::uint8_t*>(const_cast<char*>(fields[i].value.data()));
        nv[i].valuelen = fields[i].value.size();
        nv[i].flags = fields[i].sensitive ? NGHTTP3_NV_FLAG_NEVER_INDEX : NGHTTP3_NV_FLAG_NONE;
    }
    return nv;
}

}  // namespace http3
