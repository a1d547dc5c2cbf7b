// Fuzzes the reader of a backend's HTTP/1.1 response: head, body framing and trailers, as the
// upstream client configures it. Any input must be read or refused without crashing, and the
// outcome (failure, status, fields, body bytes, trailers) must not depend on how the bytes
// arrive: whole, or in pieces whose sizes come from the first input byte. A body never holds
// more bytes than were sent.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "upstream/http1_parser.h"

namespace fuzz {

namespace {

struct ResponseOutcome {
    bool failed = false;
    bool head_done = false;
    bool done = false;
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::vector<std::pair<std::string, std::string>> trailers;

    friend bool operator==(const ResponseOutcome&, const ResponseOutcome&) = default;
};

template <typename Step>
ResponseOutcome read(std::string_view data, Step step) {
    ResponseOutcome out;
    http::Response response;
    upstream::ResponseParser parser(response, 256);
    parser.header_limit(64 * 1024);
    std::size_t consumed = 0, available = 0, call = 0;
    while (!parser.is_done()) {
        if (consumed == available) {
            if (available == data.size()) break;
            available = std::min(data.size(), available + std::max<std::size_t>(1, step(call++)));
        }
        boost::beast::error_code ec;
        consumed += parser.put(boost::asio::buffer(data.data() + consumed, available - consumed), ec);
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
    // The backend closes the connection after the last byte; the client fails a head cut short
    // by the close just as one it refuses. (Pieces of a head that breaks the line rules may wait
    // for a blank line instead of failing at once; the outcome is the same failure.)
    if (!out.failed && !parser.is_header_done()) out.failed = true;
    if (!out.failed && !parser.is_done()) {
        boost::beast::error_code ec;
        parser.put_eof(ec);
        if (ec) out.failed = true;
    }
    out.head_done = parser.is_header_done();
    out.done = parser.is_done();
    if (out.head_done) {
        out.status = response.status;
        for (const auto& f : response.headers) out.headers.emplace_back(f.name, f.value);
        for (const auto& f : parser.trailers()) out.trailers.emplace_back(f.name, f.value);
    }
    return out;
}

}  // namespace

int upstream_head_one(const std::uint8_t* bytes, std::size_t size) {
    if (size == 0) return 0;
    const unsigned seed = bytes[0];
    const std::string_view data(reinterpret_cast<const char*>(bytes + 1), size - 1);
    const ResponseOutcome whole = read(data, [&](std::size_t) { return data.size(); });
    const ResponseOutcome split = read(data, [&](std::size_t i) { return 1 + (seed * 31 + i * 7) % 23; });
    if (whole.failed != split.failed || whole.head_done != split.head_done) std::abort();
    if (whole.head_done && (whole.status != split.status || whole.headers != split.headers)) std::abort();
    if (whole.done && split.done && (whole.body != split.body || whole.trailers != split.trailers)) std::abort();
    if (whole.body.size() > data.size()) std::abort();
    if (whole.head_done && (whole.status < 100 || whole.status > 999)) std::abort();
    return 0;
}

}  // namespace fuzz

#ifndef ZG_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return fuzz::upstream_head_one(data, size);
}
#endif
