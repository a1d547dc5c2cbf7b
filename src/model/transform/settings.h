#pragma once
// The `transform` section (global switches, path extensions, body size limit) and a vhost's
// `transform` overrides, combined per vhost into the settings the transform pipeline receives.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "json/schema.h"

namespace transform {

inline constexpr std::uint64_t kMinBodyBytes = 1024;            // 1 KiB
inline constexpr std::uint64_t kMaxBodyBytes = 33554432;        // 32 MiB
inline constexpr std::uint64_t kDefaultMaxBodyBytes = 2097152;  // 2 MiB
inline constexpr std::size_t kMaxExtensions = 64;
inline constexpr std::size_t kMaxExtensionBytes = 16;

// "js", "mjs", "cjs", "css", "html", "htm", "svg", "json".
std::vector<std::string> default_extensions();

struct Settings {
    bool enabled = false;
    bool javascript = true;
    bool css = true;
    bool html = false;
    bool svg = false;
    bool json = false;
    std::vector<std::string> extensions = default_extensions();
    std::uint64_t max_body_bytes = kDefaultMaxBodyBytes;

    // The first failing limit, in the order: body size, number of extensions, then each
    // extension's form and uniqueness (ignoring ASCII case).
    base::Status validate() const;

    friend bool operator==(const Settings&, const Settings&) = default;
};

struct Overrides {
    bool enabled = false;
    std::optional<bool> javascript;
    std::optional<bool> css;
    std::optional<bool> html;
    std::optional<bool> svg;
    std::optional<bool> json;
    std::optional<std::vector<std::string>> extensions;  // replaces the section's list as a whole

    // The vhost's effective settings: the section's record with `enabled` and-ed with the
    // vhost's, the set switches and list taken from the vhost, the section's body limit; the
    // result is validated.
    base::Result<Settings> resolve(const Settings& section) const;

    friend bool operator==(const Overrides&, const Overrides&) = default;
};

}  // namespace transform

template <>
inline constexpr auto json::schema<transform::Settings> = json::record<transform::Settings>(
    "Settings", json::field<&transform::Settings::enabled>("enabled"),
    json::field<&transform::Settings::javascript>("javascript"), json::field<&transform::Settings::css>("css"),
    json::field<&transform::Settings::html>("html"), json::field<&transform::Settings::svg>("svg"),
    json::field<&transform::Settings::json>("json"), json::field<&transform::Settings::extensions>("extensions"),
    json::field<&transform::Settings::max_body_bytes>("max_body_bytes", json::usize));

template <>
inline constexpr auto json::schema<transform::Overrides> = json::record<transform::Overrides>(
    "Overrides", json::field<&transform::Overrides::enabled>("enabled"),
    json::field<&transform::Overrides::javascript>("javascript"), json::field<&transform::Overrides::css>("css"),
    json::field<&transform::Overrides::html>("html"), json::field<&transform::Overrides::svg>("svg"),
    json::field<&transform::Overrides::json>("json"), json::field<&transform::Overrides::extensions>("extensions"));
