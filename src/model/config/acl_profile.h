#pragma once
// An ACL profile: a named, reusable access policy (an optional IP access list and a country
// policy) that vhosts and Docker settings name through their `acl_profile_id`.

#include <optional>
#include <string>

#include "json/schema.h"
#include "model/acl/acl.h"
#include "model/rate_limit/country_access.h"

namespace config {

struct AclProfile {
    std::string id;
    std::string name;
    std::optional<::acl::Acl> acl;
    rate_limit::CountryAccess country_access;

    friend bool operator==(const AclProfile&, const AclProfile&) = default;
};

}  // namespace config

template <>
inline constexpr auto json::schema<config::AclProfile> = json::record<config::AclProfile>(
    "AclProfile", json::field<&config::AclProfile::id>("id"), json::field<&config::AclProfile::name>("name"),
    json::field<&config::AclProfile::acl>("acl"), json::field<&config::AclProfile::country_access>("country_access"));
