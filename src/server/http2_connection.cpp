/*
 * Serves one HTTP/2 connection: nghttp2 parses and frames, this code does the I/O and runs the
 * requests. The reader, run(), feeds input to the session, whose callbacks fill Stream objects and
 * spawn a task per accepted request. The task calls the router and leaves the response in its
 * stream, from where read_data() passes it to the session; a single writer coroutine sends what
 * the session produces. They share state without locks, so they must not run in parallel. Whatever
 * gives the session something to send must be followed by signal_write(), and the writer must have
 * ended before finish() frees the session.
 */
#include "server/http2_connection.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/cancelled.h"
#include "base/race.h"
#include "http/h2_message.h"
#include "server/http1_head.h"
#include "server/log.h"
#include "server/waiter.h"
#include "server/write_watch.h"

namespace server {

namespace {

constexpr std::size_t kReadChunk = 16384;
// Output gathered into one write at most (a write may exceed it by one frame).
constexpr std::size_t kGather = 128 * 1024;
// The receive window of one stream: at most this many body bytes can wait for the router before
// the peer has to stop sending on it.
constexpr std::int32_t kInitialWindow = 65535;
// The receive window shared by all streams. It has room for 16 full stream windows (16 x 65535 =
// 1048560).
constexpr std::int32_t kConnectionWindow = 1048576;
// The payload marks the ping sent by start_shutdown(), so on_frame_recv() can tell its
// acknowledgement from others.
constexpr std::uint8_t kDrainPing[8] = {'z', 'g', '-', 'd', 'r', 'a', 'i', 'n'};
// Control frames the session may owe the peer (PING and SETTINGS acknowledgements, stream resets)
// before it counts as a flood: a peer that keeps sending them without reading the answers.
constexpr std::size_t kMaxOwedControlFrames = 1000;
// Once a connection is ending (its input is over: the peer flooded it, the session ended it, the
// peer closed), how long its writes may still take, the one under way and the last frames: a peer
// that reads nothing holds it no longer, one that reads slowly still gets its GOAWAY.
constexpr std::chrono::seconds kEndingGrace{10};
// After the flood's GOAWAY, how long the connection keeps reading (and dropping) what the peer
// still sends, so that closing does not reset it before the GOAWAY has reached the peer.
constexpr std::chrono::seconds kLingerAfterFlood{10};
// What may come meanwhile: the flood the socket buffers held, at most. A peer that sends more after
// the GOAWAY is not reading it.
constexpr std::size_t kMaxDropAfterFlood = 16 * 1024 * 1024;

// GOAWAY(last_stream_id, ENHANCE_YOUR_CALM), written by hand: after a flood the session takes no
// further calls.
std::string enhance_your_calm_goaway(std::int32_t last_stream_id) {
    // The top bit of a stream identifier is reserved and goes out as 0. The payload is two 32-bit
    // big-endian numbers, hence the length of 8: for stream 5 it reads 0 0 0 5, then 0 0 0 11.
    const auto id = static_cast<std::uint32_t>(last_stream_id) & 0x7fffffffu;
    const std::uint32_t code = NGHTTP2_ENHANCE_YOUR_CALM;
    const char frame[17] = {0,
                            0,
                            8,
                            static_cast<char>(NGHTTP2_GOAWAY),
                            0,
                            0,
                            0,
                            0,
                            0,
                            static_cast<char>(id >> 24),
                            static_cast<char>(id >> 16),
                            static_cast<char>(id >> 8),
                            static_cast<char>(id),
                            static_cast<char>(code >> 24),
                            static_cast<char>(code >> 16),
                            static_cast<char>(code >> 8),
                            static_cast<char>(code)};
    return std::string(frame, sizeof frame);
}

using server::Waiter;

}  // namespace

// The deadline is a reference to a field of the owner, which must outlive this object. IdleIo only
// moves it forward; the owner watches it and calls expire() when it has passed.
IdleIo::IdleIo(std::unique_ptr<http::UpgradedIo> inner, Clock::time_point& deadline, Clock::duration period)
    : inner_(std::move(inner)), deadline_(deadline), period_(period) {
    deadline_ = Clock::now() + period_;
}

const char* IdleIo::text(Expiry why) {
    switch (why) {
        case Expiry::idle: return "HTTP/2 connection idle timeout";
        case Expiry::write: return "HTTP/2 connection write timeout";
    }
    return "HTTP/2 connection idle timeout";
}

// The first reason is kept. Closing the inner stream ends the operation under way, which then
// finds expired_ set and reports the timeout instead of the error the close caused.
void IdleIo::expire(Expiry why) {
    if (!expired_) expired_ = why;
    inner_->close();
}

asio::awaitable<base::Result<std::size_t>> IdleIo::read_some(std::span<char> buffer) {
    if (expired_) co_return base::fail(std::string(text(*expired_)));
    auto n = co_await inner_->read_some(buffer);
    // Looked at again because the deadline may have passed while the read was waiting.
    if (expired_) co_return base::fail(std::string(text(*expired_)));
    // A read of zero bytes is the peer's end and does not count as activity.
    if (n && *n > 0) deadline_ = Clock::now() + period_;
    co_return n;
}

asio::awaitable<base::Status> IdleIo::write_all(std::string_view bytes) {
    if (expired_) co_return base::fail(std::string(text(*expired_)));
    auto done = co_await inner_->write_all(bytes);
    if (expired_) co_return base::fail(std::string(text(*expired_)));
    // Writes push the same idle deadline as reads, so a connection that only sends a long response
    // is not idle.
    if (done && !bytes.empty()) deadline_ = Clock::now() + period_;
    co_return done;
}

namespace {

class Connection;

// One request stream, shared by the session (through its stream user data), the stream's task
// and its request body.
struct Stream {
    explicit Stream(std::int32_t stream_id) : id(stream_id) {}

    std::int32_t id;
    // Used for the request's header block first, then cleared and used again for the trailers.
    http::H2RequestBuilder builder;
    bool trailer_block = false;   // the header block being received is the trailers
    bool answered_locally = false;
    http::Request request;
    http::Method method;

    // Request data received, not yet read by the router.
    std::deque<std::string> in;
    std::size_t unconsumed = 0;  // received bytes not yet given back to the flow-control windows
    bool in_end = false;
    std::optional<http::Headers> in_trailers;
    bool body_released = false;  // nobody reads the request body (any more)
    Waiter in_waiter;

    // Response data waiting for the session.
    std::string out;
    // Bytes of `out` before this position have been copied to the session. The string is emptied
    // once the position reaches its end, not after each copy.
    std::size_t out_pos = 0;
    bool out_end = false;
    std::optional<http::Headers> out_trailers;
    // Set when read_data() had nothing to give. The session then leaves the stream alone until
    // resume() is called.
    bool deferred = false;
    bool response_submitted = false;
    bool response_done = false;  // the last byte or the trailers went to the session
    Waiter out_waiter;

    bool closed = false;
    bool reset = false;  // closed before both sides ended
    // Goes with one increment of active_. Whoever takes the count down clears it, so the close of
    // the stream and the end of its task cannot both do so.
    bool counted = false;  // counts against the stream limit
    bool has_task = false;
    asio::cancellation_signal cancel;

    std::size_t out_pending() const { return out.size() - out_pos; }
};

using SessionPtr = std::unique_ptr<nghttp2_session, decltype(&nghttp2_session_del)>;

// The writer, the stream tasks and the request bodies hold shared pointers, so the object can
// outlive finish(). After that session_ is null, which is why methods they call test ended_ before
// touching it.
class Connection final : public LiveConnection, public std::enable_shared_from_this<Connection> {
public:
    Connection(std::unique_ptr<http::UpgradedIo> io, Http2Context ctx)
        : ex_(io->get_executor()), ctx_(std::move(ctx)), session_(nullptr, &nghttp2_session_del) {
        // Built in the body because IdleIo sets read_deadline at once and takes its period from
        // ctx_, which has to be filled first.
        io_ = std::make_unique<IdleIo>(std::move(io), read_deadline, ctx_.idle_timeout);
    }
    ~Connection() override = default;

    static asio::awaitable<void> run(std::shared_ptr<Connection> self);

    void on_read_deadline() override { io_->expire(IdleIo::Expiry::idle); }
    void on_write_deadline() override;
    void begin_shutdown() override;
    void abort() override;

    // For stream tasks and bodies.
    bool ended() const { return ended_; }
    void signal_write() {
        // The flag covers a signal that comes while the writer is not waiting, for example in the
        // middle of a write: it is tested before the writer goes to sleep.
        write_wanted_ = true;
        wake_writer_.wake();
    }
    void consumed(Stream& st, std::size_t n);
    void release_body(Stream& st);
    bool submit_response(Stream& st, http::Response& response);
    void resume(Stream& st);
    void reset_stream(Stream& st, std::uint32_t code);
    void task_done(Stream& st);
    Handler& router() { return *ctx_.router; }

private:
    static asio::awaitable<void> writer(std::shared_ptr<Connection> self);
    static asio::awaitable<void> enhance_your_calm(Connection& c);
    // Writes under the write deadline: the write timeout, or what is left of the ending grace.
    asio::awaitable<base::Status> write(std::string_view bytes);
    // The input is over: what the connection still writes must be out within the ending grace.
    void input_ended();
    static asio::awaitable<void> stream_task(std::shared_ptr<Connection> self, std::shared_ptr<Stream> st);

    bool start_session();
    void start_shutdown();
    void fail(std::string what) {
        // The first error is kept, since later ones tend to be consequences of it.
        if (error_.empty()) error_ = std::move(what);
    }
    void finish();
    Stream* stream_of(std::int32_t id) {
        // The session holds a bare pointer and streams_ owns the stream. The result is null for a
        // refused stream and for one that on_stream_close() has let go.
        return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session_.get(), id));
    }
    void patch_settings(std::string& out);
    // Hands input to the session frame by frame, checking each frame header first; false when the
    // connection cannot go on.
    bool feed(const std::uint8_t* data, std::size_t n);
    bool stream_id_reused(const std::uint8_t* head);
    void spawn_task(Stream& st);

    // Session callbacks.
    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user);
    static int on_header(nghttp2_session*, const nghttp2_frame* frame, nghttp2_rcbuf* name, nghttp2_rcbuf* value,
                         std::uint8_t flags, void* user);
    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user);
    static int on_data_chunk(nghttp2_session*, std::uint8_t flags, std::int32_t stream_id, const std::uint8_t* data,
                             std::size_t len, void* user);
    static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t code, void* user);
    static ssize_t read_data(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void* user);

    void headers_done(Stream& st, const nghttp2_frame& frame);
    void answer_locally(Stream& st, std::uint16_t status);

    asio::any_io_executor ex_;
    std::unique_ptr<IdleIo> io_;
    Http2Context ctx_;
    SessionPtr session_;
    std::unordered_map<std::int32_t, std::shared_ptr<Stream>> streams_;
    std::size_t active_ = 0;  // accepted streams whose work is not over (tasks included)

    // Where the input stands between frames (the session parses; this only finds frame headers).
    std::size_t preface_left_ = 24;
    // Payload bytes of the current frame still to come; at 0 the next bytes belong to a frame
    // header.
    std::size_t frame_left_ = 0;
    std::uint8_t head_[9] = {};
    std::size_t head_len_ = 0;
    std::int32_t highest_client_stream_ = 0;
    // A ring of the last 128 closed stream ids. Unused slots hold 0, which is no stream's id.
    std::array<std::int32_t, 128> recently_closed_{};
    std::size_t closed_next_ = 0;

    std::string out_;
    bool settings_patched_ = false;
    bool write_wanted_ = false;
    bool reader_done_ = false;
    bool writer_done_ = false;
    bool closing_ = false;  // the writer closed the stream: the reader's failure is no error
    Clock::time_point ending_by_ = Clock::time_point::max();  // set once the input is over
    WriteWatch write_watch_;  // the write waiting for the peer
    Waiter wake_writer_;
    Waiter writer_ended_;
    // The peer flooded the session: once the write under way is done, GOAWAY(ENHANCE_YOUR_CALM)
    // and the end.
    bool flooded_ = false;
    std::int32_t last_stream_at_flood_ = 0;

    bool ended_ = false;
    bool aborted_ = false;
    bool client_settings_seen_ = false;
    bool shutdown_pending_ = false;
    bool shutdown_started_ = false;
    std::string error_;
    // Scratch space for header lists, reused by each response and trailer block. The entries point
    // into other strings and are good only until the submit call that follows.
    std::vector<nghttp2_nv> nv_;
    std::vector<http::H2Field> fields_;
    std::string status_text_;
};

// The request body of one stream, read as the router pulls it.
class RequestBody final : public http::BodySource {
public:
    RequestBody(std::shared_ptr<Connection> c, std::shared_ptr<Stream> st) : c_(std::move(c)), st_(std::move(st)) {}

    // The order of the tests matters: queued data comes first, then trailers or the end, and only
    // then failure. Data that arrived before a reset is therefore still delivered.
    asio::awaitable<base::Result<http::Frame>> next() override {
        const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
        Stream& st = *st_;
        for (;;) {
            if (!st.in.empty()) {
                // The chunk moves into a member, so its bytes stay in place until the next call.
                current_ = std::move(st.in.front());
                st.in.pop_front();
                // Window credit goes back only as the router takes data. A router that stops
                // reading lets the stream's window run out, and the peer has to pause.
                c_->consumed(st, current_.size());
                co_return http::Frame::make_data(current_);
            }
            if (st.in_end) {
                if (st.in_trailers) {
                    http::Headers t = std::move(*st.in_trailers);
                    st.in_trailers.reset();
                    co_return http::Frame::make_trailers(std::move(t));
                }
                co_return http::Frame::make_end();
            }
            if (st.reset) co_return base::fail("HTTP/2 stream was reset");
            if (c_->ended() || st.closed) co_return base::fail("HTTP/2 connection closed");
            if (base::is_cancelled(cancellation)) {
                co_return std::unexpected(
                    base::cancelled_error(base::ErrorSide::client, "the request body read was cancelled"));
            }
            co_await st.in_waiter.wait();
        }
    }

    // Trailers still waiting count as more to read.
    bool is_end_stream() const override { return st_->in_end && st_->in.empty() && !st_->in_trailers; }

    // The object deletes itself, so nothing may touch it after this call. Data left unread is
    // given back to the windows first.
    void release() noexcept override {
        c_->release_body(*st_);
        delete this;
    }

private:
    std::shared_ptr<Connection> c_;
    std::shared_ptr<Stream> st_;
    std::string current_;
};

void Connection::consumed(Stream& st, std::size_t n) {
    if (ended_ || n == 0) return;
    // on_stream_close() may have given everything back already. With 3000 bytes queued it returns
    // 3000 and sets unconsumed to 0; a later read of a 1000-byte chunk then gives back nothing,
    // and no credit is counted twice.
    const std::size_t give = std::min(n, st.unconsumed);
    if (give == 0) return;
    st.unconsumed -= give;
    nghttp2_session_consume(session_.get(), st.id, give);
    signal_write();
}

void Connection::release_body(Stream& st) {
    // From now on on_data_chunk() returns the credit of new data at once; what was queued before
    // is returned below.
    st.body_released = true;
    std::size_t queued = 0;
    for (const auto& chunk : st.in) queued += chunk.size();
    st.in.clear();
    consumed(st, queued);
}

bool Connection::start_session() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback2(cbs, &on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &on_stream_close);
    nghttp2_option* opt = nullptr;
    if (nghttp2_option_new(&opt) != 0) {
        nghttp2_session_callbacks_del(cbs);
        return false;
    }
    // The windows reopen only through the consume calls, which ties them to the pace of the
    // router.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    // The session forgets closed streams, so recently_closed_ has to remember them for
    // stream_id_reused().
    nghttp2_option_set_no_closed_streams(opt, 1);
    nghttp2_option_set_max_outbound_ack(opt, kMaxOwedControlFrames);
    nghttp2_session* raw = nullptr;
    const int rv = nghttp2_session_server_new2(&raw, cbs, this, opt);
    // The session has taken over what it needs from the options and callbacks, so both are freed
    // whether or not it was created.
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return false;
    session_.reset(raw);

    // SETTINGS_MAX_CONCURRENT_STREAMS is added to this frame as it leaves (patch_settings): the
    // session itself never refuses a stream, our count of live streams does.
    nghttp2_settings_entry entries[4] = {
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kInitialWindow)},
        {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, 16384},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kHttp2MaxHeaderList},
        {NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL, 1},
    };
    // The extended CONNECT entry stands last, so that passing a count of 3 leaves it out.
    if (nghttp2_submit_settings(raw, NGHTTP2_FLAG_NONE, entries, ctx_.extended_connect ? 4 : 3) != 0) return false;
    // Stream 0 is the connection as a whole. SETTINGS cannot change its window, so this queues a
    // WINDOW_UPDATE of 1048576 - 65535 = 983041 bytes.
    if (nghttp2_session_set_local_window_size(raw, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) != 0) return false;
    return true;
}

bool Connection::stream_id_reused(const std::uint8_t* head) {
    if (head[3] != NGHTTP2_HEADERS) return false;
    // The id is big-endian in bytes 5 to 8, without its reserved top bit: 0 0 1 3 gives 259.
    const std::int32_t id =
        static_cast<std::int32_t>(((std::uint32_t{head[5]} & 0x7f) << 24) | (std::uint32_t{head[6]} << 16) |
                                  (std::uint32_t{head[7]} << 8) | head[8]);
    if (id == 0 || id % 2 == 0) return false;  // the session answers those itself
    if (id > highest_client_stream_) {
        highest_client_stream_ = id;
        return false;
    }
    // HEADERS on a lower stream that is not open: an idle stream closed by a higher one, not a
    // late frame of a stream that just ended (RFC 9113, 5.1.1).
    if (nghttp2_session_find_stream(session_.get(), id) != nullptr) return false;
    // After streams 1 and 7, a HEADERS on 5 is lower than 7, not open and not in the ring, so it
    // is a reuse. One on stream 1 just after its close is in the ring and is left to the session.
    return std::find(recently_closed_.begin(), recently_closed_.end(), id) == recently_closed_.end();
}

// Input may be cut anywhere, so the position is kept in members between calls: first the 24-byte
// preface, then header and payload in turn. Each step passes the session at most the rest of the
// current part.
bool Connection::feed(const std::uint8_t* data, std::size_t n) {
    while (n > 0 && session_) {
        std::size_t k = 0;
        if (preface_left_ > 0) {
            k = std::min(n, preface_left_);
            preface_left_ -= k;
        } else if (frame_left_ > 0) {
            k = std::min(n, frame_left_);
            frame_left_ -= k;
        } else {
            // A header can arrive in pieces. After 4 bytes in one read, head_len_ is 4 and the
            // next read supplies the other 5.
            const std::size_t need = 9 - head_len_;
            k = std::min(n, need);
            std::memcpy(head_ + head_len_, data, k);
            head_len_ += k;
            if (head_len_ == 9) {
                head_len_ = 0;
                // The payload length is 24 bits, big-endian: 0 1 0 is 256. A length of 0 leads
                // straight to the next header.
                frame_left_ = (std::size_t{head_[0]} << 16) | (std::size_t{head_[1]} << 8) | head_[2];
                if (stream_id_reused(head_)) {
                    // The last bytes of this header have not reached the session yet, so it never
                    // acts on the frame. Terminating queues a GOAWAY, which the writer sends after
                    // run() signals it.
                    nghttp2_session_terminate_session(session_.get(), NGHTTP2_PROTOCOL_ERROR);
                    fail("HTTP/2 protocol error: HEADERS on a closed stream");
                    return false;
                }
            }
        }
        const ssize_t rv = nghttp2_session_mem_recv(session_.get(), data, k);
        // The session is not used for output after this. The writer sees flooded_ and sends its
        // own GOAWAY with the stream id saved here.
        if (rv == NGHTTP2_ERR_FLOODED) {
            flooded_ = true;
            last_stream_at_flood_ = nghttp2_session_get_last_proc_stream_id(session_.get());
            fail("HTTP/2 flood: the peer sends control frames without reading the answers");
            return false;
        }
        if (rv < 0) {
            fail(std::string("HTTP/2 protocol error: ") + nghttp2_strerror(static_cast<int>(rv)));
            return false;
        }
        // No callback pauses the session, so a result that is not negative means all k bytes were
        // taken.
        data += k;
        n -= k;
    }
    return session_ != nullptr;
}

void Connection::patch_settings(std::string& out) {
    // Set even when the output does not fit the checks below: the patch is tried on the first
    // output only.
    settings_patched_ = true;
    if (out.size() < 9 || static_cast<unsigned char>(out[3]) != NGHTTP2_SETTINGS || out[4] != 0) return;
    const auto* h = reinterpret_cast<const unsigned char*>(out.data());
    std::size_t length = (std::size_t{h[0]} << 16) | (std::size_t{h[1]} << 8) | h[2];
    if (out.size() < 9 + length) return;
    // An entry is a 16-bit identifier and a 32-bit value. Only the lowest byte of the value is
    // filled, so kHttp2MaxStreams must not exceed 255.
    const char entry[6] = {0, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 0, 0, 0, static_cast<char>(kHttp2MaxStreams)};
    out.insert(9, entry, 6);
    // The header's length has to grow with the payload, or the peer would read the new bytes as
    // the next frame. Three entries of 6 bytes make 18, which becomes 24.
    length += 6;
    out[0] = static_cast<char>((length >> 16) & 0xff);
    out[1] = static_cast<char>((length >> 8) & 0xff);
    out[2] = static_cast<char>(length & 0xff);
}

asio::awaitable<void> Connection::run(std::shared_ptr<Connection> self) {
    Connection& c = *self;
    std::shared_ptr<Counters> counters = c.ctx_.lease ? c.ctx_.lease->counters() : nullptr;
    if (counters) counters->http2_active_connections.fetch_add(1, std::memory_order_relaxed);
    struct ActiveGuard {
        std::shared_ptr<Counters> counters;
        // The gauge goes down however this coroutine ends, including the early return below.
        ~ActiveGuard() {
            if (counters) counters->http2_active_connections.fetch_sub(1, std::memory_order_relaxed);
        }
    } guard{counters};

    if (!c.start_session()) {
        c.fail("HTTP/2 session could not be created");
        c.finish();
        co_return;
    }
    // The completion handler, not the writer itself, records the end, so a writer that ends by an
    // exception is noticed too.
    asio::co_spawn(c.ex_, writer(self), [self](std::exception_ptr) {
        self->writer_done_ = true;
        self->writer_ended_.wake();
    });

    std::unique_ptr<char[]> buffer(new char[kReadChunk]);
    try {
        for (;;) {
            auto n = co_await c.io_->read_some(std::span<char>(buffer.get(), kReadChunk));
            if (!n) {
                // When the writer has closed the stream, the failed read is the expected way out
                // of this loop.
                if (!c.closing_) c.fail(n.error().joined());
                break;
            }
            if (*n == 0) break;  // the peer closed
            // Reading goes on while a write waits for the peer: what the input makes the session
            // owe is bounded by the session (a flood ends the connection), not by the peer's reads.
            if (c.ended_ || !c.session_) break;
            const bool fed = c.feed(reinterpret_cast<const std::uint8_t*>(buffer.get()), *n);
            // Signalled even when feed() failed, since the session may have queued a GOAWAY that
            // should still go out.
            c.signal_write();
            if (!fed) break;
            // The session wants no more input once it is terminated, or after a GOAWAY when no
            // stream is left.
            if (!nghttp2_session_want_read(c.session_.get())) break;
        }
    } catch (...) {
        c.fail("HTTP/2 connection task cancelled");
    }
    c.reader_done_ = true;
    c.input_ended();
    // The writer may be asleep and must wake to see reader_done_. finish() frees the session that
    // the writer uses, so its end is awaited first.
    c.signal_write();
    while (!c.writer_done_) co_await c.writer_ended_.wait();
    c.finish();
}

asio::awaitable<void> Connection::writer(std::shared_ptr<Connection> self) {
    Connection& c = *self;
    for (;;) {
        if (c.ended_ || !c.session_ || c.aborted_) break;
        // Tested before the session is asked for output, also when the flood came while a write
        // was waiting.
        if (c.flooded_) {
            co_await enhance_your_calm(c);
            break;
        }
        // Cleared before the session is drained: a signal that comes during the write below sets
        // it again and keeps the writer from sleeping over new output.
        c.write_wanted_ = false;
        c.out_.clear();
        bool failed = false;
        while (c.out_.size() < kGather) {
            const std::uint8_t* data = nullptr;
            const ssize_t n = nghttp2_session_mem_send(c.session_.get(), &data);
            if (n < 0) {
                c.fail(std::string("HTTP/2 session failed: ") + nghttp2_strerror(static_cast<int>(n)));
                failed = true;
                break;
            }
            if (n == 0) break;
            // The session's pointer is good only until its next call, so the bytes are copied.
            // This also joins small frames into one write.
            c.out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        }
        if (!c.out_.empty()) {
            if (!c.settings_patched_) c.patch_settings(c.out_);
            auto done = co_await c.write(c.out_);
            if (!done) {
                c.fail(done.error().joined());
                break;
            }
            // What was gathered before the session failed has still been sent.
            if (failed) break;
            continue;
        }
        if (failed) break;
        // With the input over, the writer stops as soon as there is nothing to send. Streams whose
        // response is not ready by then are dropped by finish().
        if (c.reader_done_) break;
        // The session is finished in both directions, as after a GOAWAY with the last stream gone.
        if (!nghttp2_session_want_read(c.session_.get()) && !nghttp2_session_want_write(c.session_.get())) break;
        if (!c.write_wanted_) co_await c.wake_writer_.wait();
    }
    // Ends the reader too.
    c.closing_ = true;
    c.io_->close();
}

asio::awaitable<base::Status> Connection::write(std::string_view bytes) {
    // One write runs at a time, as the writer and the flood path it calls are the only users, so a
    // single deadline is enough. The value max() means that no write is waiting.
    write_deadline = write_watch_.start(Clock::now(), ctx_.write_timeout, ending_by_);
    auto done = co_await io_->write_all(bytes);
    write_deadline = Clock::time_point::max();
    co_return done;
}

void Connection::on_write_deadline() {
    // Passing the deadline is not yet a timeout. Only when the watch offers no new one is the
    // stream closed, which also ends the waiting write.
    if (auto next = write_watch_.look(io_->native_socket(), Clock::now())) {
        write_deadline = *next;  // the peer takes what is written, if slowly
        return;
    }
    io_->expire(IdleIo::Expiry::write);
}

void Connection::input_ended() {
    // Only the first call starts the grace; later ones must not extend it.
    if (ending_by_ != Clock::time_point::max()) return;
    ending_by_ = Clock::now() + kEndingGrace;
    // A write already waiting for the peer is held to the grace too.
    if (write_deadline != Clock::time_point::max()) {
        write_watch_.cap(ending_by_);
        // A deadline 30 seconds away is cut to 10, one 4 seconds away stays as it is.
        write_deadline = std::min(write_deadline, ending_by_);
    }
}

asio::awaitable<void> Connection::enhance_your_calm(Connection& c) {
    if (!co_await c.write(enhance_your_calm_goaway(c.last_stream_at_flood_))) co_return;
    // Only the sending side is shut, so the peer's remaining input can still be read and dropped.
    if (!co_await c.io_->shutdown_send()) co_return;
    auto drop_input = [](IdleIo& io) -> asio::awaitable<void> {
        std::unique_ptr<char[]> scratch(new char[kReadChunk]);
        // Bounded in bytes here and in time by the caller: 16 MiB is 1024 full reads of 16 KiB.
        for (std::size_t dropped = 0; dropped < kMaxDropAfterFlood;) {
            auto n = co_await io.read_some(std::span<char>(scratch.get(), kReadChunk));
            if (!n || *n == 0) co_return;
            dropped += *n;
        }
    };
    (void)co_await base::run_until(base::Until::after(kLingerAfterFlood), drop_input(*c.io_));
}

void Connection::finish() {
    if (ended_) return;
    // Set before any waiter is woken, so tasks and bodies that resume find the connection over and
    // leave the session alone.
    ended_ = true;
    io_->close();
    read_deadline = Clock::time_point::max();
    write_deadline = Clock::time_point::max();
    // Streams still open: their reads fail from now on and their output is dropped; a request
    // still being answered is dropped where it waits, as when its stream is reset.
    for (auto& [id, st] : streams_) {
        st->closed = true;
        // A body whose end has already arrived can still be read to that end; only a cut-off one
        // reports a reset.
        if (!st->in_end) st->reset = true;
        st->in_waiter.wake();
        st->out_waiter.wake();
        // A task whose response has gone to the session in full may finish its handler's work,
        // unless the connection was aborted.
        if (st->has_task && (aborted_ || !st->response_done)) st->cancel.emit(asio::cancellation_type::terminal);
    }
    // Tasks and request bodies hold their own shared pointers, so their streams live on after
    // this.
    streams_.clear();
    session_.reset();
    // Errors during a shutdown or an abort are expected and are not logged.
    if (!error_.empty() && !shutdown_started_ && !aborted_ && !ctx_.shutdown.is_cancelled()) {
        const auto& log = server_log();
        if (log->should_log(spdlog::level::debug)) log->debug("HTTP/2 connection closed error={}", error_);
    }
    leave();
}

void Connection::begin_shutdown() {
    if (ended_) return;
    // Before the client's SETTINGS has come the wish is only noted; on_frame_recv() starts the
    // shutdown when it arrives.
    if (!client_settings_seen_) {
        shutdown_pending_ = true;
        return;
    }
    start_shutdown();
}

void Connection::start_shutdown() {
    if (shutdown_started_ || !session_) return;
    shutdown_started_ = true;
    // A graceful end takes two steps. The notice is a GOAWAY with the highest possible stream id,
    // which refuses nothing yet. The acknowledged ping then shows that the client has had time to
    // see it, and on_frame_recv() sends the final GOAWAY. Requests sent in between are still
    // served.
    nghttp2_submit_shutdown_notice(session_.get());
    nghttp2_submit_ping(session_.get(), NGHTTP2_FLAG_NONE, kDrainPing);
    signal_write();
}

void Connection::abort() {
    if (aborted_) return;
    aborted_ = true;
    for (auto& [id, st] : streams_) {
        if (st->has_task) st->cancel.emit(asio::cancellation_type::terminal);
    }
    // Nothing is freed here: the close makes the reader's read fail, and run() then goes through
    // finish() as usual.
    io_->close();
    wake_writer_.wake();
}

int Connection::on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto& c = *static_cast<Connection*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    const std::int32_t id = frame->hd.stream_id;
    // A header block on a stream that is already open holds trailers. A refused stream has no
    // Stream object, and its block is ignored.
    if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
        if (Stream* st = c.stream_of(id)) {
            st->trailer_block = true;
            st->builder.clear();
        }
        return 0;
    }
    // active_ also counts closed streams whose task is still running, so opening and resetting
    // streams quickly does not get a client more handlers than the limit.
    if (c.active_ >= kHttp2MaxStreams) {
        // Refused; the rest of its header block is decoded (HPACK state) and dropped.
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
        return 0;
    }
    auto st = std::make_shared<Stream>(id);
    st->builder.set_limit(kHttp2MaxHeaderList);
    st->counted = true;
    ++c.active_;
    // The bare pointer is taken before the shared one moves into streams_. It stays good until
    // on_stream_close() clears it.
    nghttp2_session_set_stream_user_data(session, id, st.get());
    c.streams_.emplace(id, std::move(st));
    return 0;
}

int Connection::on_header(nghttp2_session*, const nghttp2_frame* frame, nghttp2_rcbuf* name, nghttp2_rcbuf* value,
                          std::uint8_t flags, void* user) {
    auto& c = *static_cast<Connection*>(user);
    Stream* st = c.stream_of(frame->hd.stream_id);
    // Headers of a refused stream end up here and are dropped.
    if (!st) return 0;
    const nghttp2_vec n = nghttp2_rcbuf_get_buf(name);
    const nghttp2_vec v = nghttp2_rcbuf_get_buf(value);
    st->builder.add(std::string_view(reinterpret_cast<const char*>(n.base), n.len),
                    std::string_view(reinterpret_cast<const char*>(v.base), v.len),
                    (flags & NGHTTP2_NV_FLAG_NO_INDEX) != 0);
    return 0;
}

int Connection::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& c = *static_cast<Connection*>(user);
    switch (frame->hd.type) {
        case NGHTTP2_HEADERS: {
            Stream* st = c.stream_of(frame->hd.stream_id);
            // The session reports a HEADERS frame only after its CONTINUATION frames, so the
            // builder holds the whole block by now.
            if (st) c.headers_done(*st, *frame);
            break;
        }
        case NGHTTP2_DATA: {
            Stream* st = c.stream_of(frame->hd.stream_id);
            if (st && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
                // The frame's data has already passed through on_data_chunk(), so the end is
                // marked after the last chunk is queued.
                st->in_end = true;
                st->in_waiter.wake();
            }
            break;
        }
        case NGHTTP2_SETTINGS:
            if (!(frame->hd.flags & NGHTTP2_FLAG_ACK)) {
                c.client_settings_seen_ = true;
                if (c.shutdown_pending_) c.start_shutdown();
            }
            break;
        case NGHTTP2_PING:
            // Only the acknowledgement of our own shutdown ping counts. The GOAWAY now names the
            // last stream really processed, and the client may retry later ones elsewhere.
            if ((frame->hd.flags & NGHTTP2_FLAG_ACK) && c.shutdown_started_ &&
                std::memcmp(frame->ping.opaque_data, kDrainPing, 8) == 0) {
                nghttp2_submit_goaway(c.session_.get(), NGHTTP2_FLAG_NONE,
                                      nghttp2_session_get_last_proc_stream_id(c.session_.get()), NGHTTP2_NO_ERROR,
                                      nullptr, 0);
            }
            break;
        default: break;
    }
    return 0;
}

void Connection::answer_locally(Stream& st, std::uint16_t status) {
    // No task is started for this stream. The two flags make later header blocks be ignored and
    // body data be returned to the windows on arrival.
    st.answered_locally = true;
    st.body_released = true;
    http::Response response;
    response.status = status;
    response.headers.append(http::Token::cache_control, "no-store");
    submit_response(st, response);
}

void Connection::headers_done(Stream& st, const nghttp2_frame& frame) {
    const bool end_stream = (frame.hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (st.trailer_block) {
        if (st.builder.too_large()) {
            reset_stream(st, NGHTTP2_PROTOCOL_ERROR);
            return;
        }
        auto trailers = st.builder.finish_trailers();
        st.builder.clear();
        if (!trailers) {
            reset_stream(st, NGHTTP2_PROTOCOL_ERROR);
            return;
        }
        // Trailers are kept only for a body that someone may still read; the end is marked in
        // either case.
        if (!st.body_released) st.in_trailers = std::move(*trailers);
        st.in_end = true;
        st.in_waiter.wake();
        return;
    }
    if (st.answered_locally || st.has_task) return;
    if (st.builder.too_large()) {
        st.builder.clear();
        if (end_stream) st.in_end = true;
        // A request that is too large gets a proper 431, whereas trailers that are too large reset
        // the stream: their request is already with the router.
        answer_locally(st, 431);
        return;
    }
    http::Request& request = st.request;
    if (!st.builder.finish(request)) {
        st.builder.clear();
        reset_stream(st, NGHTTP2_PROTOCOL_ERROR);
        return;
    }
    st.builder.clear();
    // Kept apart from the request, which belongs to the handler from here on: submit_response()
    // needs the method to know whether the response may have content.
    st.method = request.method;
    http::Extensions& ext = request.extensions;
    ext.insert(PeerAddr{ctx_.peer});
    ext.insert(LocalAddr{ctx_.local});
    ext.insert(Transport{ctx_.transport});
    ext.insert(ctx_.lease);
    ext.insert(ServerShutdown{ctx_.shutdown});
    auto shared = streams_.find(st.id);
    if (shared == streams_.end()) return;
    if (end_stream) {
        st.in_end = true;
    } else {
        // The body source shares ownership of connection and stream, so the router may go on
        // holding it after either is closed.
        request.body = http::Body::from_source(std::make_unique<RequestBody>(shared_from_this(), shared->second));
    }
    spawn_task(st);
}

void Connection::spawn_task(Stream& st) {
    auto found = streams_.find(st.id);
    if (found == streams_.end()) return;
    // Set before the spawn, because on_data_chunk() queues body data only for a stream that has a
    // task.
    st.has_task = true;
    // The spawn uses the stream's cancellation signal until its completion handler has returned:
    // the handler keeps the stream and lets it go in a later step.
    asio::co_spawn(
        ex_, stream_task(shared_from_this(), found->second),
        asio::bind_cancellation_slot(st.cancel.slot(), [ex = ex_, keep = found->second](std::exception_ptr) mutable {
            asio::post(ex, [k = std::move(keep)] {});
        }));
}

asio::awaitable<void> Connection::stream_task(std::shared_ptr<Connection> self, std::shared_ptr<Stream> st) {
    // Runs on every way out, exceptions and cancellation included. The parameters hold the shared
    // pointers, so both references stay good until then.
    struct Done {
        Connection& c;
        Stream& st;
        ~Done() { c.task_done(st); }
    } done{*self, *st};
    std::optional<http::Response> answer;
    if (st->closed || self->ended_) co_return;
    try {
        auto op = self->router().handle(st->request);
        answer.emplace(co_await std::move(op));
    } catch (const std::exception& e) {
        // Once the stream is gone an exception is most likely its cancellation, and there is
        // nobody left to answer.
        if (st->closed || self->ended_) co_return;
        server_log()->error("request handler failed: {}", e.what());
    } catch (...) {
        if (st->closed || self->ended_) co_return;
        server_log()->error("request handler failed: unknown exception");
    }
    // A handler that threw is answered with a bare 500.
    if (!answer) {
        answer.emplace();
        answer->status = 500;
    }
    // True is returned only when a body is left to stream; buffered and empty responses are
    // complete at this point.
    if (!self->submit_response(*st, *answer)) co_return;
    // Streaming: the body is pulled as the session takes what is buffered.
    http::Body& body = answer->body;
    for (;;) {
        auto frame = co_await body.next();
        if (st->closed || self->ended_) co_return;
        if (!frame) {
            // The status has already been submitted and cannot change, so a failing body can only
            // be shown by resetting the stream.
            self->reset_stream(*st, NGHTTP2_INTERNAL_ERROR);
            co_return;
        }
        if (frame->is_data()) {
            // Waits only while something is pending, so a single piece larger than
            // kHttp2SendBuffer is accepted once the buffer is empty instead of waiting for ever.
            while (st->out_pending() > 0 && st->out_pending() + frame->data.size() > kHttp2SendBuffer) {
                co_await st->out_waiter.wait();
                if (st->closed || self->ended_) co_return;
            }
            if (st->out_pos == st->out.size()) {
                st->out.clear();
                st->out_pos = 0;
            }
            st->out.append(frame->data);
            self->resume(*st);
            continue;
        }
        if (frame->is_trailers()) st->out_trailers = std::move(frame->trailers);
        // The end is marked before resume(), so that read_data() finds it when the session asks
        // again, even with no bytes left.
        st->out_end = true;
        self->resume(*st);
        co_return;
    }
}

void Connection::task_done(Stream& st) {
    st.has_task = false;
    // The request's body can hold a shared pointer back to this stream. Dropping the request
    // breaks that cycle, which would keep both alive.
    st.request = http::Request();
    // For a stream with a task the place is freed here and not at its close: a request the client
    // has reset still counts while its handler runs.
    if (st.counted) {
        st.counted = false;
        --active_;
    }
}

void Connection::resume(Stream& st) {
    if (ended_ || st.closed) return;
    // The session is told to resume only after a deferral. Otherwise it still has the stream in
    // its queue and will ask for data by itself.
    if (st.deferred) {
        st.deferred = false;
        nghttp2_session_resume_data(session_.get(), st.id);
    }
    signal_write();
}

void Connection::reset_stream(Stream& st, std::uint32_t code) {
    if (ended_ || st.closed) return;
    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, st.id, code);
    signal_write();
}

bool Connection::submit_response(Stream& st, http::Response& response) {
    // A stream gets one response. False tells the task that nothing is left for it to send.
    if (ended_ || st.closed || st.response_submitted) return false;
    st.response_submitted = true;
    // Interim codes below 200 cannot stand as the final response, so they become a 500 like other
    // values out of range.
    if (response.status < 200 || response.status > 999) {
        response = http::Response();
        response.status = 500;
    }
    const bool no_content = http::h2_response_without_content(st.method, response.status);
    const http::SizeHint hint = response.body.size_hint();
    std::string length_text;
    if (!no_content && !response.headers.contains(http::Token::content_length)) {
        // A body of known size gets a content-length unless the handler set one; with only a
        // bounded or unknown size it goes out without.
        if (auto exact = hint.exact()) length_text = std::to_string(*exact);
    }
    http::h2_response_fields(response, http_date(), status_text_, fields_);
    if (!length_text.empty()) fields_.push_back({"content-length", length_text, false});
    nv_.clear();
    // The entries only point at the names and values. The headers, fields_, status_text_ and
    // length_text must stay unchanged until the submit call, which makes its own copy.
    for (const auto& f : fields_) {
        nghttp2_nv nv;
        nv.name = const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(f.name.data()));
        nv.namelen = f.name.size();
        nv.value = const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(f.value.data()));
        nv.valuelen = f.value.size();
        // Sensitive values are marked so that HPACK never puts them into a compression table.
        nv.flags = f.sensitive ? NGHTTP2_NV_FLAG_NO_INDEX : NGHTTP2_NV_FLAG_NONE;
        nv_.push_back(nv);
    }
    bool streaming = false;
    int rv = 0;
    if (no_content || (response.body.is_end_stream() && !response.body.source())) {
        response.body = http::Body();
        st.out_end = true;
        st.response_done = true;
        // With no data provider the session ends the stream on the HEADERS frame itself, so the
        // response is complete at once.
        rv = nghttp2_submit_response(session_.get(), st.id, nv_.data(), nv_.size(), nullptr);
    } else {
        if (auto bytes = response.body.buffered()) {
            // A buffered body is copied whole into the stream, and the task can end while the
            // session is still sending it.
            st.out.assign(*bytes);
            st.out_end = true;
            response.body = http::Body();
        } else {
            streaming = true;
        }
        nghttp2_data_provider provider;
        // The session keeps this bare pointer for read_data(). The stream stays in streams_ until
        // on_stream_close(), after which it is asked for no more.
        provider.source.ptr = &st;
        provider.read_callback = &read_data;
        rv = nghttp2_submit_response(session_.get(), st.id, nv_.data(), nv_.size(), &provider);
    }
    signal_write();
    if (rv != 0) return false;
    return streaming;
}

ssize_t Connection::read_data(nghttp2_session* session, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                              std::uint32_t* flags, nghttp2_data_source* source, void* user) {
    auto& c = *static_cast<Connection*>(user);
    Stream& st = *static_cast<Stream*>(source->ptr);
    const std::size_t pending = st.out_pending();
    // With 20000 bytes pending and a length of 16384, the first call gives 16384 and the next
    // 3616. If out_end is set, that second call also carries the end.
    const std::size_t n = std::min(pending, length);
    if (n > 0) {
        std::memcpy(buf, st.out.data() + st.out_pos, n);
        st.out_pos += n;
        if (st.out_pos == st.out.size()) {
            st.out.clear();
            st.out_pos = 0;
        }
        // Space was freed, so a task held back by kHttp2SendBuffer can add more.
        st.out_waiter.wake();
    }
    if (st.out_pending() == 0 && st.out_end) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        st.response_done = true;
        if (st.out_trailers) {
            http::h2_trailer_fields(*st.out_trailers, c.fields_);
            if (!c.fields_.empty()) {
                c.nv_.clear();
                for (const auto& f : c.fields_) {
                    nghttp2_nv nv;
                    nv.name = const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(f.name.data()));
                    nv.namelen = f.name.size();
                    nv.value = const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(f.value.data()));
                    nv.valuelen = f.value.size();
                    nv.flags = f.sensitive ? NGHTTP2_NV_FLAG_NO_INDEX : NGHTTP2_NV_FLAG_NONE;
                    c.nv_.push_back(nv);
                }
                // With trailers queued, the DATA frame must not end the stream, because their
                // HEADERS frame does. If there are none to send or the submit fails, the DATA
                // frame ends it as usual.
                if (nghttp2_submit_trailer(session, stream_id, c.nv_.data(), c.nv_.size()) == 0) {
                    *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
                }
            }
            st.out_trailers.reset();
        }
        return static_cast<ssize_t>(n);
    }
    if (n == 0) {
        // Nothing to send, but the body is not over. Returning 0 without the end flag would
        // produce empty frames; the deferral parks the stream until resume().
        st.deferred = true;
        return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(n);
}

int Connection::on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                              std::size_t len, void* user) {
    auto& c = *static_cast<Connection*>(user);
    Stream* st = c.stream_of(stream_id);
    if (!st || st->body_released || !st->has_task) {
        // Nobody reads this stream's data: it is given back to the windows at once.
        nghttp2_session_consume(session, stream_id, len);
        return 0;
    }
    st->in.emplace_back(reinterpret_cast<const char*>(data), len);
    // This credit is still owed to the peer. It goes back as the router reads, or at the latest
    // when the stream closes, so the queue cannot outgrow the stream's window.
    st->unconsumed += len;
    st->in_waiter.wake();
    return 0;
}

int Connection::on_stream_close(nghttp2_session* session, std::int32_t stream_id, std::uint32_t, void* user) {
    auto& c = *static_cast<Connection*>(user);
    // The index wraps around: the 129th close overwrites slot 0.
    c.recently_closed_[c.closed_next_++ % c.recently_closed_.size()] = stream_id;
    auto found = c.streams_.find(stream_id);
    if (found == c.streams_.end()) return 0;
    // The pointer is moved out before the erase, so the stream lives to the end of this function
    // even if nobody else holds it.
    std::shared_ptr<Stream> st = std::move(found->second);
    c.streams_.erase(found);
    nghttp2_session_set_stream_user_data(session, stream_id, nullptr);
    st->closed = true;
    // Both directions must have ended for a clean close; otherwise a body reader has to learn that
    // its data is incomplete.
    if (!st->in_end || !st->response_done) st->reset = true;
    // Data still queued for a reader is given back to the connection's window now.
    if (st->unconsumed > 0) {
        // Only the connection's window matters now that the stream's own is gone. Without this,
        // each upload cut short would shrink the window for all other streams.
        nghttp2_session_consume_connection(session, st->unconsumed);
        st->unconsumed = 0;
    }
    st->in_waiter.wake();
    st->out_waiter.wake();
    if (st->has_task) {
        // A handler whose response is still unfinished is stopped. The place it takes in active_
        // is freed by task_done(), and only a stream without a task gives it back here.
        if (!st->response_done) st->cancel.emit(asio::cancellation_type::terminal);
    } else if (st->counted) {
        st->counted = false;
        --c.active_;
    }
    return 0;
}

}  // namespace

asio::awaitable<void> http2_connection(std::shared_ptr<ConnectionSet> set, std::unique_ptr<http::UpgradedIo> io,
                                       Http2Context context) {
    auto c = std::make_shared<Connection>(std::move(io), std::move(context));
    // The set is given a bare pointer. run() holds the connection until finish() has called
    // leave(), on the path where the session could not be created as well.
    if (set) set->add(c.get());
    co_await Connection::run(std::move(c));
}

}  // namespace server
