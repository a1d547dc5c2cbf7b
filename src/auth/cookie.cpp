#include "auth/cookie.h"

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/tokens.h"

namespace auth {

namespace {

bool visible(std::string_view value) {
    for (unsigned char c : value) {
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    }
    return true;
}

bool hex64(std::string_view value) {
    if (value.size() != 64) return false;
    for (char c : value) {
        const bool digit = c >= '0' && c <= '9';
        const bool lower = c >= 'a' && c <= 'f';
        const bool upper = c >= 'A' && c <= 'F';
        if (!digit && !lower && !upper) return false;
    }
    return true;
}

}  // namespace

std::string session_cookie(std::string_view token, bool secure, std::int64_t max_age) {
    if (max_age < 1) max_age = 1;
    return fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict; Max-Age={}{}", kSessionCookie, token, max_age,
                       secure ? "; Secure" : "");
}

std::string cleared_session_cookie(bool secure) {
    return fmt::format("{}=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0{}", kSessionCookie, secure ? "; Secure" : "");
}

std::optional<std::string> cookie_secret(const http::Headers& headers) {
    std::optional<std::string_view> found;
    bool twice = false;
    bool bad = false;
    headers.for_each_value(http::Token::cookie, [&](std::string_view value) {
        if (!visible(value)) {
            bad = true;
            return;
        }
        base::for_each_piece(value, ';', [&](std::string_view piece) {
            const auto equals = piece.find('=');
            if (equals == std::string_view::npos || piece.substr(0, equals) != kSessionCookie) return;
            if (found) twice = true;
            found = piece.substr(equals + 1);
        });
    });
    if (bad || twice || !found || !hex64(*found)) return std::nullopt;
    return std::string(*found);
}

}  // namespace auth
