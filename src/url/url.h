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
#include <utility>
#include <vector>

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

// Parses `text` against `base`, as a browser resolves a link on the page at `base`: an absolute
// URL stands alone; "//host/p" (also written with "\\") takes only the scheme from the base,
// "/p" the scheme, credentials, host and port, "?q" also the path, "#f" also the query, "p" the
// base path up to its last "/". The base must be a special URL with a host.
base::Result<Url> parse(std::string_view text, const Url& base);

// application/x-www-form-urlencoded name/value pairs, decoded, in their order.
using FormPairs = std::vector<std::pair<std::string, std::string>>;

// Splits at "&" (empty sequences skipped), then at the first "="; "+" becomes a space, "%XX"
// becomes its byte (a "%" without two hex digits stays), and the bytes are read as UTF-8 with
// every ill-formed sequence replaced by U+FFFD. Never fails.
FormPairs parse_form(std::string_view text);

// Appends `text` encoded: ASCII letters, digits, "*", "-", ".", "_" as they are, space as "+",
// every other byte as "%" and two upper-case hex digits.
void append_form_encoded(std::string& out, std::string_view text);

// name=value pairs, each encoded as above, joined by "&".
std::string serialize_form(const FormPairs& pairs);

}  // namespace url
