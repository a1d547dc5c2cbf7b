// Fuzzes chunked request body decoding: the input follows a fixed head announcing a chunked body.
// Any input must be decoded or refused without crashing, and the outcome (failure, the decoded
// bytes, the trailers) must not depend on how the bytes arrive: fed whole, or in pieces whose
// sizes come from the first input byte. A decoded body never holds more bytes than were sent.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "feed.h"

namespace fuzz {

int chunked_one(const std::uint8_t* bytes, std::size_t size) {
    if (size == 0) return 0;
    const unsigned seed = bytes[0];
    std::string data = "POST / HTTP/1.1\r\nHost: f\r\nTransfer-Encoding: chunked\r\n\r\n";
    data.append(reinterpret_cast<const char*>(bytes + 1), size - 1);

    const Outcome whole = feed(data, false, [&](std::size_t) { return data.size(); });
    const Outcome split = feed(data, false, [&](std::size_t i) { return 1 + (seed * 17 + i * 13) % 29; });
    if (whole.failed != split.failed || whole.done != split.done) std::abort();
    if (whole.done && (whole.body != split.body || whole.trailers != split.trailers)) std::abort();
    if (whole.body.size() > size) std::abort();
    return 0;
}

}  // namespace fuzz

#ifndef ZG_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return fuzz::chunked_one(data, size);
}
#endif
