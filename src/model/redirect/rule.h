#pragma once
// One rule of a redirect host: which requests it takes (scheme, path) and where it sends them.

#include <cstdint>
#include <string>
#include <string_view>

#include "json/schema.h"

namespace redirect {

// Which request scheme the rule applies to: both, cleartext only, TLS only.
enum class SourceScheme : std::uint8_t { any, http, https };
// The request path begins with `path_prefix` (at a "/" boundary), or equals it.
enum class MatchType : std::uint8_t { prefix, exact };
// `target` is an absolute URL, a host with optional port, or a path on the same host.
enum class TargetType : std::uint8_t { url, host, path };
// The scheme of a host target: the request's own, or a fixed one.
enum class TargetScheme : std::uint8_t { preserve, http, https };
// The whole request path is appended, the matched prefix is removed first, or the target's path
// is used alone.
enum class PathMode : std::uint8_t { append, strip_prefix, replace };
// The request query is carried over, or dropped.
enum class QueryMode : std::uint8_t { preserve, drop };

// The target of the default rule (a reserved documentation domain).
inline constexpr std::string_view kPlaceholderTarget = "https://example.com/";

// The default member values are those of the default rule: every absent key takes them.
struct Rule {
    std::string id = "root";
    bool enabled = true;
    SourceScheme source_scheme = SourceScheme::any;
    MatchType match_type = MatchType::prefix;
    std::string path_prefix = "/";
    TargetType target_type = TargetType::url;
    std::string target{kPlaceholderTarget};
    TargetScheme target_scheme = TargetScheme::preserve;
    PathMode path_mode = PathMode::append;
    QueryMode query_mode = QueryMode::preserve;
    std::uint16_t status_code = 308;
    std::uint32_t cache_seconds = 0;

    // The default rule, given to a host without rules.
    static Rule defaults() { return Rule{}; }

    friend bool operator==(const Rule&, const Rule&) = default;
};

}  // namespace redirect

template <>
inline constexpr auto json::schema<redirect::SourceScheme> = json::enumeration<redirect::SourceScheme>({
    {redirect::SourceScheme::any, "any"},
    {redirect::SourceScheme::http, "http"},
    {redirect::SourceScheme::https, "https"},
});

template <>
inline constexpr auto json::schema<redirect::MatchType> = json::enumeration<redirect::MatchType>({
    {redirect::MatchType::prefix, "prefix"},
    {redirect::MatchType::exact, "exact"},
});

template <>
inline constexpr auto json::schema<redirect::TargetType> = json::enumeration<redirect::TargetType>({
    {redirect::TargetType::url, "url"},
    {redirect::TargetType::host, "host"},
    {redirect::TargetType::path, "path"},
});

template <>
inline constexpr auto json::schema<redirect::TargetScheme> = json::enumeration<redirect::TargetScheme>({
    {redirect::TargetScheme::preserve, "preserve"},
    {redirect::TargetScheme::http, "http"},
    {redirect::TargetScheme::https, "https"},
});

template <>
inline constexpr auto json::schema<redirect::PathMode> = json::enumeration<redirect::PathMode>({
    {redirect::PathMode::append, "append"},
    {redirect::PathMode::strip_prefix, "strip_prefix"},
    {redirect::PathMode::replace, "replace"},
});

template <>
inline constexpr auto json::schema<redirect::QueryMode> = json::enumeration<redirect::QueryMode>({
    {redirect::QueryMode::preserve, "preserve"},
    {redirect::QueryMode::drop, "drop"},
});

template <>
inline constexpr auto json::schema<redirect::Rule> = json::record<redirect::Rule>(
    "Rule", json::field<&redirect::Rule::id>("id"), json::field<&redirect::Rule::enabled>("enabled"),
    json::field<&redirect::Rule::source_scheme>("source_scheme"),
    json::field<&redirect::Rule::match_type>("match_type"), json::field<&redirect::Rule::path_prefix>("path_prefix"),
    json::field<&redirect::Rule::target_type>("target_type"), json::field<&redirect::Rule::target>("target"),
    json::field<&redirect::Rule::target_scheme>("target_scheme"), json::field<&redirect::Rule::path_mode>("path_mode"),
    json::field<&redirect::Rule::query_mode>("query_mode"), json::field<&redirect::Rule::status_code>("status_code"),
    json::field<&redirect::Rule::cache_seconds>("cache_seconds"));
