/*
 * Reads the two tiers and the counters into plain records for reporting. The hot tier is swept
 * before it is read, and what the sweep removes is added to the expired counter. Cache::view holds
 * both tier locks together, hot before cold, while the scope view and the dashboard take them one
 * after the other. Their hot and cold halves can therefore come from slightly different moments,
 * and an object that changes tier in between may appear twice or not at all.
 */
#include "cache/stats.h"

#include <array>
#include <string_view>

#include "base/saturating.h"
#include "cache/cache.h"
#include "json/write.h"

namespace cache {

namespace {

// The reasons recorded at least once, by name (reasons that share a name add up).
std::map<std::string, std::uint64_t> reasons_by_name(const std::array<std::uint64_t, kReasons>& tallies) {
    std::map<std::string, std::uint64_t> named;
    for (std::size_t i = 0; i < kReasons; ++i) {
        if (tallies[i] == 0) continue;
        // A name seen for the first time starts at 0, and the sum stops at the maximum instead of
        // wrapping.
        std::uint64_t& sum = named[std::string(name(static_cast<Reason>(i)))];
        sum = base::saturating_add(sum, tallies[i]);
    }
    return named;
}

// Without lookups the result is 0 instead of a division of zero by zero. The operands are
// converted before they are added, so the sum cannot wrap: 3 hits and 1 miss give 0.75.
double ratio(std::uint64_t hits, std::uint64_t misses) {
    if (hits == 0 && misses == 0) return 0;
    return static_cast<double>(hits) / (static_cast<double>(hits) + static_cast<double>(misses));
}

}  // namespace

Stats Cache::view() {
    Stats s;
    std::lock_guard hot_lock(hot_mutex_);
    // The sweep runs before the counters are loaded, so entries it removes already show in this
    // snapshot's expired count.
    if (const std::uint64_t n = hot_.sweep()) counters_.expired.add(n);
    std::lock_guard cold_lock(cold_mutex_);
// Expands to one load per listed name. A name must exist both in the counters and in Stats, so
// adding one without the other does not compile.
#define ZG_CACHE_STATS_COUNTER(name) s.name = counters_.name.load();
    ZG_CACHE_COUNTERS(ZG_CACHE_STATS_COUNTER)
    ZG_CACHE_GAUGES(ZG_CACHE_STATS_COUNTER)
#undef ZG_CACHE_STATS_COUNTER
    s.entries = hot_.entries.size();
    s.resident_bytes = hot_.bytes;
    s.cold_entries = cold_.entries.size();
    s.cold_bytes = cold_.bytes;
    s.active_bans = active_bans().size();
    s.fills_active = fills_active();
    // Adds up the values just copied into the snapshot instead of loading the counters again, so
    // the total agrees with the parts shown beside it.
    s.transient_bytes = base::saturating_add(
        base::saturating_add(base::saturating_add(s.fill_bytes_active, s.cold_queue_bytes), s.cold_write_bytes_active),
        s.cold_read_bytes_active);
    s.hit_ratio = ratio(s.hits, s.misses);
    return s;
}

// Walks both tiers in full, so the cost grows with the whole cache and not with the scope. Entries
// past their ttl are counted too, unlike in the dashboard.
ScopeView Cache::scope_view(std::string_view scope) {
    ScopeView v;
    {
        std::lock_guard lock(hot_mutex_);
        if (const std::uint64_t n = hot_.sweep()) counters_.expired.add(n);
        for (const auto& [key, e] : hot_.entries) {
            if (e.scope != scope) continue;
            ++v.entries;
            v.resident_bytes = base::saturating_add(v.resident_bytes, e.size);
        }
    }
    std::lock_guard lock(cold_mutex_);
    for (const auto& [key, e] : cold_.entries) {
        if (e.scope != scope) continue;
        ++v.cold_entries;
        v.cold_bytes = base::saturating_add(v.cold_bytes, e.size);
    }
    return v;
}

Dashboard Cache::dashboard(std::optional<std::string_view> scope, std::uint64_t offset, std::uint64_t limit) {
    Dashboard d;
    std::map<DomainKey, DomainView, DomainLess> rows;
    // Finds or creates the row of a domain. Counters and objects both come through here, so a
    // domain with objects but no counters still gets a row, and so does one with counters but no
    // objects.
    const auto row = [&](std::string_view s, std::string_view domain) -> DomainView& {
        auto it = rows.find(DomainRef{s, domain});
        if (it == rows.end()) {
            DomainView v;
            v.vhost = std::string(s);
            v.domain = std::string(domain);
            it = rows.emplace(DomainKey{v.vhost, v.domain}, std::move(v)).first;
        }
        return it->second;
    };
    std::vector<ObjectView> objects;
    {
        std::lock_guard lock(hot_mutex_);
        const auto now = std::chrono::steady_clock::now();
        if (const std::uint64_t n = hot_.sweep(now)) counters_.expired.add(n);
        d.statistics_revision = hot_.revision;
        for (const auto& [k, c] : hot_.domains) {
            if (scope && k.scope != *scope) continue;
            DomainView& v = row(k.scope, k.domain);
            v.hits = c.hits;
            v.misses = c.misses;
            v.bypasses = c.bypasses;
            v.stored = c.stored;
            v.saved_body_bytes = c.saved_body_bytes;
            v.reasons = reasons_by_name(c.reasons);
            v.hit_ratio = ratio(c.hits, c.misses);
        }
        // The list is ordered by sequence number, so walking it backwards gives the most recently
        // used objects first. The hot objects precede the cold ones in the result.
        for (auto it = hot_.lru.rbegin(); it != hot_.lru.rend(); ++it) {
            // The lookup is dereferenced without a test, which relies on the tier keeping a
            // matching entry for each recency row.
            const Entry& e = hot_.entries.find(it->second)->second;
            const std::uint64_t age = e.age(now).whole_seconds();
            // Expired entries are left out, which also keeps the ttl - age below from wrapping.
            if (age >= e.ttl || (scope && e.scope != *scope)) continue;
            DomainView& v = row(e.scope, e.domain);
            ++v.entries;
            ++v.hot_entries;
            v.resident_bytes = base::saturating_add(v.resident_bytes, e.size);
            // Values are matched to members by position. The 0 is the storage size, which a hot
            // object does not have; the cold branch puts its 0 in the resident size instead.
            ObjectView o{e.scope, e.scheme,      e.authority,   e.domain, e.path, e.target, key_hex(it->second),
                         e.tags,  e.transformed, e.body_size(), e.size,   0,      "hot",    e.hits,
                         age,     e.ttl - age};
            objects.push_back(std::move(o));
        }
    }
    {
        std::lock_guard lock(cold_mutex_);
        const std::uint64_t now = now_ms();
        for (auto it = cold_.lru.rbegin(); it != cold_.lru.rend(); ++it) {
            const ColdEntry& e = cold_.entries.find(it->second)->second;
            const std::uint64_t age = e.age_seconds(now);
            // An expired cold object stays listed if it requires revalidation, so the age can
            // exceed the ttl here and the remaining time is clamped to 0.
            if ((age >= e.ttl && !e.requires_revalidation) || (scope && e.scope != *scope)) continue;
            DomainView& v = row(e.scope, e.domain);
            ++v.entries;
            ++v.cold_entries;
            v.cold_bytes = base::saturating_add(v.cold_bytes, e.size);
            ObjectView o{e.scope,
                         e.scheme,
                         e.authority,
                         e.domain,
                         e.path,
                         e.target,
                         key_hex(it->second),
                         e.tags,
                         e.transformed,
                         e.body_bytes,
                         0,
                         e.size,
                         "cold",
                         e.hits,
                         age,
                         e.ttl > age ? e.ttl - age : 0};
            objects.push_back(std::move(o));
        }
    }
    for (auto& [k, v] : rows) d.domains.push_back(std::move(v));
    d.matching_objects = objects.size();
    // The totals cover the full set of matches, so they do not change with the page that is asked
    // for.
    for (const ObjectView& o : objects) {
        d.matching_body_bytes = base::saturating_add(d.matching_body_bytes, o.body_bytes);
        d.matching_resident_bytes = base::saturating_add(d.matching_resident_bytes, o.resident_bytes);
        d.matching_cold_bytes = base::saturating_add(d.matching_cold_bytes, o.storage_bytes);
    }
    // A limit of 0 becomes 1 and 500 becomes 200. The loop compares i - offset with the limit
    // instead of adding the two, so a huge offset cannot overflow; it gives an empty page. Offset
    // 5 with limit 2 yields the objects at 5 and 6.
    const std::uint64_t effective = std::clamp<std::uint64_t>(limit, 1, 200);
    for (std::uint64_t i = offset; i < objects.size() && i - offset < effective; ++i) {
        d.objects.push_back(std::move(objects[i]));
    }
    d.offset = offset;
    d.limit = effective;
    return d;
}

}  // namespace cache
