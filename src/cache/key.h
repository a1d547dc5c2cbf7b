#pragma once
// Keys of stored responses and the pure computations around them: the base key of a request,
// the Vary name list and variant key of a response, the tag list, text forms and clocks.

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/headers.h"

namespace cache {

// A SHA-256 digest: a base key or a storage (variant) key.
using Key = std::array<std::uint8_t, 32>;

struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
        std::size_t h;
        std::memcpy(&h, k.data(), sizeof h);
        return h;
    }
};

// Ages and resident ages: never negative, additions saturate.
struct Duration {
    std::uint64_t seconds = 0;
    std::uint32_t nanos = 0;

    static constexpr Duration max() { return {UINT64_MAX, 999'999'999}; }
    static Duration from(std::chrono::nanoseconds d);  // negative gives zero
    std::uint64_t whole_seconds() const { return seconds; }
    bool saturated() const { return seconds == UINT64_MAX; }
    Duration plus(Duration other) const;
    Duration plus(std::chrono::nanoseconds d) const { return plus(from(d)); }
    friend auto operator<=>(const Duration&, const Duration&) = default;
};

// The base key: SHA-256 over the five length-prefixed parts (revision in decimal, scope, scheme
// and authority lower-cased, target as received).
Key base_key(std::uint64_t revision, std::string_view scope, std::string_view scheme, std::string_view authority,
             std::string_view target);

// The response's Vary names, lower-cased, sorted, without repeats; nothing when the response
// cannot be stored for its Vary fields ("*", an empty or invalid member, more than 64 names).
std::optional<std::vector<std::string>> vary_names(const http::Headers& response);

// The storage key of a response with those Vary names for that request (the base key itself
// when the list is empty).
Key variant_key(const Key& base, const std::vector<std::string>& vary, const http::Headers& request);

// The Cache-Tag list: at most 64 distinct tags of 1..128 characters in [A-Za-z0-9._:/-].
std::vector<std::string> cache_tags(const http::Headers& response);

std::string key_hex(const Key& key);
std::optional<Key> parse_key_hex(std::string_view text);
std::string body_sha256(std::string_view body);

inline std::string_view default_cache_scheme() { return "http"; }

// Wall-clock milliseconds since the Unix epoch (0 before it, saturating).
std::uint64_t now_ms();
std::uint64_t to_ms(std::chrono::system_clock::time_point t);

}  // namespace cache
