#include "proxy/body/metered.h"

#include "base/deadline.h"
#include "base/deadline_sweep.h"
#include "http/hop_by_hop.h"

#include <type_traits>

#include <boost/asio/this_coro.hpp>

namespace proxy::body {

static_assert(std::is_same_v<decltype(metrics::Metrics::bytes_in), decltype(metrics::Metrics::bytes_out)>);

http::Body MeteredBody::make(http::Body inner, std::shared_ptr<Exchange> exchange, Direction direction,
                             Clock::duration idle_timeout) {
    return http::Body::adopt(
        base::make_recycled<MeteredBody>(std::move(inner), std::move(exchange), direction, idle_timeout).release());
}

MeteredBody::MeteredBody(http::Body inner, std::shared_ptr<Exchange> exchange, Direction direction,
                         Clock::duration idle_timeout)
    : idle_refresh_(base::saturating_add(idle_timeout, base::coarse_lag())),
      inner_(std::move(inner)),
      deadline_(base::deadline_after(idle_timeout)),
      exchange_(std::move(exchange)),
      direction_(direction),
      done_(inner_.is_end_stream()) {
    if (done_) {
        exchange_.reset();
        return;
    }
    if (exchange_) {
        const bool reading = direction_ == Direction::read;
        exchange_bytes_ = reading ? &exchange_->request_bytes : &exchange_->response_bytes;
        process_bytes_ = reading ? &exchange_->metrics().bytes_in : &exchange_->metrics().bytes_out;
    }
    if (http::BodySource* source = inner_.source()) reporting_ = source->watch_frames(this);
}

MeteredBody::~MeteredBody() {
    if (!done_ && !inner_.is_end_stream()) abandoned();
    flush();
}

void MeteredBody::abandoned() {
    // A request body left unread does not mark the exchange.
    if (direction_ == Direction::send && exchange_) exchange_->cancelled.store(true, std::memory_order_relaxed);
}

void MeteredBody::count(std::uint64_t bytes) {
    Exchange& exchange = *exchange_;
    exchange.lease.with([&](std::shared_ptr<Lease>& lease) {
        if (!lease) return;
        if (direction_ == Direction::read) {
            lease->add_bytes_in(bytes);
        } else {
            lease->add_bytes_out(bytes);
        }
    });
    unflushed_ += bytes;
    process_bytes_->fetch_add(bytes, std::memory_order_relaxed);
}

base::Error MeteredBody::fail(balance::Failure failure_class) {
    if (exchange_) {
        exchange_->body_error.store(true, std::memory_order_relaxed);
        exchange_->backend_error(failure_class);
    }
    finish();
    return {};
}

std::optional<base::Result<http::Frame>> MeteredBody::poll() {
    if (done_) {
        exchange_.reset();
        inner_ = http::Body();
        return http::Frame::make_end();
    }
    // A buffer always answers at once; a source may, from what it has already read.
    std::optional<base::Result<http::Frame>> polled = inner_.poll();
    if (polled) settle(*polled);
    return polled;
}

asio::awaitable<base::Result<http::Frame>> MeteredBody::next() {
    if (std::optional<base::Result<http::Frame>> polled = poll()) return http::ready(std::move(*polled));
    // The source meters its frames through waiting() and yielded(): no coroutine of ours.
    if (reporting_) return inner_.next();
    return next_watched_here();
}

asio::cancellation_slot MeteredBody::waiting(const asio::any_io_executor& executor, asio::cancellation_state caller) {
    // A body without idle timer waits as long as it takes.
    if (deadline_ == Clock::time_point::max()) return caller.slot();
    // The worker's sweep watches the deadline.
    entry_.rearm(deadline_);
    entry_.join(executor, caller);
    waited_ = true;
    return entry_.slot();
}

void MeteredBody::yielded(base::Result<http::Frame>& frame) {
    const bool expired = waited_ && entry_.expired();
    const bool given_up = waited_ && entry_.caller_cancelled();
    waited_ = false;
    entry_.leave();
    if (expired && !frame) {
        // The read failed because it was cancelled at its deadline (a frame it still gave
        // arrived in time and is passed on). The source is released by the next poll.
        frame = std::unexpected(timed_out());
        return;
    }
    // The read failed because its caller gave up (a client that reset its stream): no fault of
    // either side; the body is dropped unfinished and counts as cancelled.
    if (given_up && !frame) {
        abandoned();
        return;
    }
    settle(frame, true);
}

base::Error MeteredBody::timed_out() {
    const bool reading = direction_ == Direction::read;
    fail(reading ? balance::Failure::read_timeout : balance::Failure::send_timeout);
    return base::Error::io(base::IoKind::timed_out, reading ? base::ErrorSide::client : base::ErrorSide::backend,
                           "body idle timeout");
}

asio::awaitable<base::Result<http::Frame>> MeteredBody::next_watched_here() {
    // One frame-sized local only: a larger coroutine frame would miss Asio's frame recycling.
    std::optional<base::Result<http::Frame>> polled;
    if (deadline_ == Clock::time_point::max()) {
        polled.emplace(co_await inner_.next());
    } else {
        const asio::any_io_executor executor = co_await asio::this_coro::executor;
        base::DeadlineSweep::Entry entry(deadline_);
        entry.join(executor, co_await asio::this_coro::cancellation_state);
        polled.emplace(co_await base::watched(executor, inner_.next(), entry));
        entry.leave();
        if (entry.expired() && !*polled) {
            inner_ = http::Body();
            co_return std::unexpected(timed_out());
        }
        if (entry.caller_cancelled() && !*polled) {
            abandoned();
            co_return std::move(*polled);
        }
    }
    settle(*polled);
    co_return std::move(*polled);
}

void MeteredBody::settle(base::Result<http::Frame>& frame, bool inner_running) {
    const bool reading = direction_ == Direction::read;
    if (!frame) {
        // A response cut because the client's own upload broke is not the member's send error.
        const bool clients = reading || frame.error().side() == base::ErrorSide::client;
        fail(clients ? balance::Failure::read_error : balance::Failure::send_error);
        if (!inner_running) inner_ = http::Body();
        return;
    }
    if (frame->is_end()) {
        finish();
        if (!inner_running) inner_ = http::Body();
        return;
    }
    if (frame->is_data() && exchange_) count(frame->data.size());
    // Trailers cross the proxy under the rules of header fields.
    if (frame->is_trailers()) http::strip_trailer_fields(frame->trailers);
    // Refreshed for every frame, so read from the coarse clock; the lag added keeps the deadline
    // from falling earlier than an exact reading would put it.
    deadline_ = base::deadline_after(idle_refresh_, base::coarse_now());
    if (inner_.is_end_stream()) finish();
}

}  // namespace proxy::body
