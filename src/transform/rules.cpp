/*
 * Answers the transform step's questions from headers, path and body, keeping no state between
 * calls. Header values are cut at their parameters, trimmed and compared without regard to ASCII
 * case. A value that is not textual or not recognised mostly ends in an empty optional instead of
 * a guess. The coding found by supported_encoding is the form decode takes, and the last functions
 * build the tag, Vary and length for a body.
 */
#include "transform/rules.h"

#include <unordered_set>
#include <vector>

#include "base/ascii.h"
#include "base/digest.h"
#include "base/hex.h"
#include "base/tokens.h"

namespace transform {

namespace {

std::string_view trim(std::string_view text) { return http::trim_ows(text); }

// Returns the whole text when c is absent, so a value without parameters needs no special case.
std::string_view before(std::string_view text, char c) {
    const std::size_t at = text.find(c);
    return at == std::string_view::npos ? text : text.substr(0, at);
}

}  // namespace

bool no_transform(const http::Headers& headers) {
    bool found = false;
    headers.for_each_value("cache-control", [&](std::string_view value) {
        // The callback cannot stop the walk, so found turns the remaining calls into no-ops and
        // keeps a later value from overwriting a match.
        if (found || !http::is_textual(value)) return;
        // Cutting at the equals sign lets a directive with an argument, such as no-transform=1,
        // count as well.
        found = base::any_piece(value, ',', [](std::string_view directive) {
            return base::iequals_ascii(trim(before(directive, '=')), "no-transform");
        });
    });
    return found;
}

std::optional<ContentKind> content_type_kind(const http::Headers& headers) {
    const auto value = headers.get("content-type");
    if (!value || !http::is_textual(*value)) return std::nullopt;
    // Drops parameters and case: "Text/HTML; charset=utf-8" becomes text/html.
    const std::string media = base::to_lower_ascii(trim(before(*value, ';')));
    if (media == "text/javascript" || media == "text/ecmascript" || media == "application/javascript" ||
        media == "application/ecmascript") {
        return ContentKind::JavaScript;
    }
    if (media == "text/css") return ContentKind::Css;
    if (media == "text/html" || media == "application/xhtml+xml") return ContentKind::Html;
    if (media == "image/svg+xml") return ContentKind::Svg;
    // The suffix test takes in structured types such as application/ld+json.
    if (media == "text/json" || media == "application/json" || (media.size() >= 5 && media.ends_with("+json"))) {
        return ContentKind::Json;
    }
    return std::nullopt;
}

std::optional<ContentKind> extension_kind(std::string_view path, const Settings& settings) {
    path = before(path, '?');
    const std::size_t slash = path.rfind('/');
    // Only the last segment counts, so the dot in /v1.2/app is no extension, while
    // /app.min.js?v=1.2 gives js.
    const std::string_view segment = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = segment.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == segment.size()) return std::nullopt;
    const std::string extension = base::to_lower_ascii(segment.substr(dot + 1));
    bool listed = false;
    for (const std::string& entry : settings.extensions) {
        if (base::iequals_ascii(entry, extension)) {
            listed = true;
            break;
        }
    }
    // The settings list only admits an extension; the kind comes from the fixed names below, so a
    // listed txt still yields none.
    if (!listed) return std::nullopt;
    if (extension == "js" || extension == "mjs" || extension == "cjs") return ContentKind::JavaScript;
    if (extension == "css") return ContentKind::Css;
    if (extension == "html" || extension == "htm") return ContentKind::Html;
    if (extension == "svg") return ContentKind::Svg;
    if (extension == "json") return ContentKind::Json;
    return std::nullopt;
}

std::optional<compression::Coding> supported_encoding(const http::Headers& headers) {
    const auto value = headers.get("content-encoding");
    if (!value) return compression::Coding::identity;
    if (!http::is_textual(*value)) return std::nullopt;
    // The value is compared as a whole, so a list such as "gzip, br" matches no name and is
    // refused.
    const std::string_view coding = trim(*value);
    if (base::iequals_ascii(coding, "identity")) return compression::Coding::identity;
    if (base::iequals_ascii(coding, "gzip")) return compression::Coding::gzip;
    if (base::iequals_ascii(coding, "deflate")) return compression::Coding::deflate;
    if (base::iequals_ascii(coding, "br")) return compression::Coding::br;
    if (base::iequals_ascii(coding, "zstd")) return compression::Coding::zstd;
    return std::nullopt;
}

base::Result<std::string> decode(std::string_view body, compression::Coding coding, std::uint64_t limit) {
    if (coding == compression::Coding::identity) {
        // A body of exactly limit bytes passes. Nothing is decoded here, so the size is checked
        // before the copy.
        if (body.size() > limit) return base::fail("transform body exceeds configured limit");
        return std::string(body);
    }
    auto decoded = compression::decode(body, coding, limit);
    if (decoded) return std::move(*decoded);
    // Going over the limit gets its own message; other decoder errors keep their text and gain the
    // coding's name as context.
    if (decoded.error().over_limit) return base::fail("decoded transform body exceeds configured limit");
    const std::string_view name = coding == compression::Coding::br ? "brotli" : compression::name(coding);
    return base::fail(std::move(decoded.error().error).context(fmt::format("decode {}", name)));
}

// The tag depends on the body's bytes alone, so equal bodies get equal tags.
std::string transformed_etag(std::string_view body) { return "\"zelgate-" + base::to_hex(base::sha256(body)) + "\""; }

void drop_vary_accept_encoding(http::Headers& headers) {
    const std::vector<std::string_view> values = headers.get_all("vary");
    if (values.empty()) return;
    // Owns its strings, so the names outlive the removal of the header they came from.
    std::vector<std::string> kept;
    std::unordered_set<std::string> seen;  // kept names in lower case
    for (std::string_view value : values) {
        if (!http::is_textual(value)) return;
        const bool wildcard = !base::for_each_piece(value, ',', [&](std::string_view token) {
            if (token == "*") return false;
            if (!token.empty() && !base::iequals_ascii(token, "accept-encoding")) {
                // The first spelling and order win: "Accept-Encoding,Origin" followed by
                // "origin,Accept-Language" leaves "Origin, Accept-Language".
                if (seen.insert(base::to_lower_ascii(token)).second) kept.emplace_back(token);
            }
            return true;
        });
        if (wildcard) return;
    }
    // Reached only once every value has passed, so the early returns above leave the headers
    // untouched.
    headers.remove("vary");
    if (kept.empty()) return;
    std::string joined;
    for (const std::string& token : kept) {
        if (!joined.empty()) joined += ", ";
        joined += token;
    }
    headers.set("vary", joined);
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
    if (value.empty()) return std::nullopt;
    for (char c : value) {
        // Blanks are refused as well, so callers must pass the value without surrounding white
        // space.
        if (c < 0x21 || c > 0x7E) return std::nullopt;
    }
    // Takes one sign only: "+5" gives 5, "++5" fails at the digit test, and "+" alone is empty.
    if (value.front() == '+') value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so n cannot wrap: 18446744073709551615 is accepted, and the
        // same number ending in 6 is refused at its last digit.
        if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
        n = n * 10 + digit;
    }
    return n;
}

}  // namespace transform
