#include "server/http1_parser.h"

#include <array>
#include <cstdint>
#include <limits>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

#include "base/ascii.h"
#include "base/tokens.h"
#include "http/beast_fields.h"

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

}  // namespace

// "method SP request-target SP HTTP-version". Anything else, an HTTP/0.9 "GET /" among them, is
// refused once its line is complete; the parser checks the parts.
bool request_line_shaped(std::string_view line) {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    static constexpr std::size_t kVersion = 9;  // " HTTP/d.d"
    if (line.size() < kVersion + 3) return false;
    const std::string_view v = line.substr(line.size() - kVersion);
    if (!v.starts_with(" HTTP/") || !digit(v[6]) || v[7] != '.' || !digit(v[8])) return false;
    const std::size_t sp = line.find(' ');
    return sp > 0 && sp + 1 < line.size() - kVersion;
}

// The answer to a request whose Transfer-Encoding this server cannot take, or 0 (RFC 9112,
// 6.1): an HTTP/1.0 message with it and codings whose last is not "chunked" leave the body length
// unknown (400); "chunked" after another coding is a coding this server does not implement (501).
std::uint16_t transfer_coding_status(const http::Request& request) {
    if (!request.headers.contains(http::Token::transfer_encoding)) return 0;
    if (request.version < http::kHttp11) return 400;
    std::size_t codings = 0;
    std::size_t chunked = 0;
    bool last_chunked = false;
    request.headers.for_each_value(http::Token::transfer_encoding, [&](std::string_view value) {
        base::for_each_piece(value, ',', [&](std::string_view item) {
            if (item.empty()) return;  // empty list elements do not count
            ++codings;
            last_chunked = base::iequals_ascii(item, "chunked");
            if (last_chunked) ++chunked;
        });
    });
    if (!last_chunked || chunked > 1) return 400;
    return codings > 1 ? 501 : 0;
}

HeadScanner::Result HeadScanner::scan(std::string_view data) {
    for (std::size_t i = data.find('\n', scanned_); i != std::string_view::npos; i = data.find('\n', i + 1)) {
        scanned_ = i + 1;
        if (i == 0 || data[i - 1] != '\r') return Result::bare_lf;
        if (!line_seen_) {
            if (!request_line_shaped(data.substr(0, i - 1))) return Result::bad_request_line;
            line_seen_ = true;
            line_length_ = i - 1;
        }
        // "\r\n\r\n": every LF before this one was checked to follow a CR
        if (i >= 3 && data[i - 2] == '\n') {
            length_ = i + 1;
            return Result::complete;
        }
    }
    scanned_ = data.size();
    return Result::need_more;
}

RequestParser::RequestParser(http::Request& request, std::size_t max_fields)
    : request_(request), max_fields_(max_fields) {
    body_limit(boost::none);            // the router applies its own limits while streaming
    header_limit(0xFFFFFFFFu);          // the head size is bounded by the connection's buffer
    eager(false);                       // one step per put(): one body chunk at a time
}

void RequestParser::on_request_impl(beast::http::verb method, beast::string_view method_str, beast::string_view target,
                                    int version, beast::error_code& ec) {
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
        trailers_.append_unchecked(http::token_of(f, n), n, v);
    } else {
        request_.headers.append_unchecked(http::token_of(f, n), n, v);
    }
}

void RequestParser::on_chunk_header_impl(std::uint64_t size, beast::string_view extensions, beast::error_code& ec) {
    // Larger than any length a signed 64-bit offset holds: refused at once rather than waited for.
    if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        ec = beast::http::error::bad_chunk;
        return;
    }
    // The parser takes any byte inside a quoted extension value but the quote and the backslash;
    // control bytes there (other than HTAB) are refused, as they are everywhere else on a line.
    for (const char c : extensions) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && u != '\t') || u == 0x7f) {
            ec = beast::http::error::bad_chunk_extension;
            return;
        }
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
