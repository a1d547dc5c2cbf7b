/*
 * Defines the cache configuration as one flat record with defaults, plus its mapping to JSON. The
 * record serves as the global section and also as the result of merging a vhost's overrides into
 * it, so code using the cache handles a single type. Assigning a member checks nothing; validate
 * has to run before the values are relied on. The order of members and schema entries is part of
 * the format.
 */
#pragma once
// The `cache` section: limits and switches of the hot and cold tiers, freshness, bypass rules,
// request collapsing, stale answers, proactive refresh and the exposed status headers.
//
// Its compact JSON text feeds the cache revision, so members are declared (and written) in a
// fixed order and lists keep their stored order.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "json/schema.h"

namespace cache {

// The choice made when a collapsed request has waited for collapse_wait_timeout_ms.
enum class CollapseTimeoutFallback : std::uint8_t { origin, stale_if_available };

// The default `static_extensions`, in their fixed order.
std::vector<std::string> default_static_extensions();

// The defaults pass validate together. Some limits depend on each other, so changing one default
// may require changing another.
struct Settings {
    bool enabled = true;
    // 64 MiB, with objects of at most 1 MiB below: 64 objects of the largest size fill it, well
    // before the 4096 entries are reached.
    std::uint64_t max_bytes = 67'108'864;
    // Must not exceed max_bytes, and is also the ceiling for a vhost's own object limit.
    std::uint64_t max_object_bytes = 1'048'576;
    std::uint64_t max_entries = 4096;
    bool cold_enabled = false;
    // Relative to the data directory. Its first component may not be one of the names reserved
    // there, because a purge removes the whole directory.
    std::string cold_path = "cache/cold";
    std::uint64_t cold_max_bytes = 4'294'967'296;
    std::uint64_t cold_max_entries = 50'000;
    std::uint64_t cold_gc_interval_seconds = 60;
    std::uint64_t cold_gc_max_delete = 256;
    // Goes with cold_on_idle, as cold_max_hot_seconds goes with cold_on_age. Both times must be in
    // range even when their switch is off.
    std::uint64_t cold_after_seconds = 300;
    bool cold_on_idle = true;
    std::uint64_t cold_max_hot_seconds = 3600;
    bool cold_on_age = false;
    bool cold_on_lru = true;
    bool cold_on_shutdown = true;
    // May be 0, but never above max_ttl_seconds. Lowering the maximum under an existing default
    // makes the record invalid; the default is not cut down to fit.
    std::uint64_t default_ttl_seconds = 0;
    std::uint64_t max_ttl_seconds = 86'400;
    bool bypass_query = false;
    std::vector<std::string> bypass_prefixes;
    bool static_ignore_cookies = true;
    // Calls the function for each new record, so each one owns its list and may change it without
    // affecting others.
    std::vector<std::string> static_extensions = default_static_extensions();
    bool collapse_enabled = true;
    std::uint64_t collapse_wait_timeout_ms = 1500;
    CollapseTimeoutFallback collapse_timeout_fallback = CollapseTimeoutFallback::origin;
    bool stale_if_error_timeout = true;
    bool stale_if_error_connection = true;
    bool stale_if_error_dns = true;
    bool stale_if_error_tls = true;
    // 501 is not in the default list, though validate accepts any code in 500..599. Timeouts,
    // connection, DNS and TLS failures bring no status, hence the four switches above.
    std::vector<std::uint16_t> stale_if_error_statuses{500, 502, 503, 504};
    bool proactive_refresh_enabled = false;
    // Accepts 1..604800 and is not compared with the TTLs, so it may be longer than
    // max_ttl_seconds.
    std::uint64_t proactive_refresh_before_expiry_seconds = 15;
    std::uint8_t proactive_refresh_percent = 10;
    // Must be 1..64. Zero is refused, so refreshing is turned off by proactive_refresh_enabled.
    std::uint64_t proactive_refresh_max_inflight = 4;
    bool expose_status = false;
    bool expose_hits = false;
    bool expose_cache_status = false;
    bool expose_resident_age = false;

    // Every limit, whatever the switches say; the first failing check's message. Never changes
    // a value.
    base::Status validate() const;

    // Lists compare in order, in line with the revision: the same extensions in another order make
    // an unequal record.
    friend bool operator==(const Settings&, const Settings&) = default;
};

}  // namespace cache

// These strings are part of the JSON text that feeds the cache revision, so changing one changes
// the revision as well as the accepted configuration.
template <>
inline constexpr auto json::schema<cache::CollapseTimeoutFallback> = json::enumeration<cache::CollapseTimeoutFallback>({
    {cache::CollapseTimeoutFallback::origin, "origin"},
    {cache::CollapseTimeoutFallback::stale_if_available, "stale_if_available"},
});

// Entries follow the order of the members above. Keep a new entry at the same position as its
// member, and expect any insertion, removal or renaming to alter the written JSON.
template <>
inline constexpr auto json::schema<cache::Settings> = json::record<cache::Settings>(
    "Settings", json::field<&cache::Settings::enabled>("enabled"),
    json::field<&cache::Settings::max_bytes>("max_bytes"),
    json::field<&cache::Settings::max_object_bytes>("max_object_bytes"),
    json::field<&cache::Settings::max_entries>("max_entries"),
    json::field<&cache::Settings::cold_enabled>("cold_enabled"), json::field<&cache::Settings::cold_path>("cold_path"),
    json::field<&cache::Settings::cold_max_bytes>("cold_max_bytes"),
    json::field<&cache::Settings::cold_max_entries>("cold_max_entries"),
    json::field<&cache::Settings::cold_gc_interval_seconds>("cold_gc_interval_seconds"),
    json::field<&cache::Settings::cold_gc_max_delete>("cold_gc_max_delete"),
    json::field<&cache::Settings::cold_after_seconds>("cold_after_seconds"),
    json::field<&cache::Settings::cold_on_idle>("cold_on_idle"),
    json::field<&cache::Settings::cold_max_hot_seconds>("cold_max_hot_seconds"),
    json::field<&cache::Settings::cold_on_age>("cold_on_age"),
    json::field<&cache::Settings::cold_on_lru>("cold_on_lru"),
    json::field<&cache::Settings::cold_on_shutdown>("cold_on_shutdown"),
    json::field<&cache::Settings::default_ttl_seconds>("default_ttl_seconds"),
    json::field<&cache::Settings::max_ttl_seconds>("max_ttl_seconds"),
    json::field<&cache::Settings::bypass_query>("bypass_query"),
    json::field<&cache::Settings::bypass_prefixes>("bypass_prefixes"),
    json::field<&cache::Settings::static_ignore_cookies>("static_ignore_cookies"),
    json::field<&cache::Settings::static_extensions>("static_extensions"),
    json::field<&cache::Settings::collapse_enabled>("collapse_enabled"),
    json::field<&cache::Settings::collapse_wait_timeout_ms>("collapse_wait_timeout_ms"),
    json::field<&cache::Settings::collapse_timeout_fallback>("collapse_timeout_fallback"),
    json::field<&cache::Settings::stale_if_error_timeout>("stale_if_error_timeout"),
    json::field<&cache::Settings::stale_if_error_connection>("stale_if_error_connection"),
    json::field<&cache::Settings::stale_if_error_dns>("stale_if_error_dns"),
    json::field<&cache::Settings::stale_if_error_tls>("stale_if_error_tls"),
    json::field<&cache::Settings::stale_if_error_statuses>("stale_if_error_statuses"),
    json::field<&cache::Settings::proactive_refresh_enabled>("proactive_refresh_enabled"),
    json::field<&cache::Settings::proactive_refresh_before_expiry_seconds>("proactive_refresh_before_expiry_seconds"),
    json::field<&cache::Settings::proactive_refresh_percent>("proactive_refresh_percent"),
    json::field<&cache::Settings::proactive_refresh_max_inflight>("proactive_refresh_max_inflight"),
    json::field<&cache::Settings::expose_status>("expose_status"),
    json::field<&cache::Settings::expose_hits>("expose_hits"),
    json::field<&cache::Settings::expose_cache_status>("expose_cache_status"),
    json::field<&cache::Settings::expose_resident_age>("expose_resident_age"));
