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
    void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override;
    void on_finish_impl(beast::error_code&) override {}

    http::Request& request_;
    http::Headers trailers_;
    std::size_t max_fields_;
    std::size_t fields_ = 0;
    std::optional<std::string_view> chunk_;
    bool bad_version_ = false;
};

}  // namespace server
