#pragma once
// A vhost's upstream timeouts in whole seconds. Each one is set (a key with a number, or a key
// left out, which takes the default) or unset (a key holding null), and an unset timeout falls
// back at use to the process-wide value.

#include <cstdint>
#include <optional>

#include "json/schema.h"

namespace vhost {

struct ProxyTimeouts {
    // Opening the TCP (and TLS) connection to a backend.
    std::optional<std::uint64_t> connect_timeout_seconds = 10;
    // From sending the request until the backend's response headers have arrived.
    std::optional<std::uint64_t> response_header_timeout_seconds = 120;
    // The longest gap between two pieces of the response body.
    std::optional<std::uint64_t> read_timeout_seconds = 60;
    // The longest gap between two pieces of the request body.
    std::optional<std::uint64_t> send_timeout_seconds = 60;

    friend bool operator==(const ProxyTimeouts&, const ProxyTimeouts&) = default;
};

}  // namespace vhost

template <>
inline constexpr auto json::schema<vhost::ProxyTimeouts> = json::record<vhost::ProxyTimeouts>(
    "ProxyTimeouts", json::field<&vhost::ProxyTimeouts::connect_timeout_seconds>("connect_timeout_seconds"),
    json::field<&vhost::ProxyTimeouts::response_header_timeout_seconds>("response_header_timeout_seconds"),
    json::field<&vhost::ProxyTimeouts::read_timeout_seconds>("read_timeout_seconds"),
    json::field<&vhost::ProxyTimeouts::send_timeout_seconds>("send_timeout_seconds"));
