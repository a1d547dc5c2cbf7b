/*
 * Checks an administration record and tells whether replacing it needs a restart. validate tests
 * the scalar fields first and then rewrites the host list in place, so a failure can leave part of
 * that list already rewritten. restart_differs compares two records field by field, with the host
 * list compared in order, so equal hosts count as equal only when both records hold the canonical
 * spelling.
 */
#include "model/settings/administration.h"

#include <algorithm>
#include <set>

#include "model/config/host_names.h"

namespace settings {

base::Status Administration::validate(std::span<const std::string> certificate_ids) {
    if (listen) {
        if (listen->port == 0) return base::fail("administration listener port must be nonzero");
        if (listen->ip.is_multicast()) return base::fail("administration listener must use a unicast/wildcard IP");
    }
    if (certificate_id) {
        if (!tls) return base::fail("administration certificate selection requires administration TLS");
        if (std::find(certificate_ids.begin(), certificate_ids.end(), *certificate_id) == certificate_ids.end()) {
            return base::fail("administration certificate references an unknown certificate id");
        }
    }
    if (session_days < 7 || session_days > 30) return base::fail("administration session_days must be 7..30");
    if (allowed_hosts.size() > 32) return base::fail("at most 32 administration hostnames are allowed");
    // Uniqueness is tested on the rewritten text, so two spellings of one address, such as ::1 and
    // 0:0:0:0:0:0:0:1, count as a duplicate.
    std::set<std::string> seen;
    for (std::string& host : allowed_hosts) {
        // IP literals take their canonical text so that they can meet the canonical request host.
        if (const auto ip = net::parse_ip_address(host)) {
            host = net::to_string(*ip);
        } else {
            host = ZG_TRY(config::normalize_host(host));
        }
        if (!seen.insert(host).second) return base::fail("duplicate administration hostname");
    }
    return {};
}

bool Administration::restart_differs(const Administration& a, const Administration& b) {
    // SocketAddress equality covers family, address, port and, for IPv6, flow label and scope.
    return a.listen != b.listen || a.tls != b.tls || a.certificate_id != b.certificate_id ||
           a.allowed_hosts != b.allowed_hosts;
}

}  // namespace settings
