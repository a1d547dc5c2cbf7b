/*
 * Cuts a byte stream that arrives in arbitrary chunks into server-sent events. Received bytes go
 * in through append; next is then called until it returns an empty optional, each call taking
 * blocks off the front until one parses as an event. Two offsets into the same byte string mark
 * what has been split off and what has been searched, so a long unfinished block is not searched
 * from its start again.
 */
#include "main/sse_events.h"

#include <vector>

#include "base/utf8.h"

namespace cli {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_start(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    return text;
}

std::string_view trim(std::string_view text) {
    text = trim_start(text);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

std::optional<SseEvent> read_sse_block(std::string_view block) {
    std::optional<std::string> name;
    std::vector<std::string_view> data;
    while (true) {
        const std::size_t end = block.find('\n');
        std::string_view line = block.substr(0, end);
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.starts_with("event:")) {
            name = std::string(trim(line.substr(6)));
        } else if (line.starts_with("data:")) {
            // Only leading whitespace goes, so trailing spaces in the data survive. A bare "data:"
            // adds an empty entry and still counts as a data line.
            data.push_back(trim_start(line.substr(5)));
        }
        if (end == std::string_view::npos) break;
        block.remove_prefix(end + 1);
    }
    if (!name || data.empty()) return std::nullopt;
    SseEvent event{std::move(*name), {}};
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (i != 0) event.data += '\n';
        event.data += data[i];
    }
    return event;
}

base::Status SseFrameBuffer::append(std::string_view chunk) {
    // Subtracting from the limit cannot wrap, because this check keeps size() at or below
    // kMaxBytes. A refused chunk leaves the buffer as it was.
    if (chunk.size() > kMaxBytes - size()) return base::fail("live-log stream frame buffer exceeded 2 MiB");
    if (start_ != 0) {
        // What was split off goes: the rest moves to the front.
        bytes_.erase(0, start_);
        scanned_ -= start_;
        start_ = 0;
    }
    bytes_.append(chunk);
    return {};
}

base::Result<std::optional<SseEvent>> SseFrameBuffer::next() {
    while (size() >= 2) {
        const std::string_view rest(bytes_.data() + scanned_, bytes_.size() - scanned_);
        std::size_t at = std::string_view::npos;
        std::size_t separator = 0;
        for (std::size_t i = 0; i < rest.size(); ++i) {
            if (rest[i] != '\n' && rest[i] != '\r') continue;
            if (rest.substr(i).starts_with("\n\n")) {
                at = i;
                separator = 2;
                break;
            }
            if (rest.substr(i).starts_with("\r\n\r\n")) {
                at = i;
                separator = 4;
                break;
            }
        }
        // With 10 bytes held from offset 0 and no separator found, the next search begins at 7: a
        // "\r\n\r\n" beginning at 6 would already be complete.
        if (at == std::string_view::npos) {
            // A separator may begin in the last three bytes once more arrive.
            scanned_ = bytes_.size() >= start_ + 3 ? bytes_.size() - 3 : start_;
            return std::optional<SseEvent>();
        }
        const std::size_t block_end = scanned_ + at;
        const std::string_view block(bytes_.data() + start_, block_end - start_);
        // Both offsets move past the block before it is checked, so after a UTF-8 error the
        // following call goes on with the next block. The view stays valid because nothing is
        // erased here.
        start_ = block_end + separator;
        scanned_ = start_;
        if (!base::valid_utf8(block)) {
            return base::fail(
                base::Error("invalid UTF-8 sequence in the event block").context("live-log SSE event is not UTF-8"));
        }
        if (auto event = read_sse_block(block)) return event;
    }
    return std::optional<SseEvent>();
}

void SseFrameBuffer::clear() {
    bytes_.clear();
    start_ = 0;
    scanned_ = 0;
}

}  // namespace cli
