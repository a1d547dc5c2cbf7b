/*
 * Parses the URL of one setting, refuses it by scheme, then host, then credentials, and returns
 * the parser's own text of it, so callers store the normal form and not what was typed.
 */
#include "update_check/config.h"
#include "url/url.h"

namespace update_check {

base::Result<std::string> validate_http_url(std::string_view label, std::string_view text) {
    auto parsed = url::parse(text);
    if (!parsed) return base::fail(std::move(parsed.error()).context("invalid {}", label));
    if (parsed->scheme != "http" && parsed->scheme != "https") {
        return base::fail("{} must use http:// or https://", label);
    }
    // A host not written right after "//" ("https:///x", "https:example.com") counts as none.
    if (!parsed->host || parsed->host->empty() || parsed->slashes_repaired) {
        return base::fail("{} must contain a host", label);
    }
    // A user name alone is enough to refuse the URL.
    if (!parsed->username.empty() || !parsed->password.empty()) {
        return base::fail("{} must not contain credentials", label);
    }
    return parsed->text();
}

}  // namespace update_check
