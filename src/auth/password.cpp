#include "auth/password.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>

#include <argon2.h>
#include <sys/random.h>

#include "base/ascii.h"

namespace auth {

namespace {

constexpr std::uint32_t kMemoryKiB = 19456;
constexpr std::uint32_t kIterations = 2;
constexpr std::uint32_t kLanes = 1;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kOutputBytes = 32;

// The length of the Unicode White_Space character at the start of `text` (0 when none).
std::size_t leading_space(std::string_view text) {
    if (text.empty()) return 0;
    const auto c0 = static_cast<unsigned char>(text[0]);
    if (c0 == ' ' || (c0 >= 0x09 && c0 <= 0x0d)) return 1;
    auto at = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
    if (c0 == 0xc2 && (at(1) == 0x85 || at(1) == 0xa0)) return 2;
    if (c0 == 0xe1 && at(1) == 0x9a && at(2) == 0x80) return 3;  // U+1680
    if (c0 == 0xe2 && at(1) == 0x80 &&
        ((at(2) >= 0x80 && at(2) <= 0x8a) || at(2) == 0xa8 || at(2) == 0xa9 || at(2) == 0xaf))
        return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
    if (c0 == 0xe2 && at(1) == 0x81 && at(2) == 0x9f) return 3;  // U+205F
    if (c0 == 0xe3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
    return 0;
}

// The length of the Unicode White_Space character at the end of `text` (0 when none).
std::size_t trailing_space(std::string_view text) {
    for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n) {
        if (leading_space(text.substr(text.size() - n)) == n) return n;
    }
    return 0;
}

base::Status random_bytes(std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::fail("random source failed");
        }
        filled += static_cast<std::size_t>(n);
    }
    return {};
}

std::optional<argon2_type> phc_type(std::string_view stored) {
    if (stored.starts_with("$argon2id$")) return Argon2_id;
    if (stored.starts_with("$argon2i$")) return Argon2_i;
    if (stored.starts_with("$argon2d$")) return Argon2_d;
    return std::nullopt;
}

}  // namespace

base::Result<std::string> username(std::string_view text) {
    while (std::size_t n = leading_space(text)) text.remove_prefix(n);
    while (std::size_t n = trailing_space(text)) text.remove_suffix(n);
    if (text.size() < 3 || text.size() > 64) return base::fail("auth.invalid_username");
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        c = base::ascii_lower(c);
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!ok) return base::fail("auth.invalid_username");
        out.push_back(c);
    }
    return out;
}

base::Status password_policy(std::string_view password) {
    if (password.size() < 12 || password.size() > 128) return base::fail("auth.password_policy");
    if (password.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos)
        return base::fail("auth.password_policy");
    return {};
}

base::Result<std::string> hash_sync(std::string_view password) {
    std::array<std::uint8_t, kSaltBytes> salt{};
    if (auto ok = random_bytes(salt); !ok) return std::unexpected(std::move(ok.error()));
    const std::size_t length = argon2_encodedlen(kIterations, kMemoryKiB, kLanes, kSaltBytes, kOutputBytes, Argon2_id);
    std::string encoded(length, '\0');
    const int rc = argon2id_hash_encoded(kIterations, kMemoryKiB, kLanes, password.data(), password.size(), salt.data(),
                                         salt.size(), kOutputBytes, encoded.data(), encoded.size());
    base::wipe(salt);
    if (rc != ARGON2_OK) return base::fail("password hashing failed: {}", argon2_error_message(rc));
    encoded.resize(encoded.find('\0'));
    return encoded;
}

bool verify_sync(std::string_view password, const std::string& stored) {
    const auto type = phc_type(stored);
    if (!type) return false;
    // The verifier compares the outputs in constant time.
    return argon2_verify(stored.c_str(), password.data(), password.size(), *type) == ARGON2_OK;
}

asio::awaitable<base::Result<std::string>> hash_password_offline(base::BlockingPool& pool,
                                                                 base::SecretBuffer password) {
    if (auto ok = password_policy(password.view()); !ok) co_return std::unexpected(std::move(ok.error()));
    auto secret = std::make_shared<base::SecretBuffer>(std::move(password));
    auto job = [secret]() -> base::Result<std::string> {
        auto hashed = hash_sync(secret->view());
        secret->clear();
        return hashed;
    };
    co_return co_await pool.run(std::move(job));
}

}  // namespace auth
