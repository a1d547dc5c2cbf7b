#include "base/hmac.h"

#include <cstdlib>

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace base {

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
    Sha256Digest out{};
    unsigned int length = 0;
    static const std::uint8_t kEmpty = 0;
    const std::uint8_t* data = message.empty() ? &kEmpty : message.data();
    // Like the one-shot digests, HMAC over SHA-256 fails only when memory is exhausted.
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data, message.size(), out.data(), &length) ==
            nullptr ||
        length != out.size()) {
        std::abort();
    }
    return out;
}

}  // namespace base
