// The bounded decoders on fixtures made by the gzip and zstd tools and Python's zlib, and on
// Brotli streams made by the Brotli encoder library.
#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "compression/decode.h"

namespace {

// Reads a whole file from the ZG_FIXTURES directory. Binary mode keeps the bytes free of newline
// translation. A file that can't be opened fails the test, but the function still returns, with an
// empty string.
std::string fixture(const char* name) {
    std::ifstream in(std::filesystem::path(ZG_FIXTURES) / name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const std::string kHello = "hello, hello, hello\n";
// 1 MiB, far above the decoded sizes in the tests that use it, so the limit plays no part there.
constexpr std::uint64_t kRoomy = 1 << 20;

// Compresses in one call. `size` goes in as the room available and comes back as the bytes
// written, so the buffer must be cut to it; otherwise the padding zeros would count as trailing
// bytes.
std::string brotli(std::string_view data) {
    std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                      reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                                      reinterpret_cast<std::uint8_t*>(out.data())));
    out.resize(size);
    return out;
}

// Concatenated gzip members and zstd frames must decode to their joined contents, and deflate must
// accept both the zlib wrapping and the raw format.
TEST(Decode, ValidStreams) {
    struct Case {
        const char* name;
        compression::Coding coding;
        std::string body;
        std::string expected;
    };
    const Case cases[] = {
        {"gzip", compression::Coding::gzip, fixture("hello.gz"), kHello},
        {"gzip, every member", compression::Coding::gzip, fixture("two_members.gz"), kHello + "second member\n"},
        {"deflate as zlib", compression::Coding::deflate, fixture("hello.zlib"), kHello},
        {"deflate as raw deflate", compression::Coding::deflate, fixture("hello.deflate"), kHello},
        {"zstd", compression::Coding::zstd, fixture("hello.zst"), kHello},
        {"zstd, every frame", compression::Coding::zstd, fixture("two_frames.zst"), kHello + "more\n"},
        {"brotli", compression::Coding::br, brotli(kHello), kHello},
        {"identity", compression::Coding::identity, kHello, kHello},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = compression::decode(c.body, c.coding, kRoomy);
        ASSERT_TRUE(out.has_value()) << out.error().error.joined();
        EXPECT_EQ(*out, c.expected);
    }
}

// Covers cut, empty, mislabelled and overlong input. Bytes after a complete stream are an error
// too, not silently dropped.
TEST(Decode, BrokenStreamsAreErrorsNotOverLimit) {
    struct Case {
        const char* name;
        compression::Coding coding;
        std::string body;
    };
    std::string brotli_trailing = brotli(kHello) + "x";
    std::string brotli_truncated = brotli(kHello);
    // Losing the last byte is enough: the stream's end is then missing.
    brotli_truncated.pop_back();
    const Case cases[] = {
        {"gzip with trailing bytes", compression::Coding::gzip, fixture("trailing.gz")},
        {"truncated gzip", compression::Coding::gzip, fixture("truncated.gz")},
        {"empty gzip", compression::Coding::gzip, ""},
        {"gzip that is zlib", compression::Coding::gzip, fixture("hello.zlib")},
        {"zlib with trailing bytes", compression::Coding::deflate, fixture("trailing.zlib")},
        {"empty deflate", compression::Coding::deflate, ""},
        {"not deflate at all", compression::Coding::deflate, "\xff\xff\xff\xff"},
        {"zstd with trailing bytes", compression::Coding::zstd, fixture("trailing.zst")},
        {"empty zstd", compression::Coding::zstd, ""},
        {"brotli with trailing bytes", compression::Coding::br, brotli_trailing},
        {"truncated brotli", compression::Coding::br, brotli_truncated},
        {"empty brotli", compression::Coding::br, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = compression::decode(c.body, c.coding, kRoomy);
        ASSERT_FALSE(out.has_value());
        // over_limit separates output that grew too large from corrupt input, so a broken stream
        // must leave it false and carry a message instead.
        EXPECT_FALSE(out.error().over_limit);
        EXPECT_FALSE(out.error().error.message().empty());
    }
}

// The limit is inclusive: 1048576 zeros pass with a limit of 1048576 and fail with 1048575.
// Identity has nothing to decompress but must keep to the same limit.
TEST(Decode, StopsOneBytePastTheLimit) {
    const std::uint64_t mib = 1 << 20;
    const std::string zeros(mib, '\0');
    struct Case {
        const char* name;
        compression::Coding coding;
        std::string body;
    };
    const Case cases[] = {
        {"gzip", compression::Coding::gzip, fixture("zeros_1mib.gz")},
        {"zstd", compression::Coding::zstd, fixture("zeros_1mib.zst")},
        {"brotli", compression::Coding::br, brotli(zeros)},
        {"identity", compression::Coding::identity, zeros},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto exact = compression::decode(c.body, c.coding, mib);
        ASSERT_TRUE(exact.has_value()) << exact.error().error.joined();
        EXPECT_EQ(exact->size(), mib);
        const auto over = compression::decode(c.body, c.coding, mib - 1);
        ASSERT_FALSE(over.has_value());
        EXPECT_TRUE(over.error().over_limit);
        // With room for one byte the decoder runs out almost at once, and the error must still be
        // the limit and not a broken stream.
        const auto tiny = compression::decode(c.body, c.coding, 1);
        ASSERT_FALSE(tiny.has_value());
        EXPECT_TRUE(tiny.error().over_limit);
    }
}

// The text is 20 bytes, so a limit of 5 stops the zlib attempt. That must end the decoding: a
// second attempt as raw deflate would misread the zlib header and could replace the limit error
// with a plain stream error.
TEST(Decode, DeflateOverLimitIsNotRetriedAsRaw) {
    const auto out = compression::decode(fixture("hello.zlib"), compression::Coding::deflate, 5);
    ASSERT_FALSE(out.has_value());
    EXPECT_TRUE(out.error().over_limit);
}

}  // namespace
