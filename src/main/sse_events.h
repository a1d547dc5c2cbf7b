#pragma once
// The live-log stream's server-sent events: a bounded buffer of received bytes that hands out
// each complete event block, and the reading of one block into its event name and data.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace cli {

struct SseEvent {
    std::string name;
    std::string data;  // the data lines joined by line feeds

    friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

// An event block's "event:" and "data:" lines (line ends "\n" or "\r\n"); nothing when the block
// has no event name or no data line.
std::optional<SseEvent> read_sse_block(std::string_view block);

class SseFrameBuffer {
public:
    static constexpr std::size_t kMaxBytes = 2'097'152;

    // Appends a received chunk. Error: "live-log stream frame buffer exceeded 2 MiB" once more
    // than kMaxBytes are waiting for their separator.
    base::Status append(std::string_view chunk);

    // The next complete block, split off at the first "\n\n" or "\r\n\r\n", read as an event;
    // nothing once no separator is left. Blocks without an event name or data are passed over.
    // Error: "live-log SSE event is not UTF-8".
    base::Result<std::optional<SseEvent>> next();

    void clear();
    // Bytes received and not yet split off.
    std::size_t size() const { return bytes_.size() - start_; }

private:
    std::string bytes_;
    std::size_t start_ = 0;
    // Where the search for a separator goes on: nothing before it begins one.
    std::size_t scanned_ = 0;
};

}  // namespace cli
