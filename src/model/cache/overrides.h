/*
 * Describes which cache settings a vhost may replace and how they map to JSON. Each member is an
 * optional of the type it has in Settings, and resolve combines them with the global section.
 * Settings without a counterpart here, such as the cold tier's, stay global.
 */
#pragma once
// A vhost's `cache` record: optional replacements for twelve keys of the global section.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "json/schema.h"
#include "model/cache/settings.h"

namespace cache {

// A default-constructed value overrides nothing, so resolve then returns the global settings,
// provided they validate.
struct Overrides {
    // Three states: absent follows the global switch, while true and false replace it in either
    // direction.
    std::optional<bool> enabled;
    std::optional<std::uint64_t> default_ttl_seconds;
    std::optional<std::uint64_t> max_ttl_seconds;
    // May not exceed the global `max_object_bytes`.
    std::optional<std::uint64_t> max_object_bytes;
    std::optional<bool> bypass_query;
    // A present but empty list is an override too: it drops the global prefixes, whereas an absent
    // one keeps them. Nothing is appended, so a vhost adding one prefix must repeat the global
    // ones it wants.
    std::optional<std::vector<std::string>> bypass_prefixes;
    std::optional<bool> static_ignore_cookies;
    std::optional<std::vector<std::string>> static_extensions;
    std::optional<bool> expose_status;
    std::optional<bool> expose_hits;
    std::optional<bool> expose_cache_status;
    std::optional<bool> expose_resident_age;

    // The vhost's effective settings: the global section with every present override put in
    // (lists replaced whole), then validated as a whole.
    base::Result<Settings> resolve(const Settings& global) const;

    friend bool operator==(const Overrides&, const Overrides&) = default;
};

}  // namespace cache

// The keys match those of the global section. A new override needs a member, an entry here and a
// put call in resolve; without that call the value would be read but have no effect.
template <>
inline constexpr auto json::schema<cache::Overrides> =
    json::record<cache::Overrides>("Overrides", json::field<&cache::Overrides::enabled>("enabled"),
                                   json::field<&cache::Overrides::default_ttl_seconds>("default_ttl_seconds"),
                                   json::field<&cache::Overrides::max_ttl_seconds>("max_ttl_seconds"),
                                   json::field<&cache::Overrides::max_object_bytes>("max_object_bytes"),
                                   json::field<&cache::Overrides::bypass_query>("bypass_query"),
                                   json::field<&cache::Overrides::bypass_prefixes>("bypass_prefixes"),
                                   json::field<&cache::Overrides::static_ignore_cookies>("static_ignore_cookies"),
                                   json::field<&cache::Overrides::static_extensions>("static_extensions"),
                                   json::field<&cache::Overrides::expose_status>("expose_status"),
                                   json::field<&cache::Overrides::expose_hits>("expose_hits"),
                                   json::field<&cache::Overrides::expose_cache_status>("expose_cache_status"),
                                   json::field<&cache::Overrides::expose_resident_age>("expose_resident_age"));
