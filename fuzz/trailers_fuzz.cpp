// Fuzzes request trailers: the input is the trailer section of a chunked request (after its last
// chunk), read by the HTTP/1.1 server's parser and filtered as the proxy filters trailers before
// they go on. Nothing crashes, the outcome does not depend on how the bytes arrive, and no field
// that must never be a trailer (or spells one of the proxy's own fields) survives the filter.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "feed.h"
#include "http/header_names.h"
#include "http/hop_by_hop.h"

namespace fuzz {

int trailers_one(const std::uint8_t* bytes, std::size_t size) {
    if (size == 0) return 0;
    const unsigned seed = bytes[0];
    std::string data = "POST / HTTP/1.1\r\nHost: f\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n";
    data.append(reinterpret_cast<const char*>(bytes + 1), size - 1);

    const Outcome whole = feed(data, false, [&](std::size_t) { return data.size(); });
    const Outcome split = feed(data, false, [&](std::size_t i) { return 1 + (seed * 11 + i * 5) % 17; });
    if (whole.failed != split.failed || whole.done != split.done) std::abort();
    if (whole.done && whole.trailers != split.trailers) std::abort();
    if (!whole.done) return 0;

    http::Headers trailers;
    for (const auto& [name, value] : whole.trailers) {
        // The parser lets through only fields a map takes.
        if (!trailers.append(std::string_view(name), value)) std::abort();
    }
    http::Headers copy = trailers;
    http::strip_underscore_aliases(copy);
    http::strip_trailer_fields(trailers);
    for (const auto& field : trailers) {
        if ((field.flags() & http::kHopByHop) != 0) std::abort();
        for (const http::Token never : {http::Token::host, http::Token::content_length, http::Token::authorization,
                                        http::Token::cookie, http::Token::x_forwarded_for, http::Token::x_real_ip,
                                        http::Token::x_request_id, http::Token::forwarded}) {
            if (field.is(never)) std::abort();
        }
        if (field.name.starts_with("x-forwarded-") || field.name.starts_with("x-original-")) std::abort();
        // What the trailer filter keeps, the head filter of look-alikes keeps too.
        if (!copy.contains(http::HeaderName(field.name))) std::abort();
    }
    return 0;
}

}  // namespace fuzz

#ifndef ZG_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return fuzz::trailers_one(data, size);
}
#endif
