#pragma once
// Argon2id PHC strings with the one accepted parameter set, made by libargon2 for the tests.

#include <array>
#include <string>
#include <string_view>

#include <argon2.h>

namespace basic_auth_test {

inline std::string hash_password(std::string_view password, std::string_view salt = "saltsaltsaltsalt") {
    std::array<char, 256> encoded{};
    const int rc = argon2id_hash_encoded(2, 19456, 1, password.data(), password.size(), salt.data(), salt.size(), 32,
                                         encoded.data(), encoded.size());
    return rc == ARGON2_OK ? std::string(encoded.data()) : std::string();
}

}  // namespace basic_auth_test
