#pragma once
// A vhost's forward-authentication record (`tinyauth`): the Tinyauth server to ask, the headers
// exchanged with it, and its validation and compiled form.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/schema.h"
#include "model/tinyauth/url.h"

namespace tinyauth {

inline constexpr std::size_t kMaxHeaderNames = 32;
inline constexpr std::size_t kMaxHeaderNameBytes = 128;
// The path asked when `url` names only an origin.
inline constexpr std::string_view kDefaultVerifyPath = "/api/auth/nginx";

struct Compiled;

struct Settings {
    bool enabled = false;
    std::string url;
    std::string login_url;
    bool allow_private = false;
    std::vector<std::string> address_allowlist;
    std::optional<std::string> tls_ca_pem;
    std::uint64_t connect_timeout_seconds = 5;
    std::uint64_t timeout_seconds = 10;
    std::vector<std::string> request_headers = {"cookie", "authorization", "x-api-key", "user-agent", "accept"};
    std::vector<std::string> response_headers = {"remote-user", "remote-email"};
    bool redirect_forbidden = true;

    // Timeouts and header lists always; the URLs only when enabled.
    base::Status validate() const;

    // Validates, then builds the gate; nothing when disabled. The gate's backend (the pooled
    // client to the Tinyauth server under the backend address policy) needs the revision's
    // listener context: the configuration compiler builds it from `verify_uri.origin()`,
    // `address_allowlist`, `tls_ca_pem` and `allow_private` and keeps it beside the gate.
    base::Result<std::optional<Compiled>> compile() const;

    friend bool operator==(const Settings&, const Settings&) = default;
};

struct Compiled {
    // The verification request's URI: `url` with "/api/auth/nginx" for a bare origin.
    Url verify_uri;
    Url login_url;
    // Lower case, in configured order.
    std::vector<std::string> request_headers;
    std::vector<std::string> response_headers;
    std::chrono::seconds timeout{10};
    bool redirect_forbidden = true;
};

// Whether a lower-case header name may carry a visitor's identity: "remote-*" or "x-*", except
// x-real-ip, x-api-key, x-request-id, x-forwarded-* and x-original-*.
bool identity_header(std::string_view name);

}  // namespace tinyauth

template <>
inline constexpr auto json::schema<tinyauth::Settings> = json::record<tinyauth::Settings>(
    "Settings", json::field<&tinyauth::Settings::enabled>("enabled"), json::field<&tinyauth::Settings::url>("url"),
    json::field<&tinyauth::Settings::login_url>("login_url"),
    json::field<&tinyauth::Settings::allow_private>("allow_private"),
    json::field<&tinyauth::Settings::address_allowlist>("address_allowlist"),
    json::field<&tinyauth::Settings::tls_ca_pem>("tls_ca_pem"),
    json::field<&tinyauth::Settings::connect_timeout_seconds>("connect_timeout_seconds"),
    json::field<&tinyauth::Settings::timeout_seconds>("timeout_seconds"),
    json::field<&tinyauth::Settings::request_headers>("request_headers"),
    json::field<&tinyauth::Settings::response_headers>("response_headers"),
    json::field<&tinyauth::Settings::redirect_forbidden>("redirect_forbidden"));
