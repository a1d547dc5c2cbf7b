#pragma once
// Where a host is served: the host names it answers and the named listeners it is served on.
// The `frontend` of a vhost, a redirect host and a 404 host.

#include <string>
#include <vector>

#include "json/schema.h"

namespace vhost {

struct Frontend {
    // Exact names or "*." patterns, kept as written until validation normalises them.
    std::vector<std::string> hosts;
    // Ids of named listeners of the `listeners` section.
    std::vector<std::string> listener_ids;

    friend bool operator==(const Frontend&, const Frontend&) = default;
};

}  // namespace vhost

template <>
inline constexpr auto json::schema<vhost::Frontend> = json::record<vhost::Frontend>(
    "Frontend",
    json::field<&vhost::Frontend::hosts>("hosts", json::required),
    json::field<&vhost::Frontend::listener_ids>("listener_ids", json::required));
