#pragma once
// The lockout table of the Basic-authentication gates, shared by every vhost: failed attempts
// per client address. Ten failures lock an address out until 60 seconds after its first
// failure. At most 4,096 addresses are tracked; when a new address fails while the table is
// full, the address whose first failure is oldest (the lockout that ends soonest) makes room.
// Entries are kept in the order of their first failure, so expiry and eviction take them from
// the front and nothing walks the table.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <unordered_map>

#include "base/keyed_hash.h"
#include "net/address.h"

namespace basic_auth {

inline constexpr std::uint32_t kLockoutFailures = 10;
inline constexpr std::chrono::seconds kLockoutWindow{60};
inline constexpr std::size_t kMaxTracked = 4096;

class Limits {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    explicit Limits(std::size_t capacity = kMaxTracked, Now now = &Clock::now);

    // Whether the address is locked out.
    bool blocked(const net::IpAddress& client);
    // Records one failed attempt of the address.
    void failed(const net::IpAddress& client);

    std::size_t size() const;

private:
    struct Entry {
        net::IpAddress client;
        Clock::time_point first_failure;
        std::uint32_t failures = 0;
    };
    struct Hash {
        base::HashKey key;
        std::size_t operator()(const net::IpAddress& a) const noexcept;
    };
    using Order = std::list<Entry>;

    void expire(Clock::time_point now);

    mutable std::mutex lock_;
    std::size_t capacity_;
    Now now_;
    Order order_;
    std::unordered_map<net::IpAddress, Order::iterator, Hash> index_;
};

}  // namespace basic_auth
