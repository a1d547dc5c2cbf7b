#include "model/vhost/pool_fingerprint.h"

#include <openssl/evp.h>

#include "json/write.h"

namespace vhost {

std::string pool_fingerprint_text(std::span<const PoolMember> members, const balance::Settings& settings) {
    std::string out;
    out.reserve(128);
    json::TextWriter writer(out, json::TextWriter::Style::compact);
    writer.begin_array();
    writer.begin_array();
    for (const PoolMember& member : members) writer.write(member);
    writer.end_array();
    writer.write(settings);
    writer.end_array();
    return out;
}

base::Result<Fingerprint> pool_fingerprint(std::span<const PoolMember> members, const balance::Settings& settings) {
    const std::string text = pool_fingerprint_text(members, settings);
    Fingerprint digest{};
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size()) {
        return base::fail("SHA-256 digest failed");
    }
    return digest;
}

}  // namespace vhost
