#include "proxy_headers/headers.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include <boost/container/small_vector.hpp>

#include "base/ascii.h"
#include "http/header_names.h"

namespace proxy::headers {
namespace {

// Calls f(piece) for each piece of `value` split at `separator`, each trimmed of spaces and tabs.
template <typename F>
void for_each_piece(std::string_view value, char separator, F&& f) {
    std::size_t start = 0;
    while (true) {
        const std::size_t end = value.find(separator, start);
        f(http::trim_ows(value.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start)));
        if (end == std::string_view::npos) return;
        start = end + 1;
    }
}

// Per well-known name: whether the proxy sets or removes it on a request it sends upstream
// (besides the hop-by-hop names), and whether it may never pass as a trailer (RFC 9110 section
// 6.5.1: framing, routing, authentication, request modifiers, response control data, the
// content's processing; and the proxy's own forwarding fields).
enum : std::uint8_t { kProxyOwned = 1, kNotTrailer = 2 };

constexpr std::array<std::uint8_t, http::kTokenCount> kTraits = [] {
    std::array<std::uint8_t, http::kTokenCount> traits{};
    using T = http::Token;
    for (const T t : {T::host, T::forwarded, T::x_forwarded_for, T::x_forwarded_host, T::x_forwarded_port,
                      T::x_forwarded_proto, T::x_forwarded_uri, T::x_real_ip, T::x_request_id}) {
        traits[static_cast<std::size_t>(t)] |= kProxyOwned | kNotTrailer;
    }
    for (const T t : {T::age, T::authorization, T::cache_control, T::cdn_cache_control, T::cf_connecting_ip,
                      T::content_encoding, T::content_length, T::content_range, T::content_type, T::cookie, T::date,
                      T::expect, T::expires, T::http2_settings, T::if_match, T::if_modified_since, T::if_none_match,
                      T::if_range, T::if_unmodified_since, T::location, T::max_forwards, T::pragma, T::range,
                      T::retry_after, T::set_cookie, T::surrogate_control, T::vary, T::www_authenticate}) {
        traits[static_cast<std::size_t>(t)] |= kNotTrailer;
    }
    return traits;
}();

std::uint8_t traits_of(http::Token token) { return kTraits[static_cast<std::size_t>(token)]; }

// Names the proxy writes or removes whatever their suffix.
bool owned_prefix(std::string_view lower_name) {
    return lower_name.starts_with("x-forwarded-") || lower_name.starts_with("x-original-");
}

// Whether a lower-case `name` holding a "_" reads as a field the proxy owns once "_" is "-".
bool underscore_alias(std::string_view name) {
    std::string dashed(name);
    std::replace(dashed.begin(), dashed.end(), '_', '-');
    const http::Token token = http::lookup_token(dashed);
    return (http::token_flags(token) & http::kHopByHop) != 0 || (traits_of(token) & kProxyOwned) != 0 ||
           owned_prefix(dashed);
}

void join_into(std::string& out, std::string_view piece) {
    if (!out.empty()) out += "; ";
    out += piece;
}

}  // namespace

void strip_hop_by_hop(http::Headers& headers) {
    // The hop-by-hop flag marks exactly the fixed list (connection, keep-alive, proxy-connection,
    // transfer-encoding, upgrade, trailer, te, proxy-authenticate, proxy-authorization). Without
    // any of them there is no Connection field either, so nothing to remove.
    if (!headers.any_flag(http::kHopByHop)) return;
    // One pass over the map. The names the Connection values list are read first, as views, which
    // stay valid while remove_if runs its predicate.
    boost::container::small_vector<std::string_view, 4> nominated;
    headers.for_each_value(http::Token::connection, [&](std::string_view value) {
        if (!http::is_textual(value)) return;
        for_each_piece(value, ',', [&](std::string_view token) {
            if (http::is_valid_header_name(token)) nominated.push_back(token);
        });
    });
    headers.remove_if([&](const http::Headers::Field& field) {
        if (field.flags() & http::kHopByHop) return true;
        for (const std::string_view name : nominated) {
            if (base::iequals_ascii(name, field.name)) return true;
        }
        return false;
    });
}

void strip_underscore_aliases(http::Headers& headers) {
    headers.remove_if([](const http::Headers::Field& field) {
        // Names of the table never hold "_": only names outside it need a look.
        return field.token == http::Token::none && field.name.find('_') != std::string_view::npos &&
               underscore_alias(field.name);
    });
}

void strip_trailer_fields(http::Headers& trailers) {
    trailers.remove_if([](const http::Headers::Field& field) {
        if (field.token != http::Token::none) {
            return (field.flags() & http::kHopByHop) != 0 || (traits_of(field.token) & kNotTrailer) != 0;
        }
        return owned_prefix(field.name) ||
               (field.name.find('_') != std::string_view::npos && underscore_alias(field.name));
    });
}

bool requests_upgrade(const http::Headers& headers) {
    return headers.contains(http::Token::upgrade) || headers.has_token(http::Token::connection, "upgrade");
}

std::vector<std::string> strip_admin_cookie(http::Headers& headers) {
    std::string kept;
    std::vector<std::string> removed;
    headers.for_each_value(http::Token::cookie, [&](std::string_view value) {
        if (!http::is_textual(value)) return;
        for_each_piece(value, ';', [&](std::string_view piece) {
            const std::size_t eq = piece.find('=');
            if (eq == std::string_view::npos) return;
            if (piece.substr(0, eq) == kAdminCookie) {
                removed.emplace_back(piece);
            } else {
                join_into(kept, piece);
            }
        });
    });
    headers.remove(http::Token::cookie);
    if (!kept.empty()) headers.append(http::Token::cookie, kept);
    return removed;
}

void restore_admin_cookie(http::Headers& headers, const std::vector<std::string>& pairs) {
    if (pairs.empty()) return;
    std::string joined;
    headers.for_each_value(http::Token::cookie, [&](std::string_view value) {
        if (http::is_textual(value)) join_into(joined, value);
    });
    for (const std::string& pair : pairs) join_into(joined, pair);
    headers.remove(http::Token::cookie);
    headers.append(http::Token::cookie, joined);
}

void strip_admin_set_cookie(http::Headers& headers) {
    headers.remove_if([](const http::Headers::Field& field) {
        if (!field.is(http::Token::set_cookie)) return false;
        if (!http::is_textual(field.value)) return true;
        const std::size_t eq = field.value.find('=');
        return eq == std::string_view::npos || http::trim_ows(field.value.substr(0, eq)) == kAdminCookie;
    });
}

std::optional<std::string> CookieValuesWithout::next() {
    while (!done_) {
        index_ = started_ ? headers_.find(http::Token::cookie, index_ + 1) : headers_.find(http::Token::cookie);
        started_ = true;
        if (index_ == http::Headers::npos) {
            done_ = true;
            break;
        }
        const std::string_view value = headers_.value_at(index_);
        if (!http::is_textual(value)) return std::string(value);
        std::string out;
        bool first = true;
        for_each_piece(value, ';', [&](std::string_view piece) {
            const std::size_t eq = piece.find('=');
            if (eq != std::string_view::npos && piece.substr(0, eq) == name_) return;
            if (!first) out += "; ";
            out += piece;
            first = false;
        });
        // A trailing empty piece leaves "; " at the end, and a trailing space is not a valid
        // HTTP/2 field value.
        const std::string_view trimmed = http::trim_ows(out);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return std::nullopt;
}

}  // namespace proxy::headers
