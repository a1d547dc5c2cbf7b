#pragma once
// The HTTP(S) URLs of the forward-authentication gate: the verification URL and the login URL.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tinyauth {

inline constexpr std::size_t kMaxUrlBytes = 2048;

// An absolute http or https URL in its serialised form: scheme and host in lower case, a default
// port left out, dot segments removed and an empty path written as "/".
struct Url {
    std::string scheme;
    // A name, a dotted IPv4 address or a bracketed IPv6 address.
    std::string host;
    // Only a port that is not the scheme's default.
    std::optional<std::uint16_t> port;
    std::string path = "/";
    // Without the "?"; present but empty for a URL that ends in "?".
    std::optional<std::string> query;

    // The host without the brackets of an IPv6 address.
    std::string_view bare_host() const;
    // scheme "://" host [":" port]
    std::string origin() const;
    // The whole URL: origin, path and "?" query when present.
    std::string text() const;

    friend bool operator==(const Url&, const Url&) = default;
};

// 1..2048 bytes, an absolute URL with the scheme http or https and a host, without user name,
// password or fragment.
base::Result<Url> http_url(std::string_view text);

}  // namespace tinyauth
