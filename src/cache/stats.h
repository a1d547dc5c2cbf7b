/*
 * Plain value records that the cache fills, each paired with a compile-time JSON schema. The
 * integer members of Stats come from one macro list that is expanded twice, into the struct and
 * into its schema, so names and order cannot drift apart. The other records spell out both sides
 * by hand, and a change to one side has to be repeated in the other. Dashboard nests the domain
 * and object records, while Stats and ScopeView stand alone.
 */
#pragma once
// Read-outs of the cache: the counters snapshot, the dashboard rows and the scope totals,
// records written through the generic JSON writers (members declared in their answer order).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/schema.h"

namespace cache {

// Members in their JSON order.
#define ZG_CACHE_STATS(X)      \
    X(hits)                    \
    X(misses)                  \
    X(bypasses)                \
    X(stored)                  \
    X(evictions)               \
    X(expired)                 \
    X(rejected_fills)          \
    X(purges)                  \
    X(entries)                 \
    X(resident_bytes)          \
    X(cold_entries)            \
    X(cold_bytes)              \
    X(cold_hits)               \
    X(cold_promotions)         \
    X(hot_demotions)           \
    X(cold_evictions)          \
    X(cold_errors)             \
    X(cold_queue_dropped)      \
    X(collapsed_fills)         \
    X(collapse_timeouts)       \
    X(collapse_waiters)        \
    X(purge_entries)           \
    X(bans_created)            \
    X(bans_removed)            \
    X(ban_matches)             \
    X(active_bans)             \
    X(proactive_scheduled)     \
    X(proactive_started)       \
    X(proactive_skipped)       \
    X(proactive_inflight)      \
    X(fills_active)            \
    X(fill_bytes_active)       \
    X(cold_queue_items)        \
    X(cold_queue_bytes)        \
    X(cold_write_bytes_active) \
    X(cold_read_bytes_active)  \
    X(transient_bytes)

// The ratio stays outside the macro list because it is a double, while the list yields 64-bit
// integers. The schema appends it last as well.
struct Stats {
#define ZG_CACHE_STATS_MEMBER(name) std::uint64_t name = 0;
    ZG_CACHE_STATS(ZG_CACHE_STATS_MEMBER)
#undef ZG_CACHE_STATS_MEMBER
    double hit_ratio = 0;

    // The comparison is memberwise and includes the ratio, which is compared exactly.
    friend bool operator==(const Stats&, const Stats&) = default;
};

// The counts of objects and bytes are summed from the entries that the dashboard lists, while
// hits, misses and the other tallies are copied from the hot store's domain counters. A domain
// without counters keeps zeros there.
struct DomainView {
    std::string vhost;
    std::string domain;
    // Covers both tiers: an object adds one here and one to either hot_entries or cold_entries, so
    // 3 hot and 2 cold give 5.
    std::uint64_t entries = 0;
    std::uint64_t resident_bytes = 0;
    std::uint64_t hot_entries = 0;
    std::uint64_t cold_entries = 0;
    std::uint64_t cold_bytes = 0;
    double hit_ratio = 0;
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
    std::uint64_t bypasses = 0;
    std::uint64_t stored = 0;
    std::uint64_t saved_body_bytes = 0;
    // Holds reasons with a tally above zero, ordered by name. A name that is absent was not
    // recorded.
    std::map<std::string, std::uint64_t> reasons;
};

// The dashboard fills this by position, so the order of the members is part of the contract.
// Inserting or swapping one of the integer members shifts values without a compile error unless
// both initialisers change with it.
struct ObjectView {
    std::string vhost, scheme, authority, domain, path, target, cache_key;
    std::vector<std::string> tags;
    bool transformed = false;
    std::uint64_t body_bytes = 0;
    // Set for hot objects and 0 for cold ones. storage_bytes is the reverse, so the two can be
    // summed separately over a mixed list.
    std::uint64_t resident_bytes = 0;
    std::uint64_t storage_bytes = 0;
    // Either "hot" or "cold", after the tier in which the object was found.
    std::string tier;
    std::uint64_t hits = 0;
    std::uint64_t age_seconds = 0;
    // Reaches 0 for a cold object that has expired but is still listed because it requires
    // revalidation.
    std::uint64_t remaining_ttl_seconds = 0;
};

// The matching totals describe the objects that passed the scope filter, while the object list
// holds one page of them. With 500 matches and a limit of 50, matching_objects is 500 and the list
// has at most 50 elements.
struct Dashboard {
    std::vector<DomainView> domains;
    std::vector<ObjectView> objects;
    std::uint64_t matching_objects = 0;
    std::uint64_t matching_body_bytes = 0;
    std::uint64_t matching_resident_bytes = 0;
    std::uint64_t matching_cold_bytes = 0;
    std::uint64_t offset = 0;
    // The limit that was applied, between 1 and 200, which may differ from the one requested.
    std::uint64_t limit = 0;
    // Read under the hot tier's lock together with the domain counters, so it belongs to the same
    // state as they do. The cold figures are read later.
    std::uint64_t statistics_revision = 0;
};

// Totals for one scope, with the tiers kept apart.
struct ScopeView {
    std::uint64_t cold_bytes = 0;
    std::uint64_t cold_entries = 0;
    // Counts the hot tier alone, unlike the member of the same name in DomainView, which includes
    // cold objects.
    std::uint64_t entries = 0;
    std::uint64_t resident_bytes = 0;
};

}  // namespace cache

// The member's name doubles as its JSON key. The trailing comma lets the expansions follow one
// another and leaves room for the ratio after the last one.
#define ZG_CACHE_STATS_FIELD_(name) json::field<&cache::Stats::name>(#name),
template <>
inline constexpr auto json::schema<cache::Stats> = json::record<cache::Stats>(
    "Stats", ZG_CACHE_STATS(ZG_CACHE_STATS_FIELD_) json::field<&cache::Stats::hit_ratio>("hit_ratio"));
#undef ZG_CACHE_STATS_FIELD_

template <>
inline constexpr auto json::schema<cache::ScopeView> = json::record<cache::ScopeView>(
    "ScopeView", json::field<&cache::ScopeView::cold_bytes>("cold_bytes"),
    json::field<&cache::ScopeView::cold_entries>("cold_entries"), json::field<&cache::ScopeView::entries>("entries"),
    json::field<&cache::ScopeView::resident_bytes>("resident_bytes"));

// A member added to the struct reaches the JSON through a field added here, and the order of the
// fields is the order of the answer.
template <>
inline constexpr auto json::schema<cache::DomainView> = json::record<cache::DomainView>(
    "DomainView", json::field<&cache::DomainView::vhost>("vhost"), json::field<&cache::DomainView::domain>("domain"),
    json::field<&cache::DomainView::entries>("entries"),
    json::field<&cache::DomainView::resident_bytes>("resident_bytes"),
    json::field<&cache::DomainView::hot_entries>("hot_entries"),
    json::field<&cache::DomainView::cold_entries>("cold_entries"),
    json::field<&cache::DomainView::cold_bytes>("cold_bytes"), json::field<&cache::DomainView::hit_ratio>("hit_ratio"),
    json::field<&cache::DomainView::hits>("hits"), json::field<&cache::DomainView::misses>("misses"),
    json::field<&cache::DomainView::bypasses>("bypasses"), json::field<&cache::DomainView::stored>("stored"),
    json::field<&cache::DomainView::saved_body_bytes>("saved_body_bytes"),
    json::field<&cache::DomainView::reasons>("reasons"));

// The scope of an entry appears under the key "vhost", and cache_key is the hexadecimal text of
// the storage key.
template <>
inline constexpr auto json::schema<cache::ObjectView> = json::record<cache::ObjectView>(
    "ObjectView", json::field<&cache::ObjectView::vhost>("vhost"), json::field<&cache::ObjectView::scheme>("scheme"),
    json::field<&cache::ObjectView::authority>("authority"), json::field<&cache::ObjectView::domain>("domain"),
    json::field<&cache::ObjectView::path>("path"), json::field<&cache::ObjectView::target>("target"),
    json::field<&cache::ObjectView::cache_key>("cache_key"), json::field<&cache::ObjectView::tags>("tags"),
    json::field<&cache::ObjectView::transformed>("transformed"),
    json::field<&cache::ObjectView::body_bytes>("body_bytes"),
    json::field<&cache::ObjectView::resident_bytes>("resident_bytes"),
    json::field<&cache::ObjectView::storage_bytes>("storage_bytes"), json::field<&cache::ObjectView::tier>("tier"),
    json::field<&cache::ObjectView::hits>("hits"), json::field<&cache::ObjectView::age_seconds>("age_seconds"),
    json::field<&cache::ObjectView::remaining_ttl_seconds>("remaining_ttl_seconds"));

// Stands after the schemas of the two nested records, so both specialisations are already declared
// when this one is read.
template <>
inline constexpr auto json::schema<cache::Dashboard> = json::record<cache::Dashboard>(
    "Dashboard", json::field<&cache::Dashboard::domains>("domains"), json::field<&cache::Dashboard::objects>("objects"),
    json::field<&cache::Dashboard::matching_objects>("matching_objects"),
    json::field<&cache::Dashboard::matching_body_bytes>("matching_body_bytes"),
    json::field<&cache::Dashboard::matching_resident_bytes>("matching_resident_bytes"),
    json::field<&cache::Dashboard::matching_cold_bytes>("matching_cold_bytes"),
    json::field<&cache::Dashboard::offset>("offset"), json::field<&cache::Dashboard::limit>("limit"),
    json::field<&cache::Dashboard::statistics_revision>("statistics_revision"));
