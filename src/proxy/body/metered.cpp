#include "proxy/body/metered.h"

#include "base/deadline.h"
#include "base/deadline_sweep.h"

#include <boost/asio/this_coro.hpp>

namespace proxy::body {

http::Body MeteredBody::make(http::Body inner, std::shared_ptr<Exchange> exchange, Direction direction,
                             Clock::duration idle_timeout) {
    return http::Body::from_source(
        std::make_unique<MeteredBody>(std::move(inner), std::move(exchange), direction, idle_timeout));
}

MeteredBody::MeteredBody(http::Body inner, std::shared_ptr<Exchange> exchange, Direction direction,
                         Clock::duration idle_timeout)
    : idle_refresh_(base::saturating_add(idle_timeout, base::coarse_lag())),
      inner_(std::move(inner)),
      deadline_(base::deadline_after(idle_timeout)),
      exchange_(std::move(exchange)),
      direction_(direction),
      done_(inner_.is_end_stream()) {
    if (done_) exchange_.reset();
}

MeteredBody::~MeteredBody() {
    if (!done_ && !inner_.is_end_stream() && direction_ == Direction::send && exchange_) {
        exchange_->cancelled.store(true, std::memory_order_relaxed);
    }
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
    if (direction_ == Direction::read) {
        exchange.request_bytes.fetch_add(bytes, std::memory_order_relaxed);
        exchange.metrics().bytes_in.fetch_add(bytes, std::memory_order_relaxed);
    } else {
        exchange.response_bytes.fetch_add(bytes, std::memory_order_relaxed);
        exchange.metrics().bytes_out.fetch_add(bytes, std::memory_order_relaxed);
    }
}

base::Error MeteredBody::fail(const char* failure_class) {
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
    // One frame-sized local only: a larger coroutine frame would miss Asio's frame recycling.
    std::optional<base::Result<http::Frame>> polled = poll();
    if (polled) co_return std::move(*polled);
    const bool reading = direction_ == Direction::read;
    if (deadline_ == Clock::time_point::max()) {
        // A body without idle timer waits as long as it takes.
        polled.emplace(co_await inner_.next());
    } else {
        // A frame that has to be waited for: the worker's sweep watches its deadline.
        const asio::any_io_executor executor = co_await asio::this_coro::executor;
        base::DeadlineSweep::Entry entry(deadline_);
        entry.join(executor, (co_await asio::this_coro::cancellation_state).slot());
        http::BodySource& source = *inner_.source();
        if (source.bind_waits(entry.slot())) {
            polled.emplace(co_await inner_.next());
            source.bind_waits({});
        } else {
            polled.emplace(co_await base::watched(executor, inner_.next(), entry));
        }
        entry.leave();
        if (entry.expired() && !*polled) {
            // The read failed because it was cancelled at its deadline (a frame it still gave
            // arrived in time and is passed on).
            fail(reading ? "read_timeout" : "send_timeout");
            inner_ = http::Body();
            co_return std::unexpected(base::Error::io(base::IoKind::timed_out,
                                                      reading ? base::ErrorSide::client : base::ErrorSide::backend,
                                                      "body idle timeout"));
        }
    }
    settle(*polled);
    co_return std::move(*polled);
}

void MeteredBody::settle(const base::Result<http::Frame>& frame) {
    const bool reading = direction_ == Direction::read;
    if (!frame) {
        fail(reading ? "read_error" : "send_error");
        inner_ = http::Body();
        return;
    }
    if (frame->is_end()) {
        finish();
        inner_ = http::Body();
        return;
    }
    if (frame->is_data() && exchange_) count(frame->data.size());
    // Refreshed for every frame, so read from the coarse clock; the lag added keeps the deadline
    // from falling earlier than an exact reading would put it.
    deadline_ = base::deadline_after(idle_refresh_, base::coarse_now());
    if (inner_.is_end_stream()) finish();
}

}  // namespace proxy::body
