#pragma once
// Browser security headers of a vhost: the `security_headers` record, its compiled form and its
// application to every response of the vhost.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "http/header_names.h"
#include "json/schema.h"

namespace http {
class Headers;
}

namespace security {

struct Hsts {
    bool enabled = false;
    std::uint64_t max_age_seconds = 31536000;  // one year
    bool include_subdomains = false;
    bool preload = false;

    friend bool operator==(const Hsts&, const Hsts&) = default;
};

enum class FrameOptions : std::uint8_t { preserve, deny, sameorigin };

struct CompiledSecurity;

struct SecurityHeaders {
    Hsts hsts;
    bool nosniff = false;
    FrameOptions frame_options = FrameOptions::preserve;
    std::optional<std::string> referrer_policy;
    std::optional<std::string> content_security_policy;
    std::optional<std::string> permissions_policy;

    base::Result<CompiledSecurity> compile() const;

    friend bool operator==(const SecurityHeaders&, const SecurityHeaders&) = default;
};

inline constexpr std::uint64_t kMaxHstsMaxAge = 63072000;      // two years
inline constexpr std::uint64_t kPreloadMinMaxAge = 31536000;   // one year
inline constexpr std::size_t kMaxSecurityHeaderBytes = 8192;

struct CompiledHeader {
    http::Token name = http::Token::none;
    std::string value;

    friend bool operator==(const CompiledHeader&, const CompiledHeader&) = default;
};

// Immutable once built; shared by every request of the vhost under one revision.
struct CompiledSecurity {
    std::vector<CompiledHeader> headers;  // in the order they are set
    std::optional<std::string> hsts;      // the whole Strict-Transport-Security value

    // Sets each configured header, replacing what the response had. Strict-Transport-Security
    // never leaves over cleartext; over TLS it is set when configured and otherwise left alone.
    void apply(http::Headers& headers, bool tls) const;
};

}  // namespace security

template <>
inline constexpr auto json::schema<security::FrameOptions> = json::enumeration<security::FrameOptions>({
    {security::FrameOptions::preserve, "preserve"},
    {security::FrameOptions::deny, "deny"},
    {security::FrameOptions::sameorigin, "sameorigin"},
});

template <>
inline constexpr auto json::schema<security::Hsts> =
    json::record<security::Hsts>("Hsts", json::field<&security::Hsts::enabled>("enabled"),
                                 json::field<&security::Hsts::max_age_seconds>("max_age_seconds"),
                                 json::field<&security::Hsts::include_subdomains>("include_subdomains"),
                                 json::field<&security::Hsts::preload>("preload"));

template <>
inline constexpr auto json::schema<security::SecurityHeaders> = json::record<security::SecurityHeaders>(
    "SecurityHeaders", json::field<&security::SecurityHeaders::hsts>("hsts"),
    json::field<&security::SecurityHeaders::nosniff>("nosniff"),
    json::field<&security::SecurityHeaders::frame_options>("frame_options"),
    json::field<&security::SecurityHeaders::referrer_policy>("referrer_policy"),
    json::field<&security::SecurityHeaders::content_security_policy>("content_security_policy"),
    json::field<&security::SecurityHeaders::permissions_policy>("permissions_policy"));
