#pragma once
// Base keys whose last origin answer could not be stored and under which nothing is stored,
// remembered for a while so that the requests for them go to the origin side by side, as
// uncached requests do, without a lookup and without waiting for one another's fill. The request
// road marks a key only for the answer's own refusal; the cache refuses the mark while anything
// is stored under the key and ends it whenever something is (`Cache::remember_pass`).
//
// A fixed table of atomic slots, four to a bucket, that never holds more live keys than its
// limit (the hot store's entry limit). Lookups and updates take no lock and allocate nothing. A
// key pushed out by another only waits for one more fill.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "cache/key.h"

namespace cache {

class PassMemory {
public:
    using Clock = std::chrono::steady_clock;

    // The largest hot store entry limit the settings accept.
    static constexpr std::size_t kSlots = 16'384;
    // How long a key passes unless a storable answer for it comes first.
    static constexpr std::chrono::seconds kWindow{120};

    explicit PassMemory(std::size_t limit);

    // Holds at most `limit` keys from now on (at most `kSlots`, at least one).
    void set_limit(std::size_t limit);

    // Marks the key (or extends its mark).
    void remember(const Key& base_key, Clock::time_point now);
    // Extends the key's mark when it has one; false when it has none (or lost it meanwhile). A
    // mark ended by `forget` is never brought back.
    bool renew(const Key& base_key, Clock::time_point now);
    void forget(const Key& base_key);
    bool passes(const Key& base_key, Clock::time_point now) const;

    // Keys remembered and not yet expired.
    std::size_t size(Clock::time_point now) const;

private:
    struct Slot {
        std::atomic<std::uint64_t> tag{0};
        std::atomic<std::int64_t> until{0};  // milliseconds on the monotonic clock; 0 is free
    };
    struct Shape {
        std::size_t buckets;
        std::size_t width;
    };

    Shape shape() const;
    Slot* bucket(const Key& base_key, Shape shape) const;

    std::unique_ptr<Slot[]> slots_;
    // Buckets times 8, plus the bucket width (1 to 4): read and written as one word.
    std::atomic<std::uint64_t> shape_{0};
};

}  // namespace cache
