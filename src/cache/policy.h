#pragma once
// The request side of the cache's HTTP policy: whether a request may use the cache at all, and
// how a stored object's freshness stands against a request. Pure functions.

#include <cstdint>
#include <optional>
#include <string_view>

#include "cache/reason.h"
#include "http/headers.h"
#include "http/method.h"
#include "model/cache/settings.h"

namespace cache {

struct RequestPolicy {
    enum class Kind : std::uint8_t { use, revalidate, bypass };
    Kind kind = Kind::use;
    std::optional<Reason> reason;  // nothing for use

    static RequestPolicy use() { return {}; }
    static RequestPolicy revalidate(Reason reason) { return {Kind::revalidate, reason}; }
    static RequestPolicy bypass(Reason reason) { return {Kind::bypass, reason}; }
    friend bool operator==(const RequestPolicy&, const RequestPolicy&) = default;
};

enum class CacheState : std::uint8_t { fresh, stale_while_revalidate, stale_allowed, must_revalidate };

// A Cookie on this path does not keep the request out of the cache (static file extensions).
bool ignore_cookie_for_path(const Settings& settings, std::string_view path);

// `body_at_end`: the request carries no body data. `routing_path`: the normalised path without
// the query. `has_query`: the target holds a "?".
RequestPolicy request_policy(const http::Method& method, const http::Headers& request, bool body_at_end,
                             std::string_view routing_path, bool has_query, const Settings& settings);

// The request's max-age and min-fresh limits against an object of that age and ttl (seconds).
bool request_freshness_allows(std::uint64_t age, std::uint64_t ttl, const http::Headers& request);

CacheState cache_state(std::uint64_t age, std::uint64_t ttl, std::uint64_t stale_while_revalidate, bool must_revalidate,
                       bool proxy_revalidate, bool requires_revalidation, const http::Headers& request);

}  // namespace cache
