/*
 * Checks the cache section's sizes, counts, times, paths and lists, and supplies the default
 * extension list. Settings::validate is the single entry point: it returns the first failure and
 * leaves the record untouched, so lists that need normalizing are refused, not repaired.
 * Overrides::resolve runs the same checks on a vhost's merged settings, so a rule added here binds
 * vhosts as well. Bypass prefixes go through acl::routing_path so that they have the same form as
 * the request paths they are compared with.
 */
#include "model/cache/settings.h"

#include <set>
#include <string_view>

#include "base/ascii.h"
#include "model/acl/routing_path.h"

namespace cache {
namespace {

bool in_range(std::uint64_t value, std::uint64_t low, std::uint64_t high) { return value >= low && value <= high; }

// 1..256 bytes, relative, and no component that leaves the directory: split at "/", empty
// pieces dropped, the first piece may not be "." and no piece may be "..".
// The first piece may not name an entry the data directory keeps for itself either: a purge
// removes the whole cold directory.
bool simple_relative_path(std::string_view path) {
    // Compared as a whole with the first piece only: "certs" and "certs/x" are refused, "certs2"
    // and "cache/certs" pass. A new top-level entry in the data directory has to be added here, or
    // a purge could delete it.
    static constexpr std::string_view kReserved[] = {"certs",
                                                     "geoip",
                                                     "config.sqlite3",
                                                     "config.sqlite3-wal",
                                                     "config.sqlite3-shm",
                                                     "config.sqlite3-journal",
                                                     "process.lock",
                                                     "setup-token",
                                                     "admin-token",
                                                     ".managed-update"};
    if (path.empty() || path.size() > 256 || path.front() == '/') return false;
    bool first = true;
    while (!path.empty()) {
        const auto slash = path.find('/');
        const std::string_view piece = path.substr(0, slash);
        // Cuts off the piece just read. When no slash is left the rest becomes empty, which ends
        // the loop.
        path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
        // Drops empty pieces from doubled slashes, so "a//b" counts as "a" and "b". The first
        // piece is never empty, because a leading slash was refused above.
        if (piece.empty()) continue;
        // "./certs" must fail, since it would hide a reserved name behind a harmless first piece.
        // A later ".", as in "cache/./cold", stays in the directory and is allowed.
        if (piece == ".." || (first && piece == ".")) return false;
        if (first) {
            for (std::string_view reserved : kReserved) {
                if (piece == reserved) return false;
            }
        }
        first = false;
    }
    return true;
}

base::Status check_bypass_prefix(const std::string& prefix) {
    static constexpr const char* kNotNormalized = "cache bypass prefixes must be normalized absolute paths";
    if (prefix.empty() || prefix.size() > 512 || prefix.front() != '/') return base::fail(kNotNormalized);
    // A prefix is accepted only if normalizing leaves it unchanged. "/a//b" becomes "/a/b" and
    // "/a%20b" becomes "/a b", so both are refused; as stored they could never match a normalized
    // request path.
    auto routed = acl::routing_path(prefix);
    if (!routed) return base::fail(std::move(routed).error());
    if (*routed != prefix) return base::fail(kNotNormalized);
    return {};
}

// Written without the dot: "css" passes, ".css" and "tar.gz" do not. Upper case is allowed here,
// and the caller handles duplicates that differ in case.
bool extension_form(std::string_view extension) {
    if (extension.empty() || extension.size() > 16) return false;
    for (char c : extension) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!ok) return false;
    }
    return true;
}

}  // namespace

// Holds 50 entries, all lower case and distinct. Additions must keep to the limit of 64 and repeat
// nothing, or the default settings would fail their own validation. Reordering changes the JSON
// text and with it the cache revision.
std::vector<std::string> default_static_extensions() {
    return {"css",  "js",  "mjs",  "cjs", "wasm", "png", "jpg",  "jpeg", "jfif", "jxl",  "gif",   "webp", "avif",
            "apng", "svg", "ico",  "cur", "bmp",  "tif", "tiff", "heic", "heif", "woff", "woff2", "ttf",  "otf",
            "eot",  "mp4", "webm", "ogv", "mov",  "m4v", "mp3",  "ogg",  "oga",  "wav",  "m4a",   "aac",  "flac",
            "opus", "pdf", "txt",  "zip", "gz",   "tgz", "bz2",  "xz",   "7z",   "rar",  "tar"};
}

base::Status Settings::validate() const {
    if (!in_range(max_bytes, 65'536, 1'073'741'824)) return base::fail("cache.max_bytes must be 64 KiB..1 GiB");
    // The object limit is bounded twice: with max_bytes at 65536, an object limit of 100000 fails
    // although it is within 1 KiB..1 GiB.
    if (!in_range(max_object_bytes, 1024, 1'073'741'824) || max_object_bytes > max_bytes)
        return base::fail("cache.max_object_bytes must be 1 KiB..1 GiB and no larger than max_bytes");
    if (!in_range(max_entries, 1, 16'384)) return base::fail("cache.max_entries must be 1..16384");
    if (!in_range(cold_max_bytes, 65'536, 1'099'511'627'776))
        return base::fail("cache.cold_max_bytes must be 64 KiB..1 TiB");
    if (!in_range(cold_max_entries, 1, 1'000'000)) return base::fail("cache.cold_max_entries must be 1..1000000");
    if (!in_range(cold_gc_interval_seconds, 5, 86'400))
        return base::fail("cache.cold_gc_interval_seconds must be 5..86400");
    if (!in_range(cold_gc_max_delete, 1, 10'000)) return base::fail("cache.cold_gc_max_delete must be 1..10000");
    if (!in_range(cold_after_seconds, 5, 604'800)) return base::fail("cache.cold_after_seconds must be 5..604800");
    if (!in_range(cold_max_hot_seconds, 5, 2'592'000))
        return base::fail("cache.cold_max_hot_seconds must be 5..2592000");
    if (!simple_relative_path(cold_path))
        return base::fail("cache.cold_path must be a simple relative path inside the data directory");
    // The maximum must be at least 1 second, but the default may be 0. Since the default cannot
    // exceed the maximum, it needs no upper bound of its own.
    if (!in_range(max_ttl_seconds, 1, 604'800) || default_ttl_seconds > max_ttl_seconds)
        return base::fail("cache TTL must be at most seven days; default TTL cannot exceed maximum");

    if (bypass_prefixes.size() > 64) return base::fail("at most 64 cache bypass prefixes");
    // Returns the first bad prefix's error. Repeated prefixes are not refused, unlike repeated
    // extensions and statuses.
    for (const std::string& prefix : bypass_prefixes) ZG_TRY_STATUS(check_bypass_prefix(prefix));

    if (static_extensions.size() > 64) return base::fail("at most 64 static cache extensions");
    std::set<std::string> seen_extensions;
    for (const std::string& extension : static_extensions) {
        if (!extension_form(extension))
            return base::fail("static cache extensions must be 1..16 ASCII letters or numbers without a dot");
        // Lower-cased for the comparison only, so "PNG" after "png" is a duplicate while the
        // stored list keeps its spelling.
        if (!seen_extensions.insert(base::to_lower_ascii(extension)).second)
            return base::fail("duplicate static cache extension");
    }

    if (!in_range(collapse_wait_timeout_ms, 10, 60'000))
        return base::fail("cache.collapse_wait_timeout_ms must be 10..60000");

    if (stale_if_error_statuses.size() > 32)
        return base::fail("cache.stale_if_error_statuses supports at most 32 statuses");
    // An empty list is valid. The order of the codes is free, but each may appear once.
    std::set<std::uint16_t> seen_statuses;
    for (std::uint16_t status : stale_if_error_statuses) {
        if (!in_range(status, 500, 599))
            return base::fail("cache.stale_if_error_statuses must contain HTTP 5xx status codes");
        if (!seen_statuses.insert(status).second) return base::fail("duplicate stale-if-error HTTP status");
    }

    if (!in_range(proactive_refresh_before_expiry_seconds, 1, 604'800))
        return base::fail("cache.proactive_refresh_before_expiry_seconds must be 1..604800");
    // The type reaches 255, so the upper bound has to be checked; 0 is allowed.
    if (proactive_refresh_percent > 100) return base::fail("cache.proactive_refresh_percent must be 0..100");
    if (!in_range(proactive_refresh_max_inflight, 1, 64))
        return base::fail("cache.proactive_refresh_max_inflight must be 1..64");
    return {};
}

}  // namespace cache
