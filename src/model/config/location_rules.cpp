/*
 * Checks the parts of a location that rewrite a request path or answer with a fixed response.
 * validate_route_rewrite applies limits common to all modes and then the rule that ties each mode
 * to the kind of match. validate_location_response is independent of it. Both only report: neither
 * changes the location, and the first broken rule decides the message.
 */
#include "model/config/location_rules.h"

#include <algorithm>
#include <string>

#include "model/config/path_prefix.h"
#include "model/config/text.h"

namespace config {
namespace {

constexpr std::size_t kMaxRewriteBytes = 2048;
constexpr std::size_t kMaxBodyBytes = 65'536;
constexpr std::size_t kMaxContentTypeBytes = 256;

bool prefix_or_exact(::vhost::PathMatch match) {
    return match == ::vhost::PathMatch::prefix || match == ::vhost::PathMatch::prefix_priority ||
           match == ::vhost::PathMatch::exact;
}

// A tab is the one control character allowed. The cast matters where char is signed: bytes from
// 0x80 up would be negative, count as below 0x20 and be refused.
bool valid_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && c != '\t') || byte == 0x7f;
    });
}

}  // namespace

// has_regex is the caller's statement that the location matches by regular expression; it is not
// derived from the route here.
base::Status validate_route_rewrite(const ::vhost::PathRoute& route, bool has_regex) {
    const ::vhost::PathRewrite& rewrite = route.rewrite;
    if (rewrite.value.size() > kMaxRewriteBytes) return base::fail("location rewrite value is too long");
    if (has_control_character(rewrite.value)) return base::fail("location rewrite contains a control character");
    switch (rewrite.mode) {
        case ::vhost::RewriteMode::preserve:
            if (!rewrite.value.empty()) return base::fail("preserve rewrite has no value");
            return {};
        case ::vhost::RewriteMode::strip_prefix:
            if (!prefix_or_exact(route.match_type)) {
                return base::fail("strip-prefix rewrite requires a prefix/exact location");
            }
            return {};
        case ::vhost::RewriteMode::replace_prefix: {
            if (!prefix_or_exact(route.match_type)) {
                return base::fail("replace-prefix rewrite requires a prefix/exact location");
            }
            // Normalisation works on a copy, so the check leaves the configured value as written.
            std::string copy = rewrite.value;
            if (auto checked = normalize_prefix(copy); !checked) {
                return std::unexpected(std::move(checked.error()).context("invalid location replacement prefix"));
            }
            return {};
        }
        case ::vhost::RewriteMode::regex:
            if (!has_regex) return base::fail("regex rewrite requires a regex location");
            return {};
    }
    return {};
}

base::Status validate_location_response(const std::optional<::vhost::LocationResponse>& response) {
    // A location without a fixed response has nothing to check.
    if (!response) return {};
    if (response->status < 200 || response->status > 599) {
        return base::fail("location response status must be 200..599");
    }
    if (response->body.size() > kMaxBodyBytes) return base::fail("location response body is too large");
    const std::string& type = response->content_type;
    // A response must carry a content type even when its body is empty.
    if (type.empty() || type.size() > kMaxContentTypeBytes || !valid_header_value(type)) {
        return base::fail("invalid location response content type");
    }
    return {};
}

}  // namespace config
