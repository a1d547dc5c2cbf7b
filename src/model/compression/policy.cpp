/*
 * Decides whether one response is compressed and with which coding, then rewrites its headers to
 * match. decide() first asks eligible() whether the status, method and headers allow compression,
 * then lets negotiate() pick a coding from Accept-Encoding, then asks worth_compressing() about
 * size and type. Its Decision goes to apply_headers(), which adds the vary value and, for a real
 * coding, calls mark_encoded(). The functions share no state; the body is never touched here, only
 * its length is taken into account.
 */
#include "model/compression/policy.h"

#include <array>
#include <charconv>

#include "base/ascii.h"
#include "base/tokens.h"

#include "http/extensions.h"
#include "http/headers.h"
#include "http/method.h"

namespace compression {

namespace {

using base::iequals_ascii;
using http::trim_ows;

// A value that tests may read: tab and 0x20..0x7E only; anything else counts as absent.
std::string_view usable(std::string_view value) { return http::is_textual(value) ? value : std::string_view(); }

// A missing header and one with unusable bytes both come back as an empty view, so callers need a
// single test for "no value".
std::string_view first_usable(const http::Headers& headers, http::HeaderName name) {
    const auto value = headers.get(name);
    return value ? usable(*value) : std::string_view();
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && iequals_ascii(text.substr(0, prefix.size()), prefix);
}

bool contains_ignoring_case(std::string_view text, std::string_view needle) {
    if (needle.size() > text.size()) return false;
    for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) {
        if (iequals_ascii(text.substr(i, needle.size()), needle)) return true;
    }
    return false;
}

// Calls f(item) for every comma-separated item of every usable value of a name, trimmed.
template <typename F>
bool any_list_item(const http::Headers& headers, http::HeaderName name, F&& f) {
    // The callback returns nothing and so cannot end the walk over the values; this flag makes
    // later values a no-op and keeps a later miss from overwriting an earlier hit.
    bool found = false;
    headers.for_each_value(name, [&](std::string_view value) {
        if (found || !http::is_textual(value)) return;
        found = base::any_piece(value, ',', f);
    });
    return found;
}

// Decimal digits with an optional leading "+", fitting 64 bits.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
    // std::from_chars accepts no leading "+", so it is stripped by hand, once: "+12" reads as 12,
    // while "++12" is refused.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t out = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // The end check refuses trailing text such as "12a", and the error code covers overflow:
    // 18446744073709551616 is one too many for 64 bits.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return out;
}

std::optional<std::uint64_t> content_length(const http::Headers& headers) {
    const auto value = headers.get(http::Token::content_length);
    if (!value || !http::is_textual(*value)) return std::nullopt;
    return parse_decimal(*value);
}

// A q-value in thousandths: "q=" or "Q=", "0" or "1", optionally "." and up to three digits,
// at most 1. Anything else is refused.
std::optional<int> parse_qvalue(std::string_view text) {
    // The length test guarantees at least one character after "q=", so reading text[0] after the
    // prefix is removed stays in bounds.
    if (text.size() < 3 || (text[0] != 'q' && text[0] != 'Q') || text[1] != '=') return std::nullopt;
    text.remove_prefix(2);
    if (text[0] != '0' && text[0] != '1') return std::nullopt;
    int value = (text[0] - '0') * 1000;
    text.remove_prefix(1);
    if (!text.empty()) {
        if (text[0] != '.') return std::nullopt;
        text.remove_prefix(1);
        if (text.size() > 3) return std::nullopt;
        // Each digit weighs a tenth of the one before: "q=0.85" gives 0 + 8*100 + 5*10 = 850. A
        // bare "q=1." also passes, as 1000.
        int scale = 100;
        for (char c : text) {
            if (c < '0' || c > '9') return std::nullopt;
            value += (c - '0') * scale;
            scale /= 10;
        }
    }
    // The first digit may be 1 with any decimals up to here, so "q=1.001" arrives as 1001 and is
    // refused.
    if (value > 1000) return std::nullopt;
    return value;
}

// A coding switched off in the settings looks the same as an unknown name, so negotiate() skips
// both. Identity needs no setting, and "*" is not recognised.
std::optional<Coding> recognise(std::string_view name, const Settings& settings) {
    if (iequals_ascii(name, "gzip") || iequals_ascii(name, "x-gzip")) {
        return settings.gzip ? std::optional(Coding::gzip) : std::nullopt;
    }
    if (iequals_ascii(name, "deflate")) return settings.deflate ? std::optional(Coding::deflate) : std::nullopt;
    if (iequals_ascii(name, "br")) return settings.br ? std::optional(Coding::br) : std::nullopt;
    if (iequals_ascii(name, "zstd")) return settings.zstd ? std::optional(Coding::zstd) : std::nullopt;
    if (iequals_ascii(name, "identity")) return Coding::identity;
    return std::nullopt;
}

// Tie-break order for equal q-values. It is kept apart from the enum's numeric order, in which
// deflate comes last and would win.
int rank(Coding coding) {
    switch (coding) {
        case Coding::zstd: return 4;
        case Coding::br: return 3;
        case Coding::gzip: return 2;
        case Coding::deflate: return 1;
        case Coding::identity: return 0;
    }
    return 0;
}

// Informational, 204 and 304 responses carry no body, so there is nothing to compress.
bool never_compressed_status(std::uint16_t status) {
    return (status >= 100 && status <= 199) || status == 204 || status == 304;
}

}  // namespace

std::string_view token(Coding coding) {
    switch (coding) {
        case Coding::identity: return "identity";
        case Coding::gzip: return "gzip";
        case Coding::br: return "br";
        case Coding::zstd: return "zstd";
        case Coding::deflate: return "deflate";
    }
    return "identity";
}

// Compares against token(), so reading and writing share one spelling of each name. A list such as
// "gzip, br" matches no single token and gives none, and so does the alias "x-gzip" that
// recognise() accepts.
AppliedEncoding AppliedEncoding::from_header(std::string_view content_encoding) {
    const std::string_view value = trim_ows(content_encoding);
    // Only ASCII case is folded: a value with any other difference maps to none.
    for (Coding coding : {Coding::gzip, Coding::br, Coding::zstd, Coding::deflate}) {
        if (iequals_ascii(value, token(coding))) return {coding};
    }
    return {};
}

// A readable Content-Length takes precedence over the body length. With min_bytes 1024, a size of
// 1023 fails and 1024 passes.
bool MinimumSize::passes(const http::Headers& response, std::optional<std::uint64_t> exact_body_length) const {
    std::optional<std::uint64_t> size = content_length(response);
    if (!size) size = exact_body_length;
    return !size || *size >= min_bytes;
}

bool private_or_no_transform(const http::Headers& headers) {
    if (headers.contains(http::Token::set_cookie)) return true;
    return any_list_item(headers, http::Token::cache_control, [](std::string_view item) {
        // Cuts off any argument, so private="set-cookie" still counts as private. Without "=",
        // find gives npos and the whole item is kept.
        const std::string_view directive = trim_ows(item.substr(0, item.find('=')));
        return iequals_ascii(directive, "private") || iequals_ascii(directive, "no-transform") ||
               iequals_ascii(directive, "no-store");
    });
}

bool no_transform(const http::Headers& headers) {
    return any_list_item(headers, http::Token::cache_control,
                         [](std::string_view item) { return iequals_ascii(item, "no-transform"); });
}

bool compressible_content_type(std::string_view content_type) {
    // Must come before the "text/" test, which would otherwise accept event streams.
    if (starts_with_ignoring_case(content_type, "text/event-stream")) return false;
    if (starts_with_ignoring_case(content_type, "text/")) return true;
    static constexpr std::array<std::string_view, 5> kPrefixes = {
        "application/json", "application/javascript", "application/xml", "application/wasm", "image/svg+xml"};
    for (std::string_view prefix : kPrefixes) {
        if (starts_with_ignoring_case(content_type, prefix)) return true;
    }
    // Parameters are dropped before the suffix test: "application/problem+json; charset=utf-8" is
    // judged as "application/problem+json".
    const std::string_view essence = content_type.substr(0, content_type.find(';'));
    auto ends_with = [&](std::string_view suffix) {
        return essence.size() >= suffix.size() && iequals_ascii(essence.substr(essence.size() - suffix.size()), suffix);
    };
    return ends_with("+json") || ends_with("+xml");
}

// Each test can only refuse. For most headers mere presence decides, whatever the value; a missing
// or unusable Content-Type ends as an empty view, which is not compressible.
bool eligible(std::uint16_t status, const http::Headers& response_headers, const http::Extensions& response_extensions,
              const http::Method& request_method, const http::Headers& request_headers, const Settings& settings) {
    if (response_extensions.contains<Skip>()) return false;
    if (private_or_no_transform(response_headers)) return false;
    if (!settings.any_enabled()) return false;
    if (request_method == http::MethodKind::head) return false;
    if (never_compressed_status(status)) return false;
    for (http::Token name :
         {http::Token::content_encoding, http::Token::content_range, http::Token::set_cookie, http::Token::upgrade}) {
        if (response_headers.contains(name)) return false;
    }
    for (http::Token name : {http::Token::range, http::Token::authorization, http::Token::cookie}) {
        if (request_headers.contains(name)) return false;
    }
    if (no_transform(request_headers) || no_transform(response_headers)) return false;
    return compressible_content_type(first_usable(response_headers, http::Token::content_type));
}

// For "gzip, br;q=0.8, zstd" with all three enabled, gzip is taken at 1000, br loses at 800, and
// zstd ties at 1000 but wins on rank 4 against 2. Identity takes part too, so "identity,
// gzip;q=0.5" yields identity.
Coding negotiate(const http::Headers& request_headers, const Settings& settings) {
    Coding best = Coding::identity;
    int best_q = 0;  // nothing chosen yet
    any_list_item(request_headers, http::Token::accept_encoding, [&](std::string_view item) {
        const std::size_t semicolon = item.find(';');
        const std::string_view name = trim_ows(item.substr(0, semicolon));
        const auto coding = recognise(name, settings);
        if (!coding) return false;
        int q = 1000;
        if (semicolon != std::string_view::npos) {
            const auto parsed = parse_qvalue(trim_ows(item.substr(semicolon + 1)));
            // A malformed parameter drops the whole item instead of falling back to the default
            // weight of 1000.
            if (!parsed) return false;
            q = *parsed;
        }
        // Zero means the client refuses the coding. Without this exit, "gzip;q=0" would tie with
        // the initial best_q of 0 and win on rank.
        if (q == 0) return false;
        if (q > best_q || (q == best_q && rank(*coding) > rank(best))) {
            best = *coding;
            best_q = q;
        }
        // Returning false, here and in the exits above, keeps the search going, so later items can
        // still beat the current best.
        return false;
    });
    return best;
}

bool worth_compressing(const http::Headers& response_headers, std::optional<std::uint64_t> exact_body_length,
                       const Settings& settings) {
    if (response_headers.contains(http::Token::content_encoding)) return false;
    if (response_headers.contains(http::Token::content_range)) return false;

    // The floor prefers the exact body length, while MinimumSize prefers Content-Length. If the
    // two differ, each has to pass its own test: an exact length of 20 is refused here even when
    // Content-Length says 5000.
    const std::optional<std::uint64_t> size = exact_body_length ? exact_body_length : content_length(response_headers);
    if (size && *size < kMinMinBytes) return false;
    if (!MinimumSize{settings.min_bytes}.passes(response_headers, exact_body_length)) return false;

    const std::string_view type = first_usable(response_headers, http::Token::content_type);
    // "application/grpc-web" also begins with "application/grpc", hence the exception.
    if (type.starts_with("application/grpc") && !type.starts_with("application/grpc-web")) return false;
    if (type.starts_with("image/") && !type.starts_with("image/svg+xml")) return false;
    if (type.starts_with("text/event-stream")) return false;
    return true;
}

Decision decide(std::uint16_t status, const http::Headers& response_headers,
                const http::Extensions& response_extensions, std::optional<std::uint64_t> exact_body_length,
                const http::Method& request_method, const http::Headers& request_headers, const Settings& settings) {
    if (!eligible(status, response_headers, response_extensions, request_method, request_headers, settings)) return {};
    const Coding coding = negotiate(request_headers, settings);
    // Checked before the identity case, so a response not worth compressing for any client gets no
    // vary value.
    if (!worth_compressing(response_headers, exact_body_length, settings)) return {};
    // Another client's Accept-Encoding could have led to compression, so caches must still be told
    // that the response varies.
    if (coding == Coding::identity) return {Decision::Action::vary_only, Coding::identity};
    return {Decision::Action::compress, coding};
}

void add_vary_accept_encoding(http::Headers& response_headers) {
    bool present = false;
    response_headers.for_each_value(http::Token::vary, [&](std::string_view value) {
        if (contains_ignoring_case(value, "accept-encoding")) present = true;
    });
    // Appended only after the walk has ended, so the headers are not changed while they are being
    // iterated.
    if (!present) response_headers.append(http::Token::vary, "accept-encoding");
}

AppliedEncoding mark_encoded(http::Headers& response_headers, Coding coding) {
    // Ranges and the old length refer to the uncompressed bytes, and the encoded length is not
    // known at this point.
    response_headers.remove(http::Token::accept_ranges);
    response_headers.remove(http::Token::content_length);
    response_headers.set(http::Token::content_encoding, token(coding));

    const AppliedEncoding applied = AppliedEncoding::from_header(token(coding));
    // A strong ETag promises identical bytes, which no longer holds after encoding: "abc" in
    // quotes becomes W/"abc". One that is already weak stays as it is.
    if (const auto etag = response_headers.get(http::Token::etag);
        etag && http::is_textual(*etag) && !etag->starts_with("W/")) {
        std::string weak = "W/";
        weak += *etag;
        response_headers.set(http::Token::etag, weak);
    }
    // These digests were computed over the bytes before encoding and would no longer match.
    for (std::string_view name : {"content-md5", "digest", "content-digest"}) response_headers.remove(name);
    return applied;
}

std::optional<AppliedEncoding> apply_headers(http::Headers& response_headers, const Decision& decision) {
    if (decision.action == Decision::Action::leave) return std::nullopt;
    add_vary_accept_encoding(response_headers);
    // Also stops a Decision of compress with identity, which would otherwise lose its length and
    // be labelled "identity".
    if (decision.action != Decision::Action::compress || decision.coding == Coding::identity) return std::nullopt;
    return mark_encoded(response_headers, decision.coding);
}

}  // namespace compression
