// Reading masked client frames: 64 KiB binary messages and 1 KiB text messages, fed in 16 KiB
// reads as the echo does, against copying the same bytes (the baseline).

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "base/base64.h"
#include "base/digest.h"
#include "demo/websocket_frame.h"

namespace {

// Builds one masked WebSocket frame: the given first byte, the length in its shortest form, the
// mask, then the payload XORed with it. A length of 1024 becomes FE 04 00; 65536 no longer fits 16
// bits and takes FF and eight bytes.
std::string client_frame(std::uint8_t first, const std::string& payload) {
    const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
    std::string out;
    out += static_cast<char>(first);
    const std::size_t n = payload.size();
    if (n < 126) {
        out += static_cast<char>(0x80 | n);
    } else if (n <= 0xffff) {
        out += static_cast<char>(0x80 | 126);
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(n & 0xff);
    } else {
        out += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
    }
    out.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < n; ++i) out += static_cast<char>(payload[i] ^ mask[i % 4]);
    return out;
}

// Appends whole frames only, so the result may pass `total`: a 64 KiB message makes a 65,550-byte
// frame, and 64 of them give 4,195,200 bytes.
std::string stream_of(std::uint8_t first, std::size_t message, std::size_t total) {
    const std::string frame = client_frame(first, std::string(message, 'a'));
    std::string out;
    while (out.size() < total) out += frame;
    return out;
}

void read_all(benchmark::State& state, const std::string& input) {
    constexpr std::size_t kRead = 16384;
    for (auto _ : state) {
        // A new reader for each pass, so no buffered state carries over.
        demo::WsReader reader;
        std::size_t bytes = 0;
        for (std::size_t pos = 0; pos < input.size(); pos += kRead) {
            reader.feed(std::string_view(input).substr(pos, kRead));
            // One read can complete several 1 KiB messages, while a 64 KiB one spans more than
            // four reads. The break leaves only this inner loop, and feeding goes on.
            while (auto next = reader.next()) {
                if (!*next) break;
                bytes += (*next)->payload.size();
            }
        }
        benchmark::DoNotOptimize(bytes);
    }
    // Counts frame headers and masks too, as the baseline does, so the two rates compare.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

void BM_ReadBinary64K(benchmark::State& state) { read_all(state, stream_of(0x82, 65536, 4 << 20)); }
void BM_ReadText1K(benchmark::State& state) { read_all(state, stream_of(0x81, 1024, 4 << 20)); }

// Baseline: copying the same 4 MiB in 16 KiB pieces into a buffer.
void BM_CopyBaseline(benchmark::State& state) {
    const std::string input = stream_of(0x82, 65536, 4 << 20);
    std::string buffer(65536 + 16384, '\0');
    for (auto _ : state) {
        for (std::size_t pos = 0; pos < input.size(); pos += 16384) {
            // `pos` moves in steps of 16384, so the offset cycles through 0, 16384, 32768 and
            // 49152. The min shortens the last piece to 896 bytes.
            std::memcpy(buffer.data() + (pos % 65536), input.data() + pos,
                        std::min<std::size_t>(16384, input.size() - pos));
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

// Times SHA-1 and base64 for the RFC 6455 accept value; the key and the protocol's GUID are joined
// beforehand.
void BM_HandshakeAccept(benchmark::State& state) {
    const std::string key = std::string("dGhlIHNhbXBsZSBub25jZQ==") + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    for (auto _ : state) benchmark::DoNotOptimize(base::base64_encode(base::sha1(key)));
}

BENCHMARK(BM_ReadBinary64K);
BENCHMARK(BM_ReadText1K);
BENCHMARK(BM_CopyBaseline);
BENCHMARK(BM_HandshakeAccept);

}  // namespace

BENCHMARK_MAIN();
