/*
 * Keeps a table of short-lived marks in atomic slots. One part of a key's digest picks a bucket
 * and another serves as the tag that is compared there. A mark counts while its end time lies
 * ahead, so expiry needs no cleanup: remember takes over dead slots and the readers ignore them.
 * All methods read the packed shape once and use that copy throughout, so a concurrent set_limit
 * cannot mix two layouts within a call.
 */
#include "cache/pass.h"

#include <algorithm>
#include <cstring>

namespace cache {

namespace {

// Must stay below 8, because shape_ keeps the width in the remainder of a division by 8.
constexpr std::size_t kWidth = 4;
constexpr std::int64_t kRewriteAfter = 1000;  // milliseconds

std::int64_t millis(PassMemory::Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The tag is one part of the digest, the bucket another.
std::uint64_t tag_of(const Key& key) {
    std::uint64_t tag;
    std::memcpy(&tag, key.data(), sizeof tag);
    return tag;
}

// Reads bytes 8 to 15 of the key, next to the eight that tag_of uses.
std::uint64_t spread_of(const Key& key) {
    std::uint64_t spread;
    std::memcpy(&spread, key.data() + sizeof spread, sizeof spread);
    return spread;
}

}  // namespace

// All kSlots slots are allocated whatever the limit, so set_limit never moves the table. It must
// run before the first lookup, since a shape of 0 would make bucket divide by zero.
PassMemory::PassMemory(std::size_t limit) : slots_(std::make_unique<Slot[]>(kSlots)) { set_limit(limit); }

void PassMemory::set_limit(std::size_t limit) {
    // Rounds down to whole buckets: a limit of 10 gives 2 buckets of 4, stored as 2 * 8 + 4 = 20,
    // and a limit of 3 gives one bucket of 3.
    limit = std::clamp<std::size_t>(limit, 1, kSlots);
    const std::size_t width = std::min(limit, kWidth);
    const std::size_t buckets = limit / width;
    shape_.store(static_cast<std::uint64_t>(buckets) * 8 + width, std::memory_order_relaxed);
}

PassMemory::Shape PassMemory::shape() const {
    const std::uint64_t word = shape_.load(std::memory_order_relaxed);
    return Shape{static_cast<std::size_t>(word / 8), static_cast<std::size_t>(word % 8)};
}

PassMemory::Slot* PassMemory::bucket(const Key& base_key, Shape s) const {
    return &slots_[(spread_of(base_key) % s.buckets) * s.width];
}

bool PassMemory::renew(const Key& base_key, Clock::time_point now) {
    const Shape s = shape();
    Slot* slots = bucket(base_key, s);
    const std::uint64_t tag = tag_of(base_key);
    const std::int64_t at = millis(now);
    const std::int64_t until = millis(now + kWindow);
    for (std::size_t i = 0; i < s.width; ++i) {
        Slot& slot = slots[i];
        std::int64_t slot_until = slot.until.load(std::memory_order_acquire);
        if (slot_until <= at || slot.tag.load(std::memory_order_relaxed) != tag) continue;
        // Every request of a passing key says so again: its slot is rewritten once a second at
        // most, so that workers do not take its cache line from one another.
        if (until - slot_until < kRewriteAfter) return true;
        // Never over a `forget` that came in between.
        return slot.until.compare_exchange_strong(slot_until, until, std::memory_order_relaxed);
    }
    return false;
}

void PassMemory::remember(const Key& base_key, Clock::time_point now) {
    if (renew(base_key, now)) return;
    const Shape s = shape();
    Slot* slots = bucket(base_key, s);
    const std::uint64_t tag = tag_of(base_key);
    const std::int64_t at = millis(now);
    const std::int64_t until = millis(now + kWindow);
    Slot* chosen = nullptr;
    std::int64_t earliest = INT64_MAX;
    for (std::size_t i = 0; i < s.width; ++i) {
        Slot& slot = slots[i];
        const std::int64_t slot_until = slot.until.load(std::memory_order_relaxed);
        // A free or expired slot first, else the one that expires soonest.
        const std::int64_t rank = slot_until > at ? slot_until : INT64_MIN;
        // The strict comparison keeps the first of equally ranked slots. If all are live with ends
        // 130'000, 126'000 and 128'000, the one at 126'000 is given up.
        if (rank < earliest || chosen == nullptr) {
            earliest = rank;
            chosen = &slot;
        }
    }
    chosen->until.store(0, std::memory_order_relaxed);
    chosen->tag.store(tag, std::memory_order_relaxed);
    // The release store pairs with the acquire loads in renew and passes: whoever sees this end
    // time also sees the tag written before it.
    chosen->until.store(until, std::memory_order_release);
}

void PassMemory::forget(const Key& base_key) {
    const Shape s = shape();
    Slot* slots = bucket(base_key, s);
    const std::uint64_t tag = tag_of(base_key);
    for (std::size_t i = 0; i < s.width; ++i) {
        // The loop does not stop at the first match, since two threads remembering the same key at
        // once can each fill a slot.
        if (slots[i].tag.load(std::memory_order_relaxed) == tag) slots[i].until.store(0, std::memory_order_relaxed);
    }
}

bool PassMemory::passes(const Key& base_key, Clock::time_point now) const {
    const Shape s = shape();
    const Slot* slots = bucket(base_key, s);
    const std::uint64_t tag = tag_of(base_key);
    const std::int64_t at = millis(now);
    for (std::size_t i = 0; i < s.width; ++i) {
        if (slots[i].until.load(std::memory_order_acquire) > at &&
            slots[i].tag.load(std::memory_order_relaxed) == tag) {
            return true;
        }
    }
    return false;
}

std::size_t PassMemory::size(Clock::time_point now) const {
    const Shape s = shape();
    const std::int64_t at = millis(now);
    std::size_t live = 0;
    // Scans only the slots that the current shape uses. Other threads may write meanwhile, so the
    // result is a momentary estimate.
    for (std::size_t i = 0; i < s.buckets * s.width; ++i) {
        if (slots_[i].until.load(std::memory_order_relaxed) > at) ++live;
    }
    return live;
}

}  // namespace cache
