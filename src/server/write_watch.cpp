#include "server/write_watch.h"

#include <algorithm>
#include <cstddef>

// The kernel's own tcp_info: the C library's copy lacks the acknowledged byte count.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace server {

namespace {

// Looks come a quarter of the limit apart (so a peer that stops is cut at most that late), but no
// more often than the sweeper's rounds and no less than once a second.
constexpr WriteWatch::Clock::duration kLookAtLeast = std::chrono::milliseconds(250);
constexpr WriteWatch::Clock::duration kLookAtMost = std::chrono::seconds(1);

}  // namespace

std::optional<std::uint64_t> bytes_acknowledged(int fd) {
    if (fd < 0) return std::nullopt;
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
    if (length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return std::nullopt;
    return info.tcpi_bytes_acked;
}

WriteWatch::Clock::time_point WriteWatch::start(Clock::time_point now, Clock::duration limit, Clock::time_point end) {
    limit_ = limit;
    end_ = end;
    stalled_at_ = std::min(now + limit, end);
    taken_.reset();
    return std::min(now, stalled_at_);
}

std::optional<WriteWatch::Clock::time_point> WriteWatch::look(int fd, Clock::time_point now) {
    const std::optional<std::uint64_t> taken = bytes_acknowledged(fd);
    // Taken at some moment since the last look: counted from now, which gives the peer up to one
    // look's interval more, never less. The first look has nothing to compare with, and what the
    // peer took before it is unseen: the limit runs from it, so that a sweeper late on a busy
    // worker never leaves a reading peer less than the limit.
    if (taken && (!taken_ || *taken != *taken_)) stalled_at_ = std::min(now + limit_, end_);
    taken_ = taken;
    if (now >= stalled_at_) return std::nullopt;
    return std::min(now + std::clamp(limit_ / 4, kLookAtLeast, kLookAtMost), stalled_at_);
}

void WriteWatch::cap(Clock::time_point end) {
    end_ = std::min(end_, end);
    stalled_at_ = std::min(stalled_at_, end_);
}

}  // namespace server
