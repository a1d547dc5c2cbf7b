#pragma once
// The administration listener: its socket, TLS and certificate, the further host names it
// answers to, and how long an administrator's browser session lasts.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "json/schema.h"
#include "net/address.h"
#include "net/json.h"

namespace settings {

struct Administration {
    // Absent: the address given at start-up applies. A change applies at the next start.
    std::optional<net::SocketAddress> listen;
    bool tls = false;
    // A pair of the tls section; absent: the default pair.
    std::optional<std::string> certificate_id;
    // Host names (normalised by validate) and IP literals (canonical text after validate).
    std::vector<std::string> allowed_hosts;
    // Absolute session lifetime in days, applied at once.
    std::uint16_t session_days = 30;

    // Checks the record against the ids of the tls section's certificates and rewrites
    // `allowed_hosts` into canonical form. The first failure ends the check.
    base::Status validate(std::span<const std::string> certificate_ids);

    // True when the two differ in something only a restart applies (everything but
    // `session_days`).
    static bool restart_differs(const Administration& a, const Administration& b);

    friend bool operator==(const Administration&, const Administration&) = default;
};

}  // namespace settings

template <>
inline constexpr auto json::schema<settings::Administration> =
    json::record<settings::Administration>("Administration", json::field<&settings::Administration::listen>("listen"),
                                           json::field<&settings::Administration::tls>("tls"),
                                           json::field<&settings::Administration::certificate_id>("certificate_id"),
                                           json::field<&settings::Administration::allowed_hosts>("allowed_hosts"),
                                           json::field<&settings::Administration::session_days>("session_days"));
