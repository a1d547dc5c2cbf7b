#include "http/hop_by_hop.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include <boost/container/small_vector.hpp>

#include "base/ascii.h"
#include "base/tokens.h"
#include "http/header_names.h"

namespace http {
namespace {

// Per well-known name: whether the proxy sets or removes it on a request it sends upstream
// (besides the hop-by-hop names), and whether it may never pass as a trailer (RFC 9110 section
// 6.5.1: framing, routing, authentication, request modifiers, response control data, the
// content's processing; and the proxy's own forwarding fields).
enum : std::uint8_t { kProxyOwned = 1, kNotTrailer = 2 };

constexpr std::array<std::uint8_t, kTokenCount> kTraits = [] {
    std::array<std::uint8_t, kTokenCount> traits{};
    using T = Token;
    for (const T t : {T::host, T::forwarded, T::x_forwarded_for, T::x_forwarded_host, T::x_forwarded_port,
                      T::x_forwarded_proto, T::x_forwarded_uri, T::x_real_ip, T::x_request_id}) {
        traits[static_cast<std::size_t>(t)] |= kProxyOwned | kNotTrailer;
    }
    for (const T t : {T::age,
                      T::authorization,
                      T::cache_control,
                      T::cdn_cache_control,
                      T::cf_connecting_ip,
                      T::content_encoding,
                      T::content_length,
                      T::content_range,
                      T::content_type,
                      T::cookie,
                      T::date,
                      T::expect,
                      T::expires,
                      T::http2_settings,
                      T::if_match,
                      T::if_modified_since,
                      T::if_none_match,
                      T::if_range,
                      T::if_unmodified_since,
                      T::location,
                      T::max_forwards,
                      T::pragma,
                      T::range,
                      T::retry_after,
                      T::set_cookie,
                      T::surrogate_control,
                      T::vary,
                      T::www_authenticate}) {
        traits[static_cast<std::size_t>(t)] |= kNotTrailer;
    }
    return traits;
}();

std::uint8_t traits_of(Token token) { return kTraits[static_cast<std::size_t>(token)]; }

// Names the proxy writes or removes whatever their suffix.
bool owned_prefix(std::string_view lower_name) {
    return lower_name.starts_with("x-forwarded-") || lower_name.starts_with("x-original-");
}

// Whether a lower-case `name` holding a "_" reads as a field the proxy owns once "_" is "-".
bool underscore_alias(std::string_view name) {
    std::string dashed(name);
    std::replace(dashed.begin(), dashed.end(), '_', '-');
    const Token token = lookup_token(dashed);
    return (token_flags(token) & kHopByHop) != 0 || (traits_of(token) & kProxyOwned) != 0 || owned_prefix(dashed);
}

}  // namespace

void strip_hop_by_hop(Headers& headers) {
    // The hop-by-hop flag marks exactly the fixed list (connection, keep-alive, proxy-connection,
    // transfer-encoding, upgrade, trailer, te, proxy-authenticate, proxy-authorization). Without
    // any of them there is no Connection field either, so nothing to remove.
    if (!headers.any_flag(kHopByHop)) return;
    // One pass over the map. The names the Connection values list are read first, as views, which
    // stay valid while remove_if runs its predicate.
    boost::container::small_vector<std::string_view, 4> nominated;
    headers.for_each_value(Token::connection, [&](std::string_view value) {
        if (!is_textual(value)) return;
        base::for_each_piece(value, ',', [&](std::string_view token) {
            if (is_valid_header_name(token)) nominated.push_back(token);
        });
    });
    headers.remove_if([&](const Headers::Field& field) {
        if (field.flags() & kHopByHop) return true;
        for (const std::string_view name : nominated) {
            if (base::iequals_ascii(name, field.name)) return true;
        }
        return false;
    });
}

void strip_underscore_aliases(Headers& headers) {
    headers.remove_if([](const Headers::Field& field) {
        // Names of the table never hold "_": only names outside it need a look.
        return field.token == Token::none && field.name.find('_') != std::string_view::npos &&
               underscore_alias(field.name);
    });
}

void strip_trailer_fields(Headers& trailers) {
    trailers.remove_if([](const Headers::Field& field) {
        if (field.token != Token::none) {
            return (field.flags() & kHopByHop) != 0 || (traits_of(field.token) & kNotTrailer) != 0;
        }
        return owned_prefix(field.name) ||
               (field.name.find('_') != std::string_view::npos && underscore_alias(field.name));
    });
}

bool requests_upgrade(const Headers& headers) {
    return headers.contains(Token::upgrade) || headers.has_token(Token::connection, "upgrade");
}

}  // namespace http
