#pragma once
// Redirect hosts: host names on named listeners that the proxy answers itself with a redirect
// chosen by the host's rules. The `redirects` section is a list of them.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "json/schema.h"
#include "model/redirect/rule.h"
#include "model/vhost/frontend.h"

namespace redirect {

inline constexpr std::size_t kMaxListeners = 16;
inline constexpr std::size_t kMaxRulesPerHost = 64;
inline constexpr std::size_t kMaxNameBytes = 96;
inline constexpr std::size_t kMaxPathPrefixBytes = 512;
inline constexpr std::size_t kMaxTargetBytes = 2048;
inline constexpr std::uint32_t kMaxCacheSeconds = 31536000;

struct Host {
    std::string id;
    std::string name;
    // A disabled host is still validated and claims its names, but answers nothing.
    bool enabled = true;
    bool http2_enabled = true;
    bool http3_enabled = true;
    vhost::Frontend frontend;
    // Absent: the host's names take the global certificate selection.
    std::optional<std::string> certificate_id;
    std::vector<Rule> rules;

    // Checks every limit in order and normalises in place: the name (the id when empty,
    // trimmed), the host names, an empty rule list (the default rule) and the path prefixes.
    base::Status validate();

    friend bool operator==(const Host&, const Host&) = default;
};

}  // namespace redirect

template <>
inline constexpr auto json::schema<redirect::Host> = json::record<redirect::Host>(
    "Host", json::field<&redirect::Host::id>("id", json::required), json::field<&redirect::Host::name>("name"),
    json::field<&redirect::Host::enabled>("enabled"), json::field<&redirect::Host::http2_enabled>("http2_enabled"),
    json::field<&redirect::Host::http3_enabled>("http3_enabled"),
    json::field<&redirect::Host::frontend>("frontend", json::required),
    json::field<&redirect::Host::certificate_id>("certificate_id", json::omit_if_none),
    json::field<&redirect::Host::rules>("rules"));
