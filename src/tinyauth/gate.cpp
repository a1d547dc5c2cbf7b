/*
 * Holds the header and URL rules of the gate. `strip_identity` clears forgeable names from a
 * header set, and `Identity::apply` writes the vouched values into one. `redirect` chooses a login
 * target, first the location the server named, if `same_origin_location` accepts it, then the one
 * `login_target` builds, and `failure` makes the plain response that refusals start from. The gate
 * record is only read.
 */
#include "tinyauth/gate.h"

#include <algorithm>
#include <array>
#include <string>

#include "base/ascii.h"
#include "url/url.h"

namespace tinyauth {

namespace {

// Names a client could use to pose as someone, besides every "remote-" name.
constexpr std::array<std::string_view, 6> kIdentityNames = {
    "remote-user", "remote-email", "remote-name", "remote-groups", "remote-sub", "x-auth-request-user",
};

// The limit is inclusive. Bytes from 0x80 up are refused, so a location with other characters has
// to arrive percent-encoded.
bool textual_within(std::string_view value, std::size_t limit) {
    return value.size() <= limit && std::all_of(value.begin(), value.end(), [](char ch) {
               const auto c = static_cast<unsigned char>(ch);
               return c == '\t' || (c >= 0x20 && c <= 0x7E);
           });
}

// The login URL with its redirect_uri pairs replaced by one naming the requested URL.
std::string login_target(const url::Url& login, std::string_view requested_url) {
    url::Url target = login;
    url::FormPairs pairs = target.query ? url::parse_form(*target.query) : url::FormPairs{};
    // Old pairs go first so that one redirect_uri remains: a=1 and redirect_uri=x become a=1
    // followed by the new pair.
    std::erase_if(pairs, [](const auto& pair) { return pair.first == "redirect_uri"; });
    pairs.emplace_back("redirect_uri", std::string(requested_url));
    target.query = url::serialize_form(pairs);
    target.fragment.reset();
    return target.text();
}

// A location the Tinyauth server named, when it stays on the login URL's origin.
std::optional<std::string> same_origin_location(const url::Url& login, std::string_view location) {
    if (!textual_within(location, kMaxLocationBytes)) return std::nullopt;
    // A value starting with "//" names a host of its own, so it is not resolved as a path on the
    // login host.
    const bool relative = location.starts_with('/') && !location.starts_with("//");
    const auto parsed = relative ? url::parse(location, login) : url::parse(location);
    // Origins are compared after parsing; a text prefix test would let login.example.net pass for
    // login.example.
    if (!parsed || !parsed->host || parsed->origin() != login.origin()) return std::nullopt;
    if (!parsed->username.empty() || !parsed->password.empty() || parsed->fragment) return std::nullopt;
    return parsed->text();
}

}  // namespace

void strip_identity(const Compiled& gate, http::Headers& headers) {
    headers.remove_if([&](const http::Headers::Field& field) {
        // Names without "_" need just the prefix test here, as the two loops after this pass
        // remove the fixed and configured ones.
        if (field.name.find('_') == std::string_view::npos) return field.name.starts_with("remote-");
        // The same names spelled with "_": Remote_User is REMOTE_USER to a server that maps names
        // to variables, as remote-user is.
        std::string dashed(field.name);
        std::replace(dashed.begin(), dashed.end(), '_', '-');
        if (dashed.starts_with("remote-")) return true;
        if (std::find(kIdentityNames.begin(), kIdentityNames.end(), dashed) != kIdentityNames.end()) return true;
        // With X-Team configured, a field x_team becomes x-team and matches, since case is
        // ignored.
        return std::any_of(gate.response_headers.begin(), gate.response_headers.end(),
                           [&](const std::string& name) { return base::iequals_ascii(name, dashed); });
    });
    for (const std::string_view name : kIdentityNames) headers.remove(name);
    for (const std::string& name : gate.response_headers) headers.remove(std::string_view(name));
}

void Identity::apply(http::Headers& target) const {
    // Two passes are needed: removing and appending in one loop would drop the first of two values
    // that share a name.
    for (const auto field : headers) target.remove(field.name);
    for (const auto field : headers) target.append(field.name, field.value);
}

bool usable_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char ch) {
        // Without the cast, a byte such as 0xC3 would be negative where char is signed and be
        // taken for a control byte.
        const auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7F;
    });
}

std::optional<std::string> redirect(const Compiled& gate, std::optional<std::string_view> location,
                                    std::string_view requested_url, bool build) {
    std::optional<std::string> target;
    // An unacceptable location is treated like an absent one, so a 401 still gets the built login
    // URL.
    if (location) target = same_origin_location(gate.login_url, *location);
    if (!target && build) target = login_target(gate.login_url, requested_url);
    // Covers the built URL as well as the server's location, as either ends up in a header.
    if (target && !usable_header_value(*target)) target.reset();
    return target;
}

http::Response failure(std::uint16_t status) {
    http::Response response;
    response.status = status;
    response.body = http::Body::from_static(kRefusalBody);
    response.headers.append(http::Token::content_type, "text/plain; charset=utf-8");
    response.headers.set(http::Token::cache_control, "private, no-store");
    return response;
}

}  // namespace tinyauth
