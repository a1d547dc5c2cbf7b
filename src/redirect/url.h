#pragma once
// Absolute URLs parsed and serialised the way browsers do (the WHATWG URL Standard) for the
// schemes the configuration uses, http and https: scheme and host in lower case, the default
// port dropped, dot segments removed, the path, query and fragment percent-encoded where the
// standard requires it. Redirect targets and Docker agent endpoints are read with it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace redirect {

struct Url {
    // Lower case, without the ":".
    std::string scheme;
    std::string username;
    std::string password;
    // True when the user information held a ":", even with nothing after it.
    bool password_given = false;
    // Serialised: a lower-case name, a dotted IPv4 address or a bracketed IPv6 address.
    std::optional<std::string> host;
    // Only a port other than the scheme's default.
    std::optional<std::uint16_t> port;
    // Never empty for http and https: at least "/".
    std::string path;
    // Without the "?" and "#"; absent when the text had no "?" or no "#".
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    // scheme "://" host [":" port] (empty without a host).
    std::string origin() const;
    // The whole serialised URL.
    std::string text() const;

    friend bool operator==(const Url&, const Url&) = default;
};

// Parses an absolute URL. Only the special schemes (http, https, ws, wss, ftp) are parsed in
// full; any other scheme is accepted with its scheme alone, which callers refuse.
base::Result<Url> parse_url(std::string_view text);

}  // namespace redirect
