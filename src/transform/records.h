#pragma once
// What the transform step leaves in a response's extensions for the stages after it (the cache,
// the metrics, the cache annotation): the origin's validators, and either the reason the body was
// left alone or what replaced it; and the mark of a cached answer whose body was transformed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "transform/transformer.h"

namespace transform {

// The ETag and Last-Modified of the origin response before any transformation.
struct OriginValidators {
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
};

// The response left as the origin sent it; `reason` is one of the codes below.
struct SkipReason {
    std::string_view reason;
};

// The body was replaced: original_bytes is the decoded size handed to the minifier.
struct Applied {
    std::uint64_t original_bytes = 0;
    std::uint64_t transformed_bytes = 0;
    ContentKind kind = ContentKind::JavaScript;
};

// The stored object may be shared by every Accept-Encoding value (its body is identity-coded).
struct VaryAcceptEncodingDropped {};

// The cache answered with a body that was transformed when it was stored.
struct CachedTransformed {};

namespace reason {

inline constexpr std::string_view kDisabled = "disabled";
inline constexpr std::string_view kOriginNoTransform = "origin_no_transform";
inline constexpr std::string_view kResponseNoTransform = "response_no_transform";
inline constexpr std::string_view kStatusIneligible = "status_ineligible";
inline constexpr std::string_view kContentRange = "content_range";
inline constexpr std::string_view kUnsupportedType = "unsupported_type";
inline constexpr std::string_view kTypeDisabled = "type_disabled";
inline constexpr std::string_view kUnsupportedEncoding = "unsupported_encoding";
inline constexpr std::string_view kUnknownLength = "unknown_length";
inline constexpr std::string_view kTooLarge = "too_large";
inline constexpr std::string_view kDecodeFailOpen = "decode_fail_open";
inline constexpr std::string_view kTransformFailOpen = "transform_fail_open";
inline constexpr std::string_view kUnchanged = "unchanged";
// Counted by the metrics only: a response that carries neither record.
inline constexpr std::string_view kNotApplied = "not_applied";
// Counted by the metrics only: reading the origin body failed.
inline constexpr std::string_view kBodyError = "body_error";

}  // namespace reason

}  // namespace transform
