#pragma once
// Feeding a request parser the way a connection does: bytes arrive in pieces, every call gets
// all the bytes not consumed yet. Shared by the HTTP/1.1 fuzz targets.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/error.hpp>

#include "http/message.h"
#include "server/http1_parser.h"

namespace fuzz {

// What a parse produced, comparable between two ways of feeding the same bytes.
struct Outcome {
    bool failed = false;
    bool head_done = false;
    bool done = false;
    std::string method;
    std::string target;
    int version = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::vector<std::pair<std::string, std::string>> trailers;

    friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Parses `data`, made available `step(i)` bytes at a time (at least 1); stops at the end of the
// head when head_only.
template <typename Step>
Outcome feed(std::string_view data, bool head_only, Step step) {
    Outcome out;
    http::Request request;
    server::RequestParser parser(request, 64);
    std::size_t consumed = 0;
    std::size_t available = 0;
    std::size_t call = 0;
    while (!parser.is_done()) {
        if (head_only && parser.is_header_done()) break;
        if (consumed == available) {
            if (available == data.size()) break;
            available = std::min(data.size(), available + std::max<std::size_t>(1, step(call++)));
        }
        boost::beast::error_code ec;
        const std::size_t used = parser.put(boost::asio::buffer(data.data() + consumed, available - consumed), ec);
        consumed += used;
        if (auto chunk = parser.take_body_chunk()) out.body.append(*chunk);
        if (ec == boost::beast::http::error::need_more) {
            if (available == data.size()) break;
            available = std::min(data.size(), available + std::max<std::size_t>(1, step(call++)));
            continue;
        }
        if (ec) {
            out.failed = true;
            break;
        }
    }
    out.head_done = parser.is_header_done();
    out.done = parser.is_done();
    if (out.head_done) {
        out.method = std::string(request.method.name());
        out.target = request.target;
        out.version = request.version == http::kHttp10 ? 10 : 11;
        for (const auto& f : request.headers) out.headers.emplace_back(f.name, f.value);
        for (const auto& f : parser.trailers()) out.trailers.emplace_back(f.name, f.value);
    }
    return out;
}

}  // namespace fuzz
