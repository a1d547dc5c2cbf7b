#pragma once
// Selective invalidation: the request body, its compiled matcher, BAN rules and the answers.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cache/key.h"
#include "json/schema.h"

namespace cache {

enum class InvalidationOperation : std::uint8_t { purge, ban };
enum class InvalidationSelector : std::uint8_t { exact, prefix, tag, regex, cache_key };

// "Purge", "Ban"; "Exact", "Prefix", "Tag", "Regex", "CacheKey" (audit descriptions).
std::string_view describe(InvalidationOperation op);
std::string_view describe(InvalidationSelector selector);
std::string_view name(InvalidationSelector selector);
std::string_view name(InvalidationOperation op);

struct InvalidationRequest {
    InvalidationOperation operation = InvalidationOperation::purge;
    InvalidationSelector selector = InvalidationSelector::exact;
    std::string value;
    std::optional<std::string> host;
    std::optional<std::string> vhost;
    std::optional<std::uint64_t> ttl_seconds;
    bool confirm_wide = false;
};

// A compiled regular expression, shared by the copies of a matcher.
struct CompiledPattern;

// A target as path selectors compare it, so that every spelling the router takes for one path
// compares equal: the routing form of the path, and the query byte for byte.
struct RoutedTarget {
    std::string path;
    std::string query;
    // A "?" was written. Stored targets ignore it (an empty query is no query); a selector
    // value keeps it, so that a prefix "/a?" stays within the path "/a".
    bool has_query = false;

    // The path and, when the query is not empty, "?" and the query.
    std::string text() const;
};

// The routed form of a target; nothing when its path has no routing form (the router refuses it).
std::optional<RoutedTarget> routed_target(std::string_view target);

struct SelectorMatcher {
    InvalidationSelector selector = InvalidationSelector::exact;
    std::string value;
    std::optional<std::string> scheme;
    std::optional<std::string> host;
    std::optional<std::string> vhost;
    std::shared_ptr<const CompiledPattern> pattern;
    // The routed form of an exact or prefix value, when it has one.
    std::optional<RoutedTarget> routed;
};

// What an object offers to a matcher.
struct MatchSubject {
    const Key& key;
    const Key& base_key;
    std::string_view scope, scheme, authority, domain, target;
    const std::vector<std::string>& tags;
    // The routed form of `target` when the caller computed it once for many matchers; the
    // matcher computes it when needed otherwise.
    const std::optional<RoutedTarget>* routed = nullptr;
};

bool matcher_matches(const SelectorMatcher& matcher, const MatchSubject& object);

// Checks a request and compiles its matcher; the error is one of the invalidation messages.
// BAN lifetimes are checked by the caller.
base::Result<SelectorMatcher> compile_matcher(const InvalidationRequest& request);
// Whether the invalidation needs `confirm_wide`.
bool is_wide(const SelectorMatcher& matcher);

struct BanRule {
    SelectorMatcher matcher;
    std::chrono::system_clock::time_point created_at;
    std::chrono::system_clock::time_point expires_at;
    std::uint64_t id = 0;

    // The rule hides that object at `now`.
    bool applies(const MatchSubject& object, std::chrono::system_clock::time_point created,
                 std::chrono::system_clock::time_point now) const {
        return now < expires_at && created <= created_at && matcher_matches(matcher, object);
    }
};

// Members in the order of their JSON keys (sorted).
struct BanView {
    std::uint64_t created_at_ms = 0;
    std::uint64_t expires_at_ms = 0;
    std::optional<std::string> host;
    std::uint64_t id = 0;
    std::optional<std::string> scheme;
    std::string selector;
    std::string value;
    std::optional<std::string> vhost;
};

// Members in the order of their JSON keys (sorted).
struct InvalidationResult {
    std::uint64_t affected_entries = 0;
    std::optional<std::uint64_t> ban_id;
    std::uint64_t elapsed_ms = 0;
    std::optional<std::string> host;
    std::string operation;
    std::string selector;
    std::string status;
    std::string value;
    std::optional<std::string> vhost;
};

BanView ban_view(const BanRule& rule);

}  // namespace cache

template <>
inline constexpr auto json::schema<cache::InvalidationOperation> = json::enumeration<cache::InvalidationOperation>({
    {cache::InvalidationOperation::purge, "purge"},
    {cache::InvalidationOperation::ban, "ban"},
});

template <>
inline constexpr auto json::schema<cache::InvalidationSelector> = json::enumeration<cache::InvalidationSelector>({
    {cache::InvalidationSelector::exact, "exact"},
    {cache::InvalidationSelector::prefix, "prefix"},
    {cache::InvalidationSelector::tag, "tag"},
    {cache::InvalidationSelector::regex, "regex"},
    {cache::InvalidationSelector::cache_key, "cache_key"},
});

template <>
inline constexpr auto json::schema<cache::InvalidationRequest> = json::record<cache::InvalidationRequest>(
    "InvalidationRequest", json::field<&cache::InvalidationRequest::operation>("operation", json::required),
    json::field<&cache::InvalidationRequest::selector>("selector", json::required),
    json::field<&cache::InvalidationRequest::value>("value", json::required),
    json::field<&cache::InvalidationRequest::host>("host"), json::field<&cache::InvalidationRequest::vhost>("vhost"),
    json::field<&cache::InvalidationRequest::ttl_seconds>("ttl_seconds"),
    json::field<&cache::InvalidationRequest::confirm_wide>("confirm_wide"));

// Keys sorted, absent members left out.
template <>
inline constexpr auto json::schema<cache::BanView> = json::record<cache::BanView>(
    "BanView", json::field<&cache::BanView::created_at_ms>("created_at_ms"),
    json::field<&cache::BanView::expires_at_ms>("expires_at_ms"),
    json::field<&cache::BanView::host>("host", json::omit_if_none), json::field<&cache::BanView::id>("id"),
    json::field<&cache::BanView::scheme>("scheme", json::omit_if_none),
    json::field<&cache::BanView::selector>("selector"), json::field<&cache::BanView::value>("value"),
    json::field<&cache::BanView::vhost>("vhost", json::omit_if_none));

template <>
inline constexpr auto json::schema<cache::InvalidationResult> = json::record<cache::InvalidationResult>(
    "InvalidationResult", json::field<&cache::InvalidationResult::affected_entries>("affected_entries"),
    json::field<&cache::InvalidationResult::ban_id>("ban_id", json::omit_if_none),
    json::field<&cache::InvalidationResult::elapsed_ms>("elapsed_ms"),
    json::field<&cache::InvalidationResult::host>("host", json::omit_if_none),
    json::field<&cache::InvalidationResult::operation>("operation"),
    json::field<&cache::InvalidationResult::selector>("selector"),
    json::field<&cache::InvalidationResult::status>("status"), json::field<&cache::InvalidationResult::value>("value"),
    json::field<&cache::InvalidationResult::vhost>("vhost", json::omit_if_none));
