/*
 * Decodes a complete body held in memory into a string and refuses output beyond the caller's
 * limit. decode chooses the routine for a coding; the zlib framings share one loop, while brotli
 * and zstd have their own. Each loop asks Output for room, lets the library write there, records
 * the bytes written and checks the limit before the next turn. A failure carries a flag that tells
 * a passed limit from a broken or truncated body, and decode_deflate uses it to decide on a second
 * attempt.
 */
#include "compression/decode.h"

#include <algorithm>
#include <climits>
#include <limits>

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

namespace compression {

namespace {

constexpr std::size_t kInitialCapacity = 65536;
// Frames whose window is larger than 8 MiB are refused, so a stream cannot make the decoder
// hold a large window whatever its output limit.
constexpr int kZstdWindowLogMax = 23;

// The flag is false for whatever is not a passed limit: damaged or truncated bodies and decoders
// that could not be set up.
DecodeFailure invalid(std::string message) { return DecodeFailure{false, base::Error(std::move(message))}; }

DecodeFailure over_limit(std::uint64_t limit) {
    return DecodeFailure{true, base::Error::format("decoded body exceeds {} bytes", limit)};
}

// The decoder's output: grows by doubling up to limit + 1 bytes, one more than allowed, so
// that reaching the cap tells that the limit was passed.
class Output {
public:
    // The cap saturates because adding 1 to the largest limit would wrap to 0. The buffer starts
    // at the limit or 65536 bytes, whichever is less, but never at zero: a limit of 0 gives one
    // byte, enough to decode an empty result and to notice a longer one.
    explicit Output(std::uint64_t limit)
        : limit_(limit),
          cap_(limit >= std::numeric_limits<std::size_t>::max() - 1 ? std::numeric_limits<std::size_t>::max()
                                                                    : static_cast<std::size_t>(limit) + 1) {
        buffer_.resize(
            std::min<std::size_t>(cap_, std::max<std::size_t>(1, std::min<std::uint64_t>(limit, kInitialCapacity))));
    }

    // Room for the decoder to write into; empty when the cap is reached.
    char* room(std::size_t& available) {
        // Growing may move the buffer, so a pointer from an earlier call is invalid after this
        // one; the decode loops fetch a new one each turn.
        if (used_ == buffer_.size() && buffer_.size() < cap_) {
            // Comparing with half the cap avoids overflow in the doubling. With a limit of 200000
            // the sizes are 65536, 131072 and then the cap, 200001.
            const std::size_t grown = buffer_.size() > cap_ / 2 ? cap_ : buffer_.size() * 2;
            buffer_.resize(grown);
        }
        available = buffer_.size() - used_;
        return buffer_.data() + used_;
    }
    // n must not exceed the room last offered, or used_ would run past the buffer.
    void wrote(std::size_t n) { used_ += n; }
    bool full() const { return used_ >= cap_; }
    bool over() const { return used_ > limit_; }
    std::uint64_t limit() const { return limit_; }

    // Callable only on an expiring Output, since it gives the buffer away. The unused tail is cut
    // off first, so the string is as long as the decoded data.
    std::string take() && {
        buffer_.resize(used_);
        buffer_.shrink_to_fit();
        return std::move(buffer_);
    }

private:
    std::uint64_t limit_;
    std::size_t cap_;
    std::size_t used_ = 0;
    std::string buffer_;
};

// zlib's three framings: window bits 15 + 16 (gzip, members in sequence), 15 (zlib), -15 (raw).
Decoded inflate_body(std::string_view body, std::uint64_t limit, int window_bits, bool members) {
    z_stream zs{};
    if (inflateInit2(&zs, window_bits) != Z_OK) return std::unexpected(invalid("open zlib decoder"));
    // Declared once inflateInit2 has succeeded, so each return below ends the decoder state
    // exactly once.
    struct Closer {
        z_stream* zs;
        ~Closer() { inflateEnd(zs); }
    } closer{&zs};

    Output out(limit);
    const auto* next = reinterpret_cast<const Bytef*>(body.data());
    std::size_t left = body.size();
    zs.next_in = const_cast<Bytef*>(next);
    zs.avail_in = static_cast<uInt>(std::min<std::size_t>(left, UINT_MAX));
    // left counts the bytes not yet handed to zlib; what is unread in total is avail_in + left.
    left -= zs.avail_in;
    for (;;) {
        std::size_t available = 0;
        char* room = out.room(available);
        if (available == 0) return std::unexpected(over_limit(limit));
        zs.next_out = reinterpret_cast<Bytef*>(room);
        zs.avail_out = static_cast<uInt>(std::min<std::size_t>(available, UINT_MAX));
        // Kept because the offer may be smaller than the available room, and the bytes written are
        // the offer minus what remains of it.
        const uInt offered = zs.avail_out;
        const int rc = inflate(&zs, Z_NO_FLUSH);
        out.wrote(offered - zs.avail_out);
        if (out.over()) return std::unexpected(over_limit(limit));
        // Refilling before rc is examined makes avail_in == 0 below mean that the whole body is
        // used up. next_in needs no update: inflate has advanced it and the portions are
        // contiguous.
        if (zs.avail_in == 0 && left > 0) {
            zs.avail_in = static_cast<uInt>(std::min<std::size_t>(left, UINT_MAX));
            left -= zs.avail_in;
        }
        if (rc == Z_STREAM_END) {
            if (zs.avail_in == 0) return std::move(out).take();
            if (!members) return std::unexpected(invalid("bytes after the end of the stream"));
            // Another gzip member follows (anything else fails on its header).
            if (inflateReset(&zs) != Z_OK) return std::unexpected(invalid("reset zlib decoder"));
            continue;
        }
        if (rc == Z_BUF_ERROR) {
            // No progress: either the output was full (room grows on the next turn) or the
            // input ran out before the end of the stream.
            if (zs.avail_in == 0) return std::unexpected(invalid("unexpected end of stream"));
            continue;
        }
        // A stream that demands a preset dictionary ends here too, as Z_NEED_DICT is not Z_OK;
        // zlib may leave msg null.
        if (rc != Z_OK) return std::unexpected(invalid(zs.msg ? zs.msg : "invalid stream"));
        // With room to spare and no input left, inflate would have ended the stream if it were
        // complete. If the output is full instead, decoded bytes may still be pending and the loop
        // goes on.
        if (zs.avail_in == 0 && zs.avail_out != 0) {
            return std::unexpected(invalid("unexpected end of stream"));
        }
    }
}

}  // namespace

std::string_view name(Coding coding) {
    switch (coding) {
        case Coding::identity: return "identity";
        case Coding::gzip: return "gzip";
        case Coding::deflate: return "deflate";
        case Coding::br: return "br";
        case Coding::zstd: return "zstd";
    }
    return "identity";
}

Decoded decode_gzip(std::string_view body, std::uint64_t limit) { return inflate_body(body, limit, 15 + 16, true); }

Decoded decode_zlib(std::string_view body, std::uint64_t limit) { return inflate_body(body, limit, 15, false); }

// Negative window bits tell zlib to expect bare deflate data, with no header and no checksum to
// verify.
Decoded decode_raw_deflate(std::string_view body, std::uint64_t limit) { return inflate_body(body, limit, -15, false); }

// The deflate coding is defined as the zlib format, but some senders use raw deflate, so both are
// tried in that order.
Decoded decode_deflate(std::string_view body, std::uint64_t limit) {
    Decoded first = decode_zlib(body, limit);
    // Passing the limit means the zlib reading was producing data, so a raw attempt is pointless.
    // Other failures start again from the first byte, and the caller then sees the error of the
    // raw attempt.
    if (first || first.error().over_limit) return first;
    return decode_raw_deflate(body, limit);
}

Decoded decode_brotli(std::string_view body, std::uint64_t limit) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::unexpected(invalid("open brotli decoder"));
    struct Closer {
        BrotliDecoderState* state;
        ~Closer() { BrotliDecoderDestroyInstance(state); }
    } closer{state};

    Output out(limit);
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(body.data());
    // Set up once, outside the loop: the decoder advances next_in and avail_in itself, so each
    // turn resumes where the last one stopped.
    std::size_t avail_in = body.size();
    for (;;) {
        std::size_t available = 0;
        char* room = out.room(available);
        if (available == 0) return std::unexpected(over_limit(limit));
        auto* next_out = reinterpret_cast<std::uint8_t*>(room);
        std::size_t avail_out = available;
        const BrotliDecoderResult rc =
            BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.wrote(available - avail_out);
        if (out.over()) return std::unexpected(over_limit(limit));
        switch (rc) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                if (avail_in != 0) return std::unexpected(invalid("bytes after the end of the stream"));
                return std::move(out).take();
            // Continues the for loop, where room() grows the buffer or, at the cap, offers
            // nothing.
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: continue;
            // The whole body was on offer from the first call, so a wish for more input means it
            // is cut short.
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT: return std::unexpected(invalid("unexpected end of stream"));
            case BROTLI_DECODER_RESULT_ERROR:
            default: return std::unexpected(invalid(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state))));
        }
    }
}

Decoded decode_zstd(std::string_view body, std::uint64_t limit) {
    ZSTD_DCtx* context = ZSTD_createDCtx();
    if (!context) return std::unexpected(invalid("open zstd decoder"));
    struct Closer {
        ZSTD_DCtx* context;
        ~Closer() { ZSTD_freeDCtx(context); }
    } closer{context};
    // Has to be set before decoding starts; 23 is a power of two, 2^23 bytes being 8 MiB.
    if (ZSTD_isError(ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, kZstdWindowLogMax))) {
        return std::unexpected(invalid("open zstd decoder"));
    }
    // Not even one frame is present, so an empty body counts as truncated rather than as an empty
    // result.
    if (body.empty()) return std::unexpected(invalid("unexpected end of stream"));

    Output out(limit);
    ZSTD_inBuffer in{body.data(), body.size(), 0};
    for (;;) {
        std::size_t available = 0;
        char* room = out.room(available);
        if (available == 0) return std::unexpected(over_limit(limit));
        ZSTD_outBuffer buffer{room, available, 0};
        const std::size_t rc = ZSTD_decompressStream(context, &buffer, &in);
        out.wrote(buffer.pos);
        if (ZSTD_isError(rc)) return std::unexpected(invalid(ZSTD_getErrorName(rc)));
        if (out.over()) return std::unexpected(over_limit(limit));
        // A return of 0 means that a frame is complete and flushed. If input remains, another
        // frame follows and is appended to the same output, under the same limit.
        if (rc == 0 && in.pos == in.size) return std::move(out).take();  // last frame complete
        // Must come before the truncation test: the input may be used up while the decoder still
        // holds bytes that did not fit.
        if (buffer.pos == buffer.size) continue;                       // output full: more may follow
        if (in.pos == in.size) return std::unexpected(invalid("unexpected end of stream"));
    }
}

Decoded decode(std::string_view body, Coding coding, std::uint64_t limit) {
    switch (coding) {
        case Coding::identity:
            // The limit is inclusive, as in the decoders: with a limit of 100, a body of 100 bytes
            // passes and one of 101 fails.
            if (body.size() > limit) return std::unexpected(over_limit(limit));
            return std::string(body);
        case Coding::gzip: return decode_gzip(body, limit);
        case Coding::deflate: return decode_deflate(body, limit);
        case Coding::br: return decode_brotli(body, limit);
        case Coding::zstd: return decode_zstd(body, limit);
    }
    // Reached only by a value outside the enumerators, since each case above returns.
    return std::unexpected(invalid("unknown coding"));
}

}  // namespace compression
