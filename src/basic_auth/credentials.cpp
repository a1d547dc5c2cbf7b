/*
 * Turns the Authorization header into a user name and password, or into nothing at the first rule
 * it breaks. The checks run from cheap to costly: size and byte range, scheme, token, Base64,
 * UTF-8, then the two parts. Callers can't tell which check failed.
 */
#include "basic_auth/credentials.h"

#include "base/ascii.h"
#include "base/base64.h"
#include "base/utf8.h"
#include "model/basic_auth/settings.h"

namespace basic_auth {

namespace {

// U+0000..U+001F, U+007F..U+009F in well-formed UTF-8.
bool has_control(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return true;
        // U+0080 to U+009F are encoded as C2 80 to C2 9F, while C2 A0 passes. This relies on the
        // caller having validated the UTF-8.
        if (c == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

// Any white space: ASCII and the Unicode white-space characters (which cannot occur in an
// ASCII-only value, checked before).
bool has_space(std::string_view text) {
    for (const char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') return true;
    }
    return false;
}

}  // namespace

std::optional<Credentials> credentials(const http::Headers& headers) {
    const auto single = headers.single(http::Token::authorization);
    if (!single) return std::nullopt;
    const std::string_view value = *single;
    if (value.size() > kMaxAuthorizationBytes) return std::nullopt;
    for (const char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 0x20 || b > 0x7E)) return std::nullopt;
    }
    const auto space = value.find(' ');
    // The first space must directly follow the five letters of the scheme, at index 5.
    if (space == std::string_view::npos || space != 5 || !base::iequals_ascii(value.substr(0, 5), "basic")) {
        return std::nullopt;
    }
    const std::string_view token = value.substr(space + 1);
    // Also refuses a second space after the scheme, which would begin the token, and the tab that
    // the byte check let through.
    if (token.empty() || has_space(token)) return std::nullopt;
    auto decoded = base::base64_decode(token);
    if (!decoded) return std::nullopt;
    base::SecretBuffer bytes(*decoded);
    // The text is read from the secret buffer from here on, so the plain decoded bytes are wiped
    // before a later check can return.
    base::wipe({reinterpret_cast<std::uint8_t*>(decoded->data()), decoded->size()});
    const std::string_view text = bytes.view();
    if (!base::valid_utf8(text)) return std::nullopt;
    // The first colon splits, so "a:b:c" is user "a" with password "b:c".
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view user = text.substr(0, colon);
    const std::string_view password = text.substr(colon + 1);
    if (!validate_username(user)) return std::nullopt;
    if (password.size() > kMaxPasswordBytes || has_control(password)) return std::nullopt;
    Credentials out;
    out.username = std::string(user);
    out.password = base::SecretBuffer(password);
    out.authorization = std::string(value);
    return out;
}

}  // namespace basic_auth
