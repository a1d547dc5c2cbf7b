// Fuzzes the bounded decoders. The first input byte picks the coding and the output limit, the
// rest is the body. Any body must be decoded or refused without crashing, and a decoded body
// never exceeds the limit. The same bytes compressed with zlib (as a zlib stream, a raw deflate
// stream and a gzip member) must decode back to themselves.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <zlib.h>

#include "compression/decode.h"

namespace fuzz {

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

// window_bits as for deflateInit2: 15 zlib, -15 raw, 31 gzip.
std::string deflate_with(std::string_view data, int window_bits) {
    z_stream zs{};
    require(deflateInit2(&zs, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) == Z_OK);
    std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    require(deflate(&zs, Z_FINISH) == Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

}  // namespace

int decode_one(const std::uint8_t* bytes, std::size_t size) {
    if (size == 0) return 0;
    const unsigned selector = bytes[0];
    const std::string_view body(reinterpret_cast<const char*>(bytes + 1), size - 1);
    const auto coding = static_cast<compression::Coding>(selector % 5);
    const std::uint64_t limit = (selector >> 3) * 512 + 1;
    const auto decoded = compression::decode(body, coding, limit);
    if (decoded) require(decoded->size() <= limit);

    if (body.size() <= 4096) {
        const std::uint64_t roomy = body.size() + 1;
        const auto zlib = compression::decode_deflate(deflate_with(body, 15), roomy);
        require(zlib && *zlib == body);
        const auto raw = compression::decode_deflate(deflate_with(body, -15), roomy);
        require(raw && *raw == body);
        const auto gzip = compression::decode_gzip(deflate_with(body, 31), roomy);
        require(gzip && *gzip == body);
        if (!body.empty()) {
            const auto tight = compression::decode_gzip(deflate_with(body, 31), body.size() - 1);
            require(!tight && tight.error().over_limit);
        }
    }
    return 0;
}

}  // namespace fuzz

#ifndef ZG_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return fuzz::decode_one(data, size);
}
#endif
