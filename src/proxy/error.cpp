/*
 * Builds the proxy's own error answers from a reason's table row, which supplies the status, the
 * fallback text and the retry flag.
 */
#include "proxy/error.h"

#include "pages/builtin.h"
#include "proxy/flow.h"

namespace proxy {

bool has_builtin_page(std::uint16_t status) { return !pages::error_template(status).empty(); }

http::Response error(Reason reason) {
    const ReasonRow& answer = row(reason);
    http::Response response;
    response.status = answer.status;
    // The HTML page depends on the status alone, so reasons sharing a status share a page; the
    // row's text is used only without one.
    if (has_builtin_page(answer.status)) {
        response.body = pages::builtin_error_page(answer.status);
        response.headers.append(http::Token::content_type, "text/html; charset=utf-8");
        response.headers.append(http::Token::x_content_type_options, "nosniff");
    } else {
        response.body = http::Body::from_static(answer.text);
        response.headers.append(http::Token::content_type, "text/plain; charset=utf-8");
    }
    response.headers.append(http::Token::cache_control, "no-store");
    if (answer.retry_after) response.headers.append(http::Token::retry_after, "1");
    return response;
}

// Unlike a bare `error(why)`, this also marks the flow as answered locally.
http::Response Flow::refuse(Reason why) {
    origin = Origin::local_error;
    reason = why;
    return error(why);
}

}  // namespace proxy
