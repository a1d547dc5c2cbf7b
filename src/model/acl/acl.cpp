/*
 * Compiles configured CIDR text into parsed networks and tests client addresses against them.
 * `compile` stops at the first bad rule, so a partly built list is never returned.
 */
#include "model/acl/acl.h"

namespace acl {

bool CompiledAcl::allows(const net::IpAddress& client) const {
    const net::IpAddress address = client.to_ipv4_mapped().value_or(client);
    bool allowed = false;
    for (const auto& rule : rules) {
        if (!rule.network.contains(address)) continue;
        // Deny wins wherever it stands in the list, so an earlier allow only sets the flag and the
        // scan goes on.
        if (rule.action == Action::deny) return false;
        allowed = true;
    }
    return allowed || default_action == Action::allow;
}

namespace {

bool is_ipv4_mapped(const net::IpAddress& address) { return address.is_v6() && address.to_ipv4_mapped().has_value(); }

}  // namespace

base::Result<CompiledAcl> Acl::compile() const {
    if (rules.size() > kMaxRules) return base::fail("ACL supports at most 128 rules");
    CompiledAcl compiled;
    compiled.rules.reserve(rules.size());
    for (const auto& rule : rules) {
        if (rule.network.size() > kMaxNetworkBytes) return base::fail("ACL network is too long");
        auto network = net::parse_cidr(rule.network);
        if (!network) return base::fail(std::move(network.error()).context("ACL requires an IPv4/IPv6 CIDR"));
        // `allows` turns mapped clients into IPv4 before matching, so a rule in mapped form would
        // be compared with the wrong address family.
        if (is_ipv4_mapped(network->address)) {
            return base::fail("use IPv4 CIDR instead of IPv4-mapped IPv6 in ACL rules");
        }
        compiled.rules.push_back({*network, rule.action});
    }
    compiled.default_action = default_action;
    return compiled;
}

}  // namespace acl
