#include "server/http1_connection.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "server/http1_request_body.h"
#include "server/log.h"

namespace server {

namespace {

constexpr std::size_t kInitialBuffer = 16 * 1024;
// After the last response of a connection whose peer may still be sending, its bytes are read
// and dropped for this long before closing, so that the close does not reset the response.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kMaxLinger = 256 * 1024;
// While a request is answered, how often the connection looks whether its client has gone.
constexpr auto kPeerCheckEvery = std::chrono::seconds(1);
// Exchanges kept per worker thread for the connections that receive a request (trimmed by the
// worker's sweeper once unused).
constexpr std::size_t kKeptExchanges = 64;

}  // namespace

Http1Connection::Http1Connection(asio::ip::tcp::socket socket, ConnectionContext context, std::string_view preload)
    : transport_(std::move(socket)), ctx_(std::move(context)), buffer_(kInitialBuffer) {
    if (!preload.empty()) {
        const auto space = buffer_.prepare(ctx_.shared->settings.max_buffer_bytes);
        const std::size_t n = std::min(space.size(), preload.size());
        std::memcpy(space.data(), preload.data(), n);
        buffer_.commit(n);
    }
    set_up();
}

Http1Connection::Http1Connection(std::unique_ptr<tls::Stream> stream, ConnectionContext context)
    : transport_(std::move(stream)), ctx_(std::move(context)), buffer_(kInitialBuffer) {
    set_up();
}

void Http1Connection::set_up() {
    transport_.make_non_blocking();
    begin_head(true);
}

Http1Connection::~Http1Connection() {
    if (body_) body_->detach(buffer_.storage());
}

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
        transport_.cancel_read();
        return;
    }
    timed_out_ = Timeout::read;
    if (parked_) {
        cancel_parked_wait();
        return;
    }
    transport_.cancel_read();
}

void Http1Connection::cancel_parked_wait() {
    // The parked wait is the socket's only operation.
    transport_.cancel();
}

void Http1Connection::on_write_deadline() {
    if (auto next = write_watch_.look(transport_.socket().native_handle(), Clock::now())) {
        write_deadline = *next;  // the client takes what is sent, if slowly
        return;
    }
    timed_out_ = Timeout::write;
    transport_.cancel_write();
}

void Http1Connection::on_peer_check(Clock::time_point now) {
    // Only while a request is being answered (shutdown or not): a waiting connection reads the
    // end itself.
    if ((phase_ != Phase::handling && phase_ != Phase::responding) || stop_ == Stop::aborted) return;
    if (!transport_.peer_has_closed()) {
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
        transport_.cancel_read();
    }
}

void Http1Connection::abort() {
    if (stop_ == Stop::aborted || phase_ == Phase::ended) return;
    stop_ = Stop::aborted;
    transport_.close();  // fails a parked wait too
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
    auto ex = c.transport_.get_executor();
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
    transport_.wait_readable(Wake{shared_from_this()});
    parked_ = true;
}

void Http1Connection::woken(std::shared_ptr<Http1Connection> self, const boost::system::error_code& ec) {
    parked_ = false;
    if (phase_ == Phase::ended) return;
    // The drain woke it: a task answers what is already there, or closes lingering.
    const bool draining =
        stop_ == Stop::shutdown && timed_out_ == Timeout::none && (!ec || ec == asio::error::operation_aborted);
    if ((ec || stop_ != Stop::none) && !draining) {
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
    transport_.shutdown_send(ec);
    transport_.close();
}

void Http1Connection::finish() {
    serving_ = false;
    transport_.close();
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

asio::awaitable<void> Http1Connection::close_gracefully() {
    phase_ = Phase::closing;
    boost::system::error_code ec;
    if (reset_on_close_) {
        // A body delimited by the close that failed is cut by a reset, never ended by a clean
        // close. (A client that stopped reading gets a clean close: what is queued still reaches
        // it, then the end.)
        transport_.reset();
        co_return;
    }
    transport_.shutdown_send(ec);
    if (linger_ && !ec && stop_ != Stop::aborted) {
        // Drop what the peer still sends for a moment, so that closing with unread bytes does not
        // reset the connection before the peer has read the last response.
        read_deadline = Clock::now() + kLingerTime;
        std::size_t dropped = 0;
        while (dropped < kMaxLinger) {
            buffer_.consume(buffer_.size());
            const auto space = buffer_.prepare(ctx_.shared->settings.max_buffer_bytes);
            // Raw bytes: what comes after the close is dropped undecrypted.
            auto [rec, n] = co_await transport_.read_raw(space);
            if (rec || n == 0) break;
            dropped += n;
        }
        read_deadline = Clock::time_point::max();
    }
    transport_.close();
}

}  // namespace server
