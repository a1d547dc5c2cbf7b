/*
 * Hashes a byte stream under a two-word key. Bytes gather in tail_, every eighth one sends the
 * full word through compress(), and finish() mixes in the remainder together with the length. How
 * the input is split across add() calls does not change the result.
 */
#include "base/keyed_hash.h"

#include <random>

namespace base {

namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
}

}  // namespace

HashKey random_hash_key() {
    std::random_device device;
    HashKey key{};
    for (auto& word : key) word = (std::uint64_t{device()} << 32) ^ device();
    return key;
}

KeyedHasher::KeyedHasher(const HashKey& key)
    : v0_(key[0] ^ 0x736f6d6570736575ull),
      v1_(key[1] ^ 0x646f72616e646f6dull),
      v2_(key[0] ^ 0x6c7967656e657261ull),
      v3_(key[1] ^ 0x7465646279746573ull) {}

void KeyedHasher::compress(std::uint64_t m) {
    v3_ ^= m;
    round(v0_, v1_, v2_, v3_);
    v0_ ^= m;
}

void KeyedHasher::add(std::span<const std::uint8_t> bytes) {
    for (const std::uint8_t byte : bytes) {
        // The low three bits of length_ place the byte: with length_ at 10 it is shifted by 16,
        // above the two bytes already held.
        tail_ |= std::uint64_t{byte} << (8 * (length_ & 7));
        ++length_;
        if ((length_ & 7) == 0) {
            compress(tail_);
            tail_ = 0;
        }
    }
}

void KeyedHasher::add_u64(std::uint64_t value) {
    std::array<std::uint8_t, 8> bytes{};
    for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    add(bytes);
}

std::uint64_t KeyedHasher::finish() const {
    std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
    // tail_ holds at most seven bytes here, which leaves the top byte free for the length modulo
    // 256.
    const std::uint64_t b = (length_ << 56) | tail_;
    v3 ^= b;
    round(v0, v1, v2, v3);
    v0 ^= b;
    v2 ^= 0xff;
    for (int i = 0; i < 3; ++i) round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace base
