/*
 * Builds WebSocket client frames byte by byte, feeds them to demo::WsReader and checks the
 * messages or the error that come out, then checks the bytes of encode_frame and close_reply.
 * client_frame and op make the input, broken frames included. read_all gives it to a new reader,
 * whole or one byte per feed, and drains next() after each feed. An error ends the run, with the
 * messages read before it kept in the Outcome.
 */
#include "demo/websocket_frame.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

using demo::Opcode;
using demo::WsReadError;

constexpr std::uint8_t kFin = 0x80;

// A fixed form can spend more bytes on a length than it needs, which the reader has to refuse;
// shortest picks the form from the payload size.
enum class LengthForm { shortest, sixteen, sixty_four };

// A client frame: first byte as given, masked payload, the length in the requested form.
std::string client_frame(std::uint8_t first, std::string_view payload, LengthForm form = LengthForm::shortest,
                         bool masked = true) {
    const std::array<std::uint8_t, 4> mask = {0x37, 0xfa, 0x21, 0x3d};
    std::string out;
    out += static_cast<char>(first);
    const std::uint8_t mask_bit = masked ? 0x80 : 0;
    const std::uint64_t n = payload.size();
    // 125 bytes stay in the short form, 126 to 65,535 take sixteen bits and 65,536 sixty-four. A
    // form given by the caller is left as it is, so "short" sent as sixteen becomes 126, 0, 5.
    if (form == LengthForm::shortest)
        form = n < 126 ? form : n <= 0xffff ? LengthForm::sixteen : LengthForm::sixty_four;
    if (form == LengthForm::shortest) {
        out += static_cast<char>(mask_bit | n);
    } else if (form == LengthForm::sixteen) {
        out += static_cast<char>(mask_bit | 126);
        // High byte first: 200 becomes 0x00 0xC8. A size above 65,535 must not come here, as its
        // upper bits would be lost.
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(n & 0xff);
    } else {
        out += static_cast<char>(mask_bit | 127);
        for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
    }
    // Without masking the key is left out along with the mask bit, so the frame is consistent and
    // wrong just for coming from a client.
    if (!masked) return out + std::string(payload);
    for (auto m : mask) out += static_cast<char>(m);
    for (std::size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ mask[i % 4]);
    return out;
}

std::uint8_t op(Opcode o, bool fin = true) { return static_cast<std::uint8_t>(o) | (fin ? kFin : 0); }

// Everything the reader yields for `input` until it needs more or fails.
struct Outcome {
    std::vector<demo::WsMessage> messages;
    // Stays empty when the input merely ends early, so an incomplete frame shows as neither a
    // message nor an error.
    std::optional<WsReadError> error;
};

Outcome read_all(std::string_view input, bool byte_by_byte = false) {
    demo::WsReader reader;
    Outcome out;
    const std::size_t step = byte_by_byte ? 1 : input.size();
    // Empty input makes step 0; the extra condition lets it through once and the break at the end
    // stops a loop that would never advance.
    for (std::size_t pos = 0; pos < input.size() || (pos == 0 && input.empty()); pos += step) {
        reader.feed(input.substr(pos, step));
        // One feed can complete several frames. next() answers on two levels: no value means an
        // error, a value holding an empty optional means more bytes are needed.
        for (;;) {
            auto next = reader.next();
            if (!next) {
                out.error = next.error();
                return out;
            }
            if (!*next) break;
            out.messages.push_back(std::move(**next));
        }
        if (input.empty()) break;
    }
    return out;
}

TEST(WsReader, LengthFormsAndMasking) {
    const std::string small = "hello";
    const std::string medium(200, 'm');
    const std::string largest(65536, 'x');
    // Sizes 5, 200 and 65,536 take the three length forms, and the last is also the largest frame
    // accepted; the empty text must still arrive as a message.
    for (const auto& [payload, kind] : std::vector<std::pair<std::string, Opcode>>{
             {small, Opcode::text}, {medium, Opcode::binary}, {largest, Opcode::binary}, {"", Opcode::text}}) {
        for (bool byte_by_byte : {false, true}) {
            if (byte_by_byte && payload.size() > 1000) continue;
            const Outcome got = read_all(client_frame(op(kind), payload), byte_by_byte);
            ASSERT_FALSE(got.error) << payload.size();
            ASSERT_EQ(got.messages.size(), 1u);
            EXPECT_EQ(got.messages[0].opcode, kind);
            EXPECT_EQ(got.messages[0].payload, payload);
        }
    }
}

TEST(WsReader, FramesThatEndTheConnection) {
    struct Case {
        const char* name;
        std::string input;
        WsReadError error;
    };
    // 0xC3 opens a two-byte sequence, but 0x28 is no continuation byte.
    const std::string bad_utf8 = "ok \xc3\x28";
    // The fragments of the oversized message add up to 30,000 + 30,000 + 5,537 = 65,537, one byte
    // over, while each alone is within the limit: the total has to be tracked across frames. A
    // close code takes two bytes, so a one-byte payload is an error.
    const std::vector<Case> cases = {
        {"unmasked", client_frame(op(Opcode::text), "hi", LengthForm::shortest, false), WsReadError::protocol},
        {"reserved bit", client_frame(op(Opcode::text) | 0x40, "hi"), WsReadError::protocol},
        {"unknown data opcode", client_frame(kFin | 0x3, "hi"), WsReadError::protocol},
        {"unknown control opcode", client_frame(kFin | 0xB, ""), WsReadError::protocol},
        {"16-bit length below 126", client_frame(op(Opcode::binary), "short", LengthForm::sixteen),
         WsReadError::protocol},
        {"64-bit length below 65536", client_frame(op(Opcode::binary), std::string(300, 'a'), LengthForm::sixty_four),
         WsReadError::protocol},
        {"frame over the limit", client_frame(op(Opcode::binary), std::string(65537, 'a')), WsReadError::too_large},
        {"control frame over 125 bytes", client_frame(op(Opcode::ping), std::string(126, 'p')), WsReadError::protocol},
        {"fragmented control frame", client_frame(op(Opcode::ping, false), "p"), WsReadError::protocol},
        {"continuation without a message", client_frame(op(Opcode::continuation), "x"), WsReadError::protocol},
        {"new message inside a fragmented one",
         client_frame(op(Opcode::text, false), "a") + client_frame(op(Opcode::text), "b"), WsReadError::protocol},
        {"message over the limit",
         client_frame(op(Opcode::binary, false), std::string(30000, 'a')) +
             client_frame(op(Opcode::continuation, false), std::string(30000, 'a')) +
             client_frame(op(Opcode::continuation), std::string(5537, 'a')),
         WsReadError::too_large},
        {"text not UTF-8", client_frame(op(Opcode::text), bad_utf8), WsReadError::protocol},
        {"close with a one-byte payload", client_frame(op(Opcode::close), "\x03"), WsReadError::protocol},
        {"close reason not UTF-8", client_frame(op(Opcode::close), std::string("\x03\xe8\xff", 3)),
         WsReadError::protocol},
    };
    for (const auto& c : cases) {
        const Outcome got = read_all(c.input);
        EXPECT_TRUE(got.messages.empty()) << c.name;
        EXPECT_EQ(got.error, c.error) << c.name;
    }
}

TEST(WsReader, OversizedFrameFailsOnItsHeader) {
    // The limit is checked before any of the payload arrives.
    demo::WsReader reader;
    const std::string frame = client_frame(op(Opcode::binary), std::string(1 << 20, 'a'));
    // Two bytes plus the eight-byte length: the reader knows the size, 1,048,576, before even the
    // masking key is there.
    reader.feed(std::string_view(frame).substr(0, 10));
    auto next = reader.next();
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error(), WsReadError::too_large);
    // An error repeats.
    reader.feed("more");
    EXPECT_FALSE(reader.next());
}

TEST(WsReader, FragmentsWithControlFramesBetween) {
    // "é" split across the fragments: only the whole message must be UTF-8.
    const std::string input = client_frame(op(Opcode::text, false), "caf\xc3") +
                              client_frame(op(Opcode::ping), "are you there") +
                              client_frame(op(Opcode::continuation, false), "\xa9 ") +
                              client_frame(op(Opcode::pong), "") + client_frame(op(Opcode::continuation), "au lait");
    for (bool byte_by_byte : {false, true}) {
        const Outcome got = read_all(input, byte_by_byte);
        ASSERT_FALSE(got.error);
        // Five frames give three messages. The ping and the pong come out ahead of the text that
        // was begun before them, and leave its collected fragments untouched.
        ASSERT_EQ(got.messages.size(), 3u);
        EXPECT_EQ(got.messages[0].opcode, Opcode::ping);
        EXPECT_EQ(got.messages[0].payload, "are you there");
        EXPECT_EQ(got.messages[1].opcode, Opcode::pong);
        EXPECT_EQ(got.messages[2].opcode, Opcode::text);
        EXPECT_EQ(got.messages[2].payload, "caf\xc3\xa9 au lait");
    }
}

TEST(WsReader, LimitsOfMessagesAndControlFrames) {
    // A message of exactly 65,536 bytes in fragments, a binary message that is not UTF-8, a
    // 125-byte ping, and the message after them.
    const std::string input =
        client_frame(op(Opcode::binary, false), std::string(40000, 'a')) +
        client_frame(op(Opcode::continuation), std::string(25536, 'b')) + client_frame(op(Opcode::binary), "\xff\xfe") +
        client_frame(op(Opcode::ping), std::string(125, 'p')) + client_frame(op(Opcode::text), "after");
    const Outcome got = read_all(input);
    ASSERT_FALSE(got.error);
    // The first message uses up the limit exactly, so the later ones pass only if the count starts
    // again with each message.
    ASSERT_EQ(got.messages.size(), 4u);
    EXPECT_EQ(got.messages[0].payload, std::string(40000, 'a') + std::string(25536, 'b'));
    EXPECT_EQ(got.messages[1].payload, "\xff\xfe");
    EXPECT_EQ(got.messages[2].payload.size(), 125u);
    EXPECT_EQ(got.messages[3].payload, "after");
}

TEST(WsReader, ClosePayloads) {
    // No payload, code 1000 alone, and code 3000 with a reason. The reader hands the payload on
    // unchanged, code bytes included.
    for (const std::string& payload : {std::string(), std::string("\x03\xe8", 2), std::string("\x0b\xb8going", 7)}) {
        const Outcome got = read_all(client_frame(op(Opcode::close), payload));
        ASSERT_FALSE(got.error);
        ASSERT_EQ(got.messages.size(), 1u);
        EXPECT_EQ(got.messages[0].opcode, Opcode::close);
        EXPECT_EQ(got.messages[0].payload, payload);
    }
}

TEST(WsFrames, ServerFramesAreUnmaskedWithTheShortestLength) {
    struct Case {
        std::size_t size;
        std::string header;
    };
    // 0x81 is kFin with the text opcode. The sizes lie on both sides of each change of form.
    // Headers with a zero byte need an explicit length, since a std::string built from a literal
    // alone stops at the first zero.
    const std::vector<Case> cases = {
        {0, std::string("\x81\x00", 2)},
        {125, "\x81\x7d"},
        {126, std::string("\x81\x7e\x00\x7e", 4)},
        {65535, "\x81\x7e\xff\xff"},
        {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
    };
    for (const auto& c : cases) {
        const std::string payload(c.size, 'z');
        const std::string frame = demo::encode_frame(Opcode::text, payload);
        EXPECT_EQ(frame.substr(0, c.header.size()), c.header) << c.size;
        EXPECT_EQ(frame.substr(c.header.size()), payload) << c.size;
    }
    EXPECT_EQ(demo::encode_frame(Opcode::pong, "p"), "\x8a\x01p");
    EXPECT_EQ(demo::encode_frame(Opcode::close, ""), std::string("\x88\x00", 2));
}

TEST(WsFrames, CloseReplies) {
    const std::string violation = std::string("\x03\xea", 2) + "Protocol violation";
    struct Case {
        std::uint16_t code;
        bool kept;
    };
    // The refused codes lie next to accepted ones: 1004 to 1006 between 1003 and 1007, 1015 after
    // 1014, 2999 before 3000, 5000 after 4999.
    const std::vector<Case> cases = {
        {1000, true},  {1001, true},  {1003, true},  {1007, true},  {1011, true},  {1014, true},
        {3000, true},  {4999, true},  {0, false},    {999, false},  {1004, false}, {1005, false},
        {1006, false}, {1015, false}, {1016, false}, {2999, false}, {5000, false}, {65535, false},
    };
    for (const auto& c : cases) {
        std::string payload;
        payload += static_cast<char>(c.code >> 8);
        payload += static_cast<char>(c.code & 0xff);
        payload += "bye";
        EXPECT_EQ(demo::valid_close_code(c.code), c.kept) << c.code;
        // An acceptable code is echoed with its reason; for a refused one the whole payload, "bye"
        // included, gives way to code 1002 (0x03EA), a protocol error.
        EXPECT_EQ(demo::close_reply(payload), c.kept ? payload : violation) << c.code;
    }
    EXPECT_EQ(demo::close_reply(""), "");
}

}  // namespace
