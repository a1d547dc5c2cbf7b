/*
 * Beast calls the handlers while it parses: status line and head fields go into the caller's
 * response, and once the head ends, later fields go to a separate trailer set. One body piece is
 * held at a time until it is taken. The response must outlive the parser.
 */
#pragma once
// Private to src/upstream: HTTP/1.1 response parsing on Beast's parser, straight into an
// http::Response; body bytes come out as views of the caller's buffer.

#include <cstddef>
#include <optional>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>

#include "http/message.h"

namespace upstream {

namespace beast = boost::beast;

class ResponseParser final : public beast::http::basic_parser<false> {
public:
    ResponseParser(http::Response& response, std::size_t max_fields);

    // Hands out the last body piece once and clears it, so a second call gives nothing. Take it
    // before parsing on, because a new piece replaces it, and before the input buffer is reused.
    std::optional<std::string_view> take_body_chunk() {
        auto chunk = chunk_;
        chunk_.reset();
        return chunk;
    }
    http::Headers& trailers() { return trailers_; }

private:
    void on_request_impl(beast::http::verb, beast::string_view, beast::string_view, int, beast::error_code&) override {}
    void on_response_impl(int code, beast::string_view reason, int version, beast::error_code& ec) override;
    void on_field_impl(beast::http::field f, beast::string_view name, beast::string_view value,
                       beast::error_code& ec) override;
    // Restarts the field count, so head and trailers may each have up to max_fields_ fields.
    void on_header_impl(beast::error_code&) override {
        fields_ = 0;
        in_trailers_ = true;
    }
    void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
    std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override;
    void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override;
    void on_finish_impl(beast::error_code&) override {}

    http::Response& response_;
    http::Headers trailers_;
    std::size_t max_fields_;
    std::size_t fields_ = 0;
    bool in_trailers_ = false;
    std::optional<std::string_view> chunk_;
};

}  // namespace upstream
