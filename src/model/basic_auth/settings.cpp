/*
 * Turns a basic_auth record into its compiled gate, or into an error code naming the first broken
 * rule. compile checks the realm, then the users one by one, and only afterwards looks at
 * `enabled`, so a disabled record with bad content is still refused. The hash checks look at form
 * alone: they confirm that a string has the accepted parameters and field sizes and compute no
 * password hash.
 */
#include "model/basic_auth/settings.h"

#include <algorithm>

#include "base/base64.h"

namespace basic_auth {
namespace {

// The salt limit counts encoded characters, the hash limit decoded bytes. 16 unpadded Base64
// characters carry 12 bytes, and a 32-byte hash takes 43 characters.
constexpr std::size_t kMinSaltChars = 16;
constexpr std::size_t kHashOutputBytes = 32;

bool valid_realm(std::string_view realm) {
    if (realm.empty() || realm.size() > kMaxRealmBytes) return false;
    return std::all_of(realm.begin(), realm.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        // compile puts the realm between double quotes without escaping, so a quote or backslash
        // would break the header value.
        return b >= 0x20 && b <= 0x7e && b != '"' && b != '\\';
    });
}

// The PHC format's Base64: standard alphabet, no padding, unused low bits zero.
std::optional<std::size_t> phc_b64_decoded_size(std::string_view field) {
    return base::unpadded_base64_size(field, base::Base64Alphabet::standard);
}

// After the fixed prefix a PHC string holds "<salt>$<hash>".
bool valid_hash_fields(std::string_view rest) {
    // Splits at the first "$". A further "$" ends up in the hash field, where it fails because it
    // is not in the Base64 alphabet.
    const auto dollar = rest.find('$');
    if (dollar == std::string_view::npos) return false;
    const auto salt = rest.substr(0, dollar);
    const auto hash = rest.substr(dollar + 1);
    const auto salt_size = phc_b64_decoded_size(salt);
    const auto hash_size = phc_b64_decoded_size(hash);
    if (!salt_size || !hash_size) return false;
    return salt.size() >= kMinSaltChars && *hash_size == kHashOutputBytes;
}

}  // namespace

base::Status validate_username(std::string_view username) {
    if (username.empty() || username.size() > kMaxUsernameBytes) return base::fail("basic.invalid_username");
    for (std::size_t i = 0; i < username.size(); ++i) {
        const auto b = static_cast<unsigned char>(username[i]);
        // Basic credentials are sent as "name:password" and split at the first colon, so a name
        // containing one could not be recovered.
        if (b == ':' || b < 0x20 || b == 0x7f) return base::fail("basic.invalid_username");
        // U+0080..U+009F are encoded as C2 80..C2 9F.
        if (b == 0xc2 && i + 1 < username.size()) {
            // C2 85 (U+0085) is refused, while C2 A0 (U+00A0) passes.
            const auto next = static_cast<unsigned char>(username[i + 1]);
            if (next >= 0x80 && next <= 0x9f) return base::fail("basic.invalid_username");
        }
    }
    return {};
}

base::Result<std::optional<Compiled>> Settings::compile() const {
    if (!valid_realm(realm)) return base::fail("basic.invalid_realm");
    if (users.size() > kMaxUsers) return base::fail("basic.too_many_users");
    for (std::size_t i = 0; i < users.size(); ++i) {
        const auto& user = users[i];
        ZG_TRY_STATUS(validate_username(user.username));
        // Searches only the entries before this one, so a user never matches itself. Names compare
        // byte for byte: "Bob" and "bob" may coexist.
        const auto earlier = users.begin() + static_cast<std::ptrdiff_t>(i);
        if (std::any_of(users.begin(), earlier, [&](const User& other) { return other.username == user.username; })) {
            return base::fail("basic.duplicate_username");
        }
        const std::string_view hash = user.password_hash;
        // The prefix test must come before the substr below, which relies on the prefix being
        // there. A string of exactly the 31 prefix bytes passes here and then fails as
        // basic.invalid_hash, having no salt or hash.
        if (hash.size() < kMinHashBytes || hash.size() > kMaxHashBytes || !hash.starts_with(kHashPrefix)) {
            return base::fail("basic.unsupported_hash");
        }
        if (!valid_hash_fields(hash.substr(kHashPrefix.size()))) return base::fail("basic.invalid_hash");
    }
    // An empty optional is success without a gate, distinct from an error. An empty user list is
    // therefore acceptable only while disabled.
    if (!enabled) return std::optional<Compiled>{};
    if (users.empty()) return base::fail("basic.users_required");
    // Holds a copy of the settings, so later edits to this record do not reach the compiled gate.
    Compiled compiled{*this, "Basic realm=\"" + realm + "\", charset=\"UTF-8\""};
    return std::optional<Compiled>{std::move(compiled)};
}

}  // namespace basic_auth
