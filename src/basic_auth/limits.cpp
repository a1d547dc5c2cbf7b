/*
 * Counts failures per address in a list, with a hash index from address to list position. Both
 * change together under one lock, and expired entries are dropped before each lookup.
 */
#include "basic_auth/limits.h"

#include <limits>

namespace basic_auth {

std::size_t Limits::Hash::operator()(const net::IpAddress& a) const noexcept {
    base::KeyedHasher hasher(key);
    hasher.add(a.bytes);
    hasher.add_u64(static_cast<std::uint64_t>(a.family));
    return static_cast<std::size_t>(hasher.finish());
}

// A capacity of 0 becomes 1, because eviction in failed takes the front entry and needs one to
// exist.
Limits::Limits(std::size_t capacity, Now now)
    : capacity_(capacity == 0 ? 1 : capacity), now_(std::move(now)), index_(0, Hash{base::random_hash_key()}) {}

void Limits::expire(Clock::time_point now) {
    while (!order_.empty()) {
        const Entry& oldest = order_.front();
        // The clock is read before the lock is taken, so an entry may be newer than this now; it
        // is kept. An entry made at second 0 goes at second 60.
        if (oldest.first_failure > now || now - oldest.first_failure < kLockoutWindow) break;
        index_.erase(oldest.client);
        order_.pop_front();
    }
}

bool Limits::blocked(const net::IpAddress& client) {
    const auto now = now_();
    std::lock_guard guard(lock_);
    expire(now);
    const auto it = index_.find(client);
    return it != index_.end() && it->second->failures >= kLockoutFailures;
}

void Limits::failed(const net::IpAddress& client) {
    const auto now = now_();
    std::lock_guard guard(lock_);
    expire(now);
    auto it = index_.find(client);
    if (it == index_.end()) {
        if (index_.size() >= capacity_) {
            index_.erase(order_.front().client);
            order_.pop_front();
        }
        // Starts at 0 and is raised to 1 below. Later failures leave first_failure alone, so they
        // don't extend the lockout.
        order_.push_back(Entry{client, now, 0});
        it = index_.emplace(client, std::prev(order_.end())).first;
    }
    std::uint32_t& failures = it->second->failures;
    if (failures < std::numeric_limits<std::uint32_t>::max()) ++failures;
}

std::size_t Limits::size() const {
    std::lock_guard guard(lock_);
    return index_.size();
}

}  // namespace basic_auth
