#include "upstream/http1_parser.h"

#include <boost/beast/http/error.hpp>

#include "http/beast_fields.h"

namespace upstream {

ResponseParser::ResponseParser(http::Response& response, std::size_t max_fields)
    : response_(response), max_fields_(max_fields) {
    eager(false);
    body_limit(boost::none);
    // Room for a typical head at once instead of growing field by field.
    response_.headers.reserve_typical();
}

void ResponseParser::on_response_impl(int code, beast::string_view, int version, beast::error_code& ec) {
    if (code < 100 || code > 999) {
        ec = beast::http::error::bad_status;
        return;
    }
    response_.status = static_cast<std::uint16_t>(code);
    response_.version = http::Version{static_cast<std::uint8_t>(version / 10), static_cast<std::uint8_t>(version % 10)};
}

void ResponseParser::on_field_impl(beast::http::field field, beast::string_view name, beast::string_view value,
                                   beast::error_code& ec) {
    if (++fields_ > max_fields_) {
        ec = beast::http::error::header_limit;
        return;
    }
    // The parser has checked both: the name is a token, the value holds no control bytes but HTAB.
    http::Headers& target = in_trailers_ ? trailers_ : response_.headers;
    const std::string_view n(name.data(), name.size());
    target.append_unchecked(http::token_of(field, n), n, std::string_view(value.data(), value.size()));
}

std::size_t ResponseParser::on_body_impl(beast::string_view body, beast::error_code&) {
    if (!body.empty()) chunk_ = std::string_view(body.data(), body.size());
    return body.size();
}

std::size_t ResponseParser::on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) {
    if (!body.empty()) chunk_ = std::string_view(body.data(), body.size());
    return body.size();
}

}  // namespace upstream
