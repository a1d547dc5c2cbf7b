/*
 * Merges a vhost's cache overrides into a copy of the global settings. put leaves the global value
 * in place where an override is absent, and the merged result is validated before it is returned.
 */
#include "model/cache/overrides.h"

namespace cache {
namespace {

template <typename T>
void put(T& target, const std::optional<T>& value) {
    if (value) target = *value;
}

}  // namespace

base::Result<Settings> Overrides::resolve(const Settings& global) const {
    Settings effective = global;
    put(effective.enabled, enabled);
    put(effective.default_ttl_seconds, default_ttl_seconds);
    put(effective.max_ttl_seconds, max_ttl_seconds);
    if (max_object_bytes) {
        // Compared with the global limit, not max_bytes; an equal value passes.
        if (*max_object_bytes > global.max_object_bytes)
            return base::fail("vhost object limit cannot exceed the global ceiling");
        effective.max_object_bytes = *max_object_bytes;
    }
    put(effective.bypass_query, bypass_query);
    put(effective.bypass_prefixes, bypass_prefixes);
    put(effective.static_ignore_cookies, static_ignore_cookies);
    put(effective.static_extensions, static_extensions);
    put(effective.expose_status, expose_status);
    put(effective.expose_hits, expose_hits);
    put(effective.expose_cache_status, expose_cache_status);
    put(effective.expose_resident_age, expose_resident_age);
    // Values that are valid apart can clash once merged: a global default TTL of 600 with a vhost
    // maximum of 300 fails here.
    ZG_TRY_STATUS(effective.validate());
    return effective;
}

}  // namespace cache
