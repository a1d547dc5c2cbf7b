#pragma once
// A vhost's HTTP Basic authentication record (`basic_auth`), its user-name rule and its compiled
// gate. Users carry Argon2id password hashes in PHC form, never passwords.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/schema.h"

namespace basic_auth {

inline constexpr std::size_t kMaxUsers = 64;
inline constexpr std::size_t kMaxRealmBytes = 128;
inline constexpr std::size_t kMaxUsernameBytes = 128;
inline constexpr std::size_t kMinHashBytes = 31;
inline constexpr std::size_t kMaxHashBytes = 256;
// The only hash parameters accepted: Argon2id v19, 19,456 KiB, 2 passes, parallelism 1.
inline constexpr std::string_view kHashPrefix = "$argon2id$v=19$m=19456,t=2,p=1$";

struct User {
    std::string username;
    std::string password_hash;

    friend bool operator==(const User&, const User&) = default;
};

struct Compiled;

struct Settings {
    bool enabled = false;
    std::string realm = "Restricted";
    bool require_tls = true;
    bool forward_credentials = false;
    std::vector<User> users;

    // Validates the whole record, disabled or not. Nothing when the record is disabled.
    base::Result<std::optional<Compiled>> compile() const;

    friend bool operator==(const Settings&, const Settings&) = default;
};

struct Compiled {
    Settings settings;
    // `Basic realm="<realm>", charset="UTF-8"`.
    std::string challenge;
};

// 1..128 bytes, no ":" and no control character (U+0000..U+001F, U+007F..U+009F).
base::Status validate_username(std::string_view username);

}  // namespace basic_auth

template <>
inline constexpr auto json::schema<basic_auth::User> =
    json::record<basic_auth::User>("User", json::field<&basic_auth::User::username>("username", json::required),
                                   json::field<&basic_auth::User::password_hash>("password_hash", json::required));

template <>
inline constexpr auto json::schema<basic_auth::Settings> = json::record<basic_auth::Settings>(
    "Settings", json::field<&basic_auth::Settings::enabled>("enabled"),
    json::field<&basic_auth::Settings::realm>("realm"), json::field<&basic_auth::Settings::require_tls>("require_tls"),
    json::field<&basic_auth::Settings::forward_credentials>("forward_credentials"),
    json::field<&basic_auth::Settings::users>("users"));
