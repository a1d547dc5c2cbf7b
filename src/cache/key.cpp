/*
 * Builds the digests that name stored responses and parses the response fields that feed them.
 * Data runs from a request's parts through base_key, then through variant_key, which mixes in the
 * request's values for the names that vary_names took from the response. Both digests go through
 * Hasher, whose buffer is shared by all hashers of a thread, so one must finish before the next is
 * built. The rest converts digests to and from hex, collects tags and does time arithmetic.
 */
#include "cache/key.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/digest.h"
#include "base/hex.h"
#include "base/tokens.h"
#include "http/header_names.h"

namespace cache {

namespace {

// Collects the digested bytes in a per-thread buffer, then hashes them in one call.
class Hasher {
public:
    Hasher() : buf_(buffer()) { buf_.clear(); }
    void raw(std::string_view bytes) { buf_.append(bytes); }
    // Writes n as eight big-endian bytes, so 300 becomes six zero bytes, then 0x01 and 0x2c. The
    // length in front of each part keeps the parts "ab", "c" apart from "a", "bc".
    void length(std::uint64_t n) {
        char be[8];
        for (int i = 7; i >= 0; --i) {
            be[i] = static_cast<char>(n & 0xff);
            n >>= 8;
        }
        buf_.append(be, sizeof be);
    }
    void part(std::string_view bytes) {
        length(bytes.size());
        raw(bytes);
    }
    void lower_part(std::string_view bytes) {
        length(bytes.size());
        for (char c : bytes) buf_.push_back(base::ascii_lower(c));
    }
    Key finish() {
        const base::Sha256Digest d = base::sha256(std::string_view(buf_));
        // The digest is already taken, so a buffer grown past 64 KiB can go; one long input then
        // does not hold its memory for the life of the thread.
        if (buf_.capacity() > 64 * 1024) buf_ = std::string();
        return d;
    }

private:
    static std::string& buffer() {
        thread_local std::string b;
        return b;
    }
    std::string& buf_;
};

bool is_tag_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == ':' || c == '/' || c == '-';
}

}  // namespace

Duration Duration::from(std::chrono::nanoseconds d) {
    if (d.count() <= 0) return {};
    return {static_cast<std::uint64_t>(d.count() / 1'000'000'000),
            static_cast<std::uint32_t>(d.count() % 1'000'000'000)};
}

Duration Duration::plus(Duration other) const {
    std::uint64_t s = seconds + other.seconds;
    // An unsigned sum smaller than one of its operands has wrapped.
    if (s < seconds) return max();
    std::uint32_t n = nanos + other.nanos;
    // With both nanos below one second a single carry is enough: {1, 700'000'000} plus {2,
    // 600'000'000} gives {4, 300'000'000}.
    if (n >= 1'000'000'000) {
        n -= 1'000'000'000;
        if (s == UINT64_MAX) return max();
        ++s;
    }
    return {s, n};
}

Key base_key(std::uint64_t revision, std::string_view scope, std::string_view scheme, std::string_view authority,
             std::string_view target) {
    Hasher h;
    const std::string rev = std::to_string(revision);
    h.part(rev);
    h.part(scope);
    h.lower_part(scheme);
    h.lower_part(authority);
    h.part(target);
    return h.finish();
}

std::optional<std::vector<std::string>> vary_names(const http::Headers& response) {
    std::vector<std::string> names;
    bool bad = false;
    response.for_each_value(http::Token::vary, [&](std::string_view value) {
        if (bad) return;
        if (!http::is_textual(value)) {
            bad = true;
            return;
        }
        base::for_each_piece(value, ',', [&](std::string_view element) {
            if (element.empty() || element == "*" || !http::is_valid_header_name(element)) {
                bad = true;
                return false;
            }
            names.push_back(base::to_lower_ascii(element));
            return true;
        });
    });
    if (bad) return std::nullopt;
    // std::unique drops only neighbouring repeats, so the sort must come first. It also makes
    // variant_key independent of the order in which the response lists its names.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    if (names.size() > 64) return std::nullopt;
    return names;
}

Key variant_key(const Key& base, const std::vector<std::string>& vary, const http::Headers& request) {
    if (vary.empty()) return base;
    Hasher h;
    h.raw("ZelGate-Vary-v1");
    h.raw(std::string_view(reinterpret_cast<const char*>(base.data()), base.size()));
    for (const std::string& name : vary) {
        h.part(name);
        const http::HeaderName header(name);
        // The count goes in before the values, so a missing header (count 0) and a header with one
        // empty value (count 1, then length 0) give different keys.
        h.length(request.count(header));
        request.for_each_value(header, [&](std::string_view value) { h.part(value); });
    }
    return h.finish();
}

std::vector<std::string> cache_tags(const http::Headers& response) {
    std::vector<std::string> tags;
    for (std::size_t i = response.find("cache-tag"); i != http::Headers::npos; i = response.find("cache-tag", i + 1)) {
        const std::string_view value = response.value_at(i);
        if (!http::is_textual(value)) continue;
        std::size_t pos = 0;
        // pos may equal the size after a trailing separator: "a," yields "a", then an empty piece
        // at position 2, which is skipped before the loop ends.
        while (pos <= value.size()) {
            const std::size_t end = value.find_first_of(", \t\n\f\r", pos);
            const std::string_view piece =
                base::trim_ascii(value.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos),
                                 base::kAsciiWhitespace);
            // A piece that fails a test is skipped alone, whereas one bad member makes vary_names
            // give up the whole list.
            if (!piece.empty() && piece.size() <= 128 && std::all_of(piece.begin(), piece.end(), is_tag_char) &&
                std::find(tags.begin(), tags.end(), piece) == tags.end()) {
                tags.emplace_back(piece);
                if (tags.size() == 64) return tags;
            }
            if (end == std::string_view::npos) break;
            pos = end + 1;
        }
    }
    return tags;
}

std::string key_hex(const Key& key) { return base::to_hex(std::span<const std::uint8_t>(key)); }

std::optional<Key> parse_key_hex(std::string_view text) {
    if (text.size() != 64) return std::nullopt;
    Key k;
    for (std::size_t i = 0; i < 32; ++i) {
        const int hi = base::hex_value(text[2 * i]);
        const int lo = base::hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // Two digits make one byte: "1f" gives 1 * 16 + 15 = 31.
        k[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return k;
}

std::string body_sha256(std::string_view body) {
    const base::Sha256Digest d = base::sha256(body);
    return base::to_hex(std::span<const std::uint8_t>(d));
}

std::uint64_t to_ms(std::chrono::system_clock::time_point t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    if (ns <= 0) return 0;
    return static_cast<std::uint64_t>(ns) / 1'000'000;
}

std::uint64_t now_ms() { return to_ms(std::chrono::system_clock::now()); }

}  // namespace cache
