#pragma once
// A body of an admitted exchange, metered: every data frame adds its bytes to the leased backend
// member and the process counters, and to the exchange's total as the body lets go of the
// exchange; a gap between frames longer than the idle timeout ends the body with the "timed out"
// error "body idle timeout"; failures and an early drop of the response body are recorded on the
// exchange.

#include <chrono>
#include <memory>

#include "base/deadline_sweep.h"
#include "base/recycling.h"
#include "http/body.h"
#include "metrics/metrics.h"
#include "proxy/body/exchange.h"

namespace proxy::body {

// Once the body ended or failed the wrapped body is released (a connection sees its request
// body given back), at the latest on the poll after the last frame.
//
// A wrapped source that reports its frames (`watch_frames`) is metered from inside its own
// next() calls; any other is awaited from a coroutine of this body's.
class MeteredBody final : public http::BodySource, private http::FrameWatch {
public:
    // No idle timer: tunnels watch idleness themselves.
    static constexpr Clock::duration kNoIdleTimeout = Clock::duration::max();

    // `inner` wrapped for `exchange`. The idle clock starts now; the deadline saturates.
    static http::Body make(http::Body inner, std::shared_ptr<Exchange> exchange, Direction direction,
                           Clock::duration idle_timeout);

    MeteredBody(http::Body inner, std::shared_ptr<Exchange> exchange, Direction direction,
                Clock::duration idle_timeout);
    // A response body dropped before its end marks the exchange cancelled.
    ~MeteredBody() override;

    asio::awaitable<base::Result<http::Frame>> next() override;
    std::optional<base::Result<http::Frame>> poll() override;
    http::SizeHint size_hint() const override { return inner_.size_hint(); }
    bool is_end_stream() const override { return done_ || inner_.is_end_stream(); }
    // Made by make() in a kept block, it goes back there.
    void release() noexcept override { base::RecycledDelete<MeteredBody>()(this); }

private:
    asio::awaitable<base::Result<http::Frame>> next_watched_here();
    asio::cancellation_slot waiting(const asio::any_io_executor& executor, asio::cancellation_state caller) override;
    void yielded(base::Result<http::Frame>& frame) override;

    void count(std::uint64_t bytes);
    // Meters a frame of the wrapped body on its way out. Once the body ended or failed the
    // wrapped body is released, unless it is the caller (`inner_running`): then the next poll does.
    void settle(base::Result<http::Frame>& frame, bool inner_running = false);
    base::Error timed_out();
    base::Error fail(balance::Failure failure_class);
    // The body's reader gave up before its end: the answer counts as abandoned.
    void abandoned();
    void finish() {
        done_ = true;
        flush();
        exchange_.reset();
    }
    // The exchange reads its byte count only once it completes, which it cannot while this body
    // holds it: the count is added once, as the body lets go.
    void flush() {
        if (unflushed_ == 0 || !exchange_) return;
        exchange_bytes_->fetch_add(unflushed_, std::memory_order_relaxed);
        unflushed_ = 0;
    }

    Clock::duration idle_refresh_;  // the idle timeout plus the coarse clock's lag
    http::Body inner_;
    Clock::time_point deadline_;
    std::shared_ptr<Exchange> exchange_;
    Direction direction_;
    bool done_ = false;
    bool reporting_ = false;  // the wrapped source reports its frames
    bool waited_ = false;     // the reporting source's current call waits under entry_
    // The exchange's and the process's byte counters of this direction, found once.
    std::atomic<std::uint64_t>* exchange_bytes_ = nullptr;
    std::uint64_t unflushed_ = 0;  // counted, not yet added to the exchange's
    decltype(metrics::Metrics::bytes_out)* process_bytes_ = nullptr;
    base::DeadlineSweep::Entry entry_{Clock::time_point::max()};
};

}  // namespace proxy::body
