#pragma once
// The `compression` section: which content codings are offered and the smallest body worth
// compressing. One global policy; vhosts have no compression settings of their own.

#include <cstdint>

#include "base/error.h"
#include "json/schema.h"

namespace compression {

inline constexpr std::uint64_t kMinMinBytes = 32;
inline constexpr std::uint64_t kMaxMinBytes = 1048576;

struct Settings {
    bool gzip = false;
    bool br = false;
    bool zstd = false;
    bool deflate = false;
    std::uint64_t min_bytes = 1024;

    // "compression.min_bytes must be 32..1048576" when min_bytes is out of range.
    base::Status validate() const;

    bool any_enabled() const { return gzip || br || zstd || deflate; }

    friend bool operator==(const Settings&, const Settings&) = default;
};

}  // namespace compression

template <>
inline constexpr auto json::schema<compression::Settings> = json::record<compression::Settings>(
    "Settings", json::field<&compression::Settings::gzip>("gzip"), json::field<&compression::Settings::br>("br"),
    json::field<&compression::Settings::zstd>("zstd"), json::field<&compression::Settings::deflate>("deflate"),
    json::field<&compression::Settings::min_bytes>("min_bytes"));
