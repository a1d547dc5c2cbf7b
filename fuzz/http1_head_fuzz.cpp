// Fuzzes the reading of an HTTP/1.1 request head as the connection does it: the scan for its end
// with the line checks, then the parser on the complete head, then the transfer-coding check. Any
// input must be read without crashing, and the outcome must not depend on how the bytes arrive:
// whole, or in pieces whose sizes come from the first input byte.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "feed.h"
#include "server/http1_parser.h"

namespace fuzz {

int http1_head_one(const std::uint8_t* bytes, std::size_t size) {
    if (size == 0) return 0;
    const unsigned seed = bytes[0];
    const std::string_view data(reinterpret_cast<const char*>(bytes + 1), size - 1);
    const auto step = [&](std::size_t i) { return 1 + (seed * 31 + i * 7) % 23; };

    using Result = server::HeadScanner::Result;
    server::HeadScanner whole;
    const Result result = whole.scan(data);
    server::HeadScanner split;
    Result split_result = Result::need_more;
    for (std::size_t n = 0, i = 0; n < data.size() && split_result == Result::need_more;) {
        n = std::min(data.size(), n + step(i++));
        split_result = split.scan(data.substr(0, n));
    }
    if (result != split_result || whole.length() != split.length() || whole.line_seen() != split.line_seen()) {
        std::abort();
    }
    if (result != Result::complete) return 0;

    const std::string_view head = data.substr(0, whole.length());
    const Outcome at_once = feed(head, true, [&](std::size_t) { return head.size(); });
    const Outcome in_pieces = feed(head, true, step);
    if (!(at_once == in_pieces)) std::abort();
    // A complete head is always parsed or refused, never waited on.
    if (!at_once.failed && !at_once.head_done) std::abort();

    if (at_once.head_done && !at_once.failed) {
        http::Request request;
        server::RequestParser parser(request, 64);
        boost::beast::error_code ec;
        parser.put(boost::asio::buffer(head.data(), head.size()), ec);
        const std::uint16_t status = server::transfer_coding_status(request);
        if (status != 0 && status != 400 && status != 501) std::abort();
    }
    return 0;
}

}  // namespace fuzz

#ifndef ZG_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return fuzz::http1_head_one(data, size);
}
#endif
