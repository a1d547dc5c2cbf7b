/*
 * Searches the vhosts, then the ACL profiles, for a country rule, stopping at the first hit.
 */
#include "model/config/country_rules.h"

#include <algorithm>

namespace config {

bool uses_country_rules(const Config& document) {
    const auto vhost_uses = [](const ::vhost::Vhost& vhost) {
        return vhost.rate_limit.country_access.mode != ::rate_limit::CountryMode::off ||
               !vhost.rate_limit.country_limits.empty();
    };
    // A profile counts as soon as its mode is not off, even if no vhost refers to it.
    const auto profile_uses = [](const AclProfile& profile) {
        return profile.country_access.mode != ::rate_limit::CountryMode::off;
    };
    return std::ranges::any_of(document.vhosts, vhost_uses) || std::ranges::any_of(document.acl_profiles, profile_uses);
}

}  // namespace config
