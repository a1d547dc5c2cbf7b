#include "base/digest.h"

#include <cstdlib>

#include <openssl/evp.h>

namespace base {

namespace {

template <std::size_t N>
std::array<std::uint8_t, N> digest(const void* data, std::size_t size, const EVP_MD* md) {
    std::array<std::uint8_t, N> out{};
    unsigned int length = 0;
    // The one-shot digest of a built-in algorithm fails only when memory is exhausted.
    if (EVP_Digest(data, size, out.data(), &length, md, nullptr) != 1 || length != N) std::abort();
    return out;
}

}  // namespace

Sha1Digest sha1(std::span<const std::uint8_t> bytes) {
    return digest<20>(bytes.data(), bytes.size(), EVP_sha1());
}

Sha1Digest sha1(std::string_view bytes) { return digest<20>(bytes.data(), bytes.size(), EVP_sha1()); }

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
    return digest<32>(bytes.data(), bytes.size(), EVP_sha256());
}

Sha256Digest sha256(std::string_view bytes) { return digest<32>(bytes.data(), bytes.size(), EVP_sha256()); }

}  // namespace base
