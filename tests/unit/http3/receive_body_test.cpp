/*
 * Checks how a request body read from an HTTP/3 stream turns the receiver's chunks and trailers
 * into frames. Each test scripts a receiver, puts a body over it with an optional declared length
 * and drains it into text lines to compare. The receiver also keeps the codes it was stopped with,
 * which tells a length violation, where the body stops the stream, from a failed read, where it
 * does not.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "fakes.h"
#include "http3/receive_body.h"
#include "support/async.h"

namespace {

using http3_test::ScriptedReceiver;

// Every frame the body yields until its end (inclusive) or its first error, as text.
std::vector<std::string> drain(http3::ReceiveBody& body) {
    boost::asio::io_context io;
    std::vector<std::string> out;
    // The coroutine reaches its captures through the closure object, so the lambda is kept in a
    // local that outlives the run; a temporary would be gone before the first resume.
    auto read = [&]() -> boost::asio::awaitable<void> {
        // The bound turns a body that never ends into a wrong list instead of a hang; the longest
        // list expected here has four entries.
        for (int i = 0; i < 16; ++i) {
            auto frame = co_await body.next();
            if (!frame) {
                out.push_back("error " + frame.error().joined());
                // Reading goes on after an error, so the expected lists also require that the next
                // read gives the end, not a second error or more data.
                continue;
            }
            if (frame->is_data()) {
                out.push_back("data " + std::string(frame->data));
            } else if (frame->is_trailers()) {
                std::string text = "trailers";
                for (const auto& f : frame->trailers) text += " " + std::string(f.name);
                out.push_back(text);
            } else {
                out.push_back("end");
                co_return;
            }
        }
    };
    test::run(io, read());
    return out;
}

TEST(ReceiveBody, LengthChecksAndTrailers) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> declared;
        std::deque<std::string> chunks;
        std::optional<http::Headers> trailers;
        std::vector<std::string> frames;
        std::vector<std::uint64_t> stopped;
    };
    http::Headers trailer;
    trailer.append("x-sum", "1");
    // Only x-sum may survive from this set: connection names x-drop, which makes that field
    // hop-by-hop too, and te and transfer-encoding go as well.
    http::Headers hop = trailer;
    hop.append("connection", "x-drop");
    hop.append("x-drop", "1");
    hop.append("te", "trailers");
    hop.append("transfer-encoding", "chunked");
    const Case cases[] = {
        {"exact", 5, {"hello"}, std::nullopt, {"data hello", "end"}, {}},
        {"one byte over in one frame",
         5,
         {"hello!"},
         std::nullopt,
         {"error HTTP/3 Content-Length exceeded", "end"},
         {0x010e}},
        {"short", 5, {"hell"}, std::nullopt, {"data hell", "error HTTP/3 Content-Length mismatch", "end"}, {0x010e}},
        {"zero with trailers", 0, {}, trailer, {"trailers x-sum", "end"}, {}},
        {"undeclared", std::nullopt, {"a", "b", "c"}, std::nullopt, {"data a", "data b", "data c", "end"}, {}},
        {"hop-by-hop trailers", 3, {"abc"}, hop, {"data abc", "trailers x-sum", "end"}, {}},
        {"short with trailers drops them",
         4,
         {"abc"},
         trailer,
         {"data abc", "error HTTP/3 Content-Length mismatch", "end"},
         {0x010e}},
    };
    for (const Case& c : cases) {
        auto receiver = std::make_shared<ScriptedReceiver>();
        receiver->chunks = c.chunks;
        receiver->trailers = c.trailers;
        http3::ReceiveBody body(receiver, c.declared);
        EXPECT_EQ(drain(body), c.frames) << c.name;
        // 0x010e is H3_MESSAGE_ERROR. Six bytes against a declared five fail before the frame is
        // handed out, while four bytes are delivered and fail only when the stream ends.
        EXPECT_EQ(receiver->stopped, c.stopped) << c.name;
        EXPECT_TRUE(body.is_end_stream()) << c.name;
    }
}

TEST(ReceiveBody, StreamErrorsEndTheBodyWithoutStopSending) {
    auto receiver = std::make_shared<ScriptedReceiver>();
    receiver->chunks = {"ab"};
    receiver->data_error = "HTTP/3 stream was reset by the client";
    http3::ReceiveBody body(receiver, std::nullopt);
    EXPECT_EQ(drain(body), (std::vector<std::string>{"data ab", "error HTTP/3 stream was reset by the client", "end"}));
    EXPECT_TRUE(receiver->stopped.empty());

    // With a declared length of 0 and no chunks the length check passes, so the error can come
    // only from reading the trailers.
    auto trailers = std::make_shared<ScriptedReceiver>();
    trailers->trailer_error = "malformed HTTP/3 trailer section";
    http3::ReceiveBody second(trailers, 0);
    EXPECT_EQ(drain(second), (std::vector<std::string>{"error malformed HTTP/3 trailer section", "end"}));
}

TEST(ReceiveBody, SizeHint) {
    auto receiver = std::make_shared<ScriptedReceiver>();
    receiver->chunks = {"hello"};
    http3::ReceiveBody body(receiver, 5);
    // A declared length is only an upper bound, since the stream may still end short; the lower
    // bound stays 0.
    EXPECT_EQ(body.size_hint(), (http::SizeHint{0, 5}));
    http3::ReceiveBody undeclared(std::make_shared<ScriptedReceiver>(), std::nullopt);
    EXPECT_EQ(undeclared.size_hint(), (http::SizeHint{0, std::nullopt}));
    drain(body);
    EXPECT_EQ(body.size_hint(), http::SizeHint::exactly(0));
}

}  // namespace
