#pragma once
// Fills and request collapsing: one request per base key copies the origin's answer into the
// cache while it streams to its client; concurrent requests for the key wait for it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/broadcast.h"
#include "base/semaphore.h"
#include "cache/key.h"
#include "cache/plan.h"
#include "cache/ticket.h"
#include "http/body.h"
#include "model/cache/settings.h"

namespace cache {

namespace asio = boost::asio;

class Cache;

struct FillFlight {
    std::string scope, scheme, authority, target;
    std::shared_ptr<base::Broadcast> finished;
    std::uint64_t fill_id = 0;
};

// Held by the leader; dropping it releases the flight and wakes its waiters.
class FillLeaderGuard {
public:
    FillLeaderGuard(std::weak_ptr<Cache> cache, std::shared_ptr<base::Broadcast> finished, Key base_key,
                    std::uint64_t fill_id)
        : cache_(std::move(cache)), finished_(std::move(finished)), base_key_(base_key), fill_id_(fill_id) {}
    FillLeaderGuard(FillLeaderGuard&& other) noexcept = default;
    FillLeaderGuard& operator=(FillLeaderGuard&& other) noexcept;
    FillLeaderGuard(const FillLeaderGuard&) = delete;
    FillLeaderGuard& operator=(const FillLeaderGuard&) = delete;
    ~FillLeaderGuard() { release(); }

    std::uint64_t fill_id() const { return fill_id_; }
    void release();

private:
    std::weak_ptr<Cache> cache_;
    std::shared_ptr<base::Broadcast> finished_;
    Key base_key_{};
    std::uint64_t fill_id_ = 0;
};

// One unit of the `collapse_waiters` gauge.
class CollapseWaiterGuard {
public:
    explicit CollapseWaiterGuard(std::weak_ptr<Cache> cache);
    CollapseWaiterGuard(CollapseWaiterGuard&&) noexcept = default;
    CollapseWaiterGuard& operator=(CollapseWaiterGuard&&) = delete;
    ~CollapseWaiterGuard();

private:
    std::weak_ptr<Cache> cache_;
};

struct FillClaim {
    enum class Kind : std::uint8_t { disabled, leader, resolved, timed_out };
    Kind kind = Kind::disabled;
    std::optional<FillLeaderGuard> leader;
};

// Its bytes count in `fill_bytes_active` while it lives.
class FillGauge {
public:
    FillGauge(std::weak_ptr<Cache> cache, std::uint64_t bytes);
    FillGauge(FillGauge&& other) noexcept : cache_(std::move(other.cache_)), bytes_(std::exchange(other.bytes_, 0)) {}
    FillGauge& operator=(FillGauge&&) = delete;
    ~FillGauge();
    void grow(std::uint64_t bytes);
    std::uint64_t bytes() const { return bytes_; }

private:
    std::weak_ptr<Cache> cache_;
    std::uint64_t bytes_ = 0;
};

// A fill being built.
class Candidate {
public:
    Candidate(std::weak_ptr<Cache> cache, Ticket ticket, Plan plan, http::Headers head, std::optional<std::string> etag,
              std::optional<std::string> last_modified, bool transformed, bool skip_compression, std::uint64_t capacity,
              Settings settings, base::Semaphore::Permit permits, std::optional<FillLeaderGuard> leader);

    // Copies a data frame; false when the fill had to be abandoned (too large).
    bool append(std::string_view bytes);
    // Abandons the fill with that reason.
    void abandon(Reason reason);
    // Stores the complete fill, or counts it as rejected.
    void finish();

private:
    std::weak_ptr<Cache> cache_;
    Ticket ticket_;
    Plan plan_;
    http::Headers head_;
    std::optional<std::string> etag_, last_modified_;
    bool transformed_ = false;
    bool skip_compression_ = false;
    std::shared_ptr<std::string> buffer_;
    FillGauge gauge_;
    Settings settings_;
    base::Semaphore::Permit permits_;
    std::optional<FillLeaderGuard> leader_;
};

// The response body handed to the client while a fill copies it.
class FillBody final : public http::ReportingSource, private http::FrameWatch {
public:
    FillBody(http::Body origin, std::unique_ptr<Candidate> candidate);
    ~FillBody() override;

    asio::awaitable<base::Result<http::Frame>> next() override;
    std::optional<base::Result<http::Frame>> poll() override;
    http::SizeHint size_hint() const override { return origin_.size_hint(); }
    bool is_end_stream() const override { return origin_.is_end_stream(); }
    // Reports its frames when the origin's source does.
    bool watch_frames(http::FrameWatch* watch) override;

private:
    asio::awaitable<base::Result<http::Frame>> next_here();
    asio::cancellation_slot waiting(const asio::any_io_executor& executor, asio::cancellation_state caller) override;
    void yielded(base::Result<http::Frame>& frame) override;
    void feed(const base::Result<http::Frame>& frame);

    http::Body origin_;
    std::unique_ptr<Candidate> candidate_;
    bool finished_ = false;
    bool origin_reports_ = false;
};

// Fill permits a response of that expected size takes: 1, 2, 4 or 8.
std::size_t fill_permits_for(std::uint64_t expected_size);

}  // namespace cache
