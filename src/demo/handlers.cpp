/*
 * Builds the demo backend's responses, each from nothing but the request or the clock. Most bodies
 * are complete when the function returns: static text, a JSON string or the generated cache text.
 * Two are not: the echo hands the request's own body on unread, and the stream attaches a source
 * that produces its pieces as they are pulled. Shared helpers turn header values, version and
 * target into text that can go into the JSON answer.
 */
#include "demo/handlers.h"

#include <chrono>
#include <memory>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "http/target.h"
#include "json/write.h"
#include "pages/builtin.h"

namespace demo {

namespace {

constexpr std::string_view kCacheLine = "This is an anonymous demo object, fresh for 30 seconds.\n";
constexpr int kCacheLines = 100;
constexpr int kStreamPieces = 8;
constexpr auto kStreamWait = std::chrono::milliseconds(300);

// The first value of a header when every byte is visible ASCII or a tab; "" otherwise.
std::string_view text_value(const http::Headers& headers, http::HeaderName name) {
    // A missing header and a refused one look alike to the caller. One byte outside space to
    // tilde, tab excepted, empties the whole value: "caf" followed by 0xC3 0xA9 gives "", not
    // "caf".
    const auto value = headers.get(name);
    if (!value) return {};
    for (const char c : *value) {
        const auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 0x20 || b > 0x7E)) return {};
    }
    return *value;
}

std::string_view version_name(http::Version version) {
    if (version == http::Version{0, 9}) return "HTTP/0.9";
    return http::version_text(version);
}

// The path of the target without its query: "/" when an origin or absolute target has none,
// "" for the authority form, "*" for the asterisk form.
std::string_view target_path(const http::TargetParts& parts) {
    switch (parts.form) {
        case http::TargetForm::origin:
        case http::TargetForm::absolute: return parts.path.empty() ? std::string_view("/") : parts.path;
        case http::TargetForm::asterisk: return "*";
        default: return {};
    }
}

// Makes its pieces on demand. The count of pieces sent is the only progress it keeps, and both
// next() and is_end_stream() judge the end by it, so they cannot disagree.
class StreamBody final : public http::BodySource {
public:
    asio::awaitable<base::Result<http::Frame>> next() override {
        if (sent_ >= kStreamPieces) co_return http::Frame::make_end();
        // The wait begins when a piece is asked for, so nothing is produced ahead of a slow
        // reader. Eight waits of 300 ms make the whole body take at least 2.4 seconds.
        asio::steady_timer timer(co_await asio::this_coro::executor, kStreamWait);
        boost::system::error_code ec;
        // redirect_error puts a cancelled wait into ec instead of throwing, so it can be answered
        // as a failed Result.
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return base::fail("stream wait cancelled");
        // Raised only after the wait succeeded and before formatting, so the pieces are numbered
        // chunk=1 to chunk=8.
        ++sent_;
        // Kept in a member, so the text outlives this call; the next piece overwrites it.
        piece_ = fmt::format("chunk={} backend=demo streaming=true\n", sent_);
        co_return http::Frame::make_data(piece_);
    }

    // True as soon as the eighth piece is out, before the end frame has been asked for.
    bool is_end_stream() const override { return sent_ >= kStreamPieces; }

private:
    int sent_ = 0;
    std::string piece_;
};

}  // namespace

http::Response index() {
    http::Response response;
    response.headers.set(http::Token::content_type, "text/html; charset=utf-8");
    response.body = http::Body::from_static(pages::welcome_document());
    return response;
}

// Writes the keys in alphabetical order through a writer that appends to `out`, so the string may
// be moved into the body only after the object is closed. A target of "/inspect?a=1" shows as path
// "/inspect" and query "a=1".
http::Response inspect(const http::Request& request) {
    const http::TargetParts target = http::parse_target(request.target);
    std::string out;
    out.reserve(256);
    json::TextWriter json(out, json::TextWriter::Style::compact);
    json.begin_object();
    json.key("backend");
    json.string("demo");
    json.key("forwarded_for");
    json.string(text_value(request.headers, http::Token::x_forwarded_for));
    json.key("forwarded_proto");
    json.string(text_value(request.headers, http::Token::x_forwarded_proto));
    json.key("host");
    json.string(text_value(request.headers, http::Token::host));
    json.key("http_version");
    json.string(version_name(request.version));
    json.key("method");
    json.string(request.method.name());
    json.key("path");
    json.string(target_path(target));
    json.key("query");
    // The flag decides, not the text: an empty query is written as "", while a target without one
    // gives null.
    if (target.has_query) {
        json.string(target.query);
    } else {
        json.null();
    }
    json.key("request_id");
    json.string(text_value(request.headers, http::Token::x_request_id));
    json.end_object();

    http::Response response;
    response.headers.set(http::Token::content_type, "application/json");
    response.body = http::Body::from_string(std::move(out));
    return response;
}

// Takes the request by mutable reference because the body is moved out of it; callers must not use
// that body afterwards. Nothing is read here, so the size of the body does not matter to this
// function.
http::Response echo(http::Request& request) {
    http::Response response;
    if (const auto type = request.headers.get(http::Token::content_type)) {
        response.headers.set(http::Token::content_type, *type);
    }
    response.body = std::move(request.body);
    return response;
}

std::string cache_demo_body(std::uint64_t stamp_ms) {
    std::string body = fmt::format("ZelGate public cache demo. Origin generation time: {} ms\n", stamp_ms);
    // Reserves room for all 100 lines of 56 bytes, 5600 bytes after the stamp line, so the loop
    // does not reallocate.
    body.reserve(body.size() + kCacheLine.size() * kCacheLines);
    for (int i = 0; i < kCacheLines; ++i) body += kCacheLine;
    return body;
}

http::Response cache_demo() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    http::Response response;
    response.headers.set(http::Token::cache_control, "public, max-age=30");
    response.headers.set(http::Token::content_type, "text/plain; charset=utf-8");
    // The count is signed. A clock set before 1970 gives 0 here, where a plain cast would turn -1
    // into a huge stamp.
    response.body = http::Body::from_string(cache_demo_body(ms > 0 ? static_cast<std::uint64_t>(ms) : 0));
    return response;
}

http::Response stream() {
    http::Response response;
    response.headers.set(http::Token::content_type, "text/plain; charset=utf-8");
    response.headers.set(http::Token::cache_control, "no-store");
    // Each response gets a source of its own, so every request starts again at chunk=1.
    response.body = http::Body::from_source(std::make_unique<StreamBody>());
    return response;
}

http::Response fallback() {
    http::Response response;
    response.headers.set(http::Token::content_type, "application/json");
    response.body =
        http::Body::from_static(R"({"backend":"demo","message":"Request reached the separate demo backend."})");
    return response;
}

// HTTP requires a 405 to name the methods allowed, so this list has to agree with the router's
// check for its GET routes.
http::Response method_not_allowed() {
    http::Response response;
    response.status = 405;
    response.headers.set(http::Token::allow, "GET,HEAD");
    return response;
}

}  // namespace demo
