/*
 * Reads a request body under a size limit and turns each refusal into an HTTP answer. read_body
 * checks the content type, then the size hint, then the bytes frame by frame, so a refusal comes
 * as early as it can be known. The kind chosen there or in refusal_of later picks the status, in
 * one of two answer styles.
 */
#include "admin/body.h"

#include "admin/api_error.h"
#include "base/ascii.h"

namespace admin {

namespace {

http::Response plain(std::uint16_t status, std::string text) {
    http::Response response;
    response.status = status;
    response.headers.set(http::Token::content_type, "text/plain; charset=utf-8");
    response.body = http::Body::from_string(std::move(text));
    return response;
}

}  // namespace

bool json_content_type(const http::Headers& headers) {
    const auto value = headers.get(http::Token::content_type);
    if (!value) return false;
    std::string type = base::to_lower_ascii(value->substr(0, value->find(';')));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.erase(0, 1);
    if (type == "application/json") return true;
    // The prefix has 12 characters and the suffix 5, so a size over 17 demands something between
    // them: "application/a+json" (18) passes, "application/+json" (17) does not.
    return type.starts_with("application/") && type.ends_with("+json") && type.size() > 17;
}

asio::awaitable<std::expected<base::SecretBuffer, BodyRefusal>> read_body(http::Request& request) {
    using Kind = BodyRefusal::Kind;
    if (!json_content_type(request.headers)) co_return std::unexpected(BodyRefusal{Kind::content_type, {}});
    const auto* marker = request.extensions.get<BodyLimit>();
    const std::size_t limit = marker ? marker->bytes : kDefaultBodyLimit;
    if (request.body.size_hint().lower > limit) co_return std::unexpected(BodyRefusal{Kind::too_large, {}});
    base::SecretBuffer out;
    if (auto exact = request.body.size_hint().exact()) out.reserve(*exact);
    for (;;) {
        auto frame = co_await request.body.next();
        if (!frame) co_return std::unexpected(BodyRefusal{Kind::unreadable, frame.error().joined()});
        // The first frame without data ends the body; an empty body gives an empty buffer.
        if (!frame->is_data()) break;
        // out never grows past limit, so the subtraction cannot wrap. With a limit of 10 and 8
        // bytes held, a frame of 2 fits and one of 3 is refused before it is copied.
        if (frame->data.size() > limit - out.size()) co_return std::unexpected(BodyRefusal{Kind::too_large, {}});
        out.append(frame->data);
    }
    co_return std::move(out);
}

namespace detail {

BodyRefusal refusal_of(const json::ReadError& error) {
    return BodyRefusal{
        error.kind == json::ReadError::Kind::syntax ? BodyRefusal::Kind::syntax : BodyRefusal::Kind::shape,
        error.text()};
}

}  // namespace detail

// Unreadable bodies, bad syntax and wrong shape all keep the 400.
http::Response BodyRefusal::auth_answer() const {
    std::uint16_t status = 400;
    if (kind == Kind::content_type) status = 415;
    if (kind == Kind::too_large) status = 413;
    return ApiError{"auth.invalid_request", status}.into_response();
}

http::Response BodyRefusal::plain_answer() const {
    switch (kind) {
        case Kind::content_type: return plain(415, "Expected request with `Content-Type: application/json`");
        case Kind::too_large: return plain(413, "Failed to buffer the request body: length limit exceeded");
        case Kind::unreadable: return plain(400, "Failed to buffer the request body: " + detail);
        case Kind::syntax: return plain(400, "Failed to parse the request body as JSON: " + detail);
        case Kind::shape: return plain(422, "Failed to deserialize the JSON body into the target type: " + detail);
    }
    return plain(400, "Failed to parse the request body as JSON");
}

}  // namespace admin
