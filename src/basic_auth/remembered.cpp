/*
 * Holds digests of successful checks in a set for lookup and in a queue for their age, both under
 * one lock and both for a single revision. A caller makes the digest first, asks contains, and
 * calls remember after a successful verification.
 */
#include "basic_auth/remembered.h"

#include <cstring>
#include <random>

#include "base/secret_buffer.h"

namespace basic_auth {

Remembered::Remembered(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {
    std::random_device device;
    for (std::size_t i = 0; i < key_.size(); i += 4) {
        const auto word = device();
        // Spreads each 32-bit word over four key bytes, lowest first.
        for (std::size_t j = 0; j < 4; ++j) key_[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
    }
}

std::size_t Remembered::Hash::operator()(const Digest& d) const noexcept {
    // The digest is keyed: its bytes are as good as a hash.
    std::size_t h = 0;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
}

Remembered::Digest Remembered::digest(std::string_view vhost, std::string_view username, std::string_view stored_hash,
                                      std::span<const std::uint8_t> password) const {
    base::SecretBuffer message;
    message.reserve(vhost.size() + username.size() + stored_hash.size() + password.size() + 3);
    message.append(vhost);
    // The zero bytes separate the fields: without them "ab" with "c" and "a" with "bc" would give
    // the same message.
    message.push_back(0);
    message.append(username);
    message.push_back(0);
    message.append(stored_hash);
    message.push_back(0);
    message.append(password);
    return base::hmac_sha256(key_, message.bytes());
}

bool Remembered::contains(std::uint64_t revision, const Digest& digest) {
    std::lock_guard guard(lock_);
    return revision == revision_ && entries_.contains(digest);
}

void Remembered::remember(std::uint64_t revision, const Digest& digest) {
    std::lock_guard guard(lock_);
    // A slow check may finish after the configuration changed: with revision 7 in the table, a
    // success from 6 is dropped.
    if (revision < revision_) return;
    if (revision > revision_) {
        entries_.clear();
        order_.clear();
        revision_ = revision;
    }
    // Two requests may verify the same credentials at once. Queuing the digest twice would break
    // the match between queue and set.
    if (!entries_.insert(digest).second) return;
    order_.push_back(digest);
    if (order_.size() > capacity_) {
        entries_.erase(order_.front());
        order_.pop_front();
    }
}

std::size_t Remembered::size() const {
    std::lock_guard guard(lock_);
    return entries_.size();
}

}  // namespace basic_auth
