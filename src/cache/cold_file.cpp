/*
 * Turns cold objects into their on-disk form and back: file locations, header lists and the JSON
 * metadata document. Reading and rendering go through the schema declared for ColdFile, which in
 * turn calls the HeaderPair traits below for each stored header. Nothing here touches the disk;
 * callers pass in and receive text.
 */
#include "cache/cold_file.h"

#include "http/header_names.h"
#include "json/read.h"
#include "json/write.h"

namespace cache {

// The temporaries share the directory of the final files, so renaming one into place stays within
// a directory.
ColdPaths cold_paths(const std::filesystem::path& root, const Key& key) {
    const std::string hex = key_hex(key);
    const std::filesystem::path shard = root / hex.substr(0, 2);
    return ColdPaths{shard / (hex + ".body"), shard / (hex + ".json"), shard / ("." + hex + ".body.tmp"),
                     shard / ("." + hex + ".json.tmp")};
}

std::optional<std::vector<HeaderPair>> cold_header_pairs(const http::Headers& headers) {
    const std::size_t n = headers.size();
    std::vector<HeaderPair> out;
    out.reserve(n);
    // Marks fields already written with an earlier one of the same name: a, b, a comes out as a,
    // a, b.
    std::vector<bool> taken(n, false);
    for (std::size_t i = 0; i < n; ++i) {
        if (taken[i]) continue;
        const std::string_view name = headers.name_at(i);
        for (std::size_t j = i; j < n; ++j) {
            if (taken[j] || headers.name_at(j) != name) continue;
            taken[j] = true;
            const std::string_view value = headers.value_at(j);
            // One unsuitable value refuses the whole list, so no object is described with a header
            // silently left out.
            if (!http::is_textual(value)) return std::nullopt;
            out.push_back(HeaderPair{std::string(name), std::string(value)});
        }
    }
    return out;
}

base::Result<ColdFile> read_cold_file(std::string_view bytes) {
    auto read = json::parse<ColdFile>(bytes, json::Input::bytes);
    if (!read) return base::fail("{}", read.error().text());
    return std::move(*read);
}

std::string render_cold_file(const ColdFile& file) { return json::to_pretty(file); }

}  // namespace cache

bool json::Traits<cache::HeaderPair>::read(json::Reader& reader, cache::HeaderPair& pair) {
    struct Sink final : json::ElementSink {
        cache::HeaderPair& out;
        std::size_t count = 0;
        explicit Sink(cache::HeaderPair& o) : out(o) {}
        bool element(json::Reader& r) override {
            ++count;
            if (count == 1) return r.read(out.name);
            if (count == 2) return r.read(out.value);
            // A third element is still read as a string first, so one of another type reports its
            // own error instead of the length.
            std::string extra;
            if (!r.read(extra)) return false;
            return r.fail("invalid length " + std::to_string(count) + ", expected a header pair");
        }
    } sink(pair);
    if (!reader.sequence(sink, "a header pair")) return false;
    // Catches arrays of zero or one element; longer ones have already failed in the sink.
    if (sink.count != 2)
        return reader.fail("invalid length " + std::to_string(sink.count) + ", expected a header pair");
    return true;
}

void json::Traits<cache::HeaderPair>::write(json::Writer& writer, const cache::HeaderPair& pair) {
    writer.begin_array();
    writer.string(pair.name);
    writer.string(pair.value);
    writer.end_array();
}
