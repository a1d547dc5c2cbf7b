#pragma once
// The parts of a location (a vhost route) that stand on their own: how its path is matched, how
// the upstream path is rewritten and the local response it may answer with.

#include <cstdint>
#include <string>

#include "json/schema.h"

namespace vhost {

// How a location's `path_prefix` is compared with the request path.
enum class PathMatch : std::uint8_t { prefix, prefix_priority, exact, regex, regex_insensitive };

// How the upstream path is formed from the routing path.
enum class RewriteMode : std::uint8_t {
    preserve,        // unchanged
    strip_prefix,    // the matched prefix removed
    replace_prefix,  // the matched prefix replaced by the rewrite's value
    regex,           // rewritten by the location's expression, the value as replacement ($1 ...)
};

// "/": the default `path_prefix` of a location.
std::string root();
// "text/plain; charset=utf-8": the default content type of a local response.
std::string response_content_type();

struct PathRewrite {
    RewriteMode mode = RewriteMode::preserve;
    std::string value;

    friend bool operator==(const PathRewrite&, const PathRewrite&) = default;
};

struct LocationResponse {
    std::uint16_t status = 200;
    std::string content_type = response_content_type();
    std::string body;

    friend bool operator==(const LocationResponse&, const LocationResponse&) = default;
};

}  // namespace vhost

template <>
inline constexpr auto json::schema<vhost::PathMatch> = json::enumeration<vhost::PathMatch>({
    {vhost::PathMatch::prefix, "prefix"},
    {vhost::PathMatch::prefix_priority, "prefix_priority"},
    {vhost::PathMatch::exact, "exact"},
    {vhost::PathMatch::regex, "regex"},
    {vhost::PathMatch::regex_insensitive, "regex_insensitive"},
});

template <>
inline constexpr auto json::schema<vhost::RewriteMode> = json::enumeration<vhost::RewriteMode>({
    {vhost::RewriteMode::preserve, "preserve"},
    {vhost::RewriteMode::strip_prefix, "strip_prefix"},
    {vhost::RewriteMode::replace_prefix, "replace_prefix"},
    {vhost::RewriteMode::regex, "regex"},
});

template <>
inline constexpr auto json::schema<vhost::PathRewrite> = json::record<vhost::PathRewrite>(
    "PathRewrite", json::field<&vhost::PathRewrite::mode>("mode"), json::field<&vhost::PathRewrite::value>("value"));

template <>
inline constexpr auto json::schema<vhost::LocationResponse> =
    json::record<vhost::LocationResponse>("LocationResponse", json::field<&vhost::LocationResponse::status>("status"),
                                          json::field<&vhost::LocationResponse::content_type>("content_type"),
                                          json::field<&vhost::LocationResponse::body>("body"));
