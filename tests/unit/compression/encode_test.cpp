// The streaming encoders on scripted bodies, checked with the libraries' own decoders: whole
// streams, flushes at every wait, trailers and failures, the watch's slot, 1 GiB with flat
// memory; and the compression step's rewrite of a response.
#include <gtest/gtest.h>

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <malloc.h>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "compression/decode.h"
#include "compression/encode.h"
#include "support/async.h"

namespace {

namespace asio = boost::asio;
using compression::Coding;

// The codings the encoder tests loop over. Identity is left out since it produces no compressed
// stream to check.
constexpr Coding kCodings[] = {Coding::gzip, Coding::deflate, Coding::br, Coding::zstd};
// 64 MiB, above the size of the bodies decoded whole here. The gibibyte test goes through
// StreamDecoder instead, which has no limit.
constexpr std::uint64_t kRoomy = 64 << 20;

// The library decoder of each coding; deflate must be the zlib format, not raw deflate.
compression::Decoded decode(std::string_view body, Coding coding) {
    // compression::decode also accepts raw deflate, so it would let an encoder that wrote the
    // wrong format pass.
    if (coding == Coding::deflate) return compression::decode_zlib(body, kRoomy);
    return compression::decode(body, coding, kRoomy);
}

// Decodes a stream as it arrives: everything a flush made decodable is in `out`.
class StreamDecoder {
public:
    // Sets up the state of the one library the coding needs; the pointers of the others stay null,
    // which the destructor relies on.
    explicit StreamDecoder(Coding coding) : coding_(coding) {
        switch (coding_) {
            case Coding::gzip:
            // 15 is the largest window, with a zlib header expected; adding 16 makes zlib expect a
            // gzip header instead.
            case Coding::deflate: EXPECT_EQ(inflateInit2(&zlib_, coding == Coding::gzip ? 15 + 16 : 15), Z_OK); break;
            case Coding::br: brotli_ = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr); break;
            case Coding::zstd: zstd_ = ZSTD_createDCtx(); break;
            case Coding::identity: break;
        }
    }
    ~StreamDecoder() {
        // zlib_ was initialised for these two codings alone, so inflateEnd is limited to them.
        if (coding_ == Coding::gzip || coding_ == Coding::deflate) inflateEnd(&zlib_);
        if (brotli_) BrotliDecoderDestroyInstance(brotli_);
        if (zstd_) ZSTD_freeDCtx(zstd_);
    }

    // Feeds bytes; every decoded byte goes to `sink`. False on a broken stream.
    bool feed(std::string_view in, const std::function<void(std::string_view)>& sink) {
        // Output leaves in pieces of at most 64 KiB, so a large expansion calls the sink several
        // times. A piece may be empty.
        char buffer[65536];
        switch (coding_) {
            case Coding::gzip:
            case Coding::deflate:
                // zlib's input pointer is not const by default, but inflate does not write through
                // it.
                zlib_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
                zlib_.avail_in = static_cast<uInt>(in.size());
                do {
                    zlib_.next_out = reinterpret_cast<Bytef*>(buffer);
                    zlib_.avail_out = sizeof buffer;
                    const int rc = inflate(&zlib_, Z_SYNC_FLUSH);
                    // Z_BUF_ERROR means that no progress was possible, for example when the
                    // previous call filled the buffer exactly and nothing was left to give. The
                    // stream can still go on.
                    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return false;
                    // A full buffer may mean that zlib holds more output, so the loop goes round
                    // again even with no input left.
                    sink(std::string_view(buffer, sizeof buffer - zlib_.avail_out));
                    if (rc == Z_STREAM_END) finished_ = true;
                } while (zlib_.avail_out == 0 || (zlib_.avail_in > 0 && !finished_));
                // Input still left here lies behind the end of the stream, and such trailing bytes
                // count as broken.
                return zlib_.avail_in == 0;
            case Coding::br: {
                std::size_t avail_in = in.size();
                const auto* next_in = reinterpret_cast<const std::uint8_t*>(in.data());
                // avail_in and next_in live outside the loop because the decoder advances them;
                // each turn offers a fresh output buffer and goes on where the last one stopped.
                for (;;) {
                    std::size_t avail_out = sizeof buffer;
                    auto* next_out = reinterpret_cast<std::uint8_t*>(buffer);
                    const auto rc =
                        BrotliDecoderDecompressStream(brotli_, &avail_in, &next_in, &avail_out, &next_out, nullptr);
                    sink(std::string_view(buffer, sizeof buffer - avail_out));
                    if (rc == BROTLI_DECODER_RESULT_ERROR) return false;
                    if (rc == BROTLI_DECODER_RESULT_SUCCESS) finished_ = true;
                    // Except when more output room is needed, the decoder has either used up its
                    // input or reached the end. Input left over after the end makes the result
                    // false.
                    if (rc != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) return avail_in == 0;
                }
            }
            case Coding::zstd: {
                ZSTD_inBuffer input{in.data(), in.size(), 0};
                for (;;) {
                    ZSTD_outBuffer output{buffer, sizeof buffer, 0};
                    // Returns 0 once a frame is fully decoded and flushed; other values that are
                    // not errors mean there is more to come.
                    const std::size_t rc = ZSTD_decompressStream(zstd_, &output, &input);
                    if (ZSTD_isError(rc)) return false;
                    sink(std::string_view(buffer, output.pos));
                    // Called again after the frame's end, it would wait for the next frame.
                    finished_ = rc == 0;
                    // Used-up input is not enough to stop: a completely filled buffer may hide
                    // more decoded bytes inside the context, so another turn is needed unless the
                    // frame has ended.
                    if (input.pos == input.size && (finished_ || output.pos < output.size)) return true;
                }
            }
            case Coding::identity: sink(in); return true;
        }
        return false;
    }
    // True once the stream's own end has been seen, which tells a complete stream from one that
    // was merely flushed. Identity has no end mark and stays false.
    bool finished() const { return finished_; }

private:
    Coding coding_;
    z_stream zlib_{};
    BrotliDecoderState* brotli_ = nullptr;
    ZSTD_DCtx* zstd_ = nullptr;
    bool finished_ = false;
};

// One step of a scripted body: a frame, or an error, handed over at once by poll() (`ready`) or
// only by an awaited next().
struct Step {
    enum class Kind { data, trailers, error } kind = Kind::data;
    // The payload of a data step, the x-checksum value of a trailers step, or the message of an
    // error step.
    std::string bytes;
    bool ready = true;
};

// A body that gives its script, then the end. It reports its frames: an awaited next() binds
// its wait to the slot its watch gives, and waits there until `hold` is cleared or the slot is
// cancelled.
class ScriptedSource final : public http::ReportingSource {
public:
    // `on_wait` runs at the start of each next(). With `polls` false, poll() declines even for
    // steps marked ready, so the whole script has to be awaited.
    ScriptedSource(std::deque<Step> script, std::function<void()> on_wait, bool polls = true)
        : script_(std::move(script)), on_wait_(std::move(on_wait)), polls_(polls) {}

    std::optional<base::Result<http::Frame>> poll() override {
        // No value means that the caller has to wait. An empty script is not such a case: its end
        // is handed over at once.
        if (!polls_ || (!script_.empty() && !script_.front().ready)) return std::nullopt;
        return give();
    }

    asio::awaitable<base::Result<http::Frame>> next() override {
        ++waits;
        // Runs before the next step is given, so the hook sees what had been handed out when the
        // wait began.
        if (on_wait_) on_wait_();
        const auto executor = co_await asio::this_coro::executor;
        asio::cancellation_slot slot = waiting(executor, co_await asio::this_coro::cancellation_state);
        // Looked at once per call, so a test must set it before next() starts. The one-hour timer
        // stands for a read that gets no data, leaving cancellation through the slot as the
        // practical way out.
        if (hold) {
            asio::steady_timer timer(executor, std::chrono::hours(1));
            // as_tuple turns the cancelled wait into a returned error code instead of an
            // exception, so the coroutine goes on and reports a failure of its own.
            const auto result =
                co_await timer.async_wait(asio::bind_cancellation_slot(slot, asio::as_tuple(asio::use_awaitable)));
            (void)result;
            co_return reported(base::fail(base::Error("read cancelled")));
        }
        // Passes through the executor once, so even an unheld wait really suspends before its
        // frame arrives.
        co_await asio::post(executor, asio::use_awaitable);
        // Awaited results go through reported(), while poll() returns give() directly; the watch
        // test counts on this difference.
        co_return reported(give());
    }

    int waits = 0;
    bool hold = false;
    std::string given;  // every byte handed out so far

private:
    base::Result<http::Frame> give() {
        // An exhausted script answers with the end however often it is asked, which allows reads
        // past the end.
        if (script_.empty()) return http::Frame::make_end();
        // Moved into a member so that the bytes outlive this call; a frame that refers to them is
        // good until the next step replaces them.
        current_ = std::move(script_.front());
        script_.pop_front();
        switch (current_.kind) {
            case Step::Kind::data: given += current_.bytes; return http::Frame::make_data(current_.bytes);
            case Step::Kind::trailers: {
                http::Headers trailers;
                trailers.append("x-checksum", current_.bytes);
                return http::Frame::make_trailers(std::move(trailers));
            }
            case Step::Kind::error: return base::fail(base::Error(current_.bytes));
        }
        return http::Frame::make_end();
    }

    std::deque<Step> script_;
    Step current_;
    std::function<void()> on_wait_;
    bool polls_;
};

// `total` bytes of `block` repeated, in frames of `frame` bytes, every other one awaited.
class GeneratedSource final : public http::BodySource {
public:
    // Keeps a view of `block`, so the caller's string must outlive the source. It must not be
    // empty, because offsets are taken modulo its size.
    GeneratedSource(std::string_view block, std::size_t total, std::size_t frame)
        : block_(block), left_(total), frame_(frame) {}

    std::optional<base::Result<http::Frame>> poll() override {
        // While bytes are left, every second poll declines and forces the reader into next(). The
        // end is available at once, and polls made then are not counted.
        if (left_ != 0 && ++polls_ % 2 == 0) return std::nullopt;
        return give();
    }
    asio::awaitable<base::Result<http::Frame>> next() override {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        co_return give();
    }

private:
    base::Result<http::Frame> give() {
        if (left_ == 0) return http::Frame::make_end();
        // Also cut at the end of the block, so that a frame is one contiguous piece of it. With a
        // 1 MiB block and 64 KiB frames, 16 frames fit exactly.
        const std::size_t n = std::min({frame_, left_, block_.size() - offset_});
        const std::string_view data = block_.substr(offset_, n);
        // Wraps to the start: 983040 + 65536 is 1048576, which gives offset 0 in a 1 MiB block.
        offset_ = (offset_ + n) % block_.size();
        left_ -= n;
        return http::Frame::make_data(data);
    }

    std::string_view block_;
    std::size_t left_;
    std::size_t frame_;
    std::size_t offset_ = 0;
    unsigned polls_ = 0;
};

// The window size a zstd frame header announces (its content size when it is a single segment).
std::uint64_t zstd_window(std::string_view frame) {
    EXPECT_GE(frame.size(), 6U);
    // The descriptor follows the four-byte magic number.
    const auto descriptor = static_cast<unsigned char>(frame[4]);
    // Bit 0x20 marks a single segment, which has no window byte. The maximum returned here makes
    // the caller's upper bound fail.
    if (descriptor & 0x20) return std::numeric_limits<std::uint64_t>::max();  // not expected here
    const auto window = static_cast<unsigned char>(frame[5]);
    // The upper five bits are an exponent and the lower three add eighths. For 0x59 that is 1 <<
    // (10 + 11), or 2 MiB, plus one eighth: 2.25 MiB.
    const std::uint64_t base = std::uint64_t{1} << (10 + (window >> 3));
    return base + base / 8 * (window & 7);
}

#if defined(__SANITIZE_ADDRESS__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

// Heap bytes in use (freed blocks the sanitizer holds back for a while not counted).
long heap_bytes() {
#if defined(__SANITIZE_ADDRESS__)
    return static_cast<long>(__sanitizer_get_current_allocated_bytes());
#else
    // Blocks that malloc maps separately, as it does with large buffers, are missing from uordblks
    // and have to be added from hblkhd.
    const struct mallinfo2 info = mallinfo2();
    return static_cast<long>(info.uordblks + info.hblkhd);
#endif
}

// What a reader saw of a body. `trailer` and `error` stay unset when none arrived, and `frames`
// and `bytes` stay empty when collect() is told not to keep them.
struct Collected {
    std::vector<std::string> frames;
    std::string bytes;
    std::optional<std::string> trailer;
    std::optional<std::string> error;
    bool trailer_after_last_data = true;
};

// Reads a body to its end, feeding every data frame to `each`; keeps the frames unless told not to.
asio::awaitable<Collected> collect(http::Body& body, std::function<void(std::string_view)> each = {},
                                   bool keep = true) {
    Collected c;
    for (;;) {
        auto frame = co_await body.next();
        if (!frame) {
            // Ends the loop but keeps the frames that came before, so tests can look at what left
            // ahead of a failure.
            c.error = frame.error().joined();
            break;
        }
        if (frame->is_end()) break;
        if (frame->is_trailers()) {
            c.trailer = std::string(*frame->trailers.get("x-checksum"));
            continue;
        }
        // A data frame after the trailers breaks their order, and it is recorded here for the test
        // to check.
        if (c.trailer) c.trailer_after_last_data = false;
        if (keep) {
            c.frames.emplace_back(frame->data);
            c.bytes.append(frame->data);
        }
        if (each) each(frame->data);
    }
    // Reads once more, after an error as well: the body must then answer with its end and not
    // repeat the failure.
    auto again = co_await body.next();
    EXPECT_TRUE(again && again->is_end()) << "the end stays the end";
    co_return c;
}

// Text that compresses like a page: words from a small vocabulary in random order.
std::string text(std::size_t size, std::mt19937& random) {
    // The small vocabulary gives the encoders repetition to work on, while the random order keeps
    // the text from collapsing to almost nothing.
    static const char* const kWords[] = {
        "<div class=\"row\">", "</div>\n", "function", "return", "var ", "{", "}", "lorem", "ipsum", "0123",
        "\"key\": ",           "null, ",   "true",     "\n  "};
    std::string out;
    while (out.size() < size) out += kWords[random() % std::size(kWords)];
    // The last word may overshoot, so the text is cut to the exact size.
    out.resize(size);
    return out;
}

// `body` cut into frames at random places, each ready or not at random.
std::deque<Step> random_script(const std::string& body, std::mt19937& random) {
    std::deque<Step> script;
    for (std::size_t at = 0; at < body.size();) {
        // Between 1 and 9000 bytes, or less when the body runs out, so no frame is empty.
        const std::size_t n = std::min<std::size_t>(body.size() - at, 1 + random() % 9000);
        // About one frame in three has to be awaited.
        script.push_back({Step::Kind::data, body.substr(at, n), random() % 3 != 0});
        at += n;
    }
    return script;
}

// Wraps a script in a body. `out`, when given, receives a plain pointer to the source, which the
// body owns, so it must not be used after the source is released.
http::Body scripted(std::deque<Step> script, std::function<void()> on_wait = {}, bool polls = true,
                    ScriptedSource** out = nullptr) {
    auto source = std::make_unique<ScriptedSource>(std::move(script), std::move(on_wait), polls);
    if (out) *out = source.get();
    return http::Body::from_source(std::move(source));
}

// Runs each body through each coding and back. Empty bodies matter as well: zero output bytes do
// not decode, so the encoder must still write a complete, empty stream.
TEST(Encoder, WholeBodiesDecodeToTheirInput) {
    asio::io_context io;
    std::mt19937 random(59);
    const std::string page = text(300000, random);
    struct Case {
        const char* name;
        // A factory and not a body, since reading uses a body up and each coding needs a fresh
        // one.
        std::function<http::Body()> body;
        std::string expected;
    };
    const Case cases[] = {
        {"empty body", [] { return http::Body(); }, ""},
        {"empty source", [] { return scripted({}); }, ""},
        {"one byte", [] { return scripted({{Step::Kind::data, "x"}}); }, "x"},
        {"buffer", [&] { return http::Body::from_string(page); }, page},
        {"random frames", [&] { return scripted(random_script(page, random)); }, page},
        {"frames that never poll ready", [&] { return scripted(random_script(page, random), {}, false); }, page},
    };
    for (const Coding coding : kCodings) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(compression::name(coding)) + ", " + c.name);
            http::Body body = compression::encoded(c.body(), coding);
            const Collected got = *test::run(io, collect(body));
            ASSERT_FALSE(got.error) << *got.error;
            for (const std::string& frame : got.frames) {
                // An empty data frame would carry nothing to the reader, and the largest one is
                // bounded by the encoder's output buffer.
                EXPECT_FALSE(frame.empty());
                EXPECT_LE(frame.size(), compression::kEncoderOutputBytes);
            }
            const auto decoded = decode(got.bytes, coding);
            ASSERT_TRUE(decoded) << decoded.error().error.joined();
            EXPECT_EQ(*decoded, c.expected);
        }
    }
}

// A reader must not be kept waiting for data the encoder already has, yet needless flushes cost
// compression. The test decodes output as it arrives and counts the waits and the short frames.
TEST(Encoder, FlushesBeforeEveryWaitAndOnlyThen) {
    asio::io_context io;
    std::mt19937 random(7);
    for (const Coding coding : kCodings) {
        for (const bool polls : {true, false}) {
            SCOPED_TRACE(std::string(compression::name(coding)) + (polls ? ", polls" : ", never polls ready"));
            // Groups of frames that are there at once, each group after a wait.
            std::deque<Step> script;
            std::string all;
            for (int group = 0; group < 12; ++group) {
                const int frames = 1 + static_cast<int>(random() % 5);
                for (int i = 0; i < frames; ++i) {
                    // The first frame of a group is not ready, so a source that polls is waited
                    // for once per group, 12 times in all.
                    script.push_back({Step::Kind::data, text(1 + random() % 3000, random), i != 0});
                    all += script.back().bytes;
                }
            }
            StreamDecoder decoder(coding);
            std::string decoded;
            ScriptedSource* source = nullptr;  // released by the encoder at its end
            int waits = 0;
            // Whenever the source is waited for, what it gave before decodes from what left.
            http::Body body = compression::encoded(scripted(
                                                       script,
                                                       [&] {
                                                           ++waits;
                                                           // Both sides are empty at the first wait. At later
                                                           // ones, a byte still held inside the encoder would
                                                           // make `decoded` shorter than `given`.
                                                           EXPECT_EQ(decoded, source->given) << "at wait " << waits;
                                                       },
                                                       polls, &source),
                                                   coding);
            const Collected got =
                *test::run(io, collect(body, [&](std::string_view frame) {
                               // Decodes while the body is still being read, which keeps `decoded`
                               // current for the check at the next wait.
                               EXPECT_TRUE(decoder.feed(frame, [&](std::string_view d) { decoded.append(d); }));
                           }));
            ASSERT_FALSE(got.error) << *got.error;
            EXPECT_TRUE(decoder.finished());
            EXPECT_EQ(decoded, all);
            // A flush ends a short frame: at most one per wait, and the last frame of the stream.
            const auto short_frames = std::count_if(got.frames.begin(), got.frames.end(), [](const std::string& f) {
                return f.size() < compression::kEncoderOutputBytes;
            });
            EXPECT_LE(short_frames, waits + 1);
            // One wait per group; a body that never polls ready is waited for every frame and its end.
            EXPECT_EQ(waits, polls ? 12 : static_cast<int>(script.size()) + 1);
        }
    }
}

// The counterpart of the flush test: 400 ready frames and no wait, so the encoder has no cause to
// flush before its buffer is full.
TEST(Encoder, ABodyThatIsAllThereLeavesInFullBuffers) {
    asio::io_context io;
    std::mt19937 random(11);
    std::deque<Step> script;
    std::string all;
    for (int i = 0; i < 400; ++i) {
        script.push_back({Step::Kind::data, text(1 + random() % 2000, random), true});
        all += script.back().bytes;
    }
    for (const Coding coding : kCodings) {
        SCOPED_TRACE(compression::name(coding));
        // The script is copied, so the codings are given the same input.
        http::Body body = compression::encoded(scripted(script), coding);
        const Collected got = *test::run(io, collect(body));
        ASSERT_FALSE(got.error) << *got.error;
        // Makes sure that the loop below has full frames to check.
        ASSERT_GT(got.frames.size(), 2U);
        // Leaves out the last frame, which holds whatever remains at the end of the stream.
        for (std::size_t i = 0; i + 1 < got.frames.size(); ++i) {
            EXPECT_EQ(got.frames[i].size(), compression::kEncoderOutputBytes) << "frame " << i;
        }
        EXPECT_EQ(*decode(got.bytes, coding), all);
    }
}

// Covers both ways a stream can finish: trailers must come after the coding's final bytes, and a
// failure must reach the reader with its message unchanged.
TEST(Encoder, TrailersFollowTheLastOutputAndErrorsStayErrors) {
    asio::io_context io;
    std::mt19937 random(3);
    const std::string part = text(20000, random);
    for (const Coding coding : kCodings) {
        SCOPED_TRACE(compression::name(coding));
        {
            http::Body body = compression::encoded(
                scripted(
                    {{Step::Kind::data, part, true}, {Step::Kind::data, part, false}, {Step::Kind::trailers, "abc"}}),
                coding);
            const Collected got = *test::run(io, collect(body));
            ASSERT_FALSE(got.error) << *got.error;
            EXPECT_EQ(got.trailer, "abc");
            EXPECT_TRUE(got.trailer_after_last_data);
            EXPECT_EQ(*decode(got.bytes, coding), part + part);
        }
        // Ready errors come out of poll() and the others out of next(), so both paths through the
        // encoder are covered.
        for (const bool ready : {true, false}) {
            http::Body body = compression::encoded(
                scripted({{Step::Kind::data, part, true}, {Step::Kind::error, "backend reset the stream", ready}}),
                coding);
            const Collected got = *test::run(io, collect(body));
            EXPECT_EQ(got.error, "backend reset the stream");
            // Finishing the stream after a failure would make a cut body look whole to the
            // receiver, so the output must stay undecodable.
            EXPECT_FALSE(decode(got.bytes, coding)) << "what left before the failure is no complete stream";
        }
    }
}

// A watch that hands out its own slot and records what it sees.
struct RecordingWatch final : http::FrameWatch {
    // Gives out the slot of its own signal in place of one tied to the caller's cancellation
    // state, so a test can cancel exactly this wait.
    asio::cancellation_slot waiting(const asio::any_io_executor&, asio::cancellation_state) override {
        ++asked;
        return signal.slot();
    }
    void yielded(base::Result<http::Frame>& frame) override {
        ++yielded_frames;
        // Successful frames are merely counted; for failures the text is kept too.
        if (!frame) errors.push_back(frame.error().joined());
    }
    asio::cancellation_signal signal;
    int asked = 0;
    int yielded_frames = 0;
    std::vector<std::string> errors;
};

// The encoder sits between the watch and the real source. The test shows that the source's wait
// ends up on the watch's slot and that the resulting error travels back out.
TEST(Encoder, WaitsBindToTheSlotOfItsWatch) {
    asio::io_context io;
    for (const Coding coding : kCodings) {
        SCOPED_TRACE(compression::name(coding));
        ScriptedSource* source = nullptr;
        http::Body body = compression::encoded(
            scripted({{Step::Kind::data, "first", true}, {Step::Kind::data, "second", false}}, {}, true, &source),
            coding);
        RecordingWatch watch;
        // Set on the encoder's source, although the wait it concerns happens in the scripted
        // source underneath.
        ASSERT_TRUE(body.source()->watch_frames(&watch));

        // The first frame is there: it is encoded and flushed without a wait.
        auto first = body.poll();
        // Only "first" is ready, so the encoder must flush it and return data, not hold it back
        // for "second".
        ASSERT_TRUE(first && *first && (*first)->is_data());
        EXPECT_EQ(watch.asked, 0);

        // The second is waited for under the watch's slot; cancelling that slot ends the read.
        source->hold = true;
        std::optional<base::Result<http::Frame>> second;
        // The coroutine captures by reference, so `body` and `second` have to stay alive until it
        // ends.
        asio::co_spawn(io, [&]() -> asio::awaitable<void> { second.emplace(co_await body.next()); }, asio::detached);
        // Waits until the source has asked for its slot. A signal sent before a handler is bound
        // to the slot would reach nobody and the read would stay blocked.
        ASSERT_TRUE(test::run_until(io, [&] { return watch.asked == 1; }));
        EXPECT_FALSE(second);
        watch.signal.emit(asio::cancellation_type::terminal);
        ASSERT_TRUE(test::run_until(io, [&] { return second.has_value(); }));
        ASSERT_FALSE(*second);
        // The source's own message, passed on by the encoder without a change.
        EXPECT_EQ(second->error().joined(), "read cancelled");
        EXPECT_EQ(watch.asked, 1) << "asked once per call";
        EXPECT_EQ(watch.yielded_frames, 1) << "only the awaited call reports, the polled one does not";
        EXPECT_EQ(watch.errors, std::vector<std::string>{"read cancelled"});
    }
}

TEST(Encoder, AGibibyteStreamsThroughFlatMemory) {
    // The same 1 MiB of text again and again, in 64 KiB frames, half of them awaited.
    asio::io_context io;
    std::mt19937 random(1);
    const std::string block = text(1 << 20, random);
    // 1 GiB, which is 1024 rounds of the block and 16384 frames.
    constexpr std::size_t kTotal = std::size_t{1} << 30;
    constexpr std::size_t kFrame = 64 << 10;
    for (const Coding coding : kCodings) {
        SCOPED_TRACE(compression::name(coding));
        http::Body body = compression::encoded(
            http::Body::from_source(std::make_unique<GeneratedSource>(block, kTotal, kFrame)), coding);
        StreamDecoder decoder(coding);
        std::size_t decoded = 0;
        // One flag for the whole run, so that a mismatch is reported once and not for each decoded
        // piece.
        bool matches = true;
        std::size_t compressed = 0;
        std::size_t frames = 0;
        std::string header;
        // Taken after the encoder and decoder were created, so the comparison measures growth
        // while streaming.
        const long before = heap_bytes();
        long peak = before;
        // A gibibyte takes longer than the usual bound of a test coroutine on a loaded machine.
        std::optional<Collected> result;
        asio::co_spawn(io,
                       collect(
                           body,
                           [&](std::string_view frame) {
                               compressed += frame.size();
                               // Gathers the first 32 bytes even if they are spread over several
                               // frames; zstd_window needs six of them.
                               if (header.size() < 32) header.append(frame.substr(0, 32 - header.size()));
                               EXPECT_TRUE(decoder.feed(frame, [&](std::string_view d) {
                                   // A decoded piece can cross the end of the block, so it is
                                   // compared in parts. At 1048000 decoded bytes, the first 576
                                   // are matched against the block's tail and the rest from offset
                                   // 0.
                                   for (std::size_t at = 0; at < d.size();) {
                                       const std::size_t offset = (decoded + at) % block.size();
                                       const std::size_t n = std::min(d.size() - at, block.size() - offset);
                                       if (d.substr(at, n) != std::string_view(block).substr(offset, n))
                                           matches = false;
                                       at += n;
                                   }
                                   decoded += d.size();
                               }));
                               // Sampled once per 1024 compressed frames, since walking the heap's
                               // figures for each frame would slow the run.
                               if (++frames % 1024 == 0) peak = std::max(peak, heap_bytes());
                           },
                           false),
                       [&](std::exception_ptr, Collected c) { result.emplace(std::move(c)); });
        // An io_context that ran out of work in the previous round stays stopped, and its run
        // functions return at once until it is restarted.
        io.restart();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
        while (!result && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::seconds(1));
        ASSERT_TRUE(result) << "not done within ten minutes";
        const Collected& got = *result;
        ASSERT_FALSE(got.error) << *got.error;
        EXPECT_TRUE(decoder.finished());
        // The content check compares only what arrived, so the total is needed to notice a stream
        // that ends early.
        EXPECT_EQ(decoded, kTotal);
        EXPECT_TRUE(matches);
        // 64 MiB is a sixteenth of the body, so holding the input in memory would go far beyond
        // it.
        EXPECT_LT(peak - before, 64L << 20) << "the heap grew by " << (peak - before) << " bytes";
        if (coding == Coding::zstd) {
            // HTTP clients may refuse zstd content that asks for a window above 8 MiB.
            EXPECT_LE(zstd_window(header), 8U << 20);
        }
    }
}

// Decides by size, type and negotiated coding whether a response is rewritten, and checks the
// headers along with the body. The min_bytes setting keeps its default, which the cases place at
// 1024: that length is encoded and 1023 is not.
TEST(EncodeStep, RewritesOnlyWhatIsWorthIt) {
    asio::io_context io;
    std::mt19937 random(5);
    const std::string page = text(2000, random);
    compression::Settings settings;
    settings.gzip = settings.br = true;
    using Headers = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* name;
        Coding coding;
        std::string body;
        bool streamed;  // a body of unknown length
        Headers headers;
        // Whether Vary must name accept-encoding. This can hold without encoding: with identity
        // negotiated, another request could still have received a compressed body.
        bool vary;
        bool encoded;
    };
    // In the content-length case the stream really carries 2000 bytes, but the header says 1023
    // and decides.
    const Case cases[] = {
        {"a known length at min_bytes",
         Coding::br,
         page.substr(0, 1024),
         false,
         {{"content-type", "text/html"}, {"etag", "\"v1\""}, {"accept-ranges", "bytes"}},
         true,
         true},
        {"a known length under min_bytes",
         Coding::br,
         page.substr(0, 1023),
         false,
         {{"content-type", "text/html"}},
         false,
         false},
        {"content-length under min_bytes",
         Coding::gzip,
         page,
         true,
         {{"content-type", "text/html"}, {"content-length", "1023"}},
         false,
         false},
        {"a stream of unknown length", Coding::gzip, page, true, {{"content-type", "application/json"}}, true, true},
        {"identity negotiated",
         Coding::identity,
         page,
         false,
         {{"content-type", "text/css"}, {"vary", "Origin"}},
         true,
         false},
        {"a vary that names it already",
         Coding::gzip,
         page,
         false,
         {{"content-type", "text/css"}, {"vary", "Origin, Accept-Encoding"}},
         true,
         true},
        {"an image", Coding::gzip, page, false, {{"content-type", "image/png"}}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        http::Response response;
        for (const auto& [name, value] : c.headers) response.headers.append(std::string_view(name), value);
        // A streamed source states no length, so the step has just the headers to go by.
        response.body = c.streamed ? scripted({{Step::Kind::data, c.body, false}}) : http::Body::from_string(c.body);
        compression::encode(response, c.coding, settings);
        int vary_values = 0;
        // Counts the Vary values that name accept-encoding in any letter case. Exactly one is
        // expected, so a response that already lists it must not gain a second.
        response.headers.for_each_value(http::Token::vary, [&](std::string_view v) {
            std::string lower(v);
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char ch) { return std::tolower(ch); });
            if (lower.find("accept-encoding") != std::string::npos) ++vary_values;
        });
        EXPECT_EQ(vary_values, c.vary ? 1 : 0);
        const Collected got = *test::run(io, collect(response.body));
        ASSERT_FALSE(got.error);
        // A response that is left alone must keep its body byte for byte and gain no
        // content-encoding.
        if (!c.encoded) {
            EXPECT_FALSE(response.headers.contains(http::Token::content_encoding));
            EXPECT_EQ(got.bytes, c.body);
            continue;
        }
        EXPECT_EQ(response.headers.get(http::Token::content_encoding), compression::token(c.coding));
        // Both headers describe the uncompressed bytes: the old length no longer fits, and byte
        // ranges would refer to other positions.
        EXPECT_FALSE(response.headers.contains(http::Token::content_length));
        EXPECT_FALSE(response.headers.contains(http::Token::accept_ranges));
        if (response.headers.contains(http::Token::etag)) {
            // The compressed bytes differ from those the strong tag named, so "v1" has to become
            // the weak W/"v1".
            EXPECT_EQ(response.headers.get(http::Token::etag), "W/\"v1\"");
        }
        const auto decoded = decode(got.bytes, c.coding);
        ASSERT_TRUE(decoded) << decoded.error().error.joined();
        EXPECT_EQ(*decoded, c.body);
    }
}

}  // namespace
