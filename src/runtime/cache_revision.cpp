/*
 * Turns the configuration sections that cached responses depend on into compact JSON and condenses
 * them into one 64-bit number. The document overload only builds a view and hands it on, so a
 * caller holding the view gets the same revision.
 */
#include "runtime/cache_revision.h"

#include "base/digest.h"
#include "json/write.h"
#include "model/config/document.h"

namespace runtime {

CacheView cache_view(const config::Config& document) {
    CacheView view;
    view.cache = json::to_compact(document.cache);
    view.headers = json::to_compact(document.headers);
    view.forwarding = json::to_compact(document.forwarding);
    view.vhosts.reserve(document.vhosts.size());
    for (const auto& vhost : document.vhosts) view.vhosts.push_back(json::to_compact(vhost));
    return view;
}

std::uint64_t cache_revision(const config::Config& document) { return cache_revision(cache_view(document)); }

std::uint64_t cache_revision(const CacheView& view) {
    std::string text = "[";
    text += view.cache;
    text += ',';
    text += view.headers;
    text += ',';
    text += view.forwarding;
    text += ",[";
    for (std::size_t i = 0; i < view.vhosts.size(); ++i) {
        if (i) text += ',';
        text += view.vhosts[i];
    }
    text += "]]";

    const auto digest = base::sha256(text);
    std::uint64_t revision = 0;
    // Shifting puts the first byte on top whatever the host's byte order: bytes 01 02 and six
    // zeros give 0x0102000000000000.
    for (int i = 0; i < 8; ++i) revision = (revision << 8) | digest[i];
    return revision;
}

}  // namespace runtime
