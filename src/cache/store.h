#pragma once
// The hot store and the cold index: objects by storage key, the variant index of each base key,
// recency order by sequence number and the byte total. Only touched under the owner's mutex.
//
// Invariants: every object has exactly one `lru` row (its sequence -> its key) and is listed
// under its base key in `variants`; every `lru` row names an object; `bytes` is the sum of the
// objects' sizes.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cache/entry.h"
#include "cache/key.h"
#include "cache/pass.h"
#include "cache/reason.h"
#include "cache/ticket.h"

namespace cache {

template <typename E>
class Tier {
public:
    std::unordered_map<Key, E, KeyHash> entries;
    std::unordered_map<Key, std::vector<Key>, KeyHash> variants;
    std::map<std::uint64_t, Key> lru;
    std::uint64_t bytes = 0;
    std::uint64_t sequence = 0;
    // Whatever is placed ends the pass of its base key: a passing key never hides a stored object.
    PassMemory* passes = nullptr;

    void index_variant(const Key& base, const Key& variant);
    std::optional<E> remove(const Key& key);
    // A new sequence number; a wrapped counter empties the tier first.
    std::uint64_t next_sequence();
    // Adds an object (not present under `key`) with a new sequence number; its base key passes no
    // more.
    E& place(const Key& key, E entry);
    // Gives a stored object a new sequence number, moving its `lru` row without allocating.
    // False when a wrapped counter emptied the tier instead (`entry` is gone then).
    bool touch(const Key& key, E& entry);
    const E* find(const Key& key) const {
        auto it = entries.find(key);
        return it == entries.end() ? nullptr : &it->second;
    }
    // Whether the invariants hold (for tests).
    bool consistent() const;

protected:
    virtual void emptied() {}
    virtual void placed(const E&) {}
    ~Tier() = default;
};

struct DomainCounters {
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
    std::uint64_t bypasses = 0;
    std::uint64_t stored = 0;
    std::uint64_t saved_body_bytes = 0;
    // By reason (`index_of`): recording allocates nothing.
    std::array<std::uint64_t, kReasons> reasons{};
};

struct DomainKey {
    std::string scope;
    std::string domain;
};

struct DomainLess {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
        const int c = std::string_view(a.scope).compare(std::string_view(b.scope));
        if (c != 0) return c < 0;
        return std::string_view(a.domain) < std::string_view(b.domain);
    }
};

struct DomainRef {
    std::string_view scope;
    std::string_view domain;
};

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

class Store final : public Tier<Entry> {
public:
    static constexpr std::size_t kMaxDomains = 4096;

    std::unordered_map<std::string, std::uint64_t, StringHash, std::equal_to<>> scope_generations;
    std::unordered_map<Key, std::uint64_t, KeyHash> key_generations;
    std::uint64_t generation = 0;
    std::uint64_t revision = 0;
    std::map<DomainKey, DomainCounters, DomainLess> domains;
    std::optional<std::chrono::steady_clock::time_point> last_sweep;

    std::uint64_t scope_generation(std::string_view scope) const;
    std::uint64_t key_generation(const Key& base) const;
    // The row of (scope, domain), created while fewer than 4096 exist; nullptr otherwise.
    DomainCounters* domain(std::string_view scope, std::string_view domain);
    // Removes objects whose age has saturated; at most one scan a second. The number removed.
    std::uint64_t sweep(std::chrono::steady_clock::time_point now);
    std::uint64_t sweep() { return sweep(std::chrono::steady_clock::now()); }

private:
    void emptied() override { may_saturate_ = false; }
    void placed(const Entry& e) override;
    // Set once an object could reach a saturated age while the process runs: only such objects
    // are what the sweep looks for.
    bool may_saturate_ = false;
};

class ColdStore final : public Tier<ColdEntry> {
public:
    // Whether a record could reach a saturated age on any clock: only such records are what the
    // index walk looks for.
    bool may_saturate() const { return may_saturate_; }

private:
    void emptied() override { may_saturate_ = false; }
    void placed(const ColdEntry& e) override;
    bool may_saturate_ = false;
};

// The storage key of the stored variant that fits the ticket's request, or nothing.

std::optional<Key> matching_hot_key(const Store& store, const Ticket& ticket);
std::optional<Key> matching_cold_key(const ColdStore& store, const Ticket& ticket);

// Variants under `base` whose Vary list differs from `vary`.
std::vector<Key> incompatible_hot_variants(const Store& store, const Key& base, const std::vector<std::string>& vary);
std::vector<Key> incompatible_cold_variants(const ColdStore& store, const Key& base,
                                            const std::vector<std::string>& vary);

}  // namespace cache
