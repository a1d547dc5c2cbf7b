/*
 * Writes the cache statistics as metric families. A constant table ties each exported name to its
 * type, its help text and the `cache::Stats` member that holds the number; one loop walks the
 * table and reads those members from the statistics passed in. The hit ratio is written after the
 * loop, because the table can only point at unsigned 64-bit members. Nothing is kept between
 * calls, so the families come out in table order with the values of the `Stats` given.
 */
#include <array>
#include <cstdint>
#include <string_view>

#include "prometheus/sections.h"

namespace prometheus {

namespace {

// One table row, holding what a family needs apart from the number itself. The texts are views, so
// they must point at storage that outlives the table, as the string literals below do.
struct Series {
    std::string_view name;
    Type type;
    // A pointer to member names a field without an object, which is why the table can be constant
    // while the numbers change. The type must match exactly: a 32-bit or floating-point member
    // would not compile here.
    std::uint64_t cache::Stats::* value;
    std::string_view help;
};

// A new series needs a row here and a higher array size, with no change to the loop. A row too
// many fails to compile, but a size set too high compiles and leaves rows with an empty name and a
// null member pointer, which the loop must not read. Counter names end in `_total` and gauge names
// do not. A value that can fall has to be a gauge, since Prometheus takes a drop in a counter for
// a restart.
constexpr std::array<Series, 37> kSeries = {{
    {"zel_gate_cache_hits_total", Type::counter, &cache::Stats::hits, "Requests answered from the cache."},
    {"zel_gate_cache_misses_total", Type::counter, &cache::Stats::misses,
     "Cacheable requests that found no usable stored response and went to the origin."},
    {"zel_gate_cache_bypasses_total", Type::counter, &cache::Stats::bypasses,
     "Requests that did not use the cache (method, policy, credentials or settings)."},
    {"zel_gate_cache_stored_total", Type::counter, &cache::Stats::stored, "Responses stored in the cache."},
    {"zel_gate_cache_evictions_total", Type::counter, &cache::Stats::evictions,
     "Stored responses removed from memory to make room."},
    {"zel_gate_cache_expired_total", Type::counter, &cache::Stats::expired,
     "Stored responses removed from memory after their lifetime ended."},
    {"zel_gate_cache_rejected_fills_total", Type::counter, &cache::Stats::rejected_fills,
     "Storing of origin responses given up: too large, incomplete or no free fill slot."},
    {"zel_gate_cache_purges_total", Type::counter, &cache::Stats::purges,
     "Purge, invalidation and ban requests carried out."},
    {"zel_gate_cache_purge_entries_total", Type::counter, &cache::Stats::purge_entries,
     "Stored responses removed by purges and invalidations."},
    {"zel_gate_cache_collapsed_fills_total", Type::counter, &cache::Stats::collapsed_fills,
     "Requests that waited for another request's origin fetch of the same object."},
    {"zel_gate_cache_collapse_timeouts_total", Type::counter, &cache::Stats::collapse_timeouts,
     "Waiting requests that gave up on another request's origin fetch and went to the origin."},
    {"zel_gate_cache_collapse_waiters", Type::gauge, &cache::Stats::collapse_waiters,
     "Requests now waiting for another request's origin fetch."},
    {"zel_gate_cache_bans_created_total", Type::counter, &cache::Stats::bans_created, "Ban rules created."},
    {"zel_gate_cache_bans_removed_total", Type::counter, &cache::Stats::bans_removed, "Ban rules removed."},
    {"zel_gate_cache_ban_matches_total", Type::counter, &cache::Stats::ban_matches,
     "Lookups that found a stored response covered by a ban rule."},
    {"zel_gate_cache_active_bans", Type::gauge, &cache::Stats::active_bans, "Ban rules in force."},
    {"zel_gate_cache_proactive_scheduled_total", Type::counter, &cache::Stats::proactive_scheduled,
     "Refreshes of popular objects scheduled before they expire."},
    {"zel_gate_cache_proactive_started_total", Type::counter, &cache::Stats::proactive_started,
     "Refreshes of popular objects started before they expire."},
    {"zel_gate_cache_proactive_skipped_total", Type::counter, &cache::Stats::proactive_skipped,
     "Scheduled refreshes of popular objects that were skipped."},
    {"zel_gate_cache_proactive_inflight", Type::gauge, &cache::Stats::proactive_inflight,
     "Refreshes of popular objects now running."},
    {"zel_gate_cache_entries", Type::gauge, &cache::Stats::entries, "Responses stored in memory."},
    {"zel_gate_cache_resident_bytes", Type::gauge, &cache::Stats::resident_bytes,
     "Bytes of responses stored in memory."},
    {"zel_gate_cache_cold_entries", Type::gauge, &cache::Stats::cold_entries, "Responses stored in the disk tier."},
    {"zel_gate_cache_cold_bytes", Type::gauge, &cache::Stats::cold_bytes,
     "Bytes of responses stored in the disk tier."},
    {"zel_gate_cache_cold_hits_total", Type::counter, &cache::Stats::cold_hits,
     "Requests answered from the disk tier."},
    {"zel_gate_cache_cold_promotions_total", Type::counter, &cache::Stats::cold_promotions,
     "Responses read from the disk tier back into memory."},
    {"zel_gate_cache_hot_demotions_total", Type::counter, &cache::Stats::hot_demotions,
     "Responses moved from memory to the disk tier."},
    {"zel_gate_cache_cold_evictions_total", Type::counter, &cache::Stats::cold_evictions,
     "Responses removed from the disk tier to make room."},
    {"zel_gate_cache_cold_errors_total", Type::counter, &cache::Stats::cold_errors,
     "Failed reads and writes of the disk tier."},
    {"zel_gate_cache_cold_queue_dropped_total", Type::counter, &cache::Stats::cold_queue_dropped,
     "Disk-tier writes dropped because the write queue was full."},
    {"zel_gate_cache_fills_active", Type::gauge, &cache::Stats::fills_active, "Origin fetches now being stored."},
    {"zel_gate_cache_fill_bytes_active", Type::gauge, &cache::Stats::fill_bytes_active,
     "Bytes held by origin fetches now being stored."},
    {"zel_gate_cache_cold_queue_items", Type::gauge, &cache::Stats::cold_queue_items,
     "Responses waiting in the disk-tier write queue."},
    {"zel_gate_cache_cold_queue_bytes", Type::gauge, &cache::Stats::cold_queue_bytes,
     "Bytes waiting in the disk-tier write queue."},
    {"zel_gate_cache_cold_write_bytes_active", Type::gauge, &cache::Stats::cold_write_bytes_active,
     "Bytes of disk-tier writes now running."},
    {"zel_gate_cache_cold_read_bytes_active", Type::gauge, &cache::Stats::cold_read_bytes_active,
     "Bytes of disk-tier reads now running."},
    {"zel_gate_cache_transient_bytes", Type::gauge, &cache::Stats::transient_bytes,
     "Bytes held outside the stores: fills, queued, running disk writes and reads."},
}};

}  // namespace

// Does not clear `out`, so a caller can gather several sections in one string. Rows with a value
// of 0 are handed on like the others.
void append_cache_series(std::string& out, const cache::Stats& stats) {
    for (const Series& series : kSeries) {
        // `.*` binds more loosely than `.`, so this reads as `stats.*(series.value)`; for the
        // first row that is `stats.hits`.
        append_family(out, series.name, series.type, series.help, Value::unsigned_integer(stats.*series.value));
    }
    // The ratio is taken as the statistics hold it, not worked out again from the hit and miss
    // rows. Being a fraction, it needs a different `Value` form from the integers above.
    append_family(out, "zel_gate_cache_hit_ratio", Type::gauge, "Share of hits among hits and misses, 0..1.",
                  Value::shortest(stats.hit_ratio));
}

}  // namespace prometheus
