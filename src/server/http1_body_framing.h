#pragma once
// The wire form of a streamed HTTP/1.1 response body under its plan, frame by frame: the chunk
// framing around each piece of data, the end of the body (the last chunk, with trailers or
// without), and the checks of an announced length. It writes nothing itself: the response writer
// writes the pieces it is given, in order, after the head when that is still due.

#include <cstdint>
#include <string>
#include <string_view>

#include "http/headers.h"
#include "server/http1_head.h"

namespace server {

class BodyFraming {
public:
    enum class Step : std::uint8_t {
        more,       // the body goes on
        complete,   // the body ended as its framing says
        too_long,   // more bytes than the announced length: nothing of this frame goes out
        too_short,  // the body ended before its announced length (what it brought still goes out)
    };

    // What goes on the wire for one frame, in order; an empty piece writes nothing.
    struct Wire {
        std::string_view size_line;  // chunked: the chunk's size line
        std::string_view data;
        std::string_view after;  // chunked: the chunk's end, the last chunk when the body ends here
    };

    explicit BodyFraming(const ResponsePlan& plan) : framing_(plan.framing), length_(plan.length) {}
    BodyFraming(const BodyFraming&) = delete;  // `wire` may point into this object
    BodyFraming& operator=(const BodyFraming&) = delete;

    bool chunked() const { return framing_ == Framing::chunked; }
    // Whether the connection can carry another message after the complete body.
    bool reusable() const { return framing_ != Framing::until_close; }

    // A data frame (never empty); `last`: the body knows these were its last bytes, so it ends
    // with them, in the same write.
    Step data(std::string_view bytes, bool last, Wire& wire) {
        if (framing_ == Framing::content_length && bytes.size() > length_ - sent_) return Step::too_long;
        wire.data = bytes;
        if (chunked()) {
            wire.size_line = chunk_header(size_line_, bytes.size());
            wire.after = last ? kCrlfLastChunk : kCrlf;
        }
        sent_ += bytes.size();
        if (!last) return Step::more;
        return short_of_length() ? Step::too_short : Step::complete;
    }

    // The end of the body, with the trailers that came with it (null: none). Only chunked framing
    // carries trailers; `tail` holds the last chunk written with them.
    Step end(const http::Headers* trailers, std::string& tail, Wire& wire) {
        if (chunked()) {
            if (trailers && !trailers->empty()) {
                write_last_chunk(tail, *trailers);
                wire.after = tail;
            } else {
                wire.after = kLastChunk;
            }
        }
        return short_of_length() ? Step::too_short : Step::complete;
    }

private:
    static constexpr std::string_view kCrlf = "\r\n";
    static constexpr std::string_view kLastChunk = "0\r\n\r\n";
    static constexpr std::string_view kCrlfLastChunk = "\r\n0\r\n\r\n";

    bool short_of_length() const { return framing_ == Framing::content_length && sent_ != length_; }

    Framing framing_;
    std::uint64_t length_;
    std::uint64_t sent_ = 0;
    char size_line_[20];
};

}  // namespace server
