/*
 * Builds the administration answers and holds the small readers for header values and path
 * segments. reject and logged_out go through json_answer, and unauthorized falls back to reject,
 * so JSON answers get their content type in one place. No state is kept between calls. secure
 * overwrites headers, so it must run after the code that fills the response, or later changes
 * would undo it.
 */
#include "admin/responses.h"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "auth/cookie.h"
#include "base/hex.h"
#include "base/utf8.h"

namespace admin {

http::Response reject(std::uint16_t status, std::string_view code) {
    boost::json::object object;
    object["error"] = code;
    // The serializer escapes code, so the body stays valid JSON whatever characters it contains.
    return json_answer(boost::json::serialize(object), status);
}

http::Response json_answer(std::string body, std::uint16_t status) {
    http::Response response;
    response.status = status;
    response.headers.set(http::Token::content_type, "application/json");
    response.body = http::Body::from_string(std::move(body));
    return response;
}

void secure(http::Response& response) {
    auto& h = response.headers;
    h.set(http::Token::cache_control, "private, no-store, no-cache");
    h.set("x-content-type-options", "nosniff");
    h.set("referrer-policy", "no-referrer");
    h.set("x-frame-options", "DENY");
    h.set("content-security-policy", kPanelPolicy);
    h.set("permissions-policy", "camera=(), microphone=(), geolocation=()");
    h.remove(http::Token::server);
    h.remove("x-powered-by");
}

http::Response unauthorized(const http::Method& method, std::string_view path) {
    const bool read = method == http::MethodKind::get || method == http::MethodKind::head;
    // Only these paths redirect, since a person opens them in a browser; 303 has the client fetch
    // the new location with GET.
    if (read && (path == "/docs" || path == "/docs/")) {
        http::Response response;
        response.status = 303;
        response.headers.set(http::Token::location, "/?next=docs");
        return response;
    }
    return reject(401, "auth.required");
}

bool visible_ascii(std::string_view value) {
    for (unsigned char c : value) {
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    }
    return true;
}

std::optional<std::string_view> single_header(const http::Headers& headers, http::HeaderName name) {
    // Absent, repeated and malformed headers all give nothing, so a caller that allows absence
    // must test contains first.
    const auto value = headers.single(name);
    if (!value || !visible_ascii(*value)) return std::nullopt;
    return value;
}

http::Response logged_out(bool secure_cookie) {
    http::Response response = json_answer(R"({"logged_out":true})");
    response.headers.remove(http::Token::set_cookie);
    response.headers.append(http::Token::set_cookie, auth::cleared_session_cookie(secure_cookie));
    return response;
}

}  // namespace admin

namespace admin {

http::Response plain_text(std::uint16_t status, std::string text) {
    http::Response response;
    response.status = status;
    response.headers.set(http::Token::content_type, "text/plain; charset=utf-8");
    response.body = http::Body::from_string(std::move(text));
    return response;
}

std::expected<std::string, std::string> percent_decode_segment(std::string_view segment) {
    std::string out;
    out.reserve(segment.size());
    for (std::size_t i = 0; i < segment.size(); ++i) {
        if (segment[i] != '%') {
            out.push_back(segment[i]);
            continue;
        }
        // Both digits must lie inside the segment: "%4" has size 2 and fails at i = 0, while "%41"
        // has size 3 and gives "A".
        if (i + 2 >= segment.size()) return std::unexpected("invalid percent-encoding");
        const int high = base::hex_value(segment[i + 1]);
        const int low = base::hex_value(segment[i + 2]);
        if (high < 0 || low < 0) return std::unexpected("invalid percent-encoding");
        // "%2F" gives 2 * 16 + 15 = 47, a slash, so a path must be split into segments before
        // decoding.
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    // The check waits for the whole result because one character can span several escapes, as in
    // "%C3%A9".
    if (!base::valid_utf8(out)) return std::unexpected("invalid UTF-8 in path segment");
    return out;
}

}  // namespace admin
