#include "base/digest.h"

#include <cstdlib>

#include <openssl/evp.h>

namespace base {

namespace {

// Each algorithm is fetched once, and each thread keeps one digest context: hot paths (a pick
// among pool members hashes once per candidate) pay neither lookup nor allocation per call.
struct Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
};

const EVP_MD* sha1_algorithm() {
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    return md;
}

const EVP_MD* sha256_algorithm() {
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}

template <std::size_t N>
std::array<std::uint8_t, N> digest(const void* data, std::size_t size, const EVP_MD* md) {
    thread_local Context context;
    std::array<std::uint8_t, N> out{};
    unsigned int length = 0;
    // A built-in algorithm fails only when memory is exhausted.
    if (md == nullptr || context.ctx == nullptr || EVP_DigestInit_ex2(context.ctx, md, nullptr) != 1 ||
        EVP_DigestUpdate(context.ctx, data, size) != 1 || EVP_DigestFinal_ex(context.ctx, out.data(), &length) != 1 ||
        length != N) {
        std::abort();
    }
    return out;
}

}  // namespace

Sha1Digest sha1(std::span<const std::uint8_t> bytes) {
    return digest<20>(bytes.data(), bytes.size(), sha1_algorithm());
}

Sha1Digest sha1(std::string_view bytes) { return digest<20>(bytes.data(), bytes.size(), sha1_algorithm()); }

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
    return digest<32>(bytes.data(), bytes.size(), sha256_algorithm());
}

Sha256Digest sha256(std::string_view bytes) { return digest<32>(bytes.data(), bytes.size(), sha256_algorithm()); }

}  // namespace base
