#pragma once
// The per-client request counter of every vhost: fixed windows keyed by (configuration revision,
// vhost id, client address). One table for the process, split into shards by a keyed hash of the
// key, each shard under its own lock. A shard keeps its entries in the order their windows
// started; when it is full and a new key arrives, the entry with the oldest window leaves, so no
// request ever walks the table.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/keyed_hash.h"
#include "model/rate_limit/settings.h"
#include "net/address.h"

namespace rate_limit {

inline constexpr std::size_t kCapacity = 65'536;

struct Decision {
    bool limited = false;
    // Whole seconds until the window ends (at least 1) when limited.
    std::uint64_t retry_after = 0;
};

class Limiter {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    // `capacity` entries in all (split evenly over the shards); `now` reads the clock.
    explicit Limiter(std::size_t capacity = kCapacity, Now now = &Clock::now);
    ~Limiter();
    Limiter(const Limiter&) = delete;
    Limiter& operator=(const Limiter&) = delete;

    // Counts one request of `client` on the vhost under `revision`. A `country_limits` entry for
    // `country` (ASCII case ignored) replaces the section's limits, enabled or not; otherwise a
    // disabled section admits without touching the table. An existing key is counted without
    // allocating.
    Decision check(std::uint64_t revision, std::string_view vhost, const net::IpAddress& client,
                   std::optional<std::string_view> country, const Settings& settings);

    // Forgets every client.
    void reset();

    // Entries held (all shards).
    std::size_t size() const;

private:
    struct Shard;

    std::size_t shard_count_;
    std::unique_ptr<Shard[]> shards_;
    Now now_;
    base::HashKey key_;
};

}  // namespace rate_limit
