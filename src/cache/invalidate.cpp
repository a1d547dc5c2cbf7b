// Purges, selective invalidation and BAN rules of the cache.
#include <unordered_set>

#include "cache/cache.h"
#include "model/config/host_names.h"

namespace cache {

namespace {

using SysClock = std::chrono::system_clock;

// Upper bound of keys taken in one pass under the cold mutex while a new BAN sweeps the cold
// index. A pass that reaches it tells the loop that more matches may remain.
constexpr std::size_t kColdBanBatch = 256;

// The subject holds references and views into the key and the entry, so it must not outlive
// either. The callers here use it while they hold the mutex of the index the entry sits in. The
// routed form is left null, which makes the matcher derive it from the target when a path or regex
// selector needs it.
MatchSubject subject_of(const Key& key, const Entry& e) {
    return MatchSubject{key, e.base_key, e.scope, e.scheme, e.authority, e.domain, e.target, e.tags};
}

MatchSubject subject_of(const Key& key, const ColdEntry& e) {
    return MatchSubject{key, e.base_key, e.scope, e.scheme, e.authority, e.domain, e.target, e.tags};
}

// Gives a flight the domain that a stored entry already carries in its own field. An authority
// that yields no host is used unchanged, so a host selector still has something to compare with.
std::string flight_domain(const std::string& authority) {
    if (auto host = config::request_host(authority)) return std::move(*host);
    return authority;
}

}  // namespace

// Drops each flight that `pick` accepts and wakes its waiters. `pick` runs under the flights
// mutex, so it must not lock that mutex itself.
template <typename Pick>
void Cache::cancel_flights(Pick pick) {
    std::vector<std::shared_ptr<FillFlight>> woken;
    {
        std::lock_guard lock(flights_mutex_);
        for (auto it = flights_.begin(); it != flights_.end();) {
            if (pick(it->first, *it->second)) {
                // The flight is moved out before the erase, which keeps its broadcast alive until
                // the notification below.
                woken.push_back(std::move(it->second));
                it = flights_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Notified after the mutex is released, so a woken waiter can take the flights mutex without
    // running into this call.
    for (const auto& f : woken) f->finished->notify();
}

// Prunes expired rules before it answers and returns a copy, so callers can match against the
// rules without holding the bans mutex. A rule whose expiry equals `now` is already gone, in line
// with the strict comparison in `BanRule::applies`.
std::vector<BanRule> Cache::active_bans() {
    const auto now = SysClock::now();
    std::lock_guard lock(bans_mutex_);
    std::erase_if(ban_rules_, [&](const BanRule& r) { return r.expires_at <= now; });
    // Mirrors the list size for readers that skip the mutex, such as the early exit of
    // `gc_banned`. Each change of the list has to be followed by this store while the lock is
    // held.
    ban_count_.store(ban_rules_.size(), std::memory_order_release);
    return ban_rules_;
}

std::vector<BanView> Cache::bans() {
    std::vector<BanView> out;
    for (const BanRule& r : active_bans()) out.push_back(ban_view(r));
    return out;
}

// Returns false for an unknown id, and then leaves the removal counter alone. Entries the rule hid
// but that are still stored are not touched here.
bool Cache::remove_ban(std::uint64_t id) {
    std::lock_guard lock(bans_mutex_);
    const std::size_t removed = std::erase_if(ban_rules_, [&](const BanRule& r) { return r.id == id; });
    ban_count_.store(ban_rules_.size(), std::memory_order_release);
    if (removed == 0) return false;
    counters_.bans_removed.add();
    return true;
}

// Removes every stored variant whose base key is in the set, from both tiers, and returns how many
// went. It moves no generation, counts no purge and wakes nobody; that is left to the caller.
std::uint64_t Cache::purge_keys(const std::unordered_set<Key, KeyHash>& bases) {
    std::uint64_t hot_removed = 0;
    std::vector<ColdEntry> cold_removed;
    {
        std::lock_guard lock(hot_mutex_);
        // Keys are collected first and removed afterwards, since removing while iterating would
        // invalidate the iterator of the loop.
        std::vector<Key> keys;
        for (const auto& [key, e] : hot_.entries) {
            if (bases.contains(e.base_key)) keys.push_back(key);
        }
        for (const Key& k : keys) hot_removed += hot_.remove(k) ? 1 : 0;
    }
    {
        std::lock_guard lock(cold_mutex_);
        std::vector<Key> keys;
        for (const auto& [key, e] : cold_.entries) {
            if (bases.contains(e.base_key)) keys.push_back(key);
        }
        for (const Key& k : keys) {
            if (auto r = cold_.remove(k)) cold_removed.push_back(std::move(*r));
        }
    }
    const std::uint64_t total = hot_removed + cold_removed.size();
    // The index records are already gone and the cold mutex is released when the removed entries
    // are handed on for deletion.
    delete_cold_entries(std::move(cold_removed));
    return total;
}

// Runs a BAN or a selective purge. A BAN records a rule that hides matching objects created up to
// now; a purge finds the matching base keys and removes everything stored under them. The mutexes
// are taken one after another, never nested, so other requests can run between the steps.
base::Result<InvalidationResult> Cache::invalidate(const InvalidationRequest& request) {
    const auto started = std::chrono::steady_clock::now();
    SelectorMatcher matcher = ZG_TRY(compile_matcher(request));
    std::uint64_t lifetime = 0;
    if (request.operation == InvalidationOperation::ban) {
        // Without a lifetime a BAN lasts 3600 seconds, one hour. The accepted range ends at
        // 604800, which is 7 * 86400 seconds or seven days; 0 is refused.
        lifetime = request.ttl_seconds.value_or(3600);
        if (lifetime < 1 || lifetime > 604'800) return base::fail("BAN ttl_seconds must be 1..604800");
    }
    InvalidationResult result;
    result.operation = std::string(name(request.operation));
    result.selector = std::string(name(matcher.selector));
    result.value = matcher.value;
    result.host = matcher.host;
    result.vhost = matcher.vhost;

    if (request.operation == InvalidationOperation::ban) {
        BanRule rule;
        {
            const auto now = SysClock::now();
            std::lock_guard lock(bans_mutex_);
            // Expired rules are dropped before the limit is tested, so they cannot take the place
            // of a new one.
            std::erase_if(ban_rules_, [&](const BanRule& r) { return r.expires_at <= now; });
            ban_count_.store(ban_rules_.size(), std::memory_order_release);
            if (ban_rules_.size() >= kMaxBanRules) return base::fail("active BAN rule limit reached");
            rule.matcher = matcher;
            rule.created_at = now;
            rule.expires_at = now + std::chrono::seconds(lifetime);
            // `fetch_add` returns the old value, so a counter at 0 gives the first rule id 1. A
            // request refused by the limit above uses up no id.
            rule.id = next_ban_id_.fetch_add(1, std::memory_order_relaxed) + 1;
            ban_rules_.push_back(rule);
            ban_count_.store(ban_rules_.size(), std::memory_order_release);
        }
        counters_.bans_created.add();
        // Rules live in memory only: what they hide on disk goes now, so a restart cannot bring
        // it back.
        for (;;) {
            // Works in batches so the cold mutex is free between them. With 600 matches the passes
            // take 256, 256 and 88, and the short one ends the loop; with 512 a third pass finds
            // nothing and ends it. The local copy of the rule is used, so the bans mutex is not
            // needed here.
            std::vector<ColdEntry> removed;
            {
                const auto now = SysClock::now();
                std::lock_guard lock(cold_mutex_);
                std::vector<Key> keys;
                for (const auto& [key, e] : cold_.entries) {
                    // Entries created after the rule do not match, so an object stored anew during
                    // the sweep stays.
                    if (rule.applies(subject_of(key, e), e.created_at, now)) {
                        keys.push_back(key);
                        if (keys.size() == kColdBanBatch) break;
                    }
                }
                for (const Key& k : keys) {
                    if (auto r = cold_.remove(k)) removed.push_back(std::move(*r));
                }
            }
            if (removed.empty()) break;
            counters_.ban_matches.add(removed.size());
            // Has to be read before the move below, which leaves the size of the vector
            // unspecified.
            const bool full = removed.size() == kColdBanBatch;
            delete_cold_entries(std::move(removed));
            if (!full) break;
        }
        // Hot entries are not swept on this path and `affected_entries` keeps its 0. Matching hot
        // entries are removed later by `gc_banned`.
        result.ban_id = rule.id;
        result.status = "active";
        signal_purge();
        result.elapsed_ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
        return result;
    }

    {
        std::lock_guard lock(hot_mutex_);
        ++hot_.generation;
    }
    // Base keys are collected rather than entry keys: when one variant matches, for example by its
    // tag, all variants of that base key are removed further down.
    std::unordered_set<Key, KeyHash> affected;
    {
        std::lock_guard lock(hot_mutex_);
        for (const auto& [key, e] : hot_.entries) {
            if (matcher_matches(matcher, subject_of(key, e))) affected.insert(e.base_key);
        }
    }
    {
        std::lock_guard lock(cold_mutex_);
        for (const auto& [key, e] : cold_.entries) {
            if (matcher_matches(matcher, subject_of(key, e))) affected.insert(e.base_key);
        }
    }
    std::vector<std::pair<Key, std::uint64_t>> flights;
    {
        std::lock_guard lock(flights_mutex_);
        // The subject keeps a reference to the tags, so the empty list must outlive it. A flight
        // has no tags to offer, hence a tag selector never picks one.
        static const std::vector<std::string> kNoTags;
        for (const auto& [key, f] : flights_) {
            const std::string domain = flight_domain(f->authority);
            // Flights are stored under their base key, which therefore serves as both keys of the
            // subject.
            const MatchSubject s{key, key, f->scope, f->scheme, f->authority, domain, f->target, kNoTags};
            if (matcher_matches(matcher, s)) {
                // The fill id is remembered with the key so that the cancellation below can tell
                // this flight from a later one.
                flights.emplace_back(key, f->fill_id);
                affected.insert(key);
            }
        }
    }
    if (!affected.empty()) {
        std::lock_guard lock(hot_mutex_);
        // An absent key starts at 0, so its first invalidation leaves 1. Keys of matching flights
        // are in the set too, even when nothing is stored for them yet.
        for (const Key& k : affected) ++hot_.key_generations[k];
    }
    std::uint64_t hot_removed = 0;
    std::vector<ColdEntry> cold_removed;
    {
        std::lock_guard lock(hot_mutex_);
        std::vector<Key> keys;
        // A second scan by base key, because the first one saw only the entries the selector
        // matched itself.
        for (const auto& [key, e] : hot_.entries) {
            if (affected.contains(e.base_key)) keys.push_back(key);
        }
        for (const Key& k : keys) hot_removed += hot_.remove(k) ? 1 : 0;
    }
    {
        std::lock_guard lock(cold_mutex_);
        std::vector<Key> keys;
        for (const auto& [key, e] : cold_.entries) {
            if (affected.contains(e.base_key)) keys.push_back(key);
        }
        for (const Key& k : keys) {
            if (auto r = cold_.remove(k)) cold_removed.push_back(std::move(*r));
        }
    }
    // Counts index records, so an object held in both tiers counts twice.
    const std::uint64_t removed = hot_removed + cold_removed.size();
    delete_cold_entries(std::move(cold_removed));
    // Both key and fill id must agree. If flight 7 ended after the scan and flight 8 now runs for
    // the same key, flight 8 is left alone.
    cancel_flights([&](const Key& key, const FillFlight& f) {
        for (const auto& [k, id] : flights) {
            if (k == key && id == f.fill_id) return true;
        }
        return false;
    });
    counters_.purges.add();
    counters_.purge_entries.add(removed);
    signal_purge();
    result.affected_entries = removed;
    result.status = "completed";
    result.elapsed_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    return result;
}

// Empties both tiers, cancels all flights and returns the number of records dropped. When a
// revision is given, the cache also moves to it.
std::uint64_t Cache::purge(std::optional<std::uint64_t> revision) {
    std::uint64_t hot_removed = 0;
    {
        std::lock_guard lock(hot_mutex_);
        hot_removed = hot_.entries.size();
        hot_.entries.clear();
        hot_.variants.clear();
        hot_.lru.clear();
        hot_.bytes = 0;
        // Raised under the same lock that empties the tier, so no holder of the mutex sees the
        // empty tier with the old generation.
        ++hot_.generation;
        hot_.scope_generations.clear();
        hot_.key_generations.clear();
        if (revision) {
            hot_.revision = *revision;
            // The atomic copy is written while the hot mutex is held, so it changes together with
            // `hot_.revision`. The domains are cleared only on this path; a plain purge keeps
            // them.
            revision_.store(*revision, std::memory_order_release);
            hot_.domains.clear();
        }
    }
    cancel_flights([](const Key&, const FillFlight&) { return true; });
    std::uint64_t cold_removed = 0;
    {
        std::lock_guard lock(cold_mutex_);
        cold_removed = cold_.entries.size();
        cold_.entries.clear();
        cold_.variants.clear();
        cold_.lru.clear();
        cold_.bytes = 0;
    }
    // The files go with the whole cold directory of the current settings.
    if (cold_queue_) {
        if (auto root = cold_root_for(settings()))
            send_cold(ColdCommand{ColdCommand::Clear{std::move(*root)}, std::nullopt});
    }
    counters_.purges.add();
    counters_.purge_entries.add(hot_removed + cold_removed);
    signal_purge();
    return hot_removed + cold_removed;
}

// Returns the broadcast of the next purge. The shared pointer keeps it alive for the caller after
// `signal_purge` has replaced it.
std::shared_ptr<base::Broadcast> Cache::purge_signal() const {
    std::lock_guard lock(purge_signal_mutex_);
    return purge_signal_;
}

void Cache::signal_purge() {
    std::shared_ptr<base::Broadcast> woken;
    {
        std::lock_guard lock(purge_signal_mutex_);
        // A fresh broadcast takes the place of the old one before the old one is notified, so
        // whoever asks from now on waits for a later purge.
        woken = std::exchange(purge_signal_, base::Broadcast::create());
    }
    woken->notify();
}

// Removes the entries of one scope from both tiers and cancels its flights. The scope's generation
// changes even when nothing was stored.
std::uint64_t Cache::purge_scope(std::string_view scope) {
    std::uint64_t hot_removed = 0;
    {
        std::lock_guard lock(hot_mutex_);
        std::vector<Key> keys;
        for (const auto& [key, e] : hot_.entries) {
            if (e.scope == scope) keys.push_back(key);
        }
        for (const Key& k : keys) hot_removed += hot_.remove(k) ? 1 : 0;
        // Looks up by view and builds a string only for a new scope, which starts at 1; later
        // purges add 1.
        auto it = hot_.scope_generations.find(scope);
        if (it == hot_.scope_generations.end()) {
            hot_.scope_generations.emplace(std::string(scope), 1);
        } else {
            ++it->second;
        }
    }
    cancel_flights([&](const Key&, const FillFlight& f) { return f.scope == scope; });
    std::vector<ColdEntry> cold_removed;
    {
        std::lock_guard lock(cold_mutex_);
        std::vector<Key> keys;
        for (const auto& [key, e] : cold_.entries) {
            if (e.scope == scope) keys.push_back(key);
        }
        for (const Key& k : keys) {
            if (auto r = cold_.remove(k)) cold_removed.push_back(std::move(*r));
        }
    }
    const std::uint64_t total = hot_removed + cold_removed.size();
    delete_cold_entries(std::move(cold_removed));
    counters_.purges.add();
    counters_.purge_entries.add(total);
    signal_purge();
    return total;
}

// Invalidates one target with all its variants. The key generation moves first, then the entries
// go; flights are not cancelled and no purge is counted or signalled.
void Cache::invalidate_target(std::uint64_t revision, std::string_view scope, std::string_view scheme,
                              std::string_view authority, std::string_view target) {
    const Key base = base_key(revision, scope, scheme, authority, target);
    {
        std::lock_guard lock(hot_mutex_);
        ++hot_.key_generations[base];
    }
    purge_keys({base});
}

// Removes up to `limit` entries hidden by active rules, hot ones first, and returns the number
// removed. The atomic count lets it return without a lock when there are no rules.
std::uint64_t Cache::gc_banned(std::uint64_t limit) {
    if (limit == 0 || ban_count_.load(std::memory_order_acquire) == 0) return 0;
    const auto rules = active_bans();
    if (rules.empty()) return 0;
    const auto now = SysClock::now();
    std::uint64_t removed = 0;
    {
        std::lock_guard lock(hot_mutex_);
        std::vector<Key> keys;
        for (const auto& [key, e] : hot_.entries) {
            if (keys.size() >= limit) break;
            if (banned(subject_of(key, e), e.created_at, rules, now)) keys.push_back(key);
        }
        for (const Key& k : keys) removed += hot_.remove(k) ? 1 : 0;
    }
    std::vector<ColdEntry> cold_removed;
    if (removed < limit) {
        std::lock_guard lock(cold_mutex_);
        std::vector<Key> keys;
        for (const auto& [key, e] : cold_.entries) {
            // The limit covers both tiers together: with a limit of 100 and 70 hot removals, at
            // most 30 cold entries follow. The check above keeps the subtraction from wrapping.
            if (keys.size() >= limit - removed) break;
            if (banned(subject_of(key, e), e.created_at, rules, now)) keys.push_back(key);
        }
        for (const Key& k : keys) {
            if (auto r = cold_.remove(k)) cold_removed.push_back(std::move(*r));
        }
    }
    removed += cold_removed.size();
    delete_cold_entries(std::move(cold_removed));
    counters_.ban_matches.add(removed);
    return removed;
}

}  // namespace cache
