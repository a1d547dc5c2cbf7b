#pragma once
// The server side of the WebSocket framing (RFC 6455, section 5): reads the masked frames of a
// client, reassembles fragmented messages within fixed limits, and writes unmasked frames.
// No extension is ever negotiated, so the reserved bits must be clear.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace demo {

enum class Opcode : std::uint8_t {
    continuation = 0x0,
    text = 0x1,
    binary = 0x2,
    close = 0x8,
    ping = 0x9,
    pong = 0xA,
};

// A whole data message (text or binary, fragments joined) or one control frame.
struct WsMessage {
    Opcode opcode = Opcode::text;
    std::string payload;
};

enum class WsReadError : std::uint8_t {
    protocol,   // a frame or message the protocol forbids
    too_large,  // a frame or message over the limits
};

struct WsLimits {
    std::size_t max_frame = 65536;    // payload bytes of one frame
    std::size_t max_message = 65536;  // payload bytes of one reassembled message
};

// Feed it the bytes read from the client, then take what they complete with next(). Unread input
// is bounded by one frame and whatever one feed() brought.
class WsReader {
public:
    explicit WsReader(WsLimits limits = {}) : limits_(limits) {}

    void feed(std::string_view bytes);

    // The next message or control frame, nullopt when more input is needed. After an error the
    // connection must end; later calls repeat the error.
    //  - frames must be masked, use known opcodes and leave the reserved bits clear;
    //  - control frames carry at most 125 bytes and are never fragmented; they may come between
    //    the fragments of a message;
    //  - a continuation needs a message in progress, a new message needs none;
    //  - text messages are well-formed UTF-8;
    //  - a Close payload is empty or a 2-byte code followed by a UTF-8 reason.
    std::expected<std::optional<WsMessage>, WsReadError> next();

private:
    WsLimits limits_;
    std::string input_;
    std::size_t offset_ = 0;  // bytes of input_ already consumed
    std::optional<WsReadError> failed_;
    bool in_message_ = false;
    Opcode message_opcode_ = Opcode::text;
    std::string message_;
};

// One unfragmented, unmasked frame as a server sends it.
std::string encode_frame(Opcode opcode, std::string_view payload);

// Whether a Close frame may carry this status code: 1000-1003, 1007-1014 and 3000-4999.
bool valid_close_code(std::uint16_t code);

// The payload of the Close a server answers a client's Close payload with: the same code and
// reason, nothing for an empty payload, and code 1002 with "Protocol violation" for a code a Close
// must not carry. The payload is one WsReader accepted.
std::string close_reply(std::string_view payload);

}  // namespace demo
