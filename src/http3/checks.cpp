/*
 * Screens a request's header fields for what HTTP/3 forbids and reads its declared length. Both
 * functions use parse_length, so a single length that passes the screening is one declared_length
 * can return.
 */
#include "http3/checks.h"

#include <limits>
#include <string_view>

namespace http3 {

namespace {

std::optional<std::uint64_t> parse_length(std::string_view value) {
    for (unsigned char c : value) {
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
    }
    // One sign is dropped: "+5" is 5, while "+" is left empty and "++5" fails on the second sign.
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    std::uint64_t out = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so out cannot wrap: after 1844674407370955161 a 5 still fits
        // and a 6 is refused.
        if (out > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        out = out * 10 + digit;
    }
    return out;
}

}  // namespace

bool invalid_headers(const http::Headers& headers) {
    for (const auto token : {http::Token::connection, http::Token::keep_alive, http::Token::proxy_connection,
                             http::Token::transfer_encoding, http::Token::upgrade}) {
        if (headers.contains(token)) return true;
    }
    bool bad_te = false;
    // Each value is compared whole and by case, so "trailers, gzip" is refused.
    headers.for_each_value(http::Token::te, [&](std::string_view value) { bad_te = bad_te || value != "trailers"; });
    if (bad_te) return true;
    const std::size_t lengths = headers.count(http::Token::content_length);
    // Repeated lengths are refused even when they agree.
    if (lengths > 1) return true;
    if (lengths == 1 && !parse_length(*headers.get(http::Token::content_length))) return true;
    return false;
}

std::optional<std::uint64_t> declared_length(const http::Headers& headers) {
    const auto value = headers.get(http::Token::content_length);
    if (!value) return std::nullopt;
    return parse_length(*value);
}

}  // namespace http3
