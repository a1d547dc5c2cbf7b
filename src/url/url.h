#pragma once
// Absolute URLs parsed and serialised the way browsers do (the WHATWG URL Standard) for the
// special schemes: scheme and host in lower case, international names in their ASCII form, the
// default port dropped, dot segments removed, the path, query and fragment percent-encoded where
// the standard requires it. Backend URLs, redirect targets, Docker agent endpoints, the Tinyauth
// and Loki URLs and the release checker's URLs are read with it; each caller then applies the
// checks of its own setting.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace url {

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
    // Never empty for a special scheme: at least "/".
    std::string path;
    // Without the "?" and "#"; absent when the text had no "?" or no "#".
    std::optional<std::string> query;
    std::optional<std::string> fragment;
    // The special scheme was not followed by exactly "//" ("https:host", "https:///host",
    // "https:\\host"). Browsers take the host from such a text anyway (a validation error); a
    // setting that wants the host written out may refuse it.
    bool slashes_repaired = false;

    // scheme "://" host [":" port] (empty without a host).
    std::string origin() const;
    // The whole serialised URL.
    std::string text() const;

    friend bool operator==(const Url&, const Url&) = default;
};

// Parses an absolute URL. Only the special schemes (http, https, ws, wss, ftp) are parsed in
// full; any other scheme is accepted with its scheme alone, which callers refuse.
base::Result<Url> parse(std::string_view text);

// The standard's path setter on a URL of a special scheme: tabs and newlines are dropped, then
// the text is read from the path start state, so "?" and "#" belong to the path (encoded), a
// backslash counts as a slash, dot segments are applied and a missing leading slash is added.
void set_path(Url& url, std::string_view path);

}  // namespace url
