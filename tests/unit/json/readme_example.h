// The README example, compiled as part of the tests (see readme_example_test.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/schema.h"

namespace vhost {

// The JSON texts come from the schema below, not from these names: automatic is read and written
// as "auto".
enum class UpstreamProtocol { http1, http2, automatic };

// A regular expression as written; checked when read.
struct Pattern {
    std::string source;
    friend bool operator==(const Pattern&, const Pattern&) = default;
};

struct Limits {
    std::uint32_t min = 0;
    std::uint32_t max = 100;
    friend bool operator==(const Limits&, const Limits&) = default;
};

// A key missing from the document leaves the initialiser given here, so changing one changes what
// existing documents mean.
struct Member {
    std::string id;
    std::string url;
    std::uint16_t weight = 1;
    UpstreamProtocol protocol = UpstreamProtocol::http1;
    std::vector<std::string> allowlist;
    std::optional<std::string> server_name;
    // An absent key means 10 and null means no value. An empty one is therefore written as null;
    // leaving it out would bring back 10 on the next read.
    std::optional<std::uint64_t> timeout_seconds = 10;
    std::uint64_t max_idle = 4;
    std::chrono::seconds idle{60};
    std::optional<Pattern> pattern;
    Limits limits;
    bool tls = false;
    std::optional<Limits> tls_limits;
    friend bool operator==(const Member&, const Member&) = default;
};

// Goes through a 32-bit unsigned read, so -1 or 4294967296 is refused; out is set only on success.
bool read_seconds(json::Reader& reader, std::chrono::seconds& out);
// Expects a count of zero or more, since it is cast to an unsigned type.
void write_seconds(json::Writer& writer, const std::chrono::seconds& value);
// Runs after the record is read, so key order does not matter and defaults take part: {"min":200}
// is refused because max stays 100. Equal bounds pass.
bool check_limits(json::Reader& reader, Limits& limits);
void default_tls_limits(Member& member);

}  // namespace vhost

template <>
inline constexpr auto json::schema<vhost::UpstreamProtocol> = json::enumeration<vhost::UpstreamProtocol>({
    {vhost::UpstreamProtocol::http1, "http1"},
    {vhost::UpstreamProtocol::http2, "http2"},
    {vhost::UpstreamProtocol::automatic, "auto"},
});

// Makes a pattern a plain JSON string, where a record schema would give an object.
template <>
struct json::Traits<vhost::Pattern> {
    static bool read(json::Reader& reader, vhost::Pattern& value) {
        std::string_view text;
        if (!reader.string(text, "a regular expression")) return false;
        if (text.empty()) return reader.fail("empty regular expression");
        // The view does not own its characters, so the value takes a copy; on failure above it is
        // left unchanged.
        value.source = std::string(text);
        return true;
    }
    static void write(json::Writer& writer, const vhost::Pattern& value) { writer.string(value.source); }
};

template <>
inline constexpr auto json::schema<vhost::Limits> =
    json::record<vhost::Limits>("Limits", json::field<&vhost::Limits::min>("min"),
                                json::field<&vhost::Limits::max>("max"))
        .after_read<&vhost::check_limits>();

// Members are written in this order. The key "origin" is accepted when reading, but "url" is what
// gets written, and giving both counts as a duplicate.
template <>
inline constexpr auto json::schema<vhost::Member> = json::record<vhost::Member>(
    "Member", json::field<&vhost::Member::id>("id", json::required),
    json::field<&vhost::Member::url>("url", json::required, json::alias("origin")),
    json::field<&vhost::Member::weight>("weight"), json::field<&vhost::Member::protocol>("protocol"),
    json::field<&vhost::Member::allowlist>("allowlist", json::omit_if_empty),
    json::field<&vhost::Member::server_name>("server_name", json::omit_if_none),
    json::field<&vhost::Member::timeout_seconds>("timeout_seconds"),
    json::field<&vhost::Member::max_idle>("max_idle", json::usize),
    json::field<&vhost::Member::idle>("idle_seconds", json::read_with<&vhost::read_seconds>,
                                      json::write_with<&vhost::write_seconds>),
    json::field<&vhost::Member::pattern>("pattern"), json::field<&vhost::Member::limits>("limits"),
    json::field<&vhost::Member::tls>("tls"),
    json::field<&vhost::Member::tls_limits>("tls_limits", json::when_absent<&vhost::default_tls_limits>));
