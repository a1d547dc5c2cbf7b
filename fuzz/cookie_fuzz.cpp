// Fuzzes the readers of Cookie and Set-Cookie headers: the administration session token, and the
// proxy's removal and restoring of the administration cookie, the affinity-cookie filter and the
// Set-Cookie filter. Input: one header value per line, the first byte of a line choosing Cookie
// or Set-Cookie. Nothing crashes; after removal no Cookie value names the administration cookie,
// the removed pairs all do, and the filters leave no pair of the names they remove.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "auth/cookie.h"
#include "http/headers.h"
#include "auth/admin_cookie.h"
#include "http/cookies.h"

namespace fuzz {

namespace {

// Whether a textual Cookie value holds a ";"-piece whose name (text before the first "=",
// trimmed) is exactly `name`.
bool names(std::string_view value, std::string_view name) {
    while (true) {
        const auto end = value.find(';');
        std::string_view piece = http::trim_ows(value.substr(0, end));
        const auto eq = piece.find('=');
        if (eq != std::string_view::npos && piece.substr(0, eq) == name) return true;
        if (end == std::string_view::npos) return false;
        value.remove_prefix(end + 1);
    }
}

}  // namespace

int cookie_one(const std::uint8_t* bytes, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(bytes), size);
    http::Headers headers;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (line.empty()) continue;
        const char* name = (static_cast<unsigned char>(line.front()) & 1) != 0 ? "set-cookie" : "cookie";
        headers.append(name, line.substr(1));
    }

    if (auto token = auth::cookie_secret(headers)) {
        if (token->size() != 64) std::abort();
    }

    http::Headers stripped = headers;
    const auto pairs = auth::strip_admin_cookie(stripped);
    stripped.for_each_value("cookie", [&](std::string_view value) {
        if (names(value, auth::kSessionCookie)) std::abort();
    });
    for (const auto& pair : pairs) {
        if (!pair.starts_with("zelgate_session=")) std::abort();
    }
    auth::restore_admin_cookie(stripped, pairs);
    if (!pairs.empty() && stripped.count("cookie") != 1) std::abort();

    auto without = http::cookie_values_without(headers, "ZG_AFFINITY_web");
    while (auto value = without.next()) {
        if (http::is_textual(*value) && names(*value, "ZG_AFFINITY_web")) std::abort();
    }

    http::Headers responses = headers;
    auth::strip_admin_set_cookie(responses);
    responses.for_each_value("set-cookie", [&](std::string_view value) {
        const auto eq = value.find('=');
        if (eq == std::string_view::npos || http::trim_ows(value.substr(0, eq)) == auth::kSessionCookie) {
            std::abort();
        }
    });
    return 0;
}

}  // namespace fuzz

#ifndef ZG_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return fuzz::cookie_one(data, size);
}
#endif
