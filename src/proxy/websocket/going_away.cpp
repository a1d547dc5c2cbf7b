/*
 * Tracks where WebSocket frames end in a byte stream cut at arbitrary points, and builds the Close
 * that may be put in at such a point. FrameBoundary::advance alternates between collecting a
 * header and skipping its payload; GoingAway::take asks it for the position before it builds the
 * frame.
 */
#include "proxy/websocket/going_away.h"

#include <algorithm>
#include <random>

namespace proxy::websocket {

namespace {

// The header length a frame announces in its second byte: 2, plus 2 or 8 for an extended
// length, plus 4 for a masking key.
std::size_t header_length(std::uint8_t second) {
    const std::uint8_t length = second & 0x7f;
    std::size_t n = 2;
    if (length == 126) n += 2;
    if (length == 127) n += 8;
    if ((second & 0x80) != 0) n += 4;
    return n;
}

// Extended lengths are big-endian: length 126 followed by 0x01 0x00 gives 256.
std::uint64_t payload_length(const std::array<std::uint8_t, 14>& header) {
    const std::uint8_t length = header[1] & 0x7f;
    if (length < 126) return length;
    const std::size_t bytes = length == 126 ? 2 : 8;
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < bytes; ++i) n = (n << 8) | header[2 + i];
    return n;
}

}  // namespace

void FrameBoundary::advance(std::string_view bytes) {
    writing_ = false;
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (payload_left_ > 0) {
            // The minimum is taken in 64 bits, so a payload length beyond size_t is not cut before
            // the comparison.
            const std::size_t skip =
                static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, bytes.size() - at));
            payload_left_ -= skip;
            at += skip;
            continue;
        }
        header_[header_have_++] = static_cast<std::uint8_t>(bytes[at++]);
        // The second byte is needed to know the header's size, which is at most 2 + 8 + 4 = 14,
        // the size of header_. A header split over two calls resumes here.
        if (header_have_ < 2 || header_have_ < header_length(header_[1])) continue;
        payload_left_ = payload_length(header_);
        header_have_ = 0;
    }
}

std::string going_away_frame(bool masked) {
    std::string payload;
    payload += static_cast<char>(kGoingAway >> 8);
    payload += static_cast<char>(kGoingAway & 0xff);
    payload += kGoingAwayReason;
    std::string frame;
    frame += static_cast<char>(0x88);  // FIN, Close
    // The payload is 2 + 20 = 22 bytes, so this byte is 0x16, or 0x96 when masked. It must stay
    // below 126, because no extended length is written.
    frame += static_cast<char>((masked ? 0x80 : 0x00) | payload.size());
    if (masked) {
        std::random_device random;
        const std::uint32_t key = random();
        const char mask[4] = {static_cast<char>(key >> 24), static_cast<char>(key >> 16), static_cast<char>(key >> 8),
                              static_cast<char>(key)};
        frame.append(mask, 4);
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
    }
    frame += payload;
    return frame;
}

std::optional<std::string_view> GoingAway::take(bool shutting_down) {
    // A call refused in mid-frame leaves taken_ unset, so a later one can still succeed.
    if (taken_ || !shutting_down || !sent_.between_frames()) return std::nullopt;
    taken_ = true;
    frame_ = going_away_frame(masked_);
    return std::string_view(frame_);
}

}  // namespace proxy::websocket
