#pragma once
// The `forwarding` section: which immediate peers are trusted proxies whose forwarding headers
// may describe the real client. By default nobody is trusted.

#include <string>
#include <vector>

#include "base/error.h"
#include "json/schema.h"
#include "model/forwarding/compiled.h"

namespace forwarding {

struct Settings {
    // CIDR texts kept exactly as written; checked only by `compile`.
    std::vector<std::string> trusted_proxies;
    bool trust_forwarded_proto = false;

    base::Result<Compiled> compile() const;

    friend bool operator==(const Settings&, const Settings&) = default;
};

}  // namespace forwarding

template <>
inline constexpr auto json::schema<forwarding::Settings> = json::record<forwarding::Settings>(
    "Settings", json::field<&forwarding::Settings::trusted_proxies>("trusted_proxies"),
    json::field<&forwarding::Settings::trust_forwarded_proto>("trust_forwarded_proto"));
