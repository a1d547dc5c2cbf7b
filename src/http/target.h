#pragma once
// Request targets (RFC 9112, 3.2): origin form "/p?q", absolute form "http://a/p?q",
// authority form "host:port" (CONNECT) and asterisk form "*".

#include <string_view>

namespace http {

enum class TargetForm { origin, absolute, authority, asterisk, invalid };

// Views into the target text.
struct TargetParts {
    TargetForm form = TargetForm::invalid;
    std::string_view scheme;     // absolute form only
    std::string_view authority;  // absolute and authority forms
    std::string_view path;       // "" when the target has none (authority, asterisk, "http://a")
    std::string_view query;      // without the "?"
    bool has_query = false;
};

TargetParts parse_target(std::string_view target);

// The path with its query ("/a?b=1"); "/" when the target has no path; "*" for the asterisk form.
std::string_view path_and_query(std::string_view target);

}  // namespace http
