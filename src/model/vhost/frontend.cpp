/*
 * Normalises a host's names in place and rejects an empty, oversized or repeating list.
 */
#include "model/vhost/frontend.h"

#include <unordered_set>

#include "model/config/host_names.h"

namespace vhost {

base::Status normalize_hostnames(std::vector<std::string>& hosts, std::string_view count_message,
                                 std::string_view duplicate_message) {
    if (hosts.empty() || hosts.size() > kMaxHostnames) return base::fail(std::string(count_message));
    std::unordered_set<std::string> seen;
    for (std::string& host : hosts) {
        host = ZG_TRY(config::normalize_host_pattern(host));
        // Names are compared after normalisation, so spellings that normalise alike collide; on
        // failure the entries handled so far stay rewritten.
        if (!seen.insert(host).second) return base::fail(std::string(duplicate_message));
    }
    return {};
}

}  // namespace vhost
