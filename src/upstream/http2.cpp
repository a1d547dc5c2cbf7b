/*
 * Runs HTTP/2 exchanges with a backend over one connection, leaving the framing to nghttp2. The
 * read loop feeds received bytes to nghttp2, whose callbacks record what arrived in the state of
 * the stream concerned and wake its waiter. Outgoing frames are queued in nghttp2 and leave
 * through a single flush at a time. A request returns as soon as its response head is complete;
 * the body is then pulled chunk by chunk from the stream's queue, while a separate pump feeds any
 * upload that is not already in memory. A session must be started, and its read loop spawned,
 * before anything is sent on it.
 */
#include "upstream/http2.h"

#include <nghttp2/nghttp2.h>

#include <charconv>
#include <deque>
#include <map>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/cancelled.h"
#include "upstream/connection.h"

namespace upstream {
namespace asio = boost::asio;

namespace {

constexpr std::size_t kReadChunk = 16 * 1024;
// A threshold for asking for more, not a cap on the buffer: with 60 KiB queued the pump still
// takes a 16 KiB frame, holds 76 KiB, and only then waits.
constexpr std::size_t kUploadHighWater = 64 * 1024;
// Counts pseudo-headers such as :status as well, and trailers on top of the head's fields. An
// interim answer sets the count back to zero.
constexpr std::size_t kMaxResponseFields = 256;

base::Error h2_protocol(std::string message) {
    return base::Error::data_plane(base::ErrorKind::protocol, base::ErrorSide::backend, std::move(message));
}

// A timer used as a wake-up: waiters wait on it, notify() wakes them.
struct Signal {
    explicit Signal(const asio::any_io_executor& executor) : timer(executor, asio::steady_timer::time_point::max()) {}
    // Leaves no trace when nobody is waiting, so a waiter has to test its condition before each
    // wait and again after it.
    void notify() { timer.cancel(); }
    // The error code is dropped: a notify and a cancellation of the waiting coroutine look the
    // same here, and the caller finds out which it was from its own state.
    asio::awaitable<void> wait() {
        boost::system::error_code ec;
        timer.expires_at(asio::steady_timer::time_point::max());
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    asio::steady_timer timer;
};

// What a cancelled exchange or body read comes to (its deadline passed, or its caller went away).
base::Error cancelled_exchange() {
    return base::cancelled_error(base::ErrorSide::backend, "the HTTP/2 exchange was cancelled");
}

}  // namespace

// State of one exchange, shared by the callbacks, the pump, send() and the response body. The
// session's map holds it until nghttp2 reports the stream closed; the body's own reference keeps
// it alive beyond that, so chunks still queued can be read.
struct H2Stream {
    explicit H2Stream(const asio::any_io_executor& executor) : signal(executor), drained(executor) {}
    std::int32_t id = 0;
    http::Response response;
    std::size_t fields = 0;
    // Set by the final response head only, never by a 1xx one. Header blocks that begin after it
    // are trailers.
    bool head_done = false;
    bool in_trailers = false;
    http::Headers trailers;
    // Received data the consumer has not taken yet. It still counts against the flow-control
    // window, which bounds how much can pile up here.
    std::deque<std::string> chunks;
    // No more response data will arrive, though chunks may still be waiting to be read.
    bool ended = false;
    // Why the exchange failed. The pump sets it too, when the request body itself fails.
    std::optional<base::Error> error;
    Signal signal;
    // The request body's way out.
    std::string out;
    // The request body is complete: once `out` is empty, nothing more follows but the trailers, if
    // there are some.
    bool out_eof = false;
    std::optional<http::Headers> out_trailers;
    // read_body had nothing to give and nghttp2 has stopped asking; it asks again only after
    // nghttp2_session_resume_data.
    bool deferred = false;
    Signal drained;
};

// Has to be owned by a shared_ptr, since its tasks take shared_from_this(). The read loop holds
// such a reference for as long as it runs, so dropping the other references does not end the
// session; close() or a failure does.
class H2Session : public std::enable_shared_from_this<H2Session> {
public:
    H2Session(std::unique_ptr<Transport> transport, std::string key, const ClientSettings& settings)
        : transport_(std::move(transport)),
          key_(std::move(key)),
          settings_seen_(transport_->get_executor()),
          ping_interval_(settings.ping_interval),
          ping_timeout_(settings.ping_timeout),
          ping_timer_(transport_->get_executor()) {}
    ~H2Session() {
        if (session_ != nullptr) nghttp2_session_del(session_);
        transport_->close();
    }

    base::Status start();
    // Kept apart from the constructor because shared_from_this() works only once a shared_ptr owns
    // the object. Call it after start() has succeeded, as the read loop uses session_ at once. A
    // missing or non-positive ping interval means no ping task.
    void spawn_reader() {
        asio::co_spawn(transport_->get_executor(), read_loop(shared_from_this()), asio::detached);
        if (ping_interval_ && *ping_interval_ > std::chrono::steady_clock::duration::zero()) {
            asio::co_spawn(transport_->get_executor(), ping_loop(shared_from_this()), asio::detached);
        }
    }
    asio::awaitable<void> flush();
    // Writes what nghttp2 has queued from a task of the session's own. An exchange never writes
    // the shared connection itself: its cancellation (a deadline, a caller gone) would stop a write
    // holding other streams' frames half way and end the whole session.
    void flush_soon() {
        // Nothing to start when a flush already runs (it goes round once more) or has nothing to
        // send.
        if (writing_) {
            flush_again_ = true;
            return;
        }
        if (dead_ || nghttp2_session_want_write(session_) == 0) return;
        // The session is passed as a parameter and not captured: the lambda object is gone after
        // this statement, while a parameter lives on in the coroutine's frame.
        asio::co_spawn(
            transport_->get_executor(),
            [](std::shared_ptr<H2Session> s) -> asio::awaitable<void> { co_await s->flush(); }(shared_from_this()),
            asio::detached);
    }
    asio::awaitable<SendResult> send(const http::Request& head, const SplitUri& uri, http::Body body);

    // Whether a new request may start. nghttp2 also refuses when the connection is shutting down
    // or its stream ids have run out.
    bool usable() const {
        return !dead_ && session_ != nullptr && nghttp2_session_check_request_allowed(session_) != 0;
    }
    const std::string& key() const { return key_; }
    // Nothing while a stream is open, so a busy session never looks idle.
    std::optional<std::chrono::steady_clock::time_point> idle_since() const {
        if (!streams_.empty()) return std::nullopt;
        return idle_since_;
    }
    // Ends the session now: open exchanges fail, the read loop stops.
    void close() {
        // Puts no error on the open streams itself; that comes from fail_all when a read or write
        // fails on the closed transport.
        dead_ = true;
        ping_timer_.cancel();
        transport_->close();
    }
    // Gives up an exchange that nobody waits for any more: a pooled session resets its stream
    // and goes on serving the others; any other session is closed.
    void cancel_stream(const H2Stream& stream) {
        if (!pooled) {
            close();
            return;
        }
        if (stream.ended || !usable()) return;
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_CANCEL);
        flush_soon();
    }
    // Kept by a worker's idle pool (which closes it); otherwise closed when its exchange ends.
    bool pooled = false;

private:
    static asio::awaitable<void> read_loop(std::shared_ptr<H2Session> self);
    static asio::awaitable<void> ping_loop(std::shared_ptr<H2Session> self);
    static asio::awaitable<void> pump(std::shared_ptr<H2Session> self, std::shared_ptr<H2Stream> stream,
                                      http::Body body);
    void fail_all(const base::Error& error);

    // nghttp2 callbacks.
    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user);
    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                         const uint8_t* value, size_t valuelen, uint8_t, void* user);
    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user);
    static int on_data_chunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len, void* user);
    static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user);
    static ssize_t read_body(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length, uint32_t* flags,
                             nghttp2_data_source* source, void* user);

    // Null for a stream that has closed and for id 0, which frames about the whole connection
    // carry. The callbacks ignore what they cannot match.
    H2Stream* stream(std::int32_t id) {
        auto it = streams_.find(id);
        return it == streams_.end() ? nullptr : it->second.get();
    }

    // Declared before settings_seen_ and ping_timer_, which take their executor from it during
    // construction.
    std::unique_ptr<Transport> transport_;
    std::string key_;
    nghttp2_session* session_ = nullptr;
    std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
    bool dead_ = false;
    // Set while a flush runs. A second caller leaves flush_again_ instead of writing, so the bytes
    // of two flushes never mix on the connection.
    bool writing_ = false;
    bool flush_again_ = false;
    bool settings_received_ = false;
    Signal settings_seen_;
    std::optional<base::Error> failure_;
    // Keep-alive pings: sent every interval while streams are open; one unanswered for the
    // timeout ends the session.
    std::optional<std::chrono::steady_clock::duration> ping_interval_;
    std::chrono::steady_clock::duration ping_timeout_;
    asio::steady_timer ping_timer_;
    bool ping_outstanding_ = false;
    // When the last open stream closed (or the session started).
    std::chrono::steady_clock::time_point idle_since_ = std::chrono::steady_clock::now();
};

// Creates the nghttp2 session and queues our SETTINGS; nothing is written until the read loop's
// first flush. After a failure the destructor cleans up, whether or not session_ was created.
base::Status H2Session::start() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return base::fail("cannot create an HTTP/2 session");
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    // Window updates follow what the consumer takes, so a slow reader holds the backend back.
    nghttp2_option_set_no_auto_window_update(option, 1);
    // nghttp2 copies the callbacks and options, so both are freed right below on success and
    // failure alike. `this` goes in as a plain pointer, valid because the destructor deletes
    // session_.
    const int rc = nghttp2_session_client_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (rc != 0) return base::fail("cannot create an HTTP/2 session");
    // Server push is turned off. As window updates wait for the consumer, the window size is also
    // the most unread data one stream can queue: 256 * 1024 = 262144 bytes.
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                               {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 256 * 1024}};
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 2) != 0) {
        return base::fail("cannot start an HTTP/2 session");
    }
    return {};
}

// Ends every open exchange with one error. Streams that have ended or failed already keep their
// own outcome. Everyone who may be asleep is woken, including requests waiting for the peer's
// SETTINGS, since no later frame would do it.
void H2Session::fail_all(const base::Error& error) {
    dead_ = true;
    ping_timer_.cancel();
    // The first cause wins, and send() reports it to requests that come after the failure.
    if (!failure_) failure_ = error;
    for (auto& [id, s] : streams_) {
        if (!s->ended && !s->error) s->error = error;
        s->signal.notify();
        s->drained.notify();
    }
    settings_seen_.notify();
}

// Drains nghttp2's queue onto the transport. Frames must reach the wire in the order nghttp2
// produced them, so one flush does all the writing and others only ask it to go round again.
asio::awaitable<void> H2Session::flush() {
    if (writing_) {
        flush_again_ = true;
        co_return;
    }
    writing_ = true;
    auto self = shared_from_this();
    do {
        // Cleared before draining, not after: a request that comes in while write_all is suspended
        // sets it again and gets another round.
        flush_again_ = false;
        std::string out;
        // Collects all queued frames into one write. The copy is needed because the memory nghttp2
        // returns is valid only until its next call.
        while (!dead_) {
            const uint8_t* data = nullptr;
            const ssize_t n = nghttp2_session_mem_send(session_, &data);
            if (n < 0) {
                fail_all(h2_protocol(std::string("HTTP/2 session error: ") + nghttp2_strerror(static_cast<int>(n))));
                break;
            }
            if (n == 0) break;
            out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        }
        if (!out.empty() && !dead_) {
            auto written = co_await transport_->write_all(out);
            // A failed write may have sent part of a frame, after which the connection cannot be
            // continued for any stream.
            if (!written) fail_all(written.error());
        }
    } while (flush_again_ && !dead_);
    writing_ = false;
}

// Runs for the life of the session: reads, lets nghttp2 parse, and sends what parsing queued.
// Every way out of the loop closes the transport.
asio::awaitable<void> H2Session::read_loop(std::shared_ptr<H2Session> self) {
    std::string buffer(kReadChunk, '\0');
    // Sends the connection preface and our SETTINGS before the first read, as the client has to
    // speak first.
    co_await self->flush();
    while (!self->dead_) {
        auto read = co_await self->transport_->read_some(std::span(buffer.data(), buffer.size()));
        if (!read || *read == 0) {
            self->fail_all(read ? base::Error::io(base::IoKind::unexpected_eof, base::ErrorSide::backend,
                                                  "the backend closed the HTTP/2 connection")
                                : read.error());
            break;
        }
        // The callbacks below run inside this call, so stream state is already up to date when it
        // returns. A negative result is fatal for the session; a fault in a single stream is
        // handled by a reset and does not show here.
        const ssize_t used =
            nghttp2_session_mem_recv(self->session_, reinterpret_cast<const uint8_t*>(buffer.data()), *read);
        if (used < 0) {
            self->fail_all(h2_protocol(std::string("HTTP/2 protocol error from the backend: ") +
                                       nghttp2_strerror(static_cast<int>(used))));
            break;
        }
        // Sends the answers nghttp2 queued while parsing, such as acknowledgements of SETTINGS and
        // PING.
        co_await self->flush();
        // When nghttp2 wants neither to read nor to write, the session is over, and another read
        // would only wait on a finished connection.
        if (nghttp2_session_want_read(self->session_) == 0 && nghttp2_session_want_write(self->session_) == 0) {
            self->fail_all(h2_protocol("the backend ended the HTTP/2 session"));
        }
    }
    self->transport_->close();
}

// With an interval of 30 s and a timeout of 10 s, a ping goes out at 30 s. An answer at 31 s cuts
// the wait short and the next ping follows at 61 s; without an answer the session fails at 40 s.
asio::awaitable<void> H2Session::ping_loop(std::shared_ptr<H2Session> self) {
    boost::system::error_code ec;
    while (!self->dead_) {
        self->ping_timer_.expires_after(*self->ping_interval_);
        // Expiry and cancellation are not told apart by the error code; dead_ is checked after
        // each wait instead.
        co_await self->ping_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (self->dead_) break;
        // An idle connection is not pinged.
        if (self->streams_.empty()) continue;
        if (nghttp2_submit_ping(self->session_, NGHTTP2_FLAG_NONE, nullptr) != 0) break;
        // Set before the flush, because the answer can arrive while the flush is still suspended.
        // The timeout is then waited out in full, but finds the flag cleared.
        self->ping_outstanding_ = true;
        co_await self->flush();
        if (self->dead_) break;
        self->ping_timer_.expires_after(self->ping_timeout_);
        co_await self->ping_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (self->dead_) break;
        if (self->ping_outstanding_) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(self->ping_timeout_).count();
            self->fail_all(base::Error::io(base::IoKind::timed_out, base::ErrorSide::backend,
                                           fmt::format("the backend did not answer an HTTP/2 ping within {} ms", ms)));
            self->transport_->close();
            break;
        }
    }
}

// A block that begins after the final head holds trailers. An interim answer leaves head_done
// unset, so the block after it is still read as a head.
int H2Session::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Session*>(user);
    if (H2Stream* s = self->stream(frame->hd.stream_id); s != nullptr && s->head_done) s->in_trailers = true;
    return 0;
}

// Called once per field, ahead of on_frame_recv for the same block. The failure code returned here
// resets this stream only; the session and its other streams go on.
int H2Session::on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                         const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* self = static_cast<H2Session*>(user);
    H2Stream* s = self->stream(frame->hd.stream_id);
    if (s == nullptr) return 0;
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (++s->fields > kMaxResponseFields) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (s->in_trailers) {
        if (!n.starts_with(':')) s->trailers.append(n, v);
        return 0;
    }
    if (n == ":status") {
        unsigned status = 0;
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), status);
        // The whole value has to be a number from 100 to 999: "20x" stops parsing before its end
        // and is refused, as is "099", which parses to 99.
        if (ec != std::errc() || end != v.data() + v.size() || status < 100 || status > 999) {
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        s->response.status = static_cast<std::uint16_t>(status);
        return 0;
    }
    if (n.starts_with(':')) return 0;
    if (!s->response.headers.append(n, v)) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    return 0;
}

// Runs once a frame is complete. For HEADERS every field has been through on_header by then, so
// the status can be judged here.
int H2Session::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Session*>(user);
    if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
        self->settings_received_ = true;
        self->settings_seen_.notify();
        return 0;
    }
    if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK) != 0) {
        if (self->ping_outstanding_) {
            self->ping_outstanding_ = false;
            self->ping_timer_.cancel();
        }
        return 0;
    }
    if (frame->hd.type == NGHTTP2_GOAWAY) {
        self->dead_ = true;  // no new streams; open ones finish
        if (self->streams_.empty()) self->transport_->close();
        return 0;
    }
    H2Stream* s = self->stream(frame->hd.stream_id);
    if (s == nullptr) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS) {
        // For a 103 followed by a 200, the first block wakes send(), which finds head_done unset
        // and waits again; the second block sets it. Interim fields are thrown away so that they
        // do not end up in the final response.
        if (!s->head_done) {
            if (s->response.status >= 100 && s->response.status < 200) {
                // An interim answer: start over for the final one.
                s->response.headers.clear();
                s->response.status = 0;
                s->fields = 0;
            } else {
                s->head_done = true;
            }
        }
        if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) s->ended = true;
        s->signal.notify();
    } else if (frame->hd.type == NGHTTP2_DATA && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
        s->ended = true;
        s->signal.notify();
    }
    return 0;
}

int H2Session::on_data_chunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                             void* user) {
    auto* self = static_cast<H2Session*>(user);
    H2Stream* s = self->stream(stream_id);
    if (s == nullptr) return 0;
    // Copied because `data` points into the read loop's buffer, which the next read overwrites.
    // The bytes are not reported as consumed until H2Body::next() takes them.
    s->chunks.emplace_back(reinterpret_cast<const char*>(data), len);
    s->signal.notify();
    return 0;
}

// The last callback for a stream, whether it finished, was reset by the backend or was cancelled
// here. An error set earlier stays, so a failed upload is not reported as a backend reset.
int H2Session::on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user) {
    auto* self = static_cast<H2Session*>(user);
    auto it = self->streams_.find(stream_id);
    if (it == self->streams_.end()) return 0;
    H2Stream& s = *it->second;
    if (!s.ended && !s.error) {
        // Even a close with NO_ERROR is a failure when no END_STREAM came first, because the
        // response may be cut short.
        s.error = error_code == NGHTTP2_NO_ERROR
                      ? base::Error::io(base::IoKind::unexpected_eof, base::ErrorSide::backend,
                                        "the backend closed the HTTP/2 stream early")
                      : base::Error::io(
                            base::IoKind::connection_reset, base::ErrorSide::backend,
                            std::string("the backend reset the HTTP/2 stream: ") + nghttp2_http2_strerror(error_code));
    }
    s.ended = true;
    s.signal.notify();
    s.drained.notify();
    // Must follow the notifies: the map may hold the last reference, and `s` would then dangle.
    self->streams_.erase(it);
    if (self->streams_.empty()) self->idle_since_ = std::chrono::steady_clock::now();
    if (self->dead_ && self->streams_.empty()) self->transport_->close();
    return 0;
}

// nghttp2 calls this from within flush() when it can send a DATA frame of the stream. It takes
// bytes from `out`, which the pump or send() has filled.
ssize_t H2Session::read_body(nghttp2_session* session, int32_t stream_id, uint8_t* buf, size_t length, uint32_t* flags,
                             nghttp2_data_source* source, void*) {
    auto* s = static_cast<H2Stream*>(source->ptr);
    // Empty but not finished means wait for the pump. Empty and finished falls through and yields
    // a zero-length DATA frame that ends the body.
    if (s->out.empty() && !s->out_eof) {
        s->deferred = true;
        return NGHTTP2_ERR_DEFERRED;
    }
    // With 20000 bytes queued and room for 16384, the first call sends 16384 and the second the
    // remaining 3616; only the second can mark the end.
    const std::size_t n = std::min(length, s->out.size());
    std::copy_n(s->out.data(), n, buf);
    s->out.erase(0, n);
    if (s->out.empty()) {
        // The pump is woken when the buffer is empty, not as soon as it falls below the high-water
        // mark.
        s->drained.notify();
        if (s->out_eof) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            if (s->out_trailers && !s->out_trailers->empty()) {
                std::vector<nghttp2_nv> nv;
                for (const auto& field : *s->out_trailers) {
                    nv.push_back({const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(field.name.data())),
                                  const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(field.value.data())),
                                  field.name.size(), field.value.size(), NGHTTP2_NV_FLAG_NONE});
                }
                // With trailers queued, the trailing HEADERS frame ends the stream, so this DATA
                // frame must not. If queuing them fails, the DATA frame ends it as usual. nghttp2
                // copies the fields, so `nv` may be local.
                if (nghttp2_submit_trailer(session, stream_id, nv.data(), nv.size()) == 0) {
                    *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
                }
            }
        }
    }
    return static_cast<ssize_t>(n);
}

// Moves the request body into `out` frame by frame. It runs as a task of its own, so cancelling
// the exchange does not interrupt its flushes; it learns of the end from the stream's and the
// session's state.
asio::awaitable<void> H2Session::pump(std::shared_ptr<H2Session> self, std::shared_ptr<H2Stream> stream,
                                      http::Body body) {
    while (!stream->out_eof && !stream->error && !stream->ended) {
        while (stream->out.size() >= kUploadHighWater && !stream->error && !self->dead_)
            co_await stream->drained.wait();
        if (stream->error || self->dead_) break;
        auto frame = co_await body.next();
        if (!frame) {
            base::Error error = std::move(frame.error());
            // An error without a kind becomes a client-side I/O error, so a broken upload is not
            // blamed on the backend.
            if (error.kind() == base::ErrorKind::none) {
                error = base::Error::io(base::IoKind::other, base::ErrorSide::client, error.joined());
            }
            // Recorded before the reset is queued, so that on_stream_close finds it and keeps it.
            stream->error = error;
            if (!self->dead_ && self->stream(stream->id) != nullptr) {
                nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_CANCEL);
            }
            stream->signal.notify();
        } else if (frame->is_data()) {
            stream->out.append(frame->data);
        } else {
            if (frame->is_trailers()) stream->out_trailers = std::move(frame->trailers);
            // A frame that is not data ends the upload, with or without trailers.
            stream->out_eof = true;
        }
        // The stream may have closed while body.next() was suspended, hence the lookup by id
        // before nghttp2 is told to ask for data again.
        if (stream->deferred && !self->dead_ && self->stream(stream->id) != nullptr) {
            stream->deferred = false;
            nghttp2_session_resume_data(self->session_, stream->id);
        }
        co_await self->flush();
    }
}

namespace {

// The response body of one stream; the window opens as the consumer takes data.
class H2Body final : public http::BodySource {
public:
    H2Body(std::shared_ptr<H2Session> session, std::shared_ptr<H2Stream> stream, nghttp2_session* raw)
        : session_(std::move(session)), stream_(std::move(stream)), raw_(raw) {}
    ~H2Body() override;
    asio::awaitable<base::Result<http::Frame>> next() override;
    bool is_end_stream() const override { return done_; }

private:
    std::shared_ptr<H2Session> session_;
    std::shared_ptr<H2Stream> stream_;
    // Belongs to session_, whose reference held here keeps it valid.
    nghttp2_session* raw_;
    // Holds the chunk last handed out, until the next call replaces it.
    std::string current_;
    bool done_ = false;
    bool trailers_sent_ = false;
};

}  // namespace

// Declared after H2Session so the body can reach the session's members through friendship-free
// calls only.
namespace {

// Dropping the body ends the exchange. A session outside the pool served just this one and is
// closed; a pooled one only resets the stream, and not when the body was read to its end or to its
// error.
H2Body::~H2Body() {
    if (!session_->pooled) {
        session_->close();
        return;
    }
    if (!done_) session_->cancel_stream(*stream_);
}

// Queued chunks come first, then an error, then the end. If two chunks arrived before a reset, the
// caller still gets both and sees the error on the third call.
asio::awaitable<base::Result<http::Frame>> H2Body::next() {
    if (done_) co_return http::Frame::make_end();
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    H2Stream& s = *stream_;
    while (true) {
        if (!s.chunks.empty()) {
            current_ = std::move(s.chunks.front());
            s.chunks.pop_front();
            if (session_->usable() || !s.ended) {
                // Gives the bytes back to flow control now that they leave the queue. nghttp2 may
                // queue a WINDOW_UPDATE in response, which the flush after it sends; without it
                // the backend would stall once the window is used up.
                nghttp2_session_consume(raw_, s.id, current_.size());
                session_->flush_soon();
            }
            // An empty data frame tells the consumer nothing, so the loop looks for the next
            // event.
            if (current_.empty()) continue;
            co_return http::Frame::make_data(current_);
        }
        if (s.error) {
            done_ = true;
            co_return std::unexpected(*s.error);
        }
        if (s.ended) {
            if (!trailers_sent_ && !s.trailers.empty()) {
                trailers_sent_ = true;
                done_ = true;
                co_return http::Frame::make_trailers(std::move(s.trailers));
            }
            done_ = true;
            co_return http::Frame::make_end();
        }
        // The stream stays open: dropping the body resets it.
        if (base::is_cancelled(cancellation)) co_return std::unexpected(cancelled_exchange());
        co_await s.signal.wait();
    }
}

}  // namespace

// Submits one request and waits for its response head. `head` and `uri` are references and must
// stay valid until this coroutine finishes.
asio::awaitable<SendResult> H2Session::send(const http::Request& head, const SplitUri& uri, http::Body body) {
    auto self = shared_from_this();
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    const bool connect = head.method.kind() == http::MethodKind::connect;
    const auto* extended = head.extensions.get<http::ConnectProtocol>();
    // Extended CONNECT may be used only if the peer announced it, so this request waits for the
    // peer's SETTINGS. Other requests go out without that wait.
    if (connect && extended != nullptr) {
        // The peer's SETTINGS decide; they come first on every connection.
        while (!settings_received_ && !dead_) {
            if (base::is_cancelled(cancellation)) co_return exchange_failed(cancelled_exchange());
            co_await settings_seen_.wait();
        }
        if (nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL) != 1) {
            co_return exchange_failed(
                h2_protocol("the backend does not accept Extended CONNECT (SETTINGS_ENABLE_CONNECT_PROTOCOL)"));
        }
    }
    if (!usable()) {
        co_return exchange_failed(failure_ ? *failure_ : h2_protocol("the HTTP/2 session is closed"));
    }

    // The head: pseudo-headers first, then the fields an HTTP/2 message may carry.
    std::vector<nghttp2_nv> nv;
    // `nv` holds pointers, not copies: the strings added to it must stay alive and unchanged until
    // nghttp2_submit_request has copied them.
    std::vector<std::string> lowered;
    auto add = [&](std::string_view name, std::string_view value) {
        nv.push_back({const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(name.data())),
                      const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE});
    };
    const std::string method(head.method.name());
    const std::string scheme = uri.target.scheme;
    const std::string path(uri.path);
    std::string authority(uri.authority);
    // A Host header takes precedence over the URI's authority. It travels as :authority, which is
    // why the loop below skips the field itself.
    if (auto host = head.headers.get(http::Token::host)) authority.assign(*host);
    add(":method", method);
    // A plain CONNECT names only an authority; scheme and path belong to ordinary requests and to
    // Extended CONNECT.
    if (!connect || extended != nullptr) {
        add(":scheme", scheme);
        add(":path", path);
    }
    add(":authority", authority);
    if (extended != nullptr) add(":protocol", extended->name);
    for (const auto& field : head.headers) {
        if (field.is(http::Token::host) || (field.flags() & http::kH2Forbidden) != 0) continue;
        // In HTTP/2 `te` may carry no value other than "trailers".
        if (field.is(http::Token::te) && field.value != "trailers") continue;
        // Sensitive fields are marked so that header compression keeps them out of its tables.
        nv.push_back({const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(field.name.data())),
                      const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(field.value.data())), field.name.size(),
                      field.value.size(),
                      field.sensitive ? uint8_t(NGHTTP2_NV_FLAG_NO_INDEX) : uint8_t(NGHTTP2_NV_FLAG_NONE)});
    }
    std::string content_length;
    if (!connect && !body.is_end_stream()) {
        // A body of known size gets its length announced, for example "11" for 11 bytes, unless
        // the caller already set the field.
        if (auto exact = body.size_hint().exact(); exact && !head.headers.contains(http::Token::content_length)) {
            content_length = std::to_string(*exact);
            add("content-length", content_length);
        }
    }

    auto stream = std::make_shared<H2Stream>(transport_->get_executor());
    stream->response.version = http::kHttp2;
    // CONNECT needs a data provider even with an empty body: without one, nghttp2 would end our
    // side of the stream with the request's HEADERS.
    const bool has_body = connect || !body.is_end_stream();
    nghttp2_data_provider provider{};
    // A plain pointer for read_body; the entry in streams_ keeps the stream alive until nghttp2
    // closes it.
    provider.source.ptr = stream.get();
    provider.read_callback = read_body;
    // A body already in memory is handed over whole, which saves the pump task.
    if (auto buffered = body.buffered()) {
        stream->out.assign(*buffered);
        stream->out_eof = true;
        body.mark_buffer_read();
    }
    const std::int32_t id =
        nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(), has_body ? &provider : nullptr, stream.get());
    if (id < 0) {
        co_return exchange_failed(h2_protocol(std::string("cannot send the HTTP/2 request: ") + nghttp2_strerror(id)));
    }
    stream->id = id;
    // Registered before the flush, because the callbacks find the stream by its id and would
    // ignore an answer to an unknown one.
    streams_[id] = stream;
    flush_soon();
    if (has_body && !stream->out_eof) {
        asio::co_spawn(transport_->get_executor(), pump(self, stream, std::move(body)), asio::detached);
    }

    // Each pass rechecks the state, since interim answers, data and cancellation also wake this
    // wait.
    while (!stream->head_done && !stream->error && !stream->ended) {
        if (base::is_cancelled(cancellation)) {
            cancel_stream(*stream);
            co_return exchange_failed(cancelled_exchange());
        }
        co_await stream->signal.wait();
    }
    if (!stream->head_done) {
        co_return exchange_failed(stream->error ? *stream->error
                                                : h2_protocol("the backend ended the stream without a response"));
    }
    http::Response response = std::move(stream->response);
    response.version = http::kHttp2;
    // A response already complete and without content needs no body object tied to the session.
    if (stream->ended && stream->chunks.empty() && !stream->error && stream->trailers.empty()) {
        response.body = http::Body::empty();
    } else {
        response.body = http::Body::from_source(std::make_unique<H2Body>(self, stream, session_));
    }
    co_return response;
}

// Returns without waiting for the backend's SETTINGS; requests can be submitted at once.
base::Result<std::shared_ptr<H2Session>> start_h2(std::unique_ptr<Transport> transport, std::string key,
                                                  const ClientSettings& settings) {
    auto session = std::make_shared<H2Session>(std::move(transport), std::move(key), settings);
    ZG_TRY_STATUS(session->start());
    session->spawn_reader();
    return session;
}

bool h2_usable(const H2Session& session) { return session.usable(); }
void h2_close(H2Session& session) { session.close(); }
std::optional<std::chrono::steady_clock::time_point> h2_idle_since(const H2Session& session) {
    return session.idle_since();
}
// Has to be called before the first exchange ends, because h2_send and the response body close a
// session that is not marked.
void h2_mark_pooled(H2Session& session) { session.pooled = true; }
const std::string& h2_key(const H2Session& session) { return session.key(); }

asio::awaitable<SendResult> h2_send(std::shared_ptr<H2Session> session, const http::Request& head, const SplitUri& uri,
                                    http::Body body) {
    auto result = co_await session->send(head, uri, std::move(body));
    // Closes an unpooled session whose exchange failed or has no body to read. Otherwise the
    // response body still needs the connection and closes it when destroyed.
    if (!session->pooled && (!result || result->body.is_end_stream())) session->close();
    co_return result;
}

}  // namespace upstream
