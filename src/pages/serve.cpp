/*
 * Turns a page record into a response. `render` settles the status first, since the body and its
 * length depend on it; `serve` puts a method check in front, and `replace_error` renders a page
 * over an existing response while carrying some headers across. `literal_ip_authority` stands
 * apart and only examines text.
 */
#include "pages/serve.h"

#include <array>
#include <charconv>
#include <string>
#include <vector>

#include "base/number_text.h"
#include "model/config/authority.h"
#include "net/address.h"
#include "pages/builtin.h"

namespace pages {
namespace {

// HTTP gives these statuses no content, so `render` sends neither a body nor a content-length with
// them.
bool without_body(std::uint16_t status) { return status == 204 || status == 205 || status == 304; }

http::Body body_of(const Page& page, std::uint16_t status) {
    if (without_body(status)) return http::Body();
    switch (page.kind) {
        case Kind::welcome: return http::Body::from_static(welcome_document());
        case Kind::empty: return http::Body();
        case Kind::html: return http::Body::from_string(page.html);
        case Kind::builtin: return builtin_error_page(status);
    }
    // Only a `kind` outside the listed values gets here; the empty body agrees with the 0 from
    // `body_size`.
    return http::Body();
}

// Must mirror `body_of` case by case, because the result is sent as the content-length of that
// body.
std::size_t body_size(const Page& page, std::uint16_t status) {
    if (without_body(status)) return 0;
    switch (page.kind) {
        case Kind::welcome: return welcome_document().size();
        case Kind::empty: return 0;
        case Kind::html: return page.html.size();
        case Kind::builtin: return builtin_error_page_size(status);
    }
    return 0;
}

// An empty port passes. Otherwise the whole text must be a number: "80a" fails because parsing
// stops before the end, "70000" because of the range.
bool port_text(std::string_view port) {
    if (port.empty()) return true;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    return ec == std::errc() && end == port.data() + port.size() && value <= 65535;
}

}  // namespace

http::Response render(const Page& page, std::uint16_t default_status) {
    http::Response out;
    // An out-of-range status is ignored, not clamped: 42 with a default of 404 gives 404.
    out.status = page.status && *page.status >= 100 && *page.status <= 999 ? *page.status : default_status;
    out.body = body_of(page, out.status);
    out.headers.append(http::Token::content_type,
                       page.kind == Kind::empty ? "text/plain; charset=utf-8" : "text/html; charset=utf-8");
    if (!without_body(out.status)) {
        out.headers.append(http::Token::content_length, base::decimal_text(body_size(page, out.status)));
    }
    out.headers.append(http::Token::cache_control, "no-store");
    if (page.kind != Kind::welcome) out.headers.append(http::Token::x_content_type_options, "nosniff");
    return out;
}

http::Response serve(const Page& page, const http::Method& method, std::uint16_t default_status) {
    if (method == http::MethodKind::get || method == http::MethodKind::head) return render(page, default_status);
    http::Response out;
    out.status = 405;
    out.headers.append(http::Token::allow, "GET, HEAD");
    out.headers.append(http::Token::cache_control, "no-store");
    return out;
}

void replace_error(http::Response& response, const Page& page) {
    http::Response rendered = render(page, response.status);
    const std::array kept{http::HeaderName(http::Token::www_authenticate),
                          http::HeaderName(http::Token::proxy_authenticate), http::HeaderName(http::Token::allow),
                          http::HeaderName(http::Token::retry_after)};
    for (const auto& name : kept) {
        // Appending keeps repeated values, such as two `www-authenticate` challenges.
        response.headers.for_each_value(name, [&](std::string_view value) { rendered.headers.append(name, value); });
    }
    // Comes last, because the old status and headers are read above.
    response = std::move(rendered);
}

bool literal_ip_authority(std::string_view authority) {
    if (authority.find('@') != std::string_view::npos) return false;
    const auto split = config::split_authority(authority);
    if (!split || !port_text(split->port)) return false;
    // Brackets left around the host are stripped, so "[::1]" reaches the parser as "::1".
    std::string_view host = split->host;
    while (host.starts_with('[')) host.remove_prefix(1);
    while (host.ends_with(']')) host.remove_suffix(1);
    return net::parse_ip_address(host).has_value();
}

}  // namespace pages
