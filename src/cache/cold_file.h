#pragma once
// The files of one cold object: where they lie (`cold_paths`) and the metadata document
// (`ColdFile`, format 3) with its reader and its pretty text form.
//
// Layout: <root>/<hh>/<key>.body and <key>.json, written through the temporaries
// <root>/<hh>/.<key>.body.tmp and .<key>.json.tmp; hh is the first two hex digits of the key.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cache/key.h"
#include "http/headers.h"
#include "json/schema.h"

namespace cache {

inline constexpr std::uint8_t kColdFormat = 3;

struct ColdPaths {
    std::filesystem::path body;
    std::filesystem::path json;
    std::filesystem::path body_tmp;
    std::filesystem::path json_tmp;
};

ColdPaths cold_paths(const std::filesystem::path& root, const Key& key);

// One stored header field, written as the two-element array [name, value].
struct HeaderPair {
    std::string name;
    std::string value;
    friend bool operator==(const HeaderPair&, const HeaderPair&) = default;
};

// The fields as (lower-case name, value) pairs, all values of a name together in their order,
// names in the order of their first appearance; nothing when a value holds a byte other than
// tab or 0x20..0x7E.
std::optional<std::vector<HeaderPair>> cold_header_pairs(const http::Headers& headers);

// The metadata document of one cold object, its members in written order.
struct ColdFile {
    std::uint8_t format = kColdFormat;
    std::string key;
    std::string base_key;
    std::vector<std::string> vary;
    std::uint64_t revision = 0;
    std::string scope;
    std::string scheme = std::string(default_cache_scheme());
    std::string authority;
    std::string domain;
    std::string path;
    std::string target;
    std::vector<std::string> tags;
    std::uint64_t created_at_ms = 0;
    std::vector<HeaderPair> headers;
    std::string body_file;
    std::uint64_t body_bytes = 0;
    std::string body_sha256;
    std::uint64_t stored_at_ms = 0;
    std::uint64_t age_at_store_seconds = 0;
    std::uint64_t resident_age_at_store_seconds = 0;
    std::uint64_t ttl = 0;
    std::uint64_t stale_while_revalidate = 0;
    std::uint64_t stale_if_error = 0;
    bool must_revalidate = false;
    bool proxy_revalidate = false;
    std::optional<std::string> origin_etag;
    std::optional<std::string> origin_last_modified;
    std::uint64_t last_access_ms = 0;
    std::uint64_t hits = 0;
    bool transformed = false;
    bool skip_compression = false;
    bool requires_revalidation = false;

    friend bool operator==(const ColdFile&, const ColdFile&) = default;
};

// Reads one metadata document: unknown members are skipped, a repeated member, a wrong type
// or range and a missing required member refuse the whole document.
base::Result<ColdFile> read_cold_file(std::string_view bytes);

// The pretty text form: two-space indent, "[]" for an empty array, no final line break.
std::string render_cold_file(const ColdFile& file);

}  // namespace cache

template <>
struct json::Traits<cache::HeaderPair> {
    static bool read(json::Reader& reader, cache::HeaderPair& pair);
    static void write(json::Writer& writer, const cache::HeaderPair& pair);
};

template <>
inline constexpr auto json::schema<cache::ColdFile> =
    json::record<cache::ColdFile>(
        "ColdFile", json::field<&cache::ColdFile::format>("format", json::required),
        json::field<&cache::ColdFile::key>("key", json::required), json::field<&cache::ColdFile::base_key>("base_key"),
        json::field<&cache::ColdFile::vary>("vary"),
        json::field<&cache::ColdFile::revision>("revision", json::required),
        json::field<&cache::ColdFile::scope>("scope", json::required), json::field<&cache::ColdFile::scheme>("scheme"),
        json::field<&cache::ColdFile::authority>("authority"),
        json::field<&cache::ColdFile::domain>("domain", json::required),
        json::field<&cache::ColdFile::path>("path", json::required), json::field<&cache::ColdFile::target>("target"),
        json::field<&cache::ColdFile::tags>("tags"), json::field<&cache::ColdFile::created_at_ms>("created_at_ms"),
        json::field<&cache::ColdFile::headers>("headers", json::required),
        json::field<&cache::ColdFile::body_file>("body_file", json::required),
        json::field<&cache::ColdFile::body_bytes>("body_bytes", json::required),
        json::field<&cache::ColdFile::body_sha256>("body_sha256", json::required),
        json::field<&cache::ColdFile::stored_at_ms>("stored_at_ms", json::required),
        json::field<&cache::ColdFile::age_at_store_seconds>("age_at_store_seconds", json::required),
        json::field<&cache::ColdFile::resident_age_at_store_seconds>("resident_age_at_store_seconds"),
        json::field<&cache::ColdFile::ttl>("ttl", json::required),
        json::field<&cache::ColdFile::stale_while_revalidate>("stale_while_revalidate"),
        json::field<&cache::ColdFile::stale_if_error>("stale_if_error"),
        json::field<&cache::ColdFile::must_revalidate>("must_revalidate"),
        json::field<&cache::ColdFile::proxy_revalidate>("proxy_revalidate"),
        json::field<&cache::ColdFile::origin_etag>("origin_etag"),
        json::field<&cache::ColdFile::origin_last_modified>("origin_last_modified"),
        json::field<&cache::ColdFile::last_access_ms>("last_access_ms"),
        json::field<&cache::ColdFile::hits>("hits", json::required),
        json::field<&cache::ColdFile::transformed>("transformed"),
        json::field<&cache::ColdFile::skip_compression>("skip_compression", json::required),
        json::field<&cache::ColdFile::requires_revalidation>("requires_revalidation", json::required))
        .skip_unknown();
