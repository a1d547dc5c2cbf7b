/*
 * Keeps a tier's entries together with three things derived from them: a recency list ordered by
 * sequence number, the variant keys of each base key, and a byte total. Tier::place and
 * Tier::remove update them as a group, Tier::touch moves an entry to the recent end, and
 * Tier::consistent checks that they agree. A higher sequence number means more recent use, which
 * also decides between matching variants. Nothing here takes a lock, so callers must hold the one
 * of the tier they use.
 */
#include "cache/store.h"

#include <algorithm>

namespace cache {

template <typename E>
void Tier<E>::index_variant(const Key& base, const Key& variant) {
    auto& list = variants[base];
    // The search keeps a key from being listed twice when it is indexed again.
    if (std::find(list.begin(), list.end(), variant) == list.end()) list.push_back(variant);
}

// Returns the removed entry to the caller. The key is used again after the entry is erased, so it
// must not be a reference into the tier's own containers.
template <typename E>
std::optional<E> Tier<E>::remove(const Key& key) {
    auto it = entries.find(key);
    if (it == entries.end()) return std::nullopt;
    std::optional<E> out(std::move(it->second));
    entries.erase(it);
    lru.erase(out->sequence);
    // The total may have stopped at its maximum in place, so it can be smaller than the true sum.
    // Subtraction therefore ends at 0 instead of wrapping.
    bytes = bytes > out->size ? bytes - out->size : 0;
    if (auto v = variants.find(out->base_key); v != variants.end()) {
        std::erase(v->second, key);
        if (v->second.empty()) variants.erase(v);
    }
    return out;
}

template <typename E>
std::uint64_t Tier<E>::next_sequence() {
    // A wrapped number would sort new entries as the oldest, so the tier is emptied and numbering
    // restarts at 1. References to entries are invalid after that.
    if (sequence == UINT64_MAX) {
        entries.clear();
        variants.clear();
        lru.clear();
        bytes = 0;
        sequence = 0;
        emptied();
    }
    return ++sequence;
}

// The key must not be present yet: overwriting an entry here would leave its old recency row and
// its bytes behind. Callers remove the old entry first.
template <typename E>
E& Tier<E>::place(const Key& key, E entry) {
    // The number is drawn before the insertion because drawing it may empty the tier, which would
    // otherwise take the new entry with it.
    entry.sequence = next_sequence();
    const std::uint64_t size = entry.size;
    const Key base = entry.base_key;
    const std::uint64_t seq = entry.sequence;
    auto [it, inserted] = entries.insert_or_assign(key, std::move(entry));
    (void)inserted;
    lru.emplace(seq, key);
    bytes = bytes > UINT64_MAX - size ? UINT64_MAX : bytes + size;
    index_variant(base, key);
    if (passes != nullptr) passes->forget(base);
    placed(it->second);
    return it->second;
}

// Returns false when the numbering ran out and the tier was emptied. The entry passed in is then
// destroyed, and the caller must not use it again.
template <typename E>
bool Tier<E>::touch(const Key& key, E& entry) {
    (void)key;
    if (sequence == UINT64_MAX) {
        next_sequence();
        return false;
    }
    const std::uint64_t seq = next_sequence();
    // Taking the node out allows its key to be changed and reinserted without a new allocation. If
    // the row is missing, a new one is added.
    auto node = lru.extract(entry.sequence);
    entry.sequence = seq;
    if (node.empty()) {
        lru.emplace(seq, key);
    } else {
        node.key() = seq;
        lru.insert(std::move(node));
    }
    return true;
}

// The seconds since a stored time are at most the wall clock's largest reading / 1000.
void ColdStore::placed(const ColdEntry& e) {
    if (e.age_at_store_seconds >= UINT64_MAX - UINT64_MAX / 1000) may_saturate_ = true;
}

// Equal sizes, together with each entry finding its own row, rule out stray recency rows. It walks
// the whole tier, so its cost grows with the number of entries.
template <typename E>
bool Tier<E>::consistent() const {
    if (lru.size() != entries.size()) return false;
    std::uint64_t sum = 0;
    for (const auto& [key, e] : entries) {
        auto row = lru.find(e.sequence);
        if (row == lru.end() || row->second != key) return false;
        auto v = variants.find(e.base_key);
        if (v == variants.end() || std::count(v->second.begin(), v->second.end(), key) != 1) return false;
        sum += e.size;
    }
    for (const auto& [seq, key] : lru) {
        if (!entries.contains(key)) return false;
    }
    for (const auto& [base, list] : variants) {
        if (list.empty()) return false;
    }
    return sum == bytes;
}

// The member templates are defined in this source file, so the two tiers are instantiated here for
// the rest of the program to link against.
template class Tier<Entry>;
template class Tier<ColdEntry>;

// A scope without a row has generation 0, so reading it does not create one.
std::uint64_t Store::scope_generation(std::string_view scope) const {
    auto it = scope_generations.find(scope);
    return it == scope_generations.end() ? 0 : it->second;
}

std::uint64_t Store::key_generation(const Key& base) const {
    auto it = key_generations.find(base);
    return it == key_generations.end() ? 0 : it->second;
}

// Returns null for a new domain once the table is full, while domains already in it are still
// found. Callers must handle the null.
DomainCounters* Store::domain(std::string_view scope, std::string_view domain) {
    const DomainRef ref{scope, domain};
    auto it = domains.find(ref);
    if (it != domains.end()) return &it->second;
    if (domains.size() >= kMaxDomains) return nullptr;
    return &domains.emplace(DomainKey{std::string(scope), std::string(domain)}, DomainCounters{}).first->second;
}

void Store::placed(const Entry& e) {
    // The process cannot run long enough to add 2^63 seconds to a smaller age.
    if (e.age_at_store.seconds > UINT64_MAX / 2) may_saturate_ = true;
}

// Removes entries whose age has saturated, not those merely past their ttl. It runs at most once a
// second: after a sweep at 10.0 s, a call at 10.4 s returns 0 and one at 11.0 s goes ahead.
std::uint64_t Store::sweep(std::chrono::steady_clock::time_point now) {
    if (last_sweep && (now < *last_sweep || now - *last_sweep < std::chrono::seconds(1))) return 0;
    last_sweep = now;
    // The flag is raised when an entry with a very large age is placed. Until then no entry can
    // qualify, and the walk is skipped.
    if (!may_saturate_) return 0;
    // Keys are copied first because removing entries during the walk would invalidate its
    // iterator.
    std::vector<Key> expired;
    for (const auto& [key, e] : entries) {
        if (e.age(now).saturated()) expired.push_back(key);
    }
    for (const Key& k : expired) remove(k);
    return expired.size();
}

namespace {

// A variant matches if its own Vary list, applied to this request's headers, produces the key it
// is stored under. Among several matches the most recently used one wins.
template <typename E>
std::optional<Key> matching_key(const Tier<E>& tier, const Ticket& ticket) {
    auto row = tier.variants.find(ticket->base_key);
    if (row == tier.variants.end() || row->second.empty()) return std::nullopt;
    std::optional<Key> best;
    std::uint64_t best_seq = 0;
    // Variants of one base key mostly share their Vary list: digest each list once.
    const std::vector<std::string>* last_vary = nullptr;
    Key last_key{};
    for (const Key& k : row->second) {
        const E* e = tier.find(k);
        if (e == nullptr) continue;
        Key candidate;
        if (last_vary != nullptr && *last_vary == e->vary) {
            candidate = last_key;
        } else {
            candidate = variant_key(ticket->base_key, e->vary, ticket->request_headers);
            last_vary = &e->vary;
            last_key = candidate;
        }
        if (candidate != k) continue;
        if (!best || e->sequence >= best_seq) {
            best = k;
            best_seq = e->sequence;
        }
    }
    return best;
}

// Collects the variants whose Vary list is not identical to the given one, with order and spelling
// counted. The result holds copies of the keys, so the caller can remove those entries while going
// through it.
template <typename E>
std::vector<Key> incompatible(const Tier<E>& tier, const Key& base, const std::vector<std::string>& vary) {
    std::vector<Key> out;
    auto row = tier.variants.find(base);
    if (row == tier.variants.end()) return out;
    for (const Key& k : row->second) {
        const E* e = tier.find(k);
        if (e != nullptr && e->vary != vary) out.push_back(k);
    }
    return out;
}

}  // namespace

std::optional<Key> matching_hot_key(const Store& store, const Ticket& ticket) { return matching_key(store, ticket); }
std::optional<Key> matching_cold_key(const ColdStore& store, const Ticket& ticket) {
    return matching_key(store, ticket);
}

std::vector<Key> incompatible_hot_variants(const Store& store, const Key& base, const std::vector<std::string>& vary) {
    return incompatible(store, base, vary);
}
std::vector<Key> incompatible_cold_variants(const ColdStore& store, const Key& base,
                                            const std::vector<std::string>& vary) {
    return incompatible(store, base, vary);
}

}  // namespace cache
