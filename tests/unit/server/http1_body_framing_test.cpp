/*
 * Runs response bodies through BodyFraming and compares the bytes it would send with the expected
 * wire text. Each case builds a plan, feeds its frames in order to data() or end(), and joins the
 * pieces returned until a step other than `more` ends the body. The table covers chunked,
 * fixed-length and close-delimited bodies, including those that miss or exceed their declared
 * length.
 */
#include "server/http1_body_framing.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using Step = server::BodyFraming::Step;
using server::Framing;

struct Frame {
    enum Kind { data, last_data, end, trailers } kind;
    std::string_view text;  // data; trailers: one "name" whose value is "1"
};

// The length matters only for content_length framing; the other rows leave it at 0.
struct Case {
    const char* name;
    Framing framing;
    std::uint64_t length;
    std::vector<Frame> frames;
    std::string wire;  // everything the frames put on the wire, up to the first step that is not `more`
    Step step;         // the last step
};

// 26 octets, so its chunk size is 1a: two digits, with a lowercase letter.
const std::string kAlphabet = "abcdefghijklmnopqrstuvwxyz";

TEST(Http1BodyFraming, FramesEachBodyByItsPlan) {
    const std::vector<Case> cases = {
        {"chunks in hex, last chunk in the last data write",
         Framing::chunked,
         0,
         {{Frame::data, "hello"}, {Frame::last_data, kAlphabet}},
         "5\r\nhello\r\n1a\r\n" + kAlphabet + "\r\n0\r\n\r\n",
         Step::complete},
        {"chunks ended by the end frame",
         Framing::chunked,
         0,
         {{Frame::data, "abc"}, {Frame::end, ""}},
         "3\r\nabc\r\n0\r\n\r\n",
         Step::complete},
        {"trailers in the last chunk",
         Framing::chunked,
         0,
         {{Frame::data, "abc"}, {Frame::trailers, "x-sum"}},
         "3\r\nabc\r\n0\r\nx-sum: 1\r\n\r\n",
         Step::complete},
        {"an empty chunked body", Framing::chunked, 0, {{Frame::end, ""}}, "0\r\n\r\n", Step::complete},
        {"length met by the last data",
         Framing::content_length,
         10,
         {{Frame::data, "hello"}, {Frame::last_data, "world"}},
         "helloworld",
         Step::complete},
        {"length met before the end frame",
         Framing::content_length,
         5,
         {{Frame::data, "hello"}, {Frame::end, ""}},
         "hello",
         Step::complete},
        {"trailers dropped without chunks",
         Framing::content_length,
         3,
         {{Frame::data, "abc"}, {Frame::trailers, "x"}},
         "abc",
         Step::complete},
        {"an empty body of length 0", Framing::content_length, 0, {{Frame::end, ""}}, "", Step::complete},
        {"end frame short of the length",
         Framing::content_length,
         10,
         {{Frame::data, "hello"}, {Frame::end, ""}},
         "hello",
         Step::too_short},
        {"last data short of the length",
         Framing::content_length,
         6,
         {{Frame::last_data, "hello"}},
         "hello",
         Step::too_short},
        {"one data frame over the length", Framing::content_length, 4, {{Frame::data, "hello"}}, "", Step::too_long},
        {"the second frame over the rest",
         Framing::content_length,
         8,
         {{Frame::data, "hello"}, {Frame::last_data, "world"}},
         "hello",
         Step::too_long},
        {"until the close: bytes as they are",
         Framing::until_close,
         0,
         {{Frame::data, "hello"}, {Frame::trailers, "x"}},
         "hello",
         Step::complete},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server::ResponsePlan plan;
        plan.framing = c.framing;
        plan.length = c.length;
        server::BodyFraming framing(plan);
        // Outlives the step that fills it. The trailers object below is already gone when the wire
        // text is joined, so nothing in `w` may refer to it.
        std::string tail;
        std::string wire;
        Step step = Step::more;
        for (const Frame& f : c.frames) {
            // Fresh for each frame, so pieces of an earlier step are not counted twice.
            server::BodyFraming::Wire w;
            if (f.kind == Frame::data || f.kind == Frame::last_data) {
                // With the last flag set, a chunked body gets its closing chunk in this same
                // write, so no end frame follows.
                step = framing.data(f.text, f.kind == Frame::last_data, w);
            } else {
                http::Headers trailers;
                if (f.kind == Frame::trailers) trailers.append(f.text, "1");
                step = framing.end(f.kind == Frame::trailers ? &trailers : nullptr, tail, w);
            }
            // A frame that exceeds the length sends nothing, not even the part that would fit:
            // with length 8, "hello" leaves 3, and "world" is dropped whole. A body that falls
            // short has still sent its bytes, so `too_short` is appended.
            if (step != Step::too_long) wire.append(w.size_line).append(w.data).append(w.after);
            // Comes after the append because the final step's bytes belong to the wire text too.
            if (step != Step::more) break;
        }
        EXPECT_EQ(wire, c.wire);
        EXPECT_EQ(step, c.step);
        // Only a body delimited by the close leaves the connection unusable after it.
        EXPECT_EQ(framing.reusable(), c.framing != Framing::until_close);
    }
}

}  // namespace
