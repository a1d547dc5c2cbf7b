/*
 * Checks that a body gives its bytes, trailers or error in order and then stays at its end,
 * whatever feeds it: a buffer, a BodySource or a pipe. Most tests hand the body to collect, which
 * pulls frames until the end or an error and returns what it saw. Pipe tests put a producer
 * coroutine or a bare sender on the other side, and check that each side learns when the other one
 * finishes, fails or goes away.
 */
#include "http/body.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "http/body_pipe.h"
#include "support/async.h"

namespace {

namespace asio = boost::asio;

// Collects a body: its bytes, its trailers and how many data frames it had.
struct Collected {
    std::string bytes;
    http::Headers trailers;
    int frames = 0;
    // Stays empty when the body ended normally.
    std::string error;
};

// Takes the body by value, so it lives in the coroutine frame for as long as the reading lasts.
asio::awaitable<Collected> collect(http::Body body) {
    Collected c;
    for (;;) {
        auto frame = co_await body.next();
        if (!frame) {
            c.error = frame.error().joined();
            break;
        }
        if (frame->is_data()) {
            EXPECT_FALSE(frame->data.empty());
            // The bytes are copied out before the next call, because a source may reuse its
            // buffer, as CountingSource does.
            c.bytes.append(frame->data);
            ++c.frames;
        } else if (frame->is_trailers()) {
            // Trailers do not end the loop; the end frame after them does.
            c.trailers = std::move(frame->trailers);
        } else {
            break;
        }
    }
    // the end stays the end
    auto again = co_await body.next();
    // This also runs after an error, so a failed body must report its error once and then a plain
    // end.
    EXPECT_TRUE(again && again->is_end());
    co_return c;
}

TEST(Body, BufferKindsYieldTheirBytesOnce) {
    asio::io_context io;
    // Static storage keeps the bytes alive for longer than the body made from them.
    static const std::string kStatic = "static bytes";
    struct Case {
        const char* name;
        http::Body body;
        std::string expected;
    };
    // The two-letter string matters for moves: standard libraries commonly keep such short text
    // inside the string object, so its address changes when the body moves and a stored view of it
    // would dangle.
    Case cases[] = {
        {"empty", http::Body(), ""},
        {"string", http::Body::from_string("owned bytes"), "owned bytes"},
        {"short string moved", http::Body::from_string("ab"), "ab"},
        {"static", http::Body::from_static(kStatic), kStatic},
        {"shared", http::Body::from_shared(std::make_shared<const std::string>("shared")), "shared"},
        {"empty string", http::Body::from_string(""), ""},
    };
    for (auto& c : cases) {
        EXPECT_EQ(c.body.size_hint().exact(), c.expected.size()) << c.name;
        http::Body moved(std::move(c.body));  // bodies survive moves
        const auto got = *test::run(io, collect(std::move(moved)));
        EXPECT_EQ(got.bytes, c.expected) << c.name;
        // An empty buffer gives no data frame at all, not one frame of length zero.
        EXPECT_EQ(got.frames, c.expected.empty() ? 0 : 1) << c.name;
        EXPECT_EQ(got.error, "") << c.name;
    }
}

TEST(Body, BufferedContentsForDirectWriters) {
    auto body = http::Body::from_string("abc");
    ASSERT_TRUE(body.buffered());
    EXPECT_EQ(*body.buffered(), "abc");
    // For a writer that sent the buffer itself without calling next. Afterwards the body counts as
    // consumed, with zero bytes left.
    body.mark_buffer_read();
    EXPECT_FALSE(body.buffered());
    EXPECT_TRUE(body.is_end_stream());
    EXPECT_EQ(body.size_hint().exact(), 0u);
    EXPECT_FALSE(http::Body().buffered());
}

// Yields a set number of chunks counting down to chunk0, then the end on every further call. Its
// destructor sets a flag owned by the test, which shows when the body let go of it.
class CountingSource final : public http::BodySource {
public:
    CountingSource(int chunks, bool* released) : chunks_(chunks), released_(released) {}
    ~CountingSource() override { *released_ = true; }
    asio::awaitable<base::Result<http::Frame>> next() override {
        if (chunks_ == 0) co_return http::Frame::make_end();
        --chunks_;
        // Kept in a member so the bytes outlast this coroutine call.
        current_ = "chunk" + std::to_string(chunks_);
        co_return http::Frame::make_data(current_);
    }

private:
    int chunks_;
    bool* released_;
    std::string current_;
};

TEST(Body, SourcesAreReleasedWithTheBody) {
    asio::io_context io;
    bool released = false;
    {
        auto body = http::Body::from_source(std::make_unique<CountingSource>(3, &released));
        // A source does not announce its length, so there is no exact size.
        EXPECT_FALSE(body.size_hint().exact());
        EXPECT_FALSE(body.buffered());
        http::Body other;
        other = std::move(body);
        const auto got = *test::run(io, collect(std::move(other)));
        EXPECT_EQ(got.bytes, "chunk2chunk1chunk0");
        EXPECT_EQ(got.frames, 3);
    }
    EXPECT_TRUE(released);
    released = false;
    {
        // Never read, so the release must come from destroying the body and not from reaching its
        // end.
        auto unread = http::Body::from_source(std::make_unique<CountingSource>(3, &released));
    }
    EXPECT_TRUE(released);
}

TEST(Body, ReadToStringStopsAtTheLimit) {
    asio::io_context io;
    // Declared before too_long, because locals are destroyed in reverse order and the source
    // writes to this flag as it goes.
    bool released = false;
    auto fits = http::Body::from_string(std::string(10, 'x'));
    auto ok = *test::run(io, http::read_to_string(fits, 10));
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, std::string(10, 'x'));
    auto too_long = http::Body::from_source(std::make_unique<CountingSource>(5, &released));
    // Each chunk has 6 bytes, so two chunks reach exactly 12 and are still allowed; the third
    // makes 18 and is refused.
    auto refused = *test::run(io, http::read_to_string(too_long, 12));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "body exceeds 12 bytes");
}

asio::awaitable<void> produce(http::BodySender sender, int chunks, bool trailers) {
    for (int i = 0; i < chunks; ++i) {
        // A failed send ends the producer without calling finish, as there is no reader left to
        // finish for.
        if (!co_await sender.send("part" + std::to_string(i) + ";")) co_return;
    }
    http::Headers t;
    if (trailers) t.append("x-sum", "42");
    co_await sender.finish(std::move(t));
}

TEST(BodyPipe, StreamsChunksAndTrailers) {
    asio::io_context io;
    auto pipe = http::make_body_pipe(io.get_executor(), http::SizeHint{0, std::nullopt});
    asio::co_spawn(io, produce(std::move(pipe.sender), 50, true), asio::detached);
    const auto got = *test::run(io, collect(std::move(pipe.body)));
    // Each send arrives as its own frame; chunks are not merged.
    EXPECT_EQ(got.frames, 50);
    EXPECT_TRUE(got.bytes.starts_with("part0;part1;"));
    EXPECT_EQ(got.trailers.get("x-sum"), "42");
    EXPECT_EQ(got.error, "");
}

TEST(BodyPipe, ProducerDroppedBeforeFinishIsAnError) {
    asio::io_context io;
    auto pipe = http::make_body_pipe(io.get_executor());
    {
        // Moving the sender into this scope destroys it at the closing brace without finish. The
        // reader must get an error, or a cut-off body would pass for a complete one.
        http::BodySender gone = std::move(pipe.sender);
    }
    const auto got = *test::run(io, collect(std::move(pipe.body)));
    EXPECT_EQ(got.error, "body producer ended before the body was complete");
}

TEST(BodyPipe, ProducerFailureReachesTheConsumer) {
    asio::io_context io;
    auto pipe = http::make_body_pipe(io.get_executor());
    // The failure comes before anyone reads, so the pipe has to hold it for the first call to
    // next.
    pipe.sender.fail(base::Error("backend reset"));
    const auto got = *test::run(io, collect(std::move(pipe.body)));
    EXPECT_EQ(got.error, "backend reset");
}

asio::awaitable<std::string> send_until_refused(http::BodySender sender) {
    // The bound makes a pipe that never blocks or refuses end with a clear message instead of
    // looping forever.
    for (int i = 0; i < 1000; ++i) {
        auto sent = co_await sender.send("data");
        if (!sent) co_return sent.error().message();
    }
    co_return "never refused";
}

TEST(BodyPipe, ConsumerDroppedWakesABlockedProducer) {
    asio::io_context io;
    auto pipe = http::make_body_pipe(io.get_executor());
    // Stays empty while the producer is still suspended, which separates a blocked send from a
    // finished one.
    std::optional<std::string> result;
    asio::co_spawn(io, send_until_refused(std::move(pipe.sender)),
                   [&](std::exception_ptr, std::string r) { result = r; });
    io.run_for(std::chrono::milliseconds(50));  // the producer fills the pipe and blocks
    EXPECT_FALSE(result);
    pipe.body = http::Body();                    // the consumer goes away
    // An io_context that ran out of work stays stopped, and a later run_for would return at once
    // without this.
    io.restart();
    io.run_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, "body consumer is gone");
}

}  // namespace
