/*
 * Decides whether a request fits its client's current window. The limits are settled first, then a
 * single keyed hash picks both the shard and the table bucket, and the rest runs under that
 * shard's lock. Each shard threads a linked list through its own table entries, from oldest to
 * newest window, so table and list must change together. Restarting a window moves its entry to
 * the newest end, which keeps eviction at the other end a constant-time step.
 */
#include "rate_limit/limiter.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/ascii.h"

namespace rate_limit {

namespace {

constexpr std::size_t kShards = 16;
// Below this capacity the table is one shard (small tables in tests stay exact).
constexpr std::size_t kShardedCapacity = 1024;

struct Limits {
    std::uint32_t requests;
    std::uint64_t window_seconds;
    std::uint32_t burst;
};

// A borrowed key for lookups, so finding an existing client copies no string. It must not outlive
// the arguments it points to.
struct KeyView {
    std::uint64_t revision;
    std::string_view vhost;
    const net::IpAddress* client;
    std::size_t hash;
};

// The owning form stored in the table. It carries the hash, so the table can rehash without the
// hasher's key.
struct Key {
    std::uint64_t revision;
    std::string vhost;
    net::IpAddress client;
    std::size_t hash;
};

// Both forms return the hash computed in check. A view and a stored key with equal fields must
// carry equal hashes, or the lookup misses.
struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(const Key& k) const noexcept { return k.hash; }
    std::size_t operator()(const KeyView& k) const noexcept { return k.hash; }
};

struct KeyEqual {
    using is_transparent = void;
    static bool same(std::uint64_t ra, std::string_view va, const net::IpAddress& ca, std::uint64_t rb,
                     std::string_view vb, const net::IpAddress& cb) {
        return ra == rb && ca == cb && va == vb;
    }
    bool operator()(const Key& a, const Key& b) const {
        return same(a.revision, a.vhost, a.client, b.revision, b.vhost, b.client);
    }
    bool operator()(const KeyView& a, const Key& b) const {
        return same(a.revision, a.vhost, *a.client, b.revision, b.vhost, b.client);
    }
    bool operator()(const Key& a, const KeyView& b) const {
        return same(a.revision, a.vhost, a.client, b.revision, b.vhost, *b.client);
    }
};

// Declared ahead because a window points to table entries, whose type contains a window.
struct Window;
using Table = std::unordered_map<Key, Window, KeyHash, KeyEqual>;

struct Window {
    Limiter::Clock::time_point start;
    std::uint64_t length = 0;
    // Admitted requests only; a refused one leaves it unchanged.
    std::uint32_t count = 0;
    // Neighbours in window-start order.
    Table::value_type* older = nullptr;
    // Null at the newest end, as older is at the oldest. A rehash of unordered_map does not move
    // its entries, so these pointers hold until the entry is erased.
    Table::value_type* newer = nullptr;
};

// Rounds down, so 59.9 s counts as 59, and a negative span counts as 0.
std::uint64_t whole_seconds(Limiter::Clock::duration d) {
    if (d.count() <= 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

std::optional<Limits> limits_for(std::optional<std::string_view> country, const Settings& settings) {
    if (country) {
        // The first matching entry wins, so the order of the list matters when a country appears
        // twice.
        for (const CountryLimit& entry : settings.country_limits) {
            if (base::iequals_ascii(entry.country, *country))
                return Limits{entry.requests, entry.window_seconds, entry.burst};
        }
    }
    if (!settings.enabled) return std::nullopt;
    return Limits{settings.requests, settings.window_seconds, settings.burst};
}

}  // namespace

// None of the methods lock; the caller holds the lock around each of them.
struct Limiter::Shard {
    mutable std::mutex lock;
    Table table;
    std::size_t capacity = 0;
    Table::value_type* oldest = nullptr;
    Table::value_type* newest = nullptr;

    // Where a neighbour is missing, the shard's own end pointer is updated instead, so this works
    // for the first, last or sole entry.
    void unlink(Table::value_type* node) {
        Window& w = node->second;
        (w.older ? w.older->second.newer : oldest) = w.newer;
        (w.newer ? w.newer->second.older : newest) = w.older;
        w.older = w.newer = nullptr;
    }

    // The node must not be in the list already. In an empty list it becomes both ends.
    void push_newest(Table::value_type* node) {
        node->second.older = newest;
        node->second.newer = nullptr;
        (newest ? newest->second.newer : oldest) = node;
        newest = node;
    }

    void clear() {
        table.clear();
        oldest = newest = nullptr;
    }
};

Limiter::Limiter(std::size_t capacity, Now now)
    : shard_count_(capacity >= kShardedCapacity ? kShards : 1),
      shards_(std::make_unique<Shard[]>(shard_count_)),
      now_(std::move(now)),
      key_(base::random_hash_key()) {
    // The default 65,536 gives 16 shards of 4,096. The division rounds down, and the minimum of 1
    // lets even a capacity of 0 hold one entry.
    const std::size_t per_shard = std::max<std::size_t>(1, capacity / shard_count_);
    for (std::size_t i = 0; i < shard_count_; ++i) {
        shards_[i].capacity = per_shard;
        shards_[i].table.reserve(per_shard);
    }
}

// Defined here because unique_ptr needs the complete Shard type to destroy the array.
Limiter::~Limiter() = default;

Decision Limiter::check(std::uint64_t revision, std::string_view vhost, const net::IpAddress& client,
                        std::optional<std::string_view> country, const Settings& settings) {
    const auto limits = limits_for(country, settings);
    if (!limits) return {};

    base::KeyedHasher hasher(key_);
    hasher.add_u64(revision);
    hasher.add(client.bytes);
    hasher.add_u64(static_cast<std::uint64_t>(client.family));
    hasher.add(vhost);
    const auto hash = static_cast<std::size_t>(hasher.finish());
    // The shard comes from the upper half of the hash, which leaves the lower bits free to spread
    // entries within a shard. The shift needs a 64-bit size_t.
    Shard& shard = shards_[(hash >> 32) % shard_count_];

    // Read before the lock, so another thread may meanwhile have started the window at a later
    // time; whole_seconds turns that negative age into 0.
    const Clock::time_point now = now_();
    // Added in 64 bits so the sum cannot wrap, then capped so that the 32-bit count cannot
    // overflow. With 100 requests and a burst of 20, 120 pass per window.
    const std::uint64_t allowed = std::min<std::uint64_t>(std::uint64_t{limits->requests} + limits->burst,
                                                          std::numeric_limits<std::uint32_t>::max());

    std::lock_guard guard(shard.lock);
    Table::value_type* node = nullptr;
    if (const auto it = shard.table.find(KeyView{revision, vhost, &client, hash}); it != shard.table.end()) {
        node = &*it;
        Window& w = node->second;
        // A 60 s window still holds at 59.9 s and restarts at 60 s. A changed length also restarts
        // it, and a length of 0 restarts it on every request.
        if (w.length != limits->window_seconds || whole_seconds(now - w.start) >= w.length) {
            w.start = now;
            w.length = limits->window_seconds;
            w.count = 0;
            shard.unlink(node);
            shard.push_newest(node);
        }
    } else {
        if (shard.table.size() >= shard.capacity && shard.oldest != nullptr) {
            Table::value_type* evicted = shard.oldest;
            // Unlinking comes first, as erasing destroys the links. The view borrows from the
            // entry itself, but the lookup is finished before the erase begins.
            shard.unlink(evicted);
            const Key& k = evicted->first;
            shard.table.erase(shard.table.find(KeyView{k.revision, k.vhost, &k.client, k.hash}));
        }
        node = &*shard.table.try_emplace(Key{revision, std::string(vhost), client, hash}).first;
        node->second.start = now;
        node->second.length = limits->window_seconds;
        shard.push_newest(node);
    }
    Window& w = node->second;
    if (w.count < allowed) {
        ++w.count;
        return {};
    }
    const std::uint64_t elapsed = whole_seconds(now - w.start);
    // Refused 12.7 s into a 60 s window, a client is told 60 - 12 = 48 seconds. A zero-length
    // window leaves 0, which is raised to 1.
    const std::uint64_t left = elapsed >= w.length ? 0 : w.length - elapsed;
    return {true, std::max<std::uint64_t>(left, 1)};
}

void Limiter::reset() {
    // Shards are cleared one after another, so requests counted meanwhile in a shard already
    // cleared remain.
    for (std::size_t i = 0; i < shard_count_; ++i) {
        std::lock_guard guard(shards_[i].lock);
        shards_[i].clear();
    }
}

std::size_t Limiter::size() const {
    // Each shard is read under its own lock, so under traffic the sum need not match any single
    // moment.
    std::size_t n = 0;
    for (std::size_t i = 0; i < shard_count_; ++i) {
        std::lock_guard guard(shards_[i].lock);
        n += shards_[i].table.size();
    }
    return n;
}

}  // namespace rate_limit
