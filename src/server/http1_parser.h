#pragma once
// HTTP/1.1 request parsing on Beast's parser: the head goes straight into an http::Request (no
// intermediate field container), body bytes come out as views of the caller's buffer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>

#include "http/message.h"

namespace server {

namespace beast = boost::beast;

class RequestParser final : public beast::http::basic_parser<true> {
public:
    // Fills `request` (method, target, version, headers); trailers of a chunked body are
    // collected separately. More than max_fields header (or trailer) fields fail with
    // beast::http::error::header_limit.
    RequestParser(http::Request& request, std::size_t max_fields);

    // The body bytes delivered by the last put(), if any.
    std::optional<std::string_view> take_body_chunk() {
        auto c = chunk_;
        chunk_.reset();
        return c;
    }
    http::Headers& trailers() { return trailers_; }
    // The request line named a version other than HTTP/1.0 or HTTP/1.1.
    bool bad_version() const { return bad_version_; }

private:
    void on_request_impl(beast::http::verb method, beast::string_view method_str, beast::string_view target,
                         int version, beast::error_code& ec) override;
    void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
    void on_field_impl(beast::http::field f, beast::string_view name, beast::string_view value,
                       beast::error_code& ec) override;
    void on_header_impl(beast::error_code&) override { fields_ = 0; }  // trailers count on their own
    void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
    std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override;
    void on_chunk_header_impl(std::uint64_t size, beast::string_view extensions, beast::error_code& ec) override;
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override;
    void on_finish_impl(beast::error_code&) override {}

    http::Request& request_;
    http::Headers trailers_;
    std::size_t max_fields_;
    std::size_t fields_ = 0;
    std::optional<std::string_view> chunk_;
    bool bad_version_ = false;
};

// Checks of a request head beyond the parser's, made by the connection.

// The search for the end of a request head in the bytes received so far. Every line end is checked
// on the way (a bare LF is refused, as RFC 9112, 2.2 allows) and the request line as soon as it is
// complete, so a malformed head is refused at once instead of waiting for an end it never gets.
// The parser is given a head only once it is complete.
class HeadScanner {
public:
    enum class Result : std::uint8_t { need_more, complete, bare_lf, bad_request_line };

    // Scans the head received so far (the same start each call, longer each time) from where the
    // last call stopped.
    Result scan(std::string_view data);
    void reset() { *this = HeadScanner(); }

    // After `complete`: the head's size with its empty last line.
    std::size_t length() const { return length_; }
    // The request line is complete (and shaped as one); its size without CRLF.
    bool line_seen() const { return line_seen_; }
    std::size_t line_length() const { return line_length_; }

private:
    std::size_t scanned_ = 0;
    std::size_t length_ = 0;
    std::size_t line_length_ = 0;
    bool line_seen_ = false;
};

// "method SP request-target SP HTTP-version" with a version of the form "HTTP/d.d". Anything else,
// an HTTP/0.9 "GET /" among them, is refused as soon as its line is complete.
bool request_line_shaped(std::string_view line);

// The answer to a request whose Transfer-Encoding this server cannot take, or 0 (RFC 9112, 6.1):
// 400 for an HTTP/1.0 message with it and for codings whose last is not a single "chunked" (the
// body length is unknown), 501 for other codings before the final "chunked".
std::uint16_t transfer_coding_status(const http::Request& request);

}  // namespace server
