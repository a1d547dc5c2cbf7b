/*
 * Runs the request side of a connection: each request stream gets one coroutine that waits for the
 * head and then hands the request to serve_request with a reader and a writer for the stream.
 * Received chunks wait in the stream's in queue until the reader takes them, and only then is the
 * client granted more room. Response chunks go into out, from which the HTTP/3 layer pulls them
 * while write() builds packets. A response is sent in order: the head once, then data, then
 * trailers if there are some, then finish(). No lock guards this state; tasks are spawned on the
 * connection's executor.
 */
#include "http3/connection.h"

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/deadline.h"
#include "http/h2_message.h"
#include "http/request_stream.h"
#include "http3/callbacks.h"
#include "http3/request.h"
#include "http3/stop_requested.h"
#include "server/http1_head.h"

namespace http3 {

namespace {

// A stream's response data not yet handed to the QUIC layer; the body is pulled below it.
constexpr std::size_t kStreamUnsentLimit = 64 * 1024;

// The request stream halves a request task holds.
class StreamIo final : public http::StreamSender, public http::StreamReceiver {
public:
    StreamIo(std::shared_ptr<Connection> c, std::shared_ptr<Stream> st) : c_(std::move(c)), st_(std::move(st)) {}

    asio::awaitable<base::Result<std::optional<std::string_view>>> receive_data() override {
        return c_->receive_data(*st_);
    }
    asio::awaitable<base::Result<std::optional<http::Headers>>> receive_trailers() override {
        return c_->receive_trailers(*st_);
    }
    void stop_sending(std::uint64_t code) override { c_->stop_sending(*st_, code); }
    asio::awaitable<base::Status> send_head(const http::Response& head) override { return c_->send_head(*st_, head); }
    asio::awaitable<base::Status> send_data(std::string_view bytes,
                                            std::optional<std::chrono::nanoseconds> wait_limit) override {
        return c_->send_data(*st_, bytes, wait_limit);
    }
    // Connection::send_trailers never waits; co_return only fits its result to the awaitable
    // interface.
    asio::awaitable<base::Status> send_trailers(const http::Headers& trailers) override {
        co_return c_->send_trailers(*st_, trailers);
    }
    asio::awaitable<base::Status> finish() override { co_return c_->finish(*st_); }
    void reset(std::uint64_t code) override { c_->reset(*st_, code); }

private:
    std::shared_ptr<Connection> c_;
    // The connection's coroutines take the stream by reference, so this pointer must keep it alive
    // until the last of them has ended.
    std::shared_ptr<Stream> st_;
};

}  // namespace

// Gives the client n bytes of new room in both QUIC windows, the stream's and the connection's.
// The library only records the new limits; the write carries them to the client.
void Connection::credit(Stream& st, std::size_t n) {
    if (finished_ || n == 0 || st.closed) return;
    ngtcp2_conn_extend_max_stream_offset(conn_, st.id, n);
    ngtcp2_conn_extend_max_offset(conn_, n);
    write_soon();
}

void Connection::spawn_request(const std::shared_ptr<Stream>& st) {
    // Counted here and not when the task starts, so a drain check that runs before the posted
    // handler already sees the request.
    ++tasks_;
    // The task starts once the packet that opened the stream has been read, usually with the
    // whole head, rather than inside the QUIC layer's callback.
    asio::post(ex_, [self = shared_from_this(), st] {
        // The completion handler drops the exception, so a request that throws ends alone. It also
        // holds self and st, which outlive the task, and the slot lets st->cancel stop the
        // coroutine.
        asio::co_spawn(self->ex_, request_task(self, st),
                       asio::bind_cancellation_slot(st->cancel.slot(), [self, st](std::exception_ptr) {
                           asio::post(self->ex_, [self, st] { self->task_done(); });
                       }));
    });
}

void Connection::task_done() {
    // The guard keeps the unsigned count from wrapping round, which would leave a drain waiting
    // for tasks that do not exist.
    if (tasks_ > 0) --tasks_;
    maybe_finish_drain();
}

// Static, with both pointers taken by value, so the coroutine frame itself owns the connection and
// the stream however long the handler runs.
asio::awaitable<void> Connection::request_task(std::shared_ptr<Connection> self, std::shared_ptr<Stream> st) {
    const auto& services = self->shared_->services;
    // Usually the head came in the packet that opened the stream, and nothing waits here.
    const auto deadline = base::deadline_after(services.head_timeout);
    bool timed_out = false;
    // A wake-up only says that something changed, so the flags are tested again each time. The
    // deadline is fixed before the loop, so repeated wake-ups do not extend it.
    while (!st->head_ready && !st->head_failed && !st->closed && !st->in_error) {
        const bool woken = co_await st->head_waiter.wait_until(deadline);
        const bool stop = co_await stop_requested();
        if (stop) co_return;
        if (!woken) {
            timed_out = true;
            break;
        }
    }
    if (!st->head_ready) {
        // Only a timeout needs action here: a head that failed was already answered or reset in
        // h3_end_headers. A stream or connection that has ended is left alone.
        if (timed_out && !st->closed && !self->finished_) {
            ngtcp2_conn_shutdown_stream(self->conn_, st->id, kH3RequestCancelled);
            self->write_soon();
        }
        co_return;
    }
    auto io = std::make_shared<StreamIo>(self, st);
    RequestContext context{.router = services.router,
                           .peer = self->peer_address_,
                           .local = self->local_address_,
                           .shutdown = services.shutdown,
                           .send_timeout = services.send_timeout};
    // The request is moved out, so st->request must not be read after this point.
    http::Request request = std::move(st->request);
    co_await serve_request(std::move(request), io, io, std::move(context));
}

// Hands out one queued chunk per call, and an empty optional at the end of the body. The view
// points into st.current, so it is valid only until the next call. Chunks that arrived before an
// error, the end or a close are still delivered first.
asio::awaitable<base::Result<std::optional<std::string_view>>> Connection::receive_data(Stream& st) {
    auto self = shared_from_this();
    for (;;) {
        if (!st.in.empty()) {
            st.current = std::move(st.in.front());
            st.in.pop_front();
            // Credit is given as the reader takes data, which slows the client to the reader's
            // pace. With chunks of 1000 and 500 bytes queued, the first call frees 1000 and the
            // other 500 still count against the client's windows.
            credit(st, st.current.size());
            co_return std::optional<std::string_view>(st.current);
        }
        if (st.in_error) co_return base::fail("{}", *st.in_error);
        // Tested before the closed state, so a body that arrived whole ends normally even if the
        // connection has closed since.
        if (st.in_end) co_return std::optional<std::string_view>();
        if (finished_ || st.closed) co_return base::fail("HTTP/3 connection closed");
        const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != asio::cancellation_type::none)
            co_return base::fail("HTTP/3 request body read cancelled");
        co_await st.in_waiter.wait();
    }
}

// Waits for the end of the stream, since only then is it known whether trailers came. It leaves
// queued body chunks alone. The trailers are moved out, so a second call returns an empty
// optional.
asio::awaitable<base::Result<std::optional<http::Headers>>> Connection::receive_trailers(Stream& st) {
    auto self = shared_from_this();
    for (;;) {
        if (st.in_error) co_return base::fail("{}", *st.in_error);
        if (st.in_end) {
            if (!st.in_trailers) co_return std::optional<http::Headers>();
            http::Headers out = std::move(*st.in_trailers);
            st.in_trailers.reset();
            co_return std::optional<http::Headers>(std::move(out));
        }
        if (finished_ || st.closed) co_return base::fail("HTTP/3 connection closed");
        const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != asio::cancellation_type::none)
            co_return base::fail("HTTP/3 request body read cancelled");
        co_await st.in_waiter.wait();
    }
}

void Connection::stop_sending(Stream& st, std::uint64_t code) {
    if (finished_ || st.reading_stopped) return;
    st.reading_stopped = true;
    // Bytes still queued will never be read, so their credit is returned here; h3_recv_data does
    // the same for data that arrives later. The sum must be taken before the queue is cleared.
    std::size_t queued = 0;
    for (const auto& chunk : st.in) queued += chunk.size();
    st.in.clear();
    // Once the client has ended its side there is nothing left to ask it to stop.
    if (!st.in_end) ngtcp2_conn_shutdown_stream_read(conn_, st.id, code);
    credit(st, queued);
    // credit() returns early when nothing was queued, and the request to stop still has to go out.
    // A second call costs nothing while a write is already posted.
    write_soon();
}

asio::awaitable<base::Status> Connection::send_head(Stream& st, const http::Response& head) {
    if (finished_ || st.closed || h3_ == nullptr) co_return base::fail("HTTP/3 connection closed");
    if (st.out_error) co_return base::fail("{}", *st.out_error);
    if (st.response_submitted) co_return base::fail("HTTP/3 response already sent");
    std::string status_text;
    std::vector<http::H2Field> fields;
    http::h2_response_fields(head, server::http_date(), status_text, fields);
    // The name and value pointers refer to fields, which must stay unchanged until the submit call
    // returns.
    const std::vector<nghttp3_nv> nv = name_values(fields);
    // The body reader is given for every response, so even one without a body stays open until
    // finish() lets read_data report the end.
    nghttp3_data_reader reader = response_body_reader();
    // Set before the call, so a head the library refuses cannot be submitted again.
    st.response_submitted = true;
    if (int rv = nghttp3_conn_submit_response(h3_, st.id, nv.data(), nv.size(), &reader); rv != 0) {
        co_return base::fail("HTTP/3 response head refused: {}", nghttp3_strerror(rv));
    }
    write_soon();
    co_return base::Status{};
}

// Queues a copy of the bytes first and waits for room afterwards, so one call may pass the limit:
// 100 KiB is queued whole, and the call returns once less than 64 KiB is unsent and the
// connection's window has room. An error from the waiting loop does not take the bytes back out of
// the queue.
asio::awaitable<base::Status> Connection::send_data(Stream& st, std::string_view bytes,
                                                    std::optional<std::chrono::nanoseconds> wait_limit) {
    auto self = shared_from_this();
    if (finished_ || st.closed) co_return base::fail("HTTP/3 connection closed");
    if (st.out_error) co_return base::fail("{}", *st.out_error);
    st.out.emplace_back(bytes);
    st.unsent += bytes.size();
    // read_data answers "would block" when the queue is empty, and the library then skips the
    // stream until it is resumed.
    nghttp3_conn_resume_stream(h3_, st.id);
    write_soon();
    const auto deadline = wait_limit ? base::deadline_after(*wait_limit) : base::SteadyClock::time_point::max();
    while (st.unsent >= kStreamUnsentLimit || unacked_ >= shared_->transport.send_window) {
        const bool woken = co_await st.out_waiter.wait_until(deadline);
        if (finished_ || st.closed) co_return base::fail("HTTP/3 connection closed");
        if (st.out_error) co_return base::fail("{}", *st.out_error);
        const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != asio::cancellation_type::none) co_return base::fail("HTTP/3 send cancelled");
        // Running out of time counts only if there is still no room, so space freed at the last
        // moment is a success.
        if (!woken && (st.unsent >= kStreamUnsentLimit || unacked_ >= shared_->transport.send_window)) {
            co_return base::fail("HTTP/3 send timed out");
        }
    }
    co_return base::Status{};
}

// Only stores the trailers; read_data submits them once the queue is handed over and out_eof is
// set. Call it before finish(), after which the stream may already have been ended without them.
base::Status Connection::send_trailers(Stream& st, const http::Headers& trailers) {
    if (finished_ || st.closed) return base::fail("HTTP/3 connection closed");
    if (st.out_error) return base::fail("{}", *st.out_error);
    st.out_trailers = trailers;
    return {};
}

base::Status Connection::finish(Stream& st) {
    if (finished_ || st.closed) return base::fail("HTTP/3 connection closed");
    if (st.out_error) return base::fail("{}", *st.out_error);
    st.out_eof = true;
    nghttp3_conn_resume_stream(h3_, st.id);
    write_soon();
    return {};
}

void Connection::reset(Stream& st, std::uint64_t code) {
    if (finished_ || st.closed) return;
    // The HTTP/3 layer is told first, so it stops offering data for a stream whose sending side
    // QUIC is about to shut.
    if (h3_ != nullptr) nghttp3_conn_shutdown_stream_write(h3_, st.id);
    ngtcp2_conn_shutdown_stream_write(conn_, st.id, code);
    write_soon();
}

}  // namespace http3
