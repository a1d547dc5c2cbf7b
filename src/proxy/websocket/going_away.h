#pragma once
// The Close a tunnel sends when the server shuts down: status 1001 ("going away") to each side
// whose byte stream stands between two WebSocket frames, so that a side mid-frame is never sent
// a corrupt stream. Tunnels otherwise carry frames as opaque bytes; `FrameBoundary` follows
// just enough of the framing (headers and payload lengths) to know where a frame ends.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace proxy::websocket {

// Where one direction of a WebSocket byte stream stands, fed with every byte written, in order.
class FrameBoundary {
public:
    // Called before each write; the position is known again only once `advance` gets the bytes
    // the write completed. A write that failed, threw or was cancelled may have ended part way:
    // the position is then lost for good.
    void begin_write() {
        if (writing_) lost_ = true;
        writing_ = true;
    }
    void advance(std::string_view bytes);
    bool between_frames() const { return !writing_ && !lost_ && header_have_ == 0 && payload_left_ == 0; }

private:
    std::array<std::uint8_t, 14> header_{};
    std::size_t header_have_ = 0;
    std::uint64_t payload_left_ = 0;
    bool writing_ = false;  // a write began and has not been reported complete
    bool lost_ = false;
};

// The status code and reason of the shutdown Close.
inline constexpr std::uint16_t kGoingAway = 1001;
inline constexpr std::string_view kGoingAwayReason = "server shutting down";

// One Close frame with the status 1001 and its reason: unmasked as a server sends it to the
// client, or masked (with a fresh key) as a client sends it to the backend.
std::string going_away_frame(bool masked);

// One direction of a tunnel that hands its bytes on as frames of a stream (the HTTP/2 shapes):
// follows what was handed on and gives, once, the Close to hand on before the stream ends.
class GoingAway {
public:
    explicit GoingAway(bool masked) : masked_(masked) {}
    void handed_on(std::string_view bytes) { sent_.advance(bytes); }
    // The Close, when the shutdown ended the tunnel and what was handed on ends between frames;
    // valid until the next call.
    std::optional<std::string_view> take(bool shutting_down);

private:
    FrameBoundary sent_;
    bool masked_;
    bool taken_ = false;
    std::string frame_;
};

}  // namespace proxy::websocket
