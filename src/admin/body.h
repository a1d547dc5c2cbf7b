#pragma once
// The one JSON body reader of the administration handlers. Order: the content type (JSON or
// an application type with "+json"), the size (a declared length over the limit is refused
// unread, a streamed body is read to the limit plus one byte), then the record. The raw bytes
// are held in a wiping buffer, so request bodies holding passwords leave no copy behind.
//
// Two answer styles: the authentication handlers answer every refusal with
// "auth.invalid_request" (415, 413, 400); the others with the reader's plain texts (415, 413,
// 400 for malformed JSON, 422 for JSON of the wrong shape).

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/secret_buffer.h"
#include "http/message.h"
#include "json/read.h"
#include "json/schema.h"

namespace admin {

namespace asio = boost::asio;

// The default limit of the administration router.
inline constexpr std::size_t kDefaultBodyLimit = 263168;

// Request extension: the body limit of the innermost limit layer the request passed.
struct BodyLimit {
    std::size_t bytes = kDefaultBodyLimit;
};

struct BodyRefusal {
    enum class Kind { content_type, too_large, unreadable, syntax, shape } kind = Kind::unreadable;
    std::string detail;

    // {"error":"auth.invalid_request"} with 415, 413 or 400.
    http::Response auth_answer() const;
    // The plain-text answer: 415, 413, 400 or 422.
    http::Response plain_answer() const;
};

// Whether the content type is application/json or application/<anything>+json (parameters
// allowed, case-insensitive).
bool json_content_type(const http::Headers& headers);

// Reads the whole body under the request's BodyLimit.
asio::awaitable<std::expected<base::SecretBuffer, BodyRefusal>> read_body(http::Request& request);

namespace detail {
BodyRefusal refusal_of(const json::ReadError& error);
// The request body read_json is reading on this thread (empty otherwise): its secrets' decoded
// copies outside it are the JSON reader's scratch.
inline thread_local std::string_view body_being_read;
}  // namespace detail

// The body as a record of T.
template <class T>
asio::awaitable<std::expected<T, BodyRefusal>> read_json(http::Request& request) {
    auto raw = co_await read_body(request);
    if (!raw) co_return std::unexpected(std::move(raw.error()));
    T out{};
    json::ReadError error;
    detail::body_being_read = raw->view();
    const bool ok = json::read_text(raw->view(), out, error, json::TextOptions{json::Input::bytes, true});
    detail::body_being_read = {};
    raw->clear();
    if (!ok) co_return std::unexpected(detail::refusal_of(error));
    co_return std::move(out);
}

}  // namespace admin

// A string member held in a wiping buffer (passwords, tokens). Read from a request body by
// read_json, the text the reader shows lies in the body (a wiping buffer itself) or, when it held
// escapes, in the JSON lexer's scratch buffer, which never moves while a text is read: that copy
// is the read's own memory and is wiped once taken, so no decoded secret outlives the read.
template <>
struct json::Traits<base::SecretBuffer> {
    static bool read(json::Reader& reader, base::SecretBuffer& value) {
        std::string_view text;
        if (!reader.string(text, "a string")) return false;
        value.clear();
        value.append(text);
        const std::string_view body = admin::detail::body_being_read;
        const bool in_body = text.data() >= body.data() && text.data() < body.data() + body.size();
        if (!body.empty() && !in_body) {
            base::wipe({reinterpret_cast<std::uint8_t*>(const_cast<char*>(text.data())), text.size()});
        }
        return true;
    }
    static void write(json::Writer& writer, const base::SecretBuffer& value) { writer.string(value.view()); }
};
