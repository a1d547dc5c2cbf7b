// Fuzzes the certificate metadata reader's DER walker on arbitrary bytes: the walk must stay
// inside its input and always move forward, and every reader built on it (subjectAltName names,
// issuer name, validity times) must read or refuse without crashing. The input is taken as a
// leaf certificate's DER, wrapped in a PEM section the way the store reads it.

#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "tls/metadata.h"

namespace fuzz {
namespace {

constexpr int kMaxDepth = 16;

void walk(std::span<const std::uint8_t> data, int depth) {
    std::size_t position = 0;
    while (position < data.size()) {
        const std::size_t before = position;
        auto element = tls::der_tlv(data, position);
        if (!element) return;
        if (position <= before || position > data.size()) std::abort();
        if (element->value.data() < data.data() ||
            element->value.data() + element->value.size() != data.data() + position) {
            std::abort();
        }
        if (depth < kMaxDepth && (element->tag & 0x20) != 0) walk(element->value, depth + 1);
        if (element->tag == 0x17 || element->tag == 0x18) (void)tls::x509_time(element->tag, element->value);
        if (element->tag == 0x30) (void)tls::certificate_issuer_name(element->value);
    }
}

std::string as_pem(std::span<const std::uint8_t> der) {
    std::string base64(4 * ((der.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), der.data(), static_cast<int>(der.size()));
    base64.resize(static_cast<std::size_t>(n));
    std::string pem = "-----BEGIN CERTIFICATE-----\n";
    for (std::size_t i = 0; i < base64.size(); i += 64) pem.append(base64, i, 64).push_back('\n');
    pem += "-----END CERTIFICATE-----\n";
    return pem;
}

}  // namespace

int der_one(const std::uint8_t* bytes, std::size_t size) {
    const std::span<const std::uint8_t> der(bytes, size);
    walk(der, 0);
    const std::string pem = as_pem(der);
    auto names = tls::certificate_dns_names(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(pem.data()), pem.size()));
    if (names) {
        if (!std::is_sorted(names->begin(), names->end())) std::abort();
        if (std::adjacent_find(names->begin(), names->end()) != names->end()) std::abort();
        for (const auto& name : *names) {
            if (name.empty()) std::abort();
        }
    }
    return 0;
}

}  // namespace fuzz

#ifndef ZG_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return fuzz::der_one(data, size); }
#endif
