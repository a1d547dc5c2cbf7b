/*
 * Makes random hexadecimal secrets, hashes text into the form the store keeps, and compares
 * strings of equal length without stopping at a difference.
 */
#include "db/secrets.h"

#include <array>

#include <openssl/rand.h>

#include "base/digest.h"
#include "base/hex.h"

namespace db {

base::Result<std::string> random_secret() {
    std::array<std::uint8_t, 32> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return base::fail("system random source failed");
    return base::to_hex(bytes);
}

std::string secret_hash(std::string_view text) { return base::to_hex(base::sha256(text)); }

bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // Differing bits stay set: 'a' ^ 'c' is 0x61 ^ 0x63 = 0x02, so diff ends nonzero.
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace db
