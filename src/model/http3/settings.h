#pragma once
// The HTTP/3 record of a TLS listener binding: the Alt-Svc lifetime it advertises, how many
// QUIC connections it accepts and the per-connection stream and idle limits.

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "json/schema.h"

namespace http3 {

struct Settings {
    std::uint64_t alt_svc_max_age = 3600;           // seconds, advertised as "ma"
    std::uint32_t max_concurrent_connections = 512;
    std::uint32_t max_concurrent_bidistream = 100;  // requests open at once on a connection
    std::uint32_t max_concurrent_unistream = 100;   // at least 3: control and the two QPACK streams
    std::uint64_t max_idle_timeout = 10;            // seconds; 0 disables the local idle timeout

    // The first limit the record breaks, as the whole message.
    base::Status validate() const;

    friend bool operator==(const Settings&, const Settings&) = default;
};

// The diagnostic form shown in listener conflict messages: "None", or "Settings {
// alt_svc_max_age: 3600, max_concurrent_connections: 512, ... }" with the five values in
// declaration order.
std::string describe(const std::optional<Settings>& settings);

}  // namespace http3

template <>
inline constexpr auto json::schema<http3::Settings> = json::record<http3::Settings>(
    "Settings", json::field<&http3::Settings::alt_svc_max_age>("alt_svc_max_age"),
    json::field<&http3::Settings::max_concurrent_connections>("max_concurrent_connections"),
    json::field<&http3::Settings::max_concurrent_bidistream>("max_concurrent_bidistream"),
    json::field<&http3::Settings::max_concurrent_unistream>("max_concurrent_unistream"),
    json::field<&http3::Settings::max_idle_timeout>("max_idle_timeout"));
