/*
 * Builds one compact JSON text from a pool's members and balancing settings, then hashes that text
 * with SHA-256. Members are written in the order given, so reordering them changes the text.
 */
#include "model/vhost/pool_fingerprint.h"

#include "base/digest.h"
#include "json/write.h"

namespace vhost {

std::string pool_fingerprint_text(std::span<const PoolMember> members, const balance::Settings& settings) {
    std::string out;
    out.reserve(128);
    json::TextWriter writer(out, json::TextWriter::Style::compact);
    writer.begin_array();
    // The nested array keeps members apart from settings; an empty pool still gives
    // [[],<settings>].
    writer.begin_array();
    for (const PoolMember& member : members) writer.write(member);
    writer.end_array();
    writer.write(settings);
    writer.end_array();
    return out;
}

base::Result<Fingerprint> pool_fingerprint(std::span<const PoolMember> members, const balance::Settings& settings) {
    const std::string text = pool_fingerprint_text(members, settings);
    return base::sha256(text);
}

}  // namespace vhost
