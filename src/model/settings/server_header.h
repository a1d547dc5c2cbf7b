#pragma once
// What responses say about the proxy: the Server header policy and the x-request-id header.

#include <cstdint>
#include <string>

#include "base/error.h"
#include "json/schema.h"

namespace http {
class Headers;
}

namespace settings {

enum class ServerMode : std::uint8_t {
    preserve,  // keep whatever `server` header the response has
    hide,      // remove every `server` header
    custom,    // set `server` to the policy's value
};

// "ZelGate/v<version>".
std::string default_server_value();

struct ServerHeader {
    ServerMode mode = ServerMode::preserve;
    std::string value = default_server_value();  // used in mode custom, kept in the others

    base::Status validate() const;

    // Applies the policy to a response's headers. Never fails: an invalid custom value (only
    // possible for a policy that skipped validation) leaves the headers untouched.
    void apply(http::Headers& headers) const;

    friend bool operator==(const ServerHeader&, const ServerHeader&) = default;
};

struct DiagnosticHeaders {
    bool request_id = false;  // responses carry x-request-id with the request's identifier

    // Removes every x-request-id the response has, then sets it to `id` when switched on.
    void apply(http::Headers& headers, std::uint64_t id) const;

    friend bool operator==(const DiagnosticHeaders&, const DiagnosticHeaders&) = default;
};

}  // namespace settings

template <>
inline constexpr auto json::schema<settings::ServerMode> = json::enumeration<settings::ServerMode>({
    {settings::ServerMode::preserve, "preserve"},
    {settings::ServerMode::hide, "hide"},
    {settings::ServerMode::custom, "custom"},
});

template <>
inline constexpr auto json::schema<settings::ServerHeader> =
    json::record<settings::ServerHeader>("ServerHeader", json::field<&settings::ServerHeader::mode>("mode"),
                                         json::field<&settings::ServerHeader::value>("value"));

template <>
inline constexpr auto json::schema<settings::DiagnosticHeaders> = json::record<settings::DiagnosticHeaders>(
    "DiagnosticHeaders", json::field<&settings::DiagnosticHeaders::request_id>("request_id"));
