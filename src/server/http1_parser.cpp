#include "server/http1_parser.h"

#include <array>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

namespace server {

namespace {

std::optional<http::MethodKind> kind_of(beast::http::verb v) {
    using beast::http::verb;
    switch (v) {
        case verb::get: return http::MethodKind::get;
        case verb::head: return http::MethodKind::head;
        case verb::post: return http::MethodKind::post;
        case verb::put: return http::MethodKind::put;
        case verb::delete_: return http::MethodKind::delete_;
        case verb::connect: return http::MethodKind::connect;
        case verb::options: return http::MethodKind::options;
        case verb::trace: return http::MethodKind::trace;
        case verb::patch: return http::MethodKind::patch;
        default: return std::nullopt;
    }
}

// Beast names every field it knows while parsing; its identifier maps to ours without a second
// lookup of the name.
http::Token token_of(beast::http::field f, std::string_view name) {
    static const auto table = [] {
        constexpr std::size_t n = static_cast<std::size_t>(beast::http::field::xref) + 1;
        std::array<http::Token, n> t{};
        for (std::size_t i = 1; i < n; ++i) {
            const auto text = beast::http::to_string(static_cast<beast::http::field>(i));
            t[i] = http::lookup_token(std::string_view(text.data(), text.size()));
        }
        return t;
    }();
    const auto i = static_cast<std::size_t>(f);
    if (i == 0 || i >= table.size()) return http::lookup_token(name);
    return table[i];
}

}  // namespace

RequestParser::RequestParser(http::Request& request, std::size_t max_fields)
    : request_(request), max_fields_(max_fields) {
    body_limit(boost::none);            // the router applies its own limits while streaming
    header_limit(0xFFFFFFFFu);          // the head size is bounded by the connection's buffer
    eager(false);                       // one step per put(): one body chunk at a time
}

void RequestParser::on_request_impl(beast::http::verb method, beast::string_view method_str,
                                    beast::string_view target, int version, beast::error_code& ec) {
    if (auto kind = kind_of(method)) {
        request_.method = http::Method(*kind);
    } else if (auto parsed = http::Method::parse(std::string_view(method_str.data(), method_str.size()))) {
        request_.method = std::move(*parsed);
    } else {
        ec = beast::http::error::bad_method;
        return;
    }
    if (version != 10 && version != 11) {
        bad_version_ = true;
        ec = beast::http::error::bad_version;
        return;
    }
    request_.version = version == 10 ? http::kHttp10 : http::kHttp11;
    request_.target.assign(target.data(), target.size());
}

void RequestParser::on_field_impl(beast::http::field f, beast::string_view name, beast::string_view value,
                                  beast::error_code& ec) {
    if (++fields_ > max_fields_) {
        ec = beast::http::error::header_limit;
        return;
    }
    const std::string_view n(name.data(), name.size());
    const std::string_view v(value.data(), value.size());
    if (is_header_done()) {
        trailers_.append_unchecked(token_of(f, n), n, v);
    } else {
        request_.headers.append_unchecked(token_of(f, n), n, v);
    }
}

std::size_t RequestParser::on_body_impl(beast::string_view body, beast::error_code&) {
    chunk_ = std::string_view(body.data(), body.size());
    return body.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) {
    chunk_ = std::string_view(body.data(), body.size());
    return body.size();
}

}  // namespace server
