#include "server/http1_connection.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <utility>

#include <poll.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>

#include "base/cancelled.h"
#include "base/logging.h"
#include "base/next_turn.h"
#include "http/status.h"
#include "server/h2c.h"
#include "server/http2_connection.h"
#include "server/tcp_upgraded_io.h"

namespace server {

namespace {

using tcp = asio::ip::tcp;

constexpr std::size_t kInitialBuffer = 16 * 1024;
// An unread request body is read and dropped up to this size to keep the connection; a larger
// rest closes it instead.
constexpr std::size_t kMaxDiscard = 1024 * 1024;
// After the last response of a connection whose peer may still be sending, its bytes are read
// and dropped for this long before closing, so that the close does not reset the response.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kMaxLinger = 256 * 1024;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// A connection waiting for its next request parks at once (its task ends) until it has served
// this many requests; from then on its task waits up to kParkAfter first.
constexpr std::uint8_t kServedBeforeHotWaits = 2;
constexpr auto kParkAfter = std::chrono::milliseconds(500);
// While a request is answered, how often the connection looks whether its client has gone.
constexpr auto kPeerCheckEvery = std::chrono::seconds(1);

// Whether the peer has closed its sending side or the connection failed, without reading: a
// request still buffered, or a TLS closing alert, does not hide it.
bool peer_has_closed(int fd) {
    pollfd p{.fd = fd, .events = POLLIN | POLLRDHUP, .revents = 0};
    if (::poll(&p, 1, 0) != 1) return false;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

const std::shared_ptr<spdlog::logger>& server_log() {
    static const auto log = base::logging::get("zel_gate::server");
    return log;
}

asio::const_buffer bytes_of(std::string_view s) { return {s.data(), s.size()}; }

bool would_block(const boost::system::error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// A request line that is well formed but names a version other than HTTP/1.x
// ("GET / HTTP/2.0"): answered 505 rather than 400.
bool names_other_version(std::string_view head) {
    const std::string_view line = head.substr(0, head.find("\r\n"));
    if (line.size() < 9) return false;
    const std::string_view v = line.substr(line.size() - 9);
    return v.starts_with(" HTTP/") && digit(v[6]) && v[7] == '.' && digit(v[8]) && v[6] != '1';
}

}  // namespace

// The body of the current request, pulled from the connection's socket by whoever holds it. It
// refers to the connection weakly: a read holds the connection for its duration only.
class RequestBody final : public http::BodySource {
public:
    explicit RequestBody(std::weak_ptr<Http1Connection> connection) : connection_(std::move(connection)) {}

    asio::awaitable<base::Result<http::Frame>> next() override {
        if (ended_) co_return http::Frame::make_end();
        auto c = connection_.lock();
        if (!c || c->body_ != this) co_return base::fail("request body is no longer available");
        if (busy_) co_return base::fail("request body is already being read");
        busy_ = true;
        auto frame = co_await c->pull_body();
        busy_ = false;
        if (!frame || frame->is_end()) ended_ = true;
        if (c->phase_ == Http1Connection::Phase::ended || c->body_ != this) {
            // The connection ended or let go of this body while the read was in flight: keep
            // what the frame points at past the connection.
            storage_ = c->buffer_.storage();
            connection_.reset();
        }
        co_return frame;
    }

    http::SizeHint size_hint() const override {
        if (ended_) return http::SizeHint::exactly(0);
        if (auto c = connection_.lock(); c && c->body_ == this && c->ex_ && c->ex_->parser) {
            if (auto rest = c->ex_->parser->content_length_remaining()) return http::SizeHint::exactly(*rest);
        }
        return {};
    }

    bool is_end_stream() const override { return ended_; }

    void release() noexcept override {
        if (auto c = connection_.lock(); c && c->body_ == this) c->body_ = nullptr;
        delete this;
    }

    // The connection lets go of this body; views of its buffer stay valid through `storage`.
    void detach(std::shared_ptr<char[]> storage) {
        connection_.reset();
        storage_ = std::move(storage);
    }

private:
    std::weak_ptr<Http1Connection> connection_;
    std::shared_ptr<char[]> storage_;
    bool busy_ = false;
    bool ended_ = false;
};

Http1Connection::Http1Connection(tcp::socket socket, ConnectionContext context, std::string_view preload)
    : socket_(std::move(socket)), ctx_(std::move(context)), buffer_(kInitialBuffer) {
    if (!preload.empty()) {
        const auto space = buffer_.prepare(ctx_.shared->settings.max_buffer_bytes);
        const std::size_t n = std::min(space.size(), preload.size());
        std::memcpy(space.data(), preload.data(), n);
        buffer_.commit(n);
    }
    set_up();
}

Http1Connection::Http1Connection(std::unique_ptr<tls::Stream> stream, ConnectionContext context)
    : socket_(stream->socket().get_executor()),
      tls_(std::move(stream)),
      ctx_(std::move(context)),
      buffer_(kInitialBuffer) {
    set_up();
}

void Http1Connection::set_up() {
    // Direct reads and writes never block the worker. (A TLS stream has set it already; each
    // setting is a system call.)
    if (!sock().non_blocking()) {
        boost::system::error_code ec;
        sock().non_blocking(true, ec);
    }
    begin_head(true);
}

std::size_t Http1Connection::read_direct(std::span<char> space, boost::system::error_code& ec) {
    if (tls_) return tls_->read_now(space, ec);
    return socket_.read_some(asio::buffer(space.data(), space.size()), ec);
}

namespace {

// The most plaintext one TLS record carries.
constexpr std::size_t kTlsRecordPlaintext = 16 * 1024;

std::array<char, kTlsRecordPlaintext>& tls_gather_space() {
    thread_local std::array<char, kTlsRecordPlaintext> space;
    return space;
}

}  // namespace

std::size_t Http1Connection::write_direct(std::span<const asio::const_buffer> buffers, boost::system::error_code& ec) {
    if (!tls_) return socket_.write_some(buffers, ec);
    // Pieces smaller than a record (a head and a short body, chunk framing) are gathered into one
    // record, so they leave in one socket write. The same buffers always give the same first
    // record: a retry after would_block hands OpenSSL the bytes of the record it keeps pending.
    ec = {};
    std::size_t total = 0;
    std::size_t index = 0;
    std::size_t offset = 0;  // into buffers[index]: the first byte not yet written
    for (;;) {
        while (index < buffers.size() && offset == buffers[index].size()) {
            ++index;
            offset = 0;
        }
        if (index == buffers.size()) return total;
        const char* first = static_cast<const char*>(buffers[index].data()) + offset;
        const std::size_t first_size = buffers[index].size() - offset;
        std::span<const char> record(first, first_size);
        if (first_size < kTlsRecordPlaintext && index + 1 < buffers.size()) {
            auto& space = tls_gather_space();
            std::size_t filled = 0;
            for (std::size_t i = index, skip = offset; i < buffers.size() && filled < space.size(); ++i, skip = 0) {
                const std::size_t n = std::min(buffers[i].size() - skip, space.size() - filled);
                std::memcpy(space.data() + filled, static_cast<const char*>(buffers[i].data()) + skip, n);
                filled += n;
            }
            record = std::span<const char>(space.data(), filled);
        }
        boost::system::error_code wec;
        std::size_t n = tls_->write_now(record, wec);
        if (wec) {
            if (total == 0 || !would_block(wec)) ec = wec;
            return total;
        }
        total += n;
        while (n > 0) {
            const std::size_t step = std::min(n, buffers[index].size() - offset);
            offset += step;
            n -= step;
            if (offset == buffers[index].size() && n > 0) {
                ++index;
                offset = 0;
            }
        }
    }
}

asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> Http1Connection::tls_read(std::span<char> space) {
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    for (;;) {
        boost::system::error_code ec;
        const std::size_t n = tls_->read_now(space, ec);
        if (!would_block(ec)) co_return std::tuple{ec, n};
        if (base::is_cancelled(cancellation)) co_return std::tuple{asio::error::operation_aborted, std::size_t{0}};
        auto [wec] = co_await tls_->socket().async_wait(
            tls_->wants_write() ? tcp::socket::wait_write : tcp::socket::wait_read, read_token());
        if (wec) co_return std::tuple{wec, std::size_t{0}};
    }
}

asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> Http1Connection::tls_write(
    std::span<const asio::const_buffer> buffers) {
    for (;;) {
        boost::system::error_code ec;
        const std::size_t n = write_direct(buffers, ec);
        if (!would_block(ec)) co_return std::tuple{ec, n};
        auto [wec] = co_await tls_->socket().async_wait(
            tls_->wants_write() ? tcp::socket::wait_write : tcp::socket::wait_read, write_token());
        if (wec) co_return std::tuple{wec, std::size_t{0}};
    }
}

Http1Connection::~Http1Connection() {
    if (body_) body_->detach(buffer_.storage());
}

namespace {

// Exchanges kept per worker thread for the connections that receive a request (trimmed by the
// worker's sweeper once unused).
constexpr std::size_t kKeptExchanges = 64;

}  // namespace

base::KeptList<std::unique_ptr<Http1Connection::Exchange>>& Http1Connection::free_exchanges() {
    thread_local base::KeptList<std::unique_ptr<Exchange>> list(kKeptExchanges);
    return list;
}

void Http1Connection::take_exchange() {
    if (ex_) return;
    auto& list = free_exchanges();
    ex_ = list.empty() ? std::make_unique<Exchange>() : list.take();
}

void Http1Connection::release_exchange() {
    if (!ex_) return;
    // Nothing of the last request stays (its extensions hold the connection's lease).
    ex_->parser.reset();
    ex_->pending_count = 0;
    ex_->discard_until = Clock::time_point::max();
    reset_request();
    free_exchanges().give(ex_);
    ex_.reset();
}

void Http1Connection::on_read_deadline() {
    if (hot_) {
        // The task's wait for the next request has lasted long enough: the connection parks.
        hot_ = false;
        timed_out_ = Timeout::park;
        read_cancel_.emit(asio::cancellation_type::terminal);
        return;
    }
    timed_out_ = Timeout::read;
    if (parked_) {
        cancel_parked_wait();
        return;
    }
    read_cancel_.emit(asio::cancellation_type::terminal);
}

void Http1Connection::cancel_parked_wait() {
    // The parked wait is the socket's only operation.
    boost::system::error_code ec;
    sock().cancel(ec);
}

void Http1Connection::on_write_deadline() {
    timed_out_ = Timeout::write;
    write_cancel_.emit(asio::cancellation_type::terminal);
}

void Http1Connection::on_peer_check(Clock::time_point now) {
    // Only while a request is being answered (shutdown or not): a waiting connection reads the
    // end itself.
    if ((phase_ != Phase::handling && phase_ != Phase::responding) || stop_ == Stop::aborted) return;
    if (!peer_has_closed(sock().native_handle())) {
        peer_check = now + kPeerCheckEvery;
        return;
    }
    // The client is gone (or has stopped sending, which a connection without half-close takes
    // the same way): what is being done for it is dropped where it waits.
    note_failure("client closed the connection before the response was complete");
    abort();
}

void Http1Connection::begin_shutdown() {
    if (stop_ == Stop::none) stop_ = Stop::shutdown;
    if (parked_) {
        cancel_parked_wait();
    } else if (phase_ == Phase::waiting) {
        read_cancel_.emit(asio::cancellation_type::terminal);
    }
}

void Http1Connection::abort() {
    if (stop_ == Stop::aborted || phase_ == Phase::ended) return;
    stop_ = Stop::aborted;
    boost::system::error_code ec;
    sock().close(ec);  // fails a parked wait too
    // Only a task still in serve() listens: what a finished one left in the signal must not be
    // reached.
    if (serving_) cancel_signal_.emit(asio::cancellation_type::terminal);
}

void Http1Connection::note_failure(std::string_view what) {
    if (stop_ != Stop::none || failure_noted_) return;
    failure_noted_ = true;  // one event per connection: the error that ends it
    const auto& log = server_log();
    if (log->should_log(spdlog::level::debug)) log->debug("HTTP/1 connection closed error={}", what);
}

void Http1Connection::log_handler_failure(std::string_view what) {
    server_log()->error("request handler failed: {}", what);
}

namespace {

// The completion of a connection task. The spawn uses the connection's cancellation signal until
// this handler has returned, so the connection is let go of (or served on) in a later step.
struct TaskDone {
    std::shared_ptr<Http1Connection> connection;
    asio::any_io_executor executor;
    void operator()(std::exception_ptr) {
        asio::post(executor, [c = std::move(connection)]() mutable {
            Http1Connection& conn = *c;
            conn.task_done(std::move(c));
        });
    }
};

// Plain operator new and delete, for memory held by idle connections: Asio's default recycles
// blocks of other operations, so a parked wait would keep whatever larger block was free.
template <typename T>
struct ExactAllocator {
    using value_type = T;
    ExactAllocator() = default;
    template <typename U>
    ExactAllocator(const ExactAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
    void deallocate(T* p, std::size_t) noexcept { ::operator delete(p); }
    template <typename U>
    bool operator==(const ExactAllocator<U>&) const noexcept {
        return true;
    }
};

// Wakes a parked connection: the wait holds the connection.
struct Wake {
    std::shared_ptr<Http1Connection> connection;
    using allocator_type = ExactAllocator<void>;
    allocator_type get_allocator() const noexcept { return {}; }
    void operator()(const boost::system::error_code& ec) {
        Http1Connection& conn = *connection;
        conn.woken(std::move(connection), ec);
    }
};

}  // namespace

void Http1Connection::start(std::shared_ptr<Http1Connection> self) {
    Http1Connection& c = *self;
    c.task_live_ = true;
    c.serving_ = true;
    auto ex = c.sock().get_executor();
    asio::cancellation_slot slot = c.cancel_signal_.slot();
    // Not a coroutine itself: the connection task is the one frame of serve().
    auto task = c.serve(self);
    asio::co_spawn(ex, std::move(task), asio::bind_cancellation_slot(slot, TaskDone{std::move(self), ex}));
}

void Http1Connection::task_done(std::shared_ptr<Http1Connection> self) {
    task_live_ = false;
    if (phase_ == Phase::ended) return;
    if (resume_pending_) {
        resume_pending_ = false;
        start(std::move(self));
        return;
    }
    // Parked: what the finished task left in the cancellation signal goes too.
    if (parked_) cancel_signal_.slot().clear();
}

void Http1Connection::park() {
    // No cancellation slot: a deadline, shutdown or abort cancels the socket's one operation.
    const auto wait = tls_ && tls_->wants_write() ? tcp::socket::wait_write : tcp::socket::wait_read;
    sock().async_wait(wait, Wake{shared_from_this()});
    parked_ = true;
}

bool Http1Connection::park_after_busy_wait(Clock::duration keep_alive) {
    // Counted from now, within one sweep period.
    timed_out_ = Timeout::none;
    read_deadline = Clock::now() + keep_alive - kParkAfter;
    if (stop_ != Stop::none) return false;
    park();
    serving_ = false;
    return true;
}

void Http1Connection::woken(std::shared_ptr<Http1Connection> self, const boost::system::error_code& ec) {
    parked_ = false;
    if (phase_ == Phase::ended) return;
    if (ec || stop_ != Stop::none) {
        if (timed_out_ == Timeout::read) {
            note_failure("read header from client timeout");
        } else if (ec && ec != asio::error::operation_aborted) {
            note_failure(ec.message());
        }
        if (stop_ != Stop::aborted) close_now();
        finish();
        return;
    }
    if (task_live_) {
        resume_pending_ = true;  // task_done() starts the next task
        return;
    }
    start(std::move(self));
}

void Http1Connection::close_now() {
    phase_ = Phase::closing;
    boost::system::error_code ec;
    if (tls_) tls_->send_close_notify();
    sock().shutdown(tcp::socket::shutdown_send, ec);
    sock().close(ec);
}

void Http1Connection::finish() {
    serving_ = false;
    boost::system::error_code ec;
    sock().close(ec);
    read_deadline = Clock::time_point::max();
    write_deadline = Clock::time_point::max();
    phase_ = Phase::ended;
    if (body_) {
        // Somebody still holds the request body: it fails from now on.
        body_->detach(buffer_.storage());
        body_ = nullptr;
    }
    buffer_.release();
    release_exchange();
    leave();
}

asio::awaitable<void> Http1Connection::serve(std::shared_ptr<Http1Connection> self) {
    (void)self;  // held until the task ends
    bool parked = false;
    try {
        for (;;) {
            // The head: parsed from what is buffered, read as long as it is incomplete (in the same
            // coroutine: no frame per request for it).
            HeadStatus head = parse_head();
            bool first_read = true;
            while (head == HeadStatus::need_more) {
                if (stop_ != Stop::none && phase_ == Phase::waiting) break;
                boost::system::error_code ec;
                std::size_t n = 0;
                const Clock::duration keep_alive = ctx_.shared->settings.keep_alive_timeout;
                if (std::exchange(first_read, false) && phase_ == Phase::waiting && served_ >= kServedBeforeHotWaits &&
                    buffer_.empty() && stop_ == Stop::none) {
                    // Just after an answer a busy client cannot have sent its next request yet, and
                    // a read at once would be a system call that finds nothing: what is already due
                    // on this worker runs first.
                    co_await base::next_turn(socket_.get_executor());
                    if (stop_ != Stop::none) continue;
                }
                if (phase_ == Phase::waiting && !tls_ && served_ >= kServedBeforeHotWaits && stop_ == Stop::none &&
                    keep_alive > kParkAfter) {
                    // A busy cleartext connection: Asio reads as soon as the next request arrives,
                    // with no readiness wait to arm per request. Idle for a while, it parks.
                    release_exchange();
                    hot_ = true;
                    read_deadline = Clock::now() + kParkAfter;
                    const auto space = buffer_.prepare(ctx_.shared->settings.max_buffer_bytes);
                    auto [rec, rn] =
                        co_await socket_.async_read_some(asio::buffer(space.data(), space.size()), read_token());
                    hot_ = false;
                    if (timed_out_ == Timeout::park) {
                        buffer_.release();
                        if (!park_after_busy_wait(keep_alive)) continue;
                        parked = true;
                        break;
                    }
                    ec = rec;
                    n = rn;
                } else if (phase_ == Phase::waiting) {
                    // Waiting for a request: the buffer is taken only once there is something to
                    // read, and when nothing is there the task ends and the connection waits
                    // without it.
                    n = read_now(ec);
                    if (would_block(ec)) {
                        buffer_.release();
                        release_exchange();
                        // A connection that keeps sending requests waits in its task a while
                        // before it parks: no new task per request while it is busy.
                        if (served_ < kServedBeforeHotWaits || stop_ != Stop::none) {
                            park();
                            parked = true;
                            serving_ = false;
                            break;
                        }
                        hot_ = keep_alive > kParkAfter;
                        if (hot_) read_deadline = Clock::now() + kParkAfter;
                        const auto wait =
                            tls_ && tls_->wants_write() ? tcp::socket::wait_write : tcp::socket::wait_read;
                        auto [wec] = co_await sock().async_wait(wait, read_token());
                        hot_ = false;
                        if (timed_out_ == Timeout::park) {
                            if (!park_after_busy_wait(keep_alive)) continue;
                            parked = true;
                            break;
                        }
                        if (wec) {
                            ec = wec;
                        } else {
                            n = read_now(ec);
                            if (would_block(ec)) continue;
                        }
                    }
                } else {
                    const auto space = buffer_.prepare(ctx_.shared->settings.max_buffer_bytes);
                    auto [rec, rn] =
                        tls_ ? co_await tls_read(space)
                             : co_await socket_.async_read_some(asio::buffer(space.data(), space.size()), read_token());
                    ec = rec;
                    n = rn;
                }
                if (ec || n == 0) {
                    if (timed_out_ == Timeout::read) {
                        note_failure("read header from client timeout");
                    } else if ((ec == asio::error::eof || n == 0) && phase_ == Phase::waiting) {
                        // the peer closed between requests
                    } else if (ec != asio::error::operation_aborted) {
                        note_failure(ec == asio::error::eof || !ec ? "connection closed before message completed"
                                                                   : ec.message());
                    }
                    break;
                }
                buffer_.commit(n);
                head = parse_head();
            }
            if (parked) break;
            read_deadline = Clock::time_point::max();

            if (head == HeadStatus::need_more) break;  // closed, timed out or shut down
            if (head == HeadStatus::invalid) {
                queue_error(error_status_);
                if (has_pending()) co_await finish_write();
                linger_ = true;
                break;
            }
            bool more = false;
            {
                auto op = exchange();
                more = co_await std::move(op);
            }
            if (!more) break;
            if (served_ < kServedBeforeHotWaits) ++served_;
            begin_head(false);
        }
        if (parked) co_return;  // the wait holds the connection now
        if (phase_ != Phase::switched) co_await close_gracefully();
    } catch (const std::exception& e) {
        // Cancellation of an aborted connection ends it quietly; anything else is a fault.
        if (stop_ != Stop::aborted) server_log()->error("HTTP/1 connection failed: {}", e.what());
    } catch (...) {
        if (stop_ != Stop::aborted) server_log()->error("HTTP/1 connection failed: unknown exception");
    }
    finish();
}

void Http1Connection::begin_head(bool first) {
    const Http1Settings& s = ctx_.shared->settings;
    first_wait_ = first;
    phase_ = buffer_.empty() ? Phase::waiting : Phase::head;
    read_deadline =
        Clock::now() + ((phase_ == Phase::waiting && !first) ? s.keep_alive_timeout : s.header_read_timeout);
    scanner_.reset();
}

std::size_t Http1Connection::read_now(boost::system::error_code& ec) {
    const auto space = buffer_.prepare(ctx_.shared->settings.max_buffer_bytes);
    return read_direct(space, ec);
}

Http1Connection::HeadStatus Http1Connection::parse_head() {
    const Http1Settings& s = ctx_.shared->settings;
    std::string_view data = buffer_.readable();
    // Line ends between requests are ignored (RFC 9112, 2.2).
    while (!data.empty() && (data.front() == '\r' || data.front() == '\n')) {
        buffer_.consume(1);
        data.remove_prefix(1);
        scanner_.reset();
    }
    if (data.empty()) return HeadStatus::need_more;
    take_exchange();
    if (phase_ == Phase::waiting) {
        phase_ = Phase::head;
        // The first head's timeout runs from the start of the connection; a later head's from
        // its first byte, the wait before it being the keep-alive timeout's.
        if (!first_wait_) read_deadline = Clock::now() + s.header_read_timeout;
    }
    switch (scanner_.scan(data)) {
        case HeadScanner::Result::need_more:
            if (data.size() >= s.max_buffer_bytes) {
                const bool line = scanner_.line_seen();
                note_failure(line ? "message head is too large" : "request line is too long");
                error_status_ = line ? 431 : 414;
                return HeadStatus::invalid;
            }
            return HeadStatus::need_more;
        case HeadScanner::Result::bare_lf:
            note_failure("bare LF in message head");
            error_status_ = 400;
            return HeadStatus::invalid;
        case HeadScanner::Result::bad_request_line:
            note_failure("malformed request line");
            error_status_ = 400;
            return HeadStatus::invalid;
        case HeadScanner::Result::complete: break;
    }
    const std::size_t head_len = scanner_.length();
    if (head_len > s.max_buffer_bytes) {
        note_failure("message head is too large");
        error_status_ = 431;
        return HeadStatus::invalid;
    }
    // A later minor version of HTTP/1 is served as HTTP/1.1, the highest this server speaks (RFC
    // 9110, 2.5); the parser takes only 1.0 and 1.1.
    if (const std::size_t end = scanner_.line_length(); data[end - 3] == '1' && data[end - 1] > '1') {
        buffer_.unread()[end - 1] = '1';
    }
    ex_->parser.emplace(ex_->request, s.max_header_fields);
    beast::error_code ec;
    const std::size_t used = ex_->parser->put(asio::buffer(data.data(), head_len), ec);
    if (!ec && used != head_len) ec = beast::http::error::bad_value;
    if (ec) {
        note_failure(ec.message());
        error_status_ = 400;
        if (ec == beast::http::error::header_limit) error_status_ = 431;
        if (ex_->parser->bad_version() || (ec == beast::http::error::bad_version && names_other_version(data))) {
            error_status_ = 505;
        }
        return HeadStatus::invalid;
    }
    buffer_.consume(used);
    if (ex_->request.headers.contains(http::Token::transfer_encoding)) {
        if (const std::uint16_t status = transfer_coding_status(ex_->request)) {
            note_failure("unsupported transfer-encoding");
            error_status_ = status;
            return HeadStatus::invalid;
        }
    }
    // A missing, repeated or invalid Host passes here: the request road checks it, with the
    // answers of its own.
    return HeadStatus::ok;
}

void Http1Connection::prepare_request() {
    // The request object is reused and its extensions were cleared with the last request.
    http::Extensions& ext = ex_->request.extensions;
    ext.insert_new(PeerAddr{ctx_.peer});
    ext.insert_new(LocalAddr{ctx_.local});
    ext.insert_new(Transport{ctx_.transport});
    ext.insert_new(ctx_.lease);
    ext.insert_new(ServerShutdown{ctx_.shared->shutdown});
    ex_->version = ex_->request.version;

    continue_ = Continue::none;
    body_state_ = BodyState::reading;
    if (!ex_->parser->is_done()) {
        body_ = new RequestBody(weak_from_this());
        ex_->request.body = http::Body::adopt(body_);
        if (ex_->request.version >= http::kHttp11 &&
            ex_->request.headers.has_token(http::Token::expect, "100-continue")) {
            continue_ = Continue::expected;
        }
    }
    if (ex_->request.version >= http::kHttp11 && ex_->request.headers.contains(http::Token::upgrade) &&
        ex_->request.headers.has_token(http::Token::connection, "upgrade")) {
        auto [promise, handle] = http::UpgradePromise::make(sock().get_executor());
        ex_->upgrade = std::move(promise);
        ext.insert_new(std::move(handle));
    }
}

asio::awaitable<bool> Http1Connection::exchange() {
    phase_ = Phase::handling;
    peer_check = kPeerCheckSoon;
    prepare_request();
    bool keep_alive = false;
    {
        std::optional<http::Response> answer;
        if (h2c_attempt(ex_->request.headers)) {
            answer.emplace(h2c_answer());
        } else {
            try {
                auto op = ctx_.shared->handler->handle(ex_->request);
                answer.emplace(co_await std::move(op));
            } catch (const std::exception& e) {
                if (stop_ == Stop::aborted) throw;
                log_handler_failure(e.what());
            } catch (...) {
                if (stop_ == Stop::aborted) throw;
                log_handler_failure("unknown exception");
            }
        }
        // A handler must answer every request; one that threw gets a bare 500 and the connection
        // is closed after it.
        if (!answer) answer.emplace(failure_response());
        http::Response& response = *answer;
        if (response.status == 101) {
            if (co_await switch_protocols(response)) co_return false;
        } else {
            switch (start_response(response, keep_alive)) {
                case WriteStatus::done: break;
                case WriteStatus::pending:
                    if (!co_await finish_write()) keep_alive = false;
                    break;
                case WriteStatus::stream:
                    if (!co_await write_body(response)) keep_alive = false;
                    break;
                case WriteStatus::failed: keep_alive = false; break;
            }
        }
    }  // the response (and a body it may share with the request) is gone here
    ex_->request.body = http::Body();
    // A body still held elsewhere may have a read in flight on the socket: no lingering read may
    // run beside it.
    const bool body_held = body_ != nullptr;
    if (!request_done()) keep_alive = co_await finish_request_body(keep_alive);
    linger_ = !keep_alive && !body_held && (!ex_->parser->is_done() || !buffer_.empty());
    reset_request();
    co_return keep_alive&& stop_ == Stop::none;
}

http::Response Http1Connection::failure_response() const {
    http::Response r;
    r.status = 500;
    r.headers.append(http::Token::connection, "close");
    return r;
}

bool Http1Connection::write_now(std::initializer_list<asio::const_buffer> buffers) {
    std::size_t total = 0;
    for (const auto& b : buffers) total += b.size();
    boost::system::error_code ec;
    std::size_t written = write_direct(std::span<const asio::const_buffer>(buffers.begin(), buffers.size()), ec);
    if (!ec && written == total) return true;
    if (ec && !would_block(ec)) {
        note_failure(ec.message());
        return false;
    }
    if (ec) written = 0;
    ex_->pending_count = 0;
    for (const auto& b : buffers) {
        if (written >= b.size()) {
            written -= b.size();
            continue;
        }
        ex_->pending[ex_->pending_count++] = b + written;
        written = 0;
    }
    return true;
}

asio::awaitable<bool> Http1Connection::finish_write() {
    std::span<asio::const_buffer> rest(ex_->pending.data(), ex_->pending_count);
    ex_->pending_count = 0;
    // Each step of the write has the body idle timeout: a client that takes nothing for that long
    // loses the connection.
    while (!rest.empty()) {
        write_deadline = Clock::now() + ctx_.shared->settings.body_idle_timeout;
        auto [ec, n] = tls_ ? co_await tls_write(rest) : co_await socket_.async_write_some(rest, write_token());
        write_deadline = Clock::time_point::max();
        if (ec) {
            note_failure(timed_out_ == Timeout::write ? std::string("response write timed out") : ec.message());
            co_return false;
        }
        while (!rest.empty() && n >= rest.front().size()) {
            n -= rest.front().size();
            rest = rest.subspan(1);
        }
        if (!rest.empty()) rest.front() += n;
    }
    co_return true;
}

Http1Connection::WriteStatus Http1Connection::start_response(http::Response& response, bool& keep_alive) {
    if (response.status < 200 || response.status > 999) {
        // An interim status is no final answer.
        note_failure("handler answered with an interim status");
        response = failure_response();
    }
    RequestFacts facts;
    facts.head = ex_->request.method == http::MethodKind::head;
    facts.version = ex_->version;
    facts.connect = ex_->request.method == http::MethodKind::connect;
    // A body the client holds back until it sees 100 Continue will never come: the connection
    // cannot carry another request.
    const bool body_withheld = continue_ == Continue::expected && !ex_->parser->is_done();
    // Nor can one whose request body is still held elsewhere once the response is done (a body
    // this response streams back is read to its end by the response itself), or whose body
    // framing is lost.
    const bool body_kept = body_ && response.body.source() != body_ && ex_->request.body.source() != body_;
    facts.keep_alive = ex_->parser->keep_alive() && stop_ == Stop::none && !body_withheld && !body_kept &&
                       body_state_ != BodyState::broken;
    ex_->plan = plan_response(response, facts);
    keep_alive = ex_->plan.keep_alive;
    write_head(ex_->head, response, ex_->plan, http_date());
    phase_ = Phase::responding;

    if (ex_->plan.framing == Framing::none) {
        response.body = http::Body();
        if (!write_now({bytes_of(ex_->head)})) return WriteStatus::failed;
        return has_pending() ? WriteStatus::pending : WriteStatus::done;
    }
    if (ex_->plan.framing == Framing::content_length) {
        if (auto bytes = response.body.buffered()) {
            response.body.mark_buffer_read();
            if (!write_now({bytes_of(ex_->head), bytes_of(*bytes)})) return WriteStatus::failed;
            return has_pending() ? WriteStatus::pending : WriteStatus::done;
        }
    }
    return WriteStatus::stream;
}
asio::awaitable<bool> Http1Connection::write_body(http::Response& response) {
    static constexpr std::string_view kCrlf = "\r\n";
    static constexpr std::string_view kLastChunk = "0\r\n\r\n";
    static constexpr std::string_view kCrlfLastChunk = "\r\n0\r\n\r\n";
    const ResponsePlan plan = ex_->plan;
    std::uint64_t sent = 0;
    bool head_pending = true;  // the head goes out with the first frame that is ready at once
    char size_line[20];
    for (;;) {
        // A frame that is already there is taken without a wait (and without a coroutine frame).
        std::optional<base::Result<http::Frame>> polled = response.body.poll();
        if (!polled && head_pending) {
            // The body has nothing yet (an event stream, a slow backend): the head goes alone, so
            // the client learns the answer now rather than with the first body bytes.
            if (!write_now({bytes_of(ex_->head)}) || (has_pending() && !co_await finish_write())) co_return false;
            head_pending = false;
        }
        if (!polled) polled.emplace(co_await response.body.next());
        base::Result<http::Frame>& frame = *polled;
        if (!frame) {
            // The body failed half-way: the message cannot be completed, the peer must see it cut.
            note_failure(frame.error().joined());
            reset_on_close_ = plan.framing == Framing::until_close;
            co_return false;
        }
        const asio::const_buffer head = head_pending ? bytes_of(ex_->head) : asio::const_buffer();
        bool ok = true;
        if (frame->is_data()) {
            const std::string_view data = frame->data;
            if (plan.framing == Framing::content_length && data.size() > plan.length - sent) {
                note_failure("response body longer than its announced length");
                co_return false;
            }
            // A body that knows these were its last bytes ends with them, in the same write.
            const bool last = response.body.is_end_stream();
            if (plan.framing == Framing::chunked) {
                ok = write_now({head, bytes_of(chunk_header(size_line, data.size())), bytes_of(data),
                                bytes_of(last ? kCrlfLastChunk : kCrlf)});
            } else {
                ok = write_now({head, bytes_of(data)});
            }
            if (!ok || (has_pending() && !co_await finish_write())) co_return false;
            head_pending = false;
            sent += data.size();
            if (!last) continue;
            if (plan.framing == Framing::content_length && sent != plan.length) {
                note_failure("response body shorter than its announced length");
                co_return false;
            }
            co_return plan.framing != Framing::until_close;
        }
        // trailers or the end
        if (plan.framing == Framing::chunked) {
            if (frame->is_trailers() && !frame->trailers.empty()) {
                write_last_chunk(ex_->tail, frame->trailers);
                ok = write_now({head, bytes_of(ex_->tail)});
            } else {
                ok = write_now({head, bytes_of(kLastChunk)});
            }
        } else {
            ok = write_now({head});
            if (plan.framing == Framing::content_length && sent != plan.length) {
                if (ok && has_pending()) co_await finish_write();
                note_failure("response body shorter than its announced length");
                co_return false;
            }
        }
        if (!ok || (has_pending() && !co_await finish_write())) co_return false;
        co_return plan.framing != Framing::until_close;
    }
}

asio::awaitable<bool> Http1Connection::switch_protocols(http::Response& response) {
    if (!ex_->upgrade || !ex_->parser->is_done()) {
        // A switch needs an upgrade request whose body is complete.
        note_failure("protocol switch without a complete upgrade request");
        ex_->upgrade = http::UpgradePromise();
        response = failure_response();
        bool keep_alive = false;
        if (start_response(response, keep_alive) == WriteStatus::pending) co_await finish_write();
        co_return false;
    }
    ResponsePlan plan;
    plan.framing = Framing::none;
    response.body = http::Body();
    write_head(ex_->head, response, plan, http_date());
    phase_ = Phase::responding;
    if (!write_now({bytes_of(ex_->head)}) || (has_pending() && !co_await finish_write())) {
        ex_->upgrade.fail("connection was not upgraded");
        co_return false;
    }
    boost::system::error_code ec;
    std::unique_ptr<TcpUpgradedIo> io;
    if (tls_) {
        io = std::make_unique<TcpUpgradedIo>(std::move(tls_), buffer_.take_rest(), ctx_.lease);
    } else {
        socket_.non_blocking(false, ec);
        io = std::make_unique<TcpUpgradedIo>(std::move(socket_), buffer_.take_rest(), ctx_.lease);
    }
    phase_ = Phase::switched;
    ex_->upgrade.fulfil(std::move(io));
    reset_request();
    co_return true;
}

bool Http1Connection::request_done() const { return !body_ && ex_->parser->is_done(); }

asio::awaitable<bool> Http1Connection::finish_request_body(bool keep_alive) {
    if (body_) {
        // Somebody still holds the request body after the exchange. It cannot be read past this
        // point; the connection closes (a read in flight fails with it).
        body_->detach(buffer_.storage());
        body_ = nullptr;
        co_return false;
    }
    if (!ex_->parser->is_done()) {
        if (!keep_alive || body_state_ == BodyState::broken || continue_ == Continue::expected) co_return false;
        // The handler did not read the whole body: read and drop the rest to keep the connection,
        // within the header timeout as a whole.
        phase_ = Phase::draining;
        ex_->discard_until = Clock::now() + ctx_.shared->settings.header_read_timeout;
        std::size_t dropped = 0;
        bool complete = false;
        for (;;) {
            auto frame = co_await pull_body();
            if (!frame) break;
            if (frame->is_end()) {
                complete = true;
                break;
            }
            dropped += frame->data.size();
            if (dropped > kMaxDiscard) break;
        }
        ex_->discard_until = Clock::time_point::max();
        if (!complete) co_return false;
    }
    co_return keep_alive&& body_state_ != BodyState::broken;
}

void Http1Connection::reset_request() {
    ex_->upgrade = http::UpgradePromise();
    ex_->request.headers.clear();
    ex_->request.target.clear();
    ex_->request.body = http::Body();
    ex_->request.extensions.clear();
}

asio::awaitable<base::Result<http::Frame>> Http1Connection::pull_body() {
    if (continue_ == Continue::expected) {
        continue_ = Continue::sent;
        if (phase_ == Phase::handling) {
            if (auto sent = send_continue(); !sent) {
                body_state_ = BodyState::broken;
                co_return std::unexpected(std::move(sent.error()));
            }
        }
    }
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    for (;;) {
        if (phase_ == Phase::ended || !ex_ || !ex_->parser || body_state_ == BodyState::broken ||
            stop_ == Stop::aborted) {
            co_return base::fail("request body is no longer available");
        }
        if (ex_->parser->is_done()) {
            if (body_state_ == BodyState::reading && !ex_->parser->trailers().empty()) {
                body_state_ = BodyState::trailers_delivered;
                co_return http::Frame::make_trailers(std::move(ex_->parser->trailers()));
            }
            co_return http::Frame::make_end();
        }
        if (base::is_cancelled(cancellation)) {
            // The reader gave up (its deadline passed, or a race it was in ended): awaiting again
            // would throw.
            body_state_ = BodyState::broken;
            co_return std::unexpected(
                base::cancelled_error(base::ErrorSide::client, "the request body read was cancelled"));
        }
        if (!buffer_.empty()) {
            // Everything received so far is parsed at once, and the data of all its chunks becomes
            // one frame: each chunk's bytes are moved back over the framing already consumed
            // (views of consumed bytes stay valid until the next read). Tiny chunks then cost a
            // parser step each, not a frame, a wake-up of the reader and a write each.
            char* gathered = nullptr;
            std::size_t gathered_size = 0;
            beast::error_code ec;
            while (!buffer_.empty() && !ex_->parser->is_done()) {
                const std::span<char> data = buffer_.unread();
                const std::size_t used = ex_->parser->put(asio::buffer(data.data(), data.size()), ec);
                buffer_.consume(used);
                if (ec == beast::http::error::need_more) break;
                if (ec) {
                    body_state_ = BodyState::broken;
                    note_failure(ec.message());
                    co_return base::fail("invalid request body: {}", ec.message());
                }
                if (auto chunk = ex_->parser->take_body_chunk(); chunk && !chunk->empty()) {
                    if (gathered == nullptr) {
                        gathered = data.data() + (chunk->data() - data.data());
                    } else if (chunk->data() != gathered + gathered_size) {
                        std::memmove(gathered + gathered_size, chunk->data(), chunk->size());
                    }
                    gathered_size += chunk->size();
                }
                if (used == 0) break;
            }
            if (gathered_size > 0) co_return http::Frame::make_data(std::string_view(gathered, gathered_size));
            if (!ec) continue;  // chunk headers or the end: progress without data
        }
        buffer_.reserve_for_bulk(ctx_.shared->settings.max_buffer_bytes);
        const auto space = buffer_.prepare(ctx_.shared->settings.max_buffer_bytes);
        if (space.empty()) {
            body_state_ = BodyState::broken;
            note_failure("request body framing exceeds the buffer");
            co_return base::fail("request body framing exceeds the buffer");
        }
        // Each read has the body idle timeout (and an unread body being dropped its overall bound).
        read_deadline = std::min(Clock::now() + ctx_.shared->settings.body_idle_timeout, ex_->discard_until);
        // The reader's own cancellation ends the read too (the read listens to the connection's
        // signal, so the reader's is passed on to it while the read lasts).
        asio::cancellation_slot reader = cancellation.slot();
        const base::SlotHandlerGuard guard{reader};
        if (reader.is_connected()) reader.assign([this](asio::cancellation_type type) { read_cancel_.emit(type); });
        auto [ec, n] = tls_ ? co_await tls_read(space)
                            : co_await socket_.async_read_some(asio::buffer(space.data(), space.size()), read_token());
        read_deadline = Clock::time_point::max();
        if (ec || n == 0) {
            body_state_ = BodyState::broken;
            if (timed_out_ == Timeout::read) {
                note_failure("request body read timed out");
                co_return base::fail("request body read timed out");
            }
            if (ec == asio::error::eof || n == 0) {
                note_failure("connection closed before message completed");
                co_return base::fail("connection closed before the request body was complete");
            }
            note_failure(ec.message());
            co_return base::fail("request body read failed: {}", ec.message());
        }
        buffer_.commit(n);
    }
}

base::Status Http1Connection::send_continue() {
    // 25 bytes into the empty send buffer of a connection that has written nothing of this
    // exchange: a direct write completes at once, so it never races the response writer.
    boost::system::error_code ec;
    const asio::const_buffer b = bytes_of(kContinue);
    const std::size_t n = write_direct(std::span<const asio::const_buffer>(&b, 1), ec);
    if (ec || n != kContinue.size()) return base::fail("cannot send 100 Continue");
    return {};
}

namespace {

// Takes the connection over once the 101 is out and serves it as HTTP/2, in the same set.
asio::awaitable<void> h2c_switched(http::OnUpgrade handle, std::string bootstrap, std::shared_ptr<ConnectionSet> set,
                                   Http2Context context, std::shared_ptr<const SnapshotSource> snapshots) {
    auto io = co_await handle.get();
    if (!io) {
        const auto& log = server_log();
        if (log->should_log(spdlog::level::debug)) {
            log->debug("h2c upgrade transport failed error={}", io.error().joined());
        }
        co_return;
    }
    if (context.lease && context.lease->counters()) {
        context.lease->counters()->http2_connections.fetch_add(1, std::memory_order_relaxed);
    }
    if (snapshots) {
        if (auto snapshot = snapshots->current()) {
            context.extended_connect = snapshot->websocket_rfc8441_on(context.local, false);
        }
    }
    auto wrapped = std::make_unique<H2cUpgradeIo>(std::move(*io), std::move(bootstrap));
    co_await http2_connection(std::move(set), std::move(wrapped), std::move(context));
}

http::Response h2c_refusal(std::string_view reason) {
    http::Response r;
    r.status = 400;
    r.headers.append(http::Token::cache_control, "no-store");
    r.body = http::Body::from_string(std::string(reason));
    return r;
}

}  // namespace

http::Response Http1Connection::h2c_answer() {
    if (!ctx_.shared->h2c) return h2c_refusal("h2c upgrade is disabled on this listener");
    auto frame = h2_headers_frame(ex_->request);
    if (!frame) return h2c_refusal(frame.error().message());
    auto handle = ex_->request.extensions.take<http::OnUpgrade>();
    if (!handle || !*handle || !ctx_.shared->router) return h2c_refusal("h2c upgrade is disabled on this listener");
    Http2Context h2;
    h2.peer = ctx_.peer;
    h2.local = ctx_.local;
    h2.router = ctx_.shared->router;
    h2.lease = ctx_.lease;
    h2.shutdown = ctx_.shared->shutdown;
    h2.transport = Transport::kCleartext;
    h2.idle_timeout = ctx_.shared->http2_idle_timeout;
    asio::co_spawn(
        sock().get_executor(),
        h2c_switched(std::move(*handle), std::move(*frame), connection_set(), std::move(h2), ctx_.shared->snapshots),
        asio::detached);
    http::Response r;
    r.status = 101;
    r.headers.append(http::Token::connection, "Upgrade");
    r.headers.append(http::Token::upgrade, "h2c");
    return r;
}

void Http1Connection::queue_error(std::uint16_t status) {
    ex_->head.clear();
    ex_->head.append("HTTP/1.1 ");
    ex_->head.append(std::to_string(status));
    ex_->head.push_back(' ');
    ex_->head.append(http::reason_phrase(status));
    ex_->head.append("\r\ncontent-length: 0\r\nconnection: close\r\ndate: ");
    ex_->head.append(http_date());
    ex_->head.append("\r\n\r\n");
    write_now({bytes_of(ex_->head)});
}

asio::awaitable<void> Http1Connection::close_gracefully() {
    phase_ = Phase::closing;
    boost::system::error_code ec;
    if (timed_out_ == Timeout::write || reset_on_close_) {
        // A client that stopped reading: drop the connection with what it never took. A body
        // delimited by the close that failed is cut by a reset, never ended by a clean close.
        sock().set_option(asio::socket_base::linger(true, 0), ec);
        sock().close(ec);
        co_return;
    }
    if (tls_) tls_->send_close_notify();
    sock().shutdown(tcp::socket::shutdown_send, ec);
    if (linger_ && !ec && stop_ != Stop::aborted) {
        // Drop what the peer still sends for a moment, so that closing with unread bytes does not
        // reset the connection before the peer has read the last response.
        read_deadline = Clock::now() + kLingerTime;
        std::size_t dropped = 0;
        while (dropped < kMaxLinger) {
            buffer_.consume(buffer_.size());
            const auto space = buffer_.prepare(ctx_.shared->settings.max_buffer_bytes);
            // Raw bytes: what comes after the close is dropped undecrypted.
            auto [rec, n] = co_await sock().async_read_some(asio::buffer(space.data(), space.size()), read_token());
            if (rec || n == 0) break;
            dropped += n;
        }
        read_deadline = Clock::time_point::max();
    }
    sock().close(ec);
}

}  // namespace server
