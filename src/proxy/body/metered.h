#pragma once
// A body of an admitted exchange, metered: every data frame adds its bytes to the exchange, the
// leased backend member and the process counters; a gap between frames longer than the idle
// timeout ends the body with the "timed out" error "body idle timeout"; failures and an early
// drop of the response body are recorded on the exchange.

#include <chrono>
#include <memory>

#include "http/body.h"
#include "proxy/body/exchange.h"

namespace proxy::body {

// Once the body ended or failed the wrapped body is released (a connection sees its request
// body given back), at the latest on the poll after the last frame.
class MeteredBody final : public http::BodySource {
public:
    // No idle timer: tunnels watch idleness themselves.
    static constexpr Clock::duration kNoIdleTimeout = Clock::duration::max();

    // `inner` wrapped for `exchange`. The idle clock starts now; the deadline saturates.
    static http::Body make(http::Body inner, std::shared_ptr<Exchange> exchange, Direction direction,
                           Clock::duration idle_timeout);

    MeteredBody(http::Body inner, std::shared_ptr<Exchange> exchange, Direction direction, Clock::duration idle_timeout);
    // A response body dropped before its end marks the exchange cancelled.
    ~MeteredBody() override;

    asio::awaitable<base::Result<http::Frame>> next() override;
    std::optional<base::Result<http::Frame>> poll() override;
    http::SizeHint size_hint() const override { return inner_.size_hint(); }
    bool is_end_stream() const override { return done_ || inner_.is_end_stream(); }

private:
    void count(std::uint64_t bytes);
    // Meters a frame of the wrapped body on its way out.
    void settle(const base::Result<http::Frame>& frame);
    base::Error fail(const char* failure_class);
    void finish() {
        done_ = true;
        exchange_.reset();
    }

    Clock::duration idle_refresh_;  // the idle timeout plus the coarse clock's lag
    http::Body inner_;
    Clock::time_point deadline_;
    std::shared_ptr<Exchange> exchange_;
    Direction direction_;
    bool done_ = false;
};

}  // namespace proxy::body
