#pragma once
// A host policy: the IP access list that decides for requests to the listed host names.

#include <string>
#include <vector>

#include "json/schema.h"
#include "model/acl/acl.h"

namespace config {

struct HostPolicy {
    // Host names or "*." patterns, as written; compilation normalises them.
    std::vector<std::string> hosts;
    ::acl::Acl acl;

    friend bool operator==(const HostPolicy&, const HostPolicy&) = default;
};

}  // namespace config

template <>
inline constexpr auto json::schema<config::HostPolicy> =
    json::record<config::HostPolicy>("HostPolicy", json::field<&config::HostPolicy::hosts>("hosts", json::required),
                                     json::field<&config::HostPolicy::acl>("acl", json::required));
