#pragma once
// Active health checks: one background loop probes the members of every pool of the current
// configuration on each pool's schedule (at most 16 probes at a time), samples their traffic
// rates and ends passive ejections whose period has passed.

#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "balance/pool.h"
#include "base/cancellation.h"

namespace balance {

inline constexpr std::size_t kMaxRunningProbes = 16;
inline constexpr std::chrono::milliseconds kHealthTick{250};

// The pools of the configuration in force, in its order.
class PoolSource {
public:
    virtual ~PoolSource() = default;
    virtual std::vector<std::shared_ptr<Pool>> current_pools() const = 0;
};

// "ZelGate-health/" followed by the program's version.
std::string_view health_user_agent();

// Runs until `token` is cancelled or the source is gone.
boost::asio::awaitable<void> health_loop(std::weak_ptr<const PoolSource> source, base::CancellationToken token);

// One probe of `member` under `check` (TCP connect or HTTP GET of the path, within
// `timeout_ms`), reported to the member's state; a change of health is logged.
boost::asio::awaitable<void> probe(std::shared_ptr<const Member> member, HealthCheck check);

}  // namespace balance
