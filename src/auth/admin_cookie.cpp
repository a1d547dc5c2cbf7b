#include "auth/admin_cookie.h"

#include "auth/cookie.h"
#include "base/tokens.h"
#include "http/header_names.h"

namespace auth {
namespace {

void join_into(std::string& out, std::string_view piece) {
    if (!out.empty()) out += "; ";
    out += piece;
}

}  // namespace

std::vector<std::string> strip_admin_cookie(http::Headers& headers) {
    std::string kept;
    std::vector<std::string> removed;
    headers.for_each_value(http::Token::cookie, [&](std::string_view value) {
        if (!http::is_textual(value)) return;
        base::for_each_piece(value, ';', [&](std::string_view piece) {
            const std::size_t eq = piece.find('=');
            if (eq == std::string_view::npos) return;
            if (piece.substr(0, eq) == kSessionCookie) {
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
        return eq == std::string_view::npos || http::trim_ows(field.value.substr(0, eq)) == kSessionCookie;
    });
}

}  // namespace auth
