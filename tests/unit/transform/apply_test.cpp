// The transform step on whole responses: each refusal with its reason, decoding, the rewrite
// of the head for a new body, the unchanged case, and the failures of the origin body.
#include <gtest/gtest.h>

#include <zlib.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/async.h"
#include "transform/apply.h"
#include "transform/records.h"
#include "transform/rules.h"

namespace {

namespace asio = boost::asio;

// Compresses data with one deflate call into a complete gzip stream. Window bits 31 mean 15 for
// the 32 KiB window plus 16, which asks zlib for the gzip wrapper instead of its own; with plain
// 15 the result would not match a content-encoding of gzip.
std::string gzip(std::string_view data) {
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound needs the initialised stream, so it comes after deflateInit2. Its bound holds
    // for a single Z_FINISH call, which is why no loop grows the buffer and why anything but
    // Z_STREAM_END below counts as a failure.
    std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
    // next_in may be declared as a pointer to non-const; deflate only reads the input.
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    // Cuts the oversized buffer to the bytes written.
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// Yields its chunks one frame each, then fails or stalls when told to.
class ScriptedSource final : public http::BodySource {
public:
    // What next() does once the chunks are used up.
    enum class Ending { end, error, stall };
    ScriptedSource(std::vector<std::string> chunks, Ending ending) : chunks_(std::move(chunks)), ending_(ending) {}

    // Each call hands out one chunk in order. After the last one, error fails the call, stall
    // waits before it ends, and end finishes at once.
    asio::awaitable<base::Result<http::Frame>> next() override {
        // index_ moves on here only, so once it equals the chunk count each later call takes the
        // ending branch.
        if (index_ < chunks_.size()) co_return http::Frame::make_data(chunks_[index_++]);
        if (ending_ == Ending::error) {
            co_return base::fail(base::Error::io(base::IoKind::connection_reset, base::ErrorSide::backend, "reset"));
        }
        if (ending_ == Ending::stall) {
            // One hour is far beyond the 50 ms frame timeout that OriginBodyFailures sets, so that
            // test can finish quickly only if the transform step gives up waiting by itself.
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
            co_await timer.async_wait(asio::use_awaitable);
        }
        co_return http::Frame::make_end();
    }

private:
    std::vector<std::string> chunks_;
    Ending ending_;
    // Position of the next chunk to yield.
    std::size_t index_ = 0;
};

// A compact description of an origin response that make() turns into a real one, so that test
// tables can be written as nested braces.
struct Origin {
    std::uint16_t status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // False leaves content-length out, either to test an unknown length or because headers carries
    // an announced length of its own that differs from the body.
    bool with_length = true;
};

// Listed headers keep their order and content-length is appended last. It is the size of body as
// given, so for a gzip body it is the compressed size.
http::Response make(const Origin& origin) {
    http::Response r;
    r.status = origin.status;
    for (const auto& [name, value] : origin.headers) r.headers.append(std::string_view(name), value);
    if (origin.with_length) r.headers.append("content-length", std::to_string(origin.body.size()));
    r.body = http::Body::from_string(origin.body);
    return r;
}

// Baseline settings with the switch for the whole step and the HTML, SVG and JSON switches on.
// Nothing is set here for JavaScript or CSS, yet the tests expect both to be transformed, so they
// also depend on the defaults of Settings.
transform::Settings enabled() {
    transform::Settings s;
    s.enabled = true;
    s.html = true;
    s.svg = true;
    s.json = true;
    return s;
}

// A response after the transform step together with its body. The body has been read out of the
// response by then, so tests compare the string and use the response for its status, headers and
// extensions.
struct Outcome {
    http::Response response;
    std::string body;
};

// Drives apply() to its result on a fresh io_context, then reads the resulting body to the end. It
// expects success, which includes skipped responses, since a skip still returns a response. A test
// that expects an error has to call apply() directly, as OriginBodyFailures does.
Outcome run(http::Response response, std::string path, transform::Settings settings, bool origin_no_transform = false,
            transform::ApplyOptions options = {}) {
    asio::io_context io;
    auto result = test::run(
        io, transform::apply(std::move(response), std::move(path), std::move(settings), origin_no_transform, options));
    EXPECT_TRUE(result.has_value());
    // The outer check covers the run of the coroutine, this one the result of apply(). The
    // streamed text is evaluated only when the check fails, so error() is not called on a success.
    EXPECT_TRUE(result->has_value()) << result->error().joined();
    Outcome out{std::move(**result), {}};
    // The body is read on the same io_context because it can still have origin frames to deliver,
    // as when a body proves too long halfway through. The limit is 1 << 26, or 67108864 bytes, far
    // above the bodies used here.
    auto body = test::run(io, http::read_to_string(out.response.body, 1 << 26));
    EXPECT_TRUE(body && body->has_value());
    out.body = **body;
    return out;
}

// Gives an empty view when no SkipReason is attached, so a match with a non-empty reason also
// proves that the record exists.
std::string_view reason_of(const http::Response& r) {
    const auto* skip = r.extensions.get<transform::SkipReason>();
    return skip ? skip->reason : "";
}

// 13 bytes with two double spaces; the minified form below has 11, so a transformed body differs
// from its origin in both content and length.
const std::string kJs = "var  a =  1;\n";
const std::string kJsMin = "var a = 1;\n";

// Each row must come back with its reason, without an Applied record, and with the headers and
// body of the origin untouched. Rows that meet more than one condition fix which check comes
// first.
TEST(TransformApply, SkipsWithTheFirstReason) {
    struct Case {
        const char* name;
        Origin origin;
        std::string path = "/x";
        bool origin_no_transform = false;
        // Left empty, the row runs with enabled().
        std::optional<transform::Settings> settings;
        std::string_view reason;
    };
    transform::Settings disabled = enabled();
    disabled.enabled = false;
    transform::Settings html_off = enabled();
    html_off.html = false;
    transform::Settings small = enabled();
    // The too large row sends 1025 bytes, one more than this.
    small.max_body_bytes = 1024;
    transform::Settings no_js_extension = enabled();
    // With only css listed, the path /app.js no longer gives a kind, and text/plain gives none
    // either, so the row ends as unsupported_type.
    no_js_extension.extensions = {"css"};
    const Origin js{200, {{"content-type", "text/javascript"}}, kJs};
    // The first row is both disabled and marked no-transform by the origin, and disabled must win.
    // The 206 row expects content_range rather than status_ineligible, so 206 itself is not
    // refused as a status. The rows ending in fail_open get past the checks on the head and fail
    // while decoding or minifying; there the bytes already taken from the origin must be served
    // again.
    const std::vector<Case> cases = {
        {"disabled wins", js, "/x", true, disabled, "disabled"},
        {"origin no-transform", js, "/x", true, {}, "origin_no_transform"},
        {"response no-transform",
         {200, {{"content-type", "text/javascript"}, {"cache-control", "no-transform"}}, kJs},
         "/x",
         false,
         {},
         "response_no_transform"},
        {"204", {204, {{"content-type", "text/javascript"}}, kJs}, "/x", false, {}, "status_ineligible"},
        {"304", {304, {{"content-type", "text/javascript"}}, kJs}, "/x", false, {}, "status_ineligible"},
        {"1xx", {103, {{"content-type", "text/javascript"}}, kJs}, "/x", false, {}, "status_ineligible"},
        {"content-range",
         {206, {{"content-type", "text/javascript"}, {"content-range", "bytes 0-1/2"}}, kJs},
         "/x",
         false,
         {},
         "content_range"},
        {"no kind", {200, {{"content-type", "text/plain"}}, kJs}, "/x.txt", false, {}, "unsupported_type"},
        {"extension not listed",
         {200, {{"content-type", "text/plain"}}, kJs},
         "/app.js",
         false,
         no_js_extension,
         "unsupported_type"},
        {"kind switched off",
         {200, {{"content-type", "text/html"}}, "<!-- a -->"},
         "/x",
         false,
         html_off,
         "type_disabled"},
        {"two codings",
         {200, {{"content-type", "text/javascript"}, {"content-encoding", "gzip, br"}}, kJs},
         "/x",
         false,
         {},
         "unsupported_encoding"},
        {"compress",
         {200, {{"content-type", "text/javascript"}, {"content-encoding", "compress"}}, kJs},
         "/x",
         false,
         {},
         "unsupported_encoding"},
        {"no length", {200, {{"content-type", "text/javascript"}}, kJs, false}, "/x", false, {}, "unknown_length"},
        {"too large",
         {200, {{"content-type", "text/javascript"}}, std::string(1025, 'a')},
         "/x",
         false,
         small,
         "too_large"},
        {"corrupt gzip",
         {200, {{"content-type", "text/javascript"}, {"content-encoding", "gzip"}}, "not gzip"},
         "/x",
         false,
         {},
         "decode_fail_open"},
        {"empty gzip",
         {200, {{"content-type", "text/javascript"}, {"content-encoding", "gzip"}}, ""},
         "/x",
         false,
         {},
         "decode_fail_open"},
        {"invalid UTF-8",
         {200, {{"content-type", "text/javascript"}}, "a\xff"},
         "/x",
         false,
         {},
         "transform_fail_open"},
        {"empty identity body",
         {200, {{"content-type", "text/javascript"}}, ""},
         "/x",
         false,
         {},
         "transform_fail_open"},
        {"not JSON", {200, {{"content-type", "application/json"}}, "{x}"}, "/x", false, {}, "transform_fail_open"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        http::Response origin = make(c.origin);
        // Copied now because origin is moved into run() below.
        const http::Headers before = origin.headers;
        Outcome out = run(std::move(origin), c.path, c.settings.value_or(enabled()), c.origin_no_transform);
        EXPECT_EQ(reason_of(out.response), c.reason);
        EXPECT_FALSE(out.response.extensions.contains<transform::Applied>());
        EXPECT_TRUE(out.response.headers == before);
        // For the gzip rows this means the encoded bytes go out as they came, in line with the
        // content-encoding header that the comparison above requires to stay.
        EXPECT_EQ(out.body, c.origin.body);
    }
}

// A body that changed needs a head that describes the new bytes, while headers that do not depend
// on the bytes stay. The status is 404 to show that error pages are transformed too.
TEST(TransformApply, RewritesTheHeadForTheNewBody) {
    http::Response origin = make({404,
                                  {{"content-type", "text/javascript; charset=utf-8"},
                                   {"etag", "\"origin\""},
                                   {"last-modified", "Mon, 01 Jan 2024 00:00:00 GMT"},
                                   {"accept-ranges", "bytes"},
                                   {"content-md5", "x"},
                                   {"vary", "Accept-Encoding, Origin"},
                                   {"cache-control", "max-age=60"}},
                                  kJs});
    Outcome out = run(std::move(origin), "/x", enabled());
    EXPECT_EQ(out.response.status, 404);
    EXPECT_EQ(out.body, kJsMin);
    const auto& h = out.response.headers;
    // The tag is computed from the minified bytes, so it changes whenever the output does; the tag
    // of the origin names other bytes and must not go out with these.
    EXPECT_EQ(h.get("etag"), transform::transformed_etag(kJsMin));
    EXPECT_EQ(h.get("content-length"), std::to_string(kJsMin.size()));
    // Only the Accept-Encoding member is taken out of the list; Origin still varies the response.
    EXPECT_EQ(h.get("vary"), "Origin");
    EXPECT_EQ(h.get("cache-control"), "max-age=60");
    EXPECT_EQ(h.get("last-modified"), "Mon, 01 Jan 2024 00:00:00 GMT");
    // Byte ranges and the MD5 value refer to the origin's bytes and would be wrong for the shorter
    // body.
    EXPECT_FALSE(h.contains("accept-ranges"));
    EXPECT_FALSE(h.contains("content-md5"));
    const auto* applied = out.response.extensions.get<transform::Applied>();
    ASSERT_NE(applied, nullptr);
    EXPECT_EQ(applied->original_bytes, kJs.size());
    EXPECT_EQ(applied->transformed_bytes, kJsMin.size());
    EXPECT_EQ(applied->kind, transform::ContentKind::JavaScript);
    EXPECT_FALSE(out.response.extensions.contains<transform::SkipReason>());
    EXPECT_TRUE(out.response.extensions.contains<transform::VaryAcceptEncodingDropped>());
    // The etag header now holds the new tag, so the tag of the origin survives only in this
    // record.
    const auto* validators = out.response.extensions.get<transform::OriginValidators>();
    ASSERT_NE(validators, nullptr);
    EXPECT_EQ(validators->etag, "\"origin\"");
}

// When a response already carries OriginValidators, its etag header may have been changed since.
// The step must keep the record as it is and not refill it from the header, or the true tag of the
// origin would be lost.
TEST(TransformApply, KeepsValidatorsAttachedBefore) {
    http::Response origin = make({200, {{"content-type", "text/css"}, {"etag", "\"after-rules\""}}, "a  { b : c }"});
    origin.extensions.insert(transform::OriginValidators{"\"origin\"", std::nullopt});
    Outcome out = run(std::move(origin), "/x", enabled());
    // The space before the colon stays, because in a selector it would separate a descendant from
    // a pseudo-class.
    EXPECT_EQ(out.body, "a{b :c}");
    const auto* validators = out.response.extensions.get<transform::OriginValidators>();
    ASSERT_NE(validators, nullptr);
    EXPECT_EQ(validators->etag, "\"origin\"");
}

// text/plain names no kind, so the path decides. The extension is matched without regard to case
// and ends before the query: /static/app.JS?v=1 counts as js.
TEST(TransformApply, ExtensionGivesTheKind) {
    Outcome out = run(make({200, {{"content-type", "text/plain"}}, kJs}), "/static/app.JS?v=1", enabled());
    EXPECT_EQ(out.body, kJsMin);
    ASSERT_NE(out.response.extensions.get<transform::Applied>(), nullptr);
}

// The body is already minimal, so the origin's bytes, etag and length stay valid and the outcome
// is a skip. Unlike the other skips it still edits the head: accept-encoding was the sole member
// of vary, so the whole header goes.
TEST(TransformApply, UnchangedIdentityBody) {
    http::Response origin =
        make({200, {{"content-type", "text/javascript"}, {"etag", "\"e\""}, {"vary", "accept-encoding"}}, kJsMin});
    Outcome out = run(std::move(origin), "/x", enabled());
    EXPECT_EQ(reason_of(out.response), "unchanged");
    EXPECT_TRUE(out.response.extensions.contains<transform::VaryAcceptEncodingDropped>());
    EXPECT_FALSE(out.response.headers.contains("vary"));
    EXPECT_EQ(out.response.headers.get("etag"), "\"e\"");
    EXPECT_EQ(out.response.headers.get("content-length"), std::to_string(kJsMin.size()));
    EXPECT_EQ(out.body, kJsMin);
}

// Minifying changes nothing here, but the client gets decoded text instead of gzip, so the
// response counts as applied and needs a new etag and no content-encoding.
TEST(TransformApply, CompressedBodyLeavesDecoded) {
    const std::string wire = gzip(kJsMin);
    Outcome out =
        run(make({200, {{"content-type", "text/javascript"}, {"content-encoding", "gzip"}}, wire}), "/x", enabled());
    EXPECT_EQ(out.body, kJsMin);
    EXPECT_FALSE(out.response.headers.contains("content-encoding"));
    EXPECT_EQ(out.response.headers.get("etag"), transform::transformed_etag(kJsMin));
    const auto* applied = out.response.extensions.get<transform::Applied>();
    ASSERT_NE(applied, nullptr);
    // original_bytes counts decoded bytes. The gzip header and trailer alone take 18 bytes, more
    // than the 11 of the text, so the wire size could not be equal.
    EXPECT_EQ(applied->original_bytes, applied->transformed_bytes);
}

// max_body_bytes is checked twice, against the announced length and against the decoded size, and
// both limits are inclusive.
TEST(TransformApply, LimitsOnTheWireAndDecoded) {
    transform::Settings s = enabled();
    s.max_body_bytes = 1024;
    // Content-Length equal to the limit is transformed.
    std::string at_limit = "a  b" + std::string(1020, 'c');
    Outcome exact = run(make({200, {{"content-type", "text/javascript"}}, at_limit}), "/x", s);
    EXPECT_NE(exact.response.extensions.get<transform::Applied>(), nullptr);
    // Decoded exactly at the limit: transformed; one byte more: decode_fail_open.
    Outcome decoded =
        run(make({200, {{"content-type", "text/javascript"}, {"content-encoding", "gzip"}}, gzip(at_limit)}), "/x", s);
    EXPECT_NE(decoded.response.extensions.get<transform::Applied>(), nullptr);
    // 1025 bytes once decoded, but the long run of one letter compresses to far less than 1024, so
    // the length check passes and only the decoder can notice the excess. The client then gets the
    // gzip bytes unchanged.
    const std::string wire = gzip(at_limit + "d");
    Outcome over = run(make({200, {{"content-type", "text/javascript"}, {"content-encoding", "gzip"}}, wire}), "/x", s);
    EXPECT_EQ(reason_of(over.response), "decode_fail_open");
    EXPECT_EQ(over.body, wire);
}

// The announced 10 bytes pass the check against 1024, but the first two chunks already make 1100.
// The step has to count what really arrives, give up, and still deliver the chunks it took
// followed by the one it may not have read.
TEST(TransformApply, BodyLongerThanAnnouncedIsServedWhole) {
    transform::Settings s = enabled();
    s.max_body_bytes = 1024;
    // with_length is false so that the announced 10 is the only content-length; the empty body is
    // replaced below.
    http::Response origin = make({200, {{"content-type", "text/javascript"}, {"content-length", "10"}}, "", false});
    origin.body = http::Body::from_source(std::make_unique<ScriptedSource>(
        std::vector<std::string>{std::string(1000, 'a'), std::string(100, 'b'), std::string(100, 'c')},
        ScriptedSource::Ending::end));
    Outcome out = run(std::move(origin), "/x", s);
    EXPECT_EQ(reason_of(out.response), "too_large");
    EXPECT_EQ(out.body, std::string(1000, 'a') + std::string(100, 'b') + std::string(100, 'c'));
}

// A body that cannot be collected is an error and not a skip: only 7 of the announced 100 bytes
// arrive, so there is no whole body to fall back on. A reset and a stall both end with the same
// message.
TEST(TransformApply, OriginBodyFailures) {
    for (auto ending : {ScriptedSource::Ending::error, ScriptedSource::Ending::stall}) {
        http::Response origin =
            make({200, {{"content-type", "text/javascript"}, {"content-length", "100"}}, "", false});
        origin.body =
            http::Body::from_source(std::make_unique<ScriptedSource>(std::vector<std::string>{"var  a;"}, ending));
        asio::io_context io;
        transform::ApplyOptions options;
        // Limits the wait for a frame, so the stalled source fails after a moment instead of an
        // hour.
        options.frame_timeout = std::chrono::milliseconds(50);
        auto result = test::run(io, transform::apply(std::move(origin), "/x", enabled(), false, options));
        ASSERT_TRUE(result.has_value());
        ASSERT_FALSE(result->has_value());
        EXPECT_EQ(result->error().message(), "collect static response for transformation");
    }
}

// Runs a body of 368890 bytes with a one-thread pool at hand. Each of the 20000 lines loses three
// spaces, which leaves 308890 bytes, and the exact comparison would show lines lost or reordered.
TEST(TransformApply, LargeBodiesOnTheBlockingPool) {
    base::BlockingPool pool(1);
    std::string big;
    for (int i = 0; i < 20000; ++i) big += "var  x" + std::to_string(i) + "  =  1;\n";
    std::string expected;
    for (int i = 0; i < 20000; ++i) expected += "var x" + std::to_string(i) + " = 1;\n";
    transform::ApplyOptions options;
    // The options hold a plain pointer, so the pool must outlive the run; it is declared first in
    // this test for that reason.
    options.pool = &pool;
    Outcome out = run(make({200, {{"content-type", "text/javascript"}}, big}), "/x", enabled(), false, options);
    EXPECT_EQ(out.body, expected);
}

}  // namespace
