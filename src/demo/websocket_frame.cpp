/*
 * Turns the bytes a client sends into whole WebSocket messages and encodes the frames sent back.
 * feed() appends raw bytes, and next() is then called until it returns nothing; an incomplete
 * frame consumes no input and is parsed again from its start after the next feed. Data fragments
 * collect in one message buffer, while control frames are returned at once, even between
 * fragments. The first error is kept and returned by every later call.
 */
#include "demo/websocket_frame.h"

#include <cstring>

#include "base/utf8.h"

namespace demo {

namespace {

bool known_opcode(std::uint8_t op) {
    switch (op) {
        case 0x0:
        case 0x1:
        case 0x2:
        case 0x8:
        case 0x9:
        case 0xA: return true;
        default: return false;
    }
}

// The cast stops sign extension: where char is signed, byte 0xFE would otherwise enter the shifts
// as -2.
std::uint8_t byte_at(std::string_view bytes, std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); }

// Writes `masked` XOR the repeating 4-byte key to out, eight bytes at a time.
void unmask(std::string_view masked, std::string_view key, char* out) {
    // The key is laid out twice to fill a word. Blocks start at multiples of eight, so the key is
    // always in step, and the tail loop can go on with i & 3: of 11 bytes, eight go as one word
    // and the last three use key bytes 0 to 2. Both words are loaded the same way, so byte order
    // does not matter.
    char pattern[8];
    for (std::size_t i = 0; i < 8; ++i) pattern[i] = key[i & 3];
    std::uint64_t word_key = 0;
    std::memcpy(&word_key, pattern, 8);
    std::size_t i = 0;
    for (; i + 8 <= masked.size(); i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, masked.data() + i, 8);
        word ^= word_key;
        std::memcpy(out + i, &word, 8);
    }
    for (; i < masked.size(); ++i) out[i] = static_cast<char>(masked[i] ^ key[i & 3]);
}

}  // namespace

void WsReader::feed(std::string_view bytes) {
    // Consumed bytes are dropped here and not in next(), so a read holding many small frames moves
    // the unread rest once instead of once per frame.
    if (offset_ == input_.size()) {
        input_.clear();
        offset_ = 0;
    } else if (offset_ > 0) {
        input_.erase(0, offset_);
        offset_ = 0;
    }
    input_.append(bytes);
}

std::expected<std::optional<WsMessage>, WsReadError> WsReader::next() {
    const auto fail = [this](WsReadError error) {
        failed_ = error;
        return std::unexpected(error);
    };
    for (;;) {
        if (failed_) return std::unexpected(*failed_);
        const std::string_view in = std::string_view(input_).substr(offset_);
        if (in.size() < 2) return std::nullopt;

        const std::uint8_t b0 = byte_at(in, 0);
        const std::uint8_t b1 = byte_at(in, 1);
        const bool fin = (b0 & 0x80) != 0;
        const std::uint8_t op = b0 & 0x0F;
        // Two bytes are enough to refuse a frame with a reserved bit set, an unknown opcode or no
        // mask; a client has to mask everything it sends.
        if ((b0 & 0x70) != 0 || !known_opcode(op) || (b1 & 0x80) == 0) return fail(WsReadError::protocol);

        std::size_t header = 2;
        std::uint64_t length = b1 & 0x7F;
        if (length == 126) {
            if (in.size() < 4) return std::nullopt;
            length = (std::uint64_t{byte_at(in, 2)} << 8) | byte_at(in, 3);
            header = 4;
            if (length < 126) return fail(WsReadError::protocol);  // not the shortest form
        } else if (length == 127) {
            if (in.size() < 10) return std::nullopt;
            length = 0;
            for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | byte_at(in, i);
            header = 10;
            // The top bit of a 64-bit length must be zero, and anything up to 65535 belongs in the
            // two-byte form.
            if ((length >> 63) != 0 || length <= 0xFFFF) return fail(WsReadError::protocol);
        }

        const auto opcode = static_cast<Opcode>(op);
        const bool control = (op & 0x8) != 0;
        if (control) {
            // Control frames may neither be fragmented nor use the longer length forms.
            if (!fin || length > 125) return fail(WsReadError::protocol);
        } else {
            // Judged from the header alone, so an oversized frame is refused before its payload
            // has been buffered.
            if (length > limits_.max_frame) return fail(WsReadError::too_large);
            // A continuation needs an open message, and text or binary needs that there is none;
            // both mistakes make the two sides differ.
            if ((opcode == Opcode::continuation) != in_message_) return fail(WsReadError::protocol);
            // The size counts only inside a message, because after one has been returned the
            // buffer is moved from and its contents are unspecified.
            if ((in_message_ ? message_.size() : 0) + length > limits_.max_message) return fail(WsReadError::too_large);
        }

        const std::size_t size = static_cast<std::size_t>(length);
        // The 4 is the mask key: a masked "Hi" takes 2 + 4 + 2 = 8 bytes. No state has changed up
        // to here, so returning early and parsing again later is harmless.
        if (in.size() < header + 4 + size) return std::nullopt;
        const std::string_view mask = in.substr(header, 4);
        const std::string_view masked = in.substr(header + 4, size);
        std::string payload;
        std::string& target = control ? payload : message_;
        // The first fragment sets the opcode of the whole message; later ones carry only the
        // continuation opcode.
        if (!control && !in_message_) {
            message_.clear();
            message_opcode_ = opcode;
            in_message_ = true;
        }
        const std::size_t start = target.size();
        target.resize(start + size);
        unmask(masked, mask, target.data() + start);
        offset_ += header + 4 + size;

        if (control) {
            // A Close payload is empty or a two-byte code with an optional UTF-8 reason, so a
            // single byte is an error. The code itself is judged by close_reply().
            if (opcode == Opcode::close &&
                (payload.size() == 1 ||
                 (payload.size() > 2 && !base::valid_utf8(std::string_view(payload).substr(2))))) {
                return fail(WsReadError::protocol);
            }
            return WsMessage{opcode, std::move(payload)};
        }
        if (!fin) continue;
        in_message_ = false;
        // Checked on the joined text, since a character may be split between fragments: 0xC3 can
        // end one and 0xA9 begin the next.
        if (message_opcode_ == Opcode::text && !base::valid_utf8(message_)) return fail(WsReadError::protocol);
        return WsMessage{message_opcode_, std::move(message_)};
    }
}

// Frames are final and unmasked, as a server must send them. The length takes the shortest form:
// 125 fits the second byte, 126 becomes 126, 0, 126, and 65536 needs 127 and eight bytes. The 10
// spare bytes are the longest header.
std::string encode_frame(Opcode opcode, std::string_view payload) {
    std::string out;
    out.reserve(payload.size() + 10);
    out += static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode));
    const std::uint64_t length = payload.size();
    if (length < 126) {
        out += static_cast<char>(length);
    } else if (length <= 0xFFFF) {
        out += static_cast<char>(126);
        out += static_cast<char>(length >> 8);
        out += static_cast<char>(length & 0xFF);
    } else {
        out += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xFF);
    }
    out.append(payload);
    return out;
}

// Leaves out 1005, 1006 and 1015, which must not appear in a frame, and the reserved 1004.
bool valid_close_code(std::uint16_t code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// Sends the client's code and reason back when the code is valid, and an empty payload when it
// gave none. Otherwise the answer is 1002, bytes 0x03 0xEA: a client sending 0x03 0xED, which is
// 1005, gets that.
std::string close_reply(std::string_view payload) {
    if (payload.size() < 2) return {};
    const auto code = static_cast<std::uint16_t>((byte_at(payload, 0) << 8) | byte_at(payload, 1));
    if (valid_close_code(code)) return std::string(payload);
    return std::string("\x03\xEA", 2) + "Protocol violation";
}

}  // namespace demo
