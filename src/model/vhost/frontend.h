#pragma once
// Where a host is served: the host names it answers and the named listeners it is served on.
// The `frontend` of a vhost, a redirect host and a 404 host.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/schema.h"

namespace vhost {

inline constexpr std::size_t kMaxHostnames = 16;

struct Frontend {
    // Exact names or "*." patterns, kept as written until validation normalises them.
    std::vector<std::string> hosts;
    // Ids of named listeners of the `listeners` section.
    std::vector<std::string> listener_ids;

    friend bool operator==(const Frontend&, const Frontend&) = default;
};

// The host-name check every kind of host makes: 1..16 entries, else `count_message`; each entry
// in order normalised in place by `config::normalize_host_pattern` (its error returned
// unchanged); an entry equal to an earlier one fails with `duplicate_message`.
base::Status normalize_hostnames(std::vector<std::string>& hosts, std::string_view count_message,
                                 std::string_view duplicate_message);

}  // namespace vhost

template <>
inline constexpr auto json::schema<vhost::Frontend> =
    json::record<vhost::Frontend>("Frontend", json::field<&vhost::Frontend::hosts>("hosts", json::required),
                                  json::field<&vhost::Frontend::listener_ids>("listener_ids", json::required));
