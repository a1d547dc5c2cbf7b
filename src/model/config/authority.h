#pragma once
// Splitting a URI authority (RFC 3986, without user information) into its host and port.

#include <string_view>

#include "base/error.h"

namespace config {

struct Authority {
    // A registered name (possibly empty) or an IPv6 literal with its brackets.
    std::string_view host;
    bool bracketed = false;
    // The text after the ":" that ends the authority; empty when there is none or it is bare.
    // Not checked here: callers decide what a port must look like.
    std::string_view port;
    bool has_colon = false;
};

// Accepts "host", "host:port", "[IPv6]" and "[IPv6]:port", where host is a registered name of
// unreserved and sub-delimiter characters (no percent-encoding) and the port text holds URI
// characters only. Refuses the empty text, user information, paths, queries, fragments,
// unbalanced or nested brackets, "%" outside brackets and a second ":" outside brackets. The
// error's message says what is wrong.
base::Result<Authority> split_authority(std::string_view text);

}  // namespace config
