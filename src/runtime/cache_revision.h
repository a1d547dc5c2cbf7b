#pragma once
// The cache revision: a 64-bit digest of the configuration sections cached responses depend on.
// It is part of every cache key, so it must come out the same in every process for the same
// document.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace config {
struct Config;
}

namespace runtime {

// The cache-compatibility view of a document, each part as the document writers produce it
// into the stored document (compact JSON, same keys, order and number forms).
struct CacheView {
    std::string cache;                // the `cache` section
    std::string headers;              // the `headers` section
    std::string forwarding;           // the `forwarding` section
    std::vector<std::string> vhosts;  // each vhost record, in list order
};

// The view of a document: its `cache`, `headers` and `forwarding` sections and every vhost,
// each written compactly by the document's own writers (as they appear in the stored document).
CacheView cache_view(const config::Config& document);

// First eight bytes, big-endian, of SHA-256 over "[cache,headers,forwarding,[vhost,...]]".
std::uint64_t cache_revision(const CacheView& view);
// The same over cache_view(document). Writes the whole vhost list: not for the request path.
std::uint64_t cache_revision(const config::Config& document);

// The outcome of comparing the cache revisions of the old and the new document.
struct CacheInvalidation {
    // Empty: unchanged, cached objects stay valid. Set: the new revision; the cache is purged.
    std::optional<std::uint64_t> changed;

    static CacheInvalidation compare(std::uint64_t old_revision, std::uint64_t new_revision) {
        if (old_revision == new_revision) return {};
        return {new_revision};
    }
};

}  // namespace runtime
