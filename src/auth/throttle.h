#pragma once
// The login throttle of each client address: at most 10 credential attempts in a window of
// 60 seconds that opens at a client's first attempt. Clients are keyed by address: IPv4, an
// IPv4-mapped IPv6 address as its IPv4 address, other IPv6 addresses by their /64 network; a
// request without a known peer shares one key. At most 4,096 clients are remembered; a new one
// beyond that first drops expired windows, then the window that opened earliest, so a flood of
// addresses never refuses everyone. Each client also remembers when it last failed an attempt,
// so the process-wide window can spare the clients that never failed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "net/address.h"

namespace auth {

class ClientThrottle {
public:
    static constexpr std::int64_t kWindowSeconds = 60;
    static constexpr std::uint32_t kAttempts = 10;
    static constexpr std::size_t kClients = 4096;
    // A time never set: a window not opened yet, a client that never failed.
    static constexpr std::int64_t kNeverFailed = INT64_MIN;

    // Counts one attempt of the client at `now` (Unix seconds); false when its window is full
    // (a refused attempt changes nothing).
    bool consume(const std::optional<net::IpAddress>& client, std::int64_t now);
    // Notes that the client's attempt at `now` failed (wrong password, setup token, ...).
    void record_failure(const std::optional<net::IpAddress>& client, std::int64_t now);
    // Whether the client failed an attempt in the window before `now` (60 seconds).
    bool failed_recently(const std::optional<net::IpAddress>& client, std::int64_t now) const;
    // Forgets every client.
    void clear();
    std::size_t size() const;

    struct Key {
        std::uint8_t kind = 0;  // 0 unknown, 4 IPv4, 6 IPv6 /64
        std::array<std::uint8_t, 8> bytes{};
        friend auto operator<=>(const Key&, const Key&) = default;
    };
    static Key key_of(const std::optional<net::IpAddress>& client);

private:
    struct Window {
        std::int64_t start = 0;
        std::uint32_t attempts = 0;
        std::int64_t last_failure = kNeverFailed;
    };
    // The client's window, made room for when new (lock held).
    Window& window_of(const Key& key, std::int64_t now);
    mutable std::mutex mutex_;
    std::map<Key, Window> windows_;
};

}  // namespace auth
