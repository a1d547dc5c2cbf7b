#pragma once
// IP access lists: the configuration record, its compiled form and the admission test.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "json/schema.h"
#include "net/address.h"
#include "net/cidr.h"

namespace acl {

enum class Action : std::uint8_t { allow, deny };

struct Rule {
    // CIDR text, kept exactly as written.
    std::string network;
    Action action = Action::allow;

    friend bool operator==(const Rule&, const Rule&) = default;
};

inline constexpr std::size_t kMaxRules = 128;
inline constexpr std::size_t kMaxNetworkBytes = 64;

struct CompiledAcl {
    struct CompiledRule {
        net::Cidr network;
        Action action = Action::deny;
    };

    std::vector<CompiledRule> rules;
    Action default_action = Action::deny;

    // Admits `client` when no deny rule covers it and an allow rule covers it or the default is
    // allow. An IPv4-mapped IPv6 client is judged as its IPv4 address.
    bool allows(const net::IpAddress& client) const;
};

struct Acl {
    // The key `default`.
    Action default_action = Action::deny;
    std::vector<Rule> rules;

    base::Result<CompiledAcl> compile() const;

    friend bool operator==(const Acl&, const Acl&) = default;
};

}  // namespace acl

template <>
inline constexpr auto json::schema<acl::Action> = json::enumeration<acl::Action>({
    {acl::Action::allow, "allow"},
    {acl::Action::deny, "deny"},
});

template <>
inline constexpr auto json::schema<acl::Rule> =
    json::record<acl::Rule>("Rule", json::field<&acl::Rule::network>("network", json::required),
                            json::field<&acl::Rule::action>("action", json::required));

template <>
inline constexpr auto json::schema<acl::Acl> = json::record<acl::Acl>(
    "Acl", json::field<&acl::Acl::default_action>("default"), json::field<&acl::Acl::rules>("rules"));
