#pragma once
// A keyed hash for tables whose keys outsiders choose (client addresses): SipHash-1-3 with a
// key drawn at random per table, so nobody can aim many keys at one bucket.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace base {

using HashKey = std::array<std::uint64_t, 2>;

// A fresh random key (from the system's random source).
HashKey random_hash_key();

// Streaming SipHash-1-3 of a byte sequence: feed the parts with add(), then finish().
class KeyedHasher {
public:
    explicit KeyedHasher(const HashKey& key);

    void add(std::span<const std::uint8_t> bytes);
    void add(std::string_view text) { add({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}); }
    void add_u64(std::uint64_t value);

    std::uint64_t finish() const;

private:
    void compress(std::uint64_t m);

    std::uint64_t v0_, v1_, v2_, v3_;
    std::uint64_t tail_ = 0;
    std::uint64_t length_ = 0;
};

}  // namespace base
