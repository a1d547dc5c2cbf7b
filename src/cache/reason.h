#pragma once
// What the cache did with a request and why, declared once. A decision is HIT, MISS or BYPASS;
// every reason is X(enumerator, token, decision): the token is what headers, logs and the
// dashboard show, the decision is the one a request recorded with that reason is tallied under.
// The notes at the end are tallied beside a request's decision and never decide it; they come
// from requests that went to the origin, so their row says miss.
//
// "request_cookie" names two reasons: the request policy's (a Cookie keeps the request out) and
// the storage refusal of an answer fetched with a Cookie that the key leaves out.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace cache {

enum class Decision : std::uint8_t { hit, miss, bypass };

// clang-format off
#define ZG_CACHE_REASONS(X)                                                                          \
    /* Admission, before any policy. */                                                              \
    X(admin_control_plane,            "admin_control_plane",                    bypass)             \
    X(basic_auth,                     "basic_auth",                             bypass)             \
    X(tinyauth,                       "tinyauth",                               bypass)             \
    X(sticky_cookie,                  "sticky_cookie",                          bypass)             \
    X(cache_disabled,                 "cache_disabled",                         bypass)             \
    X(route_disabled,                 "route_disabled",                         bypass)             \
    X(request_upgrade,                "request_upgrade",                        bypass)             \
    /* The request policy. */                                                                        \
    X(request_method,                 "request_method",                         bypass)             \
    X(request_body,                   "request_body",                           bypass)             \
    X(request_range_unsupported,      "request_range_unsupported",              bypass)             \
    X(request_precondition,           "request_precondition",                   bypass)             \
    X(query_excluded,                 "query_excluded",                         bypass)             \
    X(path_excluded,                  "path_excluded",                          bypass)             \
    X(request_authorization,          "request_authorization",                  bypass)             \
    X(request_cookie,                 "request_cookie",                         bypass)             \
    X(request_cache_control_invalid,  "request_cache_control_invalid",          bypass)             \
    X(request_no_store,               "request_no_store",                       bypass)             \
    X(configuration_changed,          "configuration_changed",                  bypass)             \
    /* Revalidation asked by the request. */                                                         \
    X(request_no_cache,               "request_no_cache",                       miss)               \
    X(request_max_age,                "request_max_age",                        miss)               \
    X(request_pragma_no_cache,        "request_pragma_no_cache",                miss)               \
    X(request_min_fresh,              "request_min_fresh",                      miss)               \
    /* Origin answers that are not stored. */                                                        \
    X(response_cookie_unshared,       "request_cookie",                         miss)               \
    X(response_vary_cookie,           "response_vary_cookie",                   miss)               \
    X(response_status,                "response_status",                        miss)               \
    X(response_set_cookie,            "response_set_cookie",                    miss)               \
    X(response_range,                 "response_range",                         miss)               \
    X(response_trailers,              "response_trailers",                      miss)               \
    X(response_cache_control_invalid, "response_cache_control_invalid",         miss)               \
    X(response_cache_control,         "response_cache_control",                 miss)               \
    X(response_vary,                  "response_vary",                          miss)               \
    X(response_ttl_size_or_metadata,  "response_ttl_size_or_metadata",          miss)               \
    X(response_headers_policy,        "response_headers_policy",                miss)               \
    X(cache_miss,                     "cache_miss",                             miss)               \
    /* Answers from the cache. */                                                                    \
    X(cache_hit,                      "cache_hit",                              hit)                \
    X(cache_conditional_hit,          "cache_conditional_hit",                  hit)                \
    X(cache_range_hit,                "cache_range_hit",                        hit)                \
    X(cache_stale_while_revalidate,   "cache_stale_while_revalidate",           hit)                \
    X(cache_max_stale,                "cache_max_stale",                        hit)                \
    X(cache_collapsed_hit,            "cache_collapsed_hit",                    hit)                \
    X(cache_collapsed_conditional_hit, "cache_collapsed_conditional_hit",       hit)                \
    X(cache_collapse_timeout_stale,   "cache_collapse_timeout_stale",           hit)                \
    X(cache_stale_if_error,           "cache_stale_if_error",                   hit)                \
    X(cache_revalidated,              "cache_revalidated",                      hit)                \
    X(cache_revalidated_uncached,     "cache_revalidated_uncached",             hit)                \
    X(cache_proactive_refreshed,      "cache_proactive_refreshed",              hit)                \
    X(cache_stale_while_revalidate_refreshed, "cache_stale_while_revalidate_refreshed", hit)        \
    /* Notes. */                                                                                     \
    X(cache_collapse_timeout_origin,  "cache_collapse_timeout_origin",          miss)               \
    X(cache_collapse_variant_limit,   "cache_collapse_variant_limit",           miss)               \
    X(object_too_large,               "object_too_large",                       miss)               \
    X(fill_incomplete,                "fill_incomplete",                        miss)               \
    X(transform_length_mismatch,      "transform_length_mismatch",              miss)               \
    X(transform_error,                "transform_error",                        miss)               \
    /* The exchange record's reason until the cache road (or a transform) sets one. */               \
    X(not_proxy_response,             "not_proxy_response",                     bypass)
// clang-format on

#define ZG_CACHE_REASON_ENUMERATOR_(name, token, decision) name,
enum class Reason : std::uint8_t { ZG_CACHE_REASONS(ZG_CACHE_REASON_ENUMERATOR_) };
#undef ZG_CACHE_REASON_ENUMERATOR_

struct ReasonRow {
    std::string_view token;
    Decision decision;
};

namespace detail {
#define ZG_CACHE_REASON_ROW_(name, token, decision) ReasonRow{token, Decision::decision},
inline constexpr std::array kReasonRows = {ZG_CACHE_REASONS(ZG_CACHE_REASON_ROW_)};
#undef ZG_CACHE_REASON_ROW_
inline constexpr std::array<std::string_view, 3> kDecisionTokens = {"HIT", "MISS", "BYPASS"};
}  // namespace detail

inline constexpr std::size_t kReasons = detail::kReasonRows.size();

constexpr std::size_t index_of(Reason reason) { return static_cast<std::size_t>(reason); }
constexpr const ReasonRow& row(Reason reason) { return detail::kReasonRows[index_of(reason)]; }
constexpr std::string_view name(Reason reason) { return row(reason).token; }
constexpr Decision decision_of(Reason reason) { return row(reason).decision; }
constexpr std::string_view name(Decision decision) {
    return detail::kDecisionTokens[static_cast<std::size_t>(decision)];
}

// The reason of that token (the first row that carries it), or nothing.
constexpr std::optional<Reason> reason_named(std::string_view token) {
    for (std::size_t i = 0; i < kReasons; ++i) {
        if (detail::kReasonRows[i].token == token) return static_cast<Reason>(i);
    }
    return std::nullopt;
}

// The decision of that token ("HIT", "MISS", "BYPASS"; exact case), or nothing.
constexpr std::optional<Decision> decision_named(std::string_view token) {
    for (std::size_t i = 0; i < detail::kDecisionTokens.size(); ++i) {
        if (detail::kDecisionTokens[i] == token) return static_cast<Decision>(i);
    }
    return std::nullopt;
}

}  // namespace cache
