/*
 * Judges a request before and after the cache lookup. request_policy looks at the request and the
 * settings alone and answers use, revalidate or bypass, with a reason for the last two. Once an
 * object's age and ttl are known, cache_state weighs them against the origin's flags and the
 * request's Cache-Control. Limits that depend on the age are only checked for form in the first
 * step and applied in the second, through freshness_allows. All of it works on the arguments and
 * keeps no state.
 */
#include "cache/policy.h"

#include "base/ascii.h"
#include "cache/directives.h"
#include "cache/range.h"

namespace cache {

namespace {

// A match has to end at a segment boundary: "/api" covers "/api" and "/api/users" but not
// "/apiary".
bool prefix_matches(std::string_view prefix, std::string_view path) {
    if (prefix == "/") return true;
    if (prefix == path) return true;
    return path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/';
}

}  // namespace

// Only the last path segment is searched for a dot, so "/v1.2/data" has no extension, and only the
// part after its last dot counts: "/logo.min.PNG" gives "PNG". The configured extensions are
// therefore compared without a dot, in any case.
bool ignore_cookie_for_path(const Settings& settings, std::string_view path) {
    if (!settings.static_ignore_cookies) return false;
    const std::size_t slash = path.rfind('/');
    const std::string_view segment = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = segment.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == segment.size()) return false;
    const std::string_view ext = segment.substr(dot + 1);
    for (const std::string& e : settings.static_extensions) {
        if (base::iequals_ascii(e, ext)) return true;
    }
    return false;
}

// The first rule that applies returns, so the order settles both the outcome and the reported
// reason. Refusals that need no directives come before Cache-Control is parsed.
RequestPolicy request_policy(const http::Method& method, const http::Headers& request, bool body_at_end,
                             std::string_view routing_path, bool has_query, const Settings& settings) {
    using http::Token;
    if (!(method == http::MethodKind::get || method == http::MethodKind::head))
        return RequestPolicy::bypass(Reason::request_method);
    if (!body_at_end) return RequestPolicy::bypass(Reason::request_body);
    // request_range accepts GET only, so a HEAD with a Range header is bypassed here. A range it
    // can read passes on to the later checks.
    if (request_range(method, request).kind == RangeRequest::Kind::unsupported) {
        return RequestPolicy::bypass(Reason::request_range_unsupported);
    }
    if (request.contains(Token::if_range) && !request.contains(Token::range)) {
        return RequestPolicy::bypass(Reason::request_precondition);
    }
    if (has_query && settings.bypass_query) return RequestPolicy::bypass(Reason::query_excluded);
    for (const std::string& prefix : settings.bypass_prefixes) {
        if (prefix_matches(prefix, routing_path)) return RequestPolicy::bypass(Reason::path_excluded);
    }
    if (request.contains(Token::authorization)) return RequestPolicy::bypass(Reason::request_authorization);
    if (request.contains(Token::cookie) && !ignore_cookie_for_path(settings, routing_path)) {
        return RequestPolicy::bypass(Reason::request_cookie);
    }
    if (request.contains(Token::if_match)) return RequestPolicy::bypass(Reason::request_precondition);
    if (request.contains(Token::if_unmodified_since)) return RequestPolicy::bypass(Reason::request_precondition);
    if (request.contains(Token::upgrade)) return RequestPolicy::bypass(Reason::request_upgrade);
    const std::optional<Directives> d = directives(request);
    if (!d) return RequestPolicy::bypass(Reason::request_cache_control_invalid);
    if (d->contains("no-store")) return RequestPolicy::bypass(Reason::request_no_store);
    // Returning here means that max-age, min-fresh and max-stale are not even checked for form
    // when no-cache is present.
    if (d->contains("no-cache")) return RequestPolicy::revalidate(Reason::request_no_cache);
    if (const auto* v = d->find("max-age")) {
        const auto n = *v ? parse_number(**v) : std::nullopt;
        if (!n) return RequestPolicy::bypass(Reason::request_cache_control_invalid);
        // Zero can be settled without knowing the object; a larger limit waits for
        // freshness_allows.
        if (*n == 0) return RequestPolicy::revalidate(Reason::request_max_age);
    }
    if (const auto* v = d->find("min-fresh")) {
        if (!*v || !parse_number(**v)) return RequestPolicy::bypass(Reason::request_cache_control_invalid);
    }
    if (const auto* v = d->find("max-stale")) {
        // Unlike min-fresh, max-stale may come without a number, which cache_state takes as
        // accepting any staleness.
        if (*v && !parse_number(**v)) return RequestPolicy::bypass(Reason::request_cache_control_invalid);
    }
    if (!request.contains(Token::cache_control) && pragma_no_cache(request)) {
        return RequestPolicy::revalidate(Reason::request_pragma_no_cache);
    }
    return RequestPolicy::use();
}

namespace {

// An unreadable Cache-Control allows nothing, an empty one everything. Both limits are inclusive:
// at age 50 and ttl 60, max-age=50 and min-fresh=10 pass, max-age=49 and min-fresh=11 fail.
bool freshness_allows(std::uint64_t age, std::uint64_t ttl, const std::optional<Directives>& d) {
    if (!d) return false;
    if (d->empty()) return true;
    if (const auto* v = d->find("max-age"); v && *v) {
        const auto n = parse_number(**v);
        if (!n || age > *n) return false;
    }
    if (const auto* v = d->find("min-fresh")) {
        if (!*v) return true;
        const auto n = parse_number(**v);
        if (!n) return false;
        // Unsigned subtraction would wrap to a huge remainder for an expired object, so that case
        // is set to 0.
        const std::uint64_t remaining = ttl > age ? ttl - age : 0;
        return remaining >= *n;
    }
    return true;
}

}  // namespace

bool request_freshness_allows(std::uint64_t age, std::uint64_t ttl, const http::Headers& request) {
    return freshness_allows(age, ttl, directives(request));
}

// Tries the states from best to worst; must_revalidate is the answer whenever nothing permits
// serving the object as it is.
CacheState cache_state(std::uint64_t age, std::uint64_t ttl, std::uint64_t stale_while_revalidate, bool must_revalidate,
                       bool proxy_revalidate, bool requires_revalidation, const http::Headers& request) {
    // Most requests carry no Cache-Control: no map to build.
    const std::optional<Directives> d =
        request.contains(http::Token::cache_control) ? directives(request) : std::optional<Directives>(Directives{});
    // An object whose age equals its ttl is already stale.
    const bool fresh = age < ttl;
    const bool allows = freshness_allows(age, ttl, d);
    if (fresh && !requires_revalidation && allows) return CacheState::fresh;
    // A fresh object gets here only if the request or requires_revalidation ruled it out. The
    // origin's flags also rule out both stale answers, so a client's max-stale cannot override
    // them. Past this line age is at least ttl, which keeps the subtraction below from wrapping.
    if (fresh || must_revalidate || proxy_revalidate || requires_revalidation) return CacheState::must_revalidate;
    if (!allows) return CacheState::must_revalidate;
    const std::uint64_t staleness = age - ttl;
    // With ttl 60 and a window of 30, age 90 is still served and age 91 is not, unless max-stale
    // allows it.
    if (stale_while_revalidate != 0 && staleness <= stale_while_revalidate) return CacheState::stale_while_revalidate;
    if (!d || d->empty()) return CacheState::must_revalidate;
    const auto* v = d->find("max-stale");
    if (v == nullptr) return CacheState::must_revalidate;
    if (!*v) return CacheState::stale_allowed;
    const auto n = parse_number(**v);
    if (!n) return CacheState::must_revalidate;
    return staleness <= *n ? CacheState::stale_allowed : CacheState::must_revalidate;
}

}  // namespace cache
