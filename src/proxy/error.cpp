#include "proxy/error.h"

#include "pages/builtin.h"
#include "proxy/markers.h"

namespace proxy {

bool has_builtin_page(std::uint16_t status) { return !pages::error_template(status).empty(); }

http::Response error(std::uint16_t status, std::string_view text) {
    http::Response response;
    response.status = status;
    if (has_builtin_page(status)) {
        response.body = pages::builtin_error_page(status);
        response.headers.append(http::Token::content_type, "text/html; charset=utf-8");
        response.headers.append(http::Token::x_content_type_options, "nosniff");
    } else {
        response.body = http::Body::from_static(text);
        response.headers.append(http::Token::content_type, "text/plain; charset=utf-8");
    }
    response.headers.append(http::Token::cache_control, "no-store");
    response.extensions.insert_new(LocalGeneratedResponse{});
    return response;
}

}  // namespace proxy
