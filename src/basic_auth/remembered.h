#pragma once
// Successful Basic-auth checks of the current configuration revision, so that a browser that
// resends the same credentials with every request is not verified with Argon2 each time. An
// entry is a keyed digest (HMAC-SHA-256 under a key made at start-up) of the vhost, the user
// name, the stored hash and the password; the table holds a bounded number of them, the oldest
// leaving first, and starts empty with each new revision. Failures are never remembered.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string_view>
#include <unordered_set>

#include "base/hmac.h"

namespace basic_auth {

inline constexpr std::size_t kRememberedEntries = 4096;

class Remembered {
public:
    using Digest = base::Sha256Digest;

    explicit Remembered(std::size_t capacity = kRememberedEntries);

    Digest digest(std::string_view vhost, std::string_view username, std::string_view stored_hash,
                  std::span<const std::uint8_t> password) const;

    // Whether `digest` was remembered under `revision`.
    bool contains(std::uint64_t revision, const Digest& digest);
    // Remembers a success under `revision` (a newer revision empties the table first; an older
    // one is not remembered).
    void remember(std::uint64_t revision, const Digest& digest);

    std::size_t size() const;

private:
    struct Hash {
        std::size_t operator()(const Digest& d) const noexcept;
    };

    std::array<std::uint8_t, 32> key_;
    std::size_t capacity_;
    mutable std::mutex lock_;
    std::uint64_t revision_ = 0;
    std::unordered_set<Digest, Hash> entries_;
    std::deque<Digest> order_;
};

}  // namespace basic_auth
