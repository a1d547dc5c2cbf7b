/*
 * Wraps zlib, brotli and zstd as streaming encoders that follow one calling contract. make_codec
 * picks the class, opens it with the optional total length and hands it out as a Codec once
 * opening has succeeded. The caller then drives run, which moves the input and output spans past
 * what the library consumed and wrote. A false result asks for the same operation again with more
 * output room, while a library error comes back as a failure. The library state lives inside the
 * codec and is released by its destructor.
 */
#include "compression/codec.h"

#include <algorithm>
#include <climits>

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

namespace compression {

namespace {

// zlib writes a flush marker of up to six bytes at once; with less room it may write it twice.
constexpr std::size_t kZlibFlushRoom = 8;
// Brotli's size hint is an int inside the library.
constexpr std::uint64_t kMaxBrotliHint = 1U << 30;
// In bytes: given enough output room, a process call with 1 MiB of input makes two encoder calls
// of 524288 bytes.
constexpr std::size_t kBrotliSlice = 512 << 10;

base::Error failure(std::string_view coding, std::string_view what) {
    return base::Error::format("{} encoder failed: {}", coding, what);
}

// zlib at level 1: the gzip file format (RFC 1952) or the zlib format (RFC 1950).
class ZlibCodec final : public Codec {
public:
    explicit ZlibCodec(bool gzip) : gzip_(gzip) {}
    // open_ stays false when deflateInit2 failed, and then there is no zlib state to end.
    ~ZlibCodec() override {
        if (open_) deflateEnd(&stream_);
    }

    base::Status open(std::optional<std::uint64_t> known_length) {
        const int bits = window_bits(known_length);
        // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its
        // own: 12 bits are passed as 28.
        if (deflateInit2(&stream_, 1, Z_DEFLATED, gzip_ ? bits + 16 : bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            return base::fail(failure(name(), "out of memory"));
        }
        open_ = true;
        return {};
    }

    base::Result<bool> run(Operation operation, std::string_view& input, std::span<char>& output) override {
        // Tested before deflate is called, so with 7 bytes of room nothing is taken or written and
        // the caller can repeat the operation with a larger span. Process writes no flush marker
        // and needs no minimum.
        if (operation != Operation::process && output.size() < kZlibFlushRoom) return false;
        const int flush = operation == Operation::process ? Z_NO_FLUSH
                          : operation == Operation::flush ? Z_SYNC_FLUSH
                                                          : Z_FINISH;
        for (;;) {
            // zlib counts in 32-bit uInt, so larger spans are offered in portions: of 5 GiB of
            // input the first call sees 4294967295 bytes and the loop brings the rest.
            const std::size_t in_before = std::min<std::size_t>(input.size(), UINT_MAX);
            const std::size_t out_before = std::min<std::size_t>(output.size(), UINT_MAX);
            // next_in may be declared non-const by zlib; deflate only reads through it.
            stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
            stream_.avail_in = static_cast<uInt>(in_before);
            stream_.next_out = reinterpret_cast<Bytef*>(output.data());
            stream_.avail_out = static_cast<uInt>(out_before);
            const int rc = deflate(&stream_, flush);
            input.remove_prefix(in_before - stream_.avail_in);
            output = output.subspan(out_before - stream_.avail_out);
            if (rc == Z_STREAM_ERROR) return base::fail(failure(name(), stream_.msg ? stream_.msg : "stream error"));
            switch (operation) {
                case Operation::process:
                    // Input is tested before output, so input that ends exactly when the output
                    // fills counts as done. Compressed bytes may still sit inside zlib and come
                    // out with a later call.
                    if (input.empty()) return true;
                    if (output.empty()) return false;
                    break;  // more than one call's worth of input
                // Room left over proves that the flush is complete. An exactly filled output does
                // not, so the result is false and the caller asks again, even if that next call
                // finds nothing pending.
                case Operation::flush:
                    // Z_BUF_ERROR: nothing was left to flush.
                    return rc == Z_BUF_ERROR || stream_.avail_out != 0;
                case Operation::finish:
                    if (rc == Z_STREAM_END) return true;
                    // The final block or the trailer did not fit yet; finish has to be repeated
                    // with more room until Z_STREAM_END.
                    return false;
            }
        }
    }

private:
    std::string_view name() const { return gzip_ ? "gzip" : "deflate"; }

    // The smallest window that lets every match of a body of that length reach back to its
    // start (zlib keeps 262 bytes of lookahead out of the window); 15 bits otherwise.
    static int window_bits(std::optional<std::uint64_t> known_length) {
        constexpr std::uint64_t kLookahead = 262;
        if (!known_length) return MAX_WBITS;
        for (int bits = 9; bits < MAX_WBITS; ++bits) {
            // A length of 250 gives 250 + 262 = 512 and fits 9 bits; 251 needs 10. A length of
            // 3000 gives 3262 and takes 12 bits (4096). Above 16122 the result is 15.
            if (*known_length + kLookahead <= (std::uint64_t{1} << bits)) return bits;
        }
        return MAX_WBITS;
    }

    bool gzip_;
    bool open_ = false;
    // zlib's internal state keeps a pointer back to this struct, so an opened codec must stay at
    // its address; moving the unique_ptr that owns it is fine.
    z_stream stream_{};
};

// Brotli at quality 0 with a 22-bit window.
class BrotliCodec final : public Codec {
public:
    ~BrotliCodec() override {
        // state_ is set before the parameters are tried, so an encoder that refused one is freed
        // here as well.
        if (state_ != nullptr) BrotliEncoderDestroyInstance(state_);
    }

    base::Status open(std::optional<std::uint64_t> known_length) {
        state_ = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
        if (state_ == nullptr) return base::fail(failure("br", "out of memory"));
        // Brotli accepts parameters only before the first compress call, so all of them are set
        // while opening.
        bool ok = BrotliEncoderSetParameter(state_, BROTLI_PARAM_QUALITY, 0) == BROTLI_TRUE &&
                  BrotliEncoderSetParameter(state_, BROTLI_PARAM_LGWIN, 22) == BROTLI_TRUE;
        if (known_length) {
            // Clamping before the cast keeps large lengths from being cut to 32 bits: 5 GiB
            // becomes 1073741824. The value only tunes the encoder and does not bound the input.
            const auto hint = static_cast<std::uint32_t>(std::min(*known_length, kMaxBrotliHint));
            ok = ok && BrotliEncoderSetParameter(state_, BROTLI_PARAM_SIZE_HINT, hint) == BROTLI_TRUE;
        }
        if (!ok) return base::fail(failure("br", "parameters refused"));
        return {};
    }

    base::Result<bool> run(Operation operation, std::string_view& input, std::span<char>& output) override {
        const BrotliEncoderOperation op = operation == Operation::process ? BROTLI_OPERATION_PROCESS
                                          : operation == Operation::flush ? BROTLI_OPERATION_FLUSH
                                                                          : BROTLI_OPERATION_FINISH;
        for (;;) {
            // At quality 0 every call compresses what it is given as one block: blocks of the
            // size the brotli tool reads keep its hash tables small.
            const std::size_t slice = std::min<std::size_t>(input.size(), kBrotliSlice);
            std::size_t available_in = slice;
            const auto* next_in = reinterpret_cast<const std::uint8_t*>(input.data());
            std::size_t available_out = output.size();
            auto* next_out = reinterpret_cast<std::uint8_t*>(output.data());
            if (BrotliEncoderCompressStream(state_, op, &available_in, &next_in, &available_out, &next_out, nullptr) !=
                BROTLI_TRUE) {
                return base::fail(failure("br", "stream error"));
            }
            // Must be computed before the two spans are advanced, because it compares the
            // library's counters with the sizes that were offered.
            const bool progressed = available_in != slice || available_out != output.size();
            input.remove_prefix(slice - available_in);
            output = output.subspan(output.size() - available_out);
            bool done = false;
            switch (operation) {
                // Only the taking of input counts for process; output that brotli still holds is
                // fetched by later calls.
                case Operation::process: done = input.empty(); break;
                case Operation::flush:
                    // Flush also has to drain the encoder: an empty input alone does not mean that
                    // the earlier data is decodable yet.
                    done = input.empty() && BrotliEncoderHasMoreOutput(state_) == BROTLI_FALSE;
                    break;
                case Operation::finish: done = BrotliEncoderIsFinished(state_) == BROTLI_TRUE; break;
            }
            // Completion is tested before the full output, so an operation that ends on the last
            // free byte returns true and needs no extra call.
            if (done) return true;
            if (output.empty()) return false;
            // There was room, yet nothing was taken or written; another turn would be the same, so
            // this ends a loop that could otherwise spin forever.
            if (!progressed) return base::fail(failure("br", "no progress"));
        }
    }

private:
    BrotliEncoderState* state_ = nullptr;
};

// zstd at level 1 (its window stays at 512 KiB or less, well under the 8 MiB decoders may
// insist on).
class ZstdCodec final : public Codec {
public:
    // ZSTD_freeCCtx accepts null, which covers a failed or skipped open.
    ~ZstdCodec() override { ZSTD_freeCCtx(context_); }

    base::Status open(std::optional<std::uint64_t> known_length) {
        context_ = ZSTD_createCCtx();
        if (context_ == nullptr) return base::fail(failure("zstd", "out of memory"));
        if (ZSTD_isError(ZSTD_CCtx_setParameter(context_, ZSTD_c_compressionLevel, 1))) {
            return base::fail(failure("zstd", "parameters refused"));
        }
        // Unlike brotli's hint, the pledged size is binding: zstd reports an error at the end of
        // the frame if the input had another length.
        if (known_length && ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(context_, *known_length))) {
            return base::fail(failure("zstd", "parameters refused"));
        }
        return {};
    }

    base::Result<bool> run(Operation operation, std::string_view& input, std::span<char>& output) override {
        const ZSTD_EndDirective directive = operation == Operation::process ? ZSTD_e_continue
                                            : operation == Operation::flush ? ZSTD_e_flush
                                                                            : ZSTD_e_end;
        for (;;) {
            // Positions start at 0 on each turn because both spans were already moved past the
            // previous turn's bytes.
            ZSTD_inBuffer in{input.data(), input.size(), 0};
            ZSTD_outBuffer out{output.data(), output.size(), 0};
            const std::size_t left = ZSTD_compressStream2(context_, &out, &in, directive);
            if (ZSTD_isError(left)) return base::fail(failure("zstd", ZSTD_getErrorName(left)));
            const bool progressed = in.pos != 0 || out.pos != 0;
            input.remove_prefix(in.pos);
            output = output.subspan(out.pos);
            // For flush and end, the return value is a count of bytes still to be written out, so
            // 0 means complete. For continue it says nothing about completion, and the empty input
            // decides.
            if (operation == Operation::process ? input.empty() : left == 0) return true;
            if (output.empty()) return false;
            if (!progressed) return base::fail(failure("zstd", "no progress"));
        }
    }

private:
    ZSTD_CCtx* context_ = nullptr;
};

// Works on the concrete type because open is not part of the Codec interface. The destructors cope
// with a codec whose open failed halfway.
template <typename T>
base::Result<std::unique_ptr<Codec>> opened(std::unique_ptr<T> codec, std::optional<std::uint64_t> known_length) {
    ZG_TRY_STATUS(codec->open(known_length));
    return std::unique_ptr<Codec>(std::move(codec));
}

}  // namespace

base::Result<std::unique_ptr<Codec>> make_codec(Coding coding, std::optional<std::uint64_t> known_length) {
    switch (coding) {
        case Coding::gzip: return opened(std::make_unique<ZlibCodec>(true), known_length);
        case Coding::deflate: return opened(std::make_unique<ZlibCodec>(false), known_length);
        case Coding::br: return opened(std::make_unique<BrotliCodec>(), known_length);
        case Coding::zstd: return opened(std::make_unique<ZstdCodec>(), known_length);
        // Identity has no encoder state, so asking for one is reported as an error instead of
        // returning a null pointer.
        case Coding::identity: break;
    }
    return base::fail("no encoder for the identity coding");
}

}  // namespace compression
