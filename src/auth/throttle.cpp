/*
 * Limits credential attempts per client key and remembers when each key last failed. `consume`,
 * `record_failure` and `failed_recently` build the key before they take `mutex_`, then work on
 * `windows_`. The first two go through `window_of`, which inserts missing clients and may evict
 * others, while `failed_recently` only looks. Attempts and the last failure share one entry but
 * expire separately.
 */
#include "auth/throttle.h"

#include <algorithm>

namespace auth {

namespace {

// With `now` = 1000, a start of 940 is expired and 941 is not. A time later than `now` is not
// expired either.
bool expired(std::int64_t start, std::int64_t now) {
    // Exactly 60 seconds counts as expired; so does a time never set.
    return start == ClientThrottle::kNeverFailed || start <= now - ClientThrottle::kWindowSeconds;
}

}  // namespace

ClientThrottle::Key ClientThrottle::key_of(const std::optional<net::IpAddress>& client) {
    Key key;
    if (!client) return key;
    net::IpAddress address = client->to_ipv4_mapped().value_or(*client);
    if (address.is_v4()) {
        // `kind` keeps an IPv4 key apart from an IPv6 network whose first bytes happen to be the
        // same.
        key.kind = 4;
        std::copy_n(address.bytes.begin(), 4, key.bytes.begin());
    } else {
        key.kind = 6;
        std::copy_n(address.bytes.begin(), 8, key.bytes.begin());
    }
    return key;
}

ClientThrottle::Window& ClientThrottle::window_of(const Key& key, std::int64_t now) {
    auto found = windows_.find(key);
    if (found != windows_.end()) return found->second;
    if (windows_.size() >= kClients) {
        // Both times must have expired: a recent failure keeps the entry, because
        // `failed_recently` still needs it.
        std::erase_if(windows_, [now](const auto& entry) {
            return expired(entry.second.start, now) && expired(entry.second.last_failure, now);
        });
    }
    if (windows_.size() >= kClients) {
        auto oldest = std::min_element(windows_.begin(), windows_.end(),
                                       [](const auto& a, const auto& b) { return a.second.start < b.second.start; });
        windows_.erase(oldest);
    }
    // A new window starts expired: the first attempt opens it.
    return windows_.emplace(key, Window{kNeverFailed, 0, kNeverFailed}).first->second;
}

bool ClientThrottle::consume(const std::optional<net::IpAddress>& client, std::int64_t now) {
    const Key key = key_of(client);
    std::lock_guard lock(mutex_);
    Window& window = window_of(key, now);
    if (expired(window.start, now)) {
        // `last_failure` stays as it is, so opening a new window does not hide a recent failure.
        window.start = now;
        window.attempts = 1;
        return true;
    }
    // The tenth attempt raises the count from 9 to 10 and passes; the eleventh is refused. `start`
    // does not move, so refused attempts don't prolong the window.
    if (window.attempts >= kAttempts) return false;
    ++window.attempts;
    return true;
}

void ClientThrottle::record_failure(const std::optional<net::IpAddress>& client, std::int64_t now) {
    const Key key = key_of(client);
    std::lock_guard lock(mutex_);
    window_of(key, now).last_failure = now;
}

bool ClientThrottle::failed_recently(const std::optional<net::IpAddress>& client, std::int64_t now) const {
    const Key key = key_of(client);
    std::lock_guard lock(mutex_);
    const auto found = windows_.find(key);
    return found != windows_.end() && !expired(found->second.last_failure, now);
}

void ClientThrottle::clear() {
    std::lock_guard lock(mutex_);
    windows_.clear();
}

std::size_t ClientThrottle::size() const {
    std::lock_guard lock(mutex_);
    return windows_.size();
}

}  // namespace auth
