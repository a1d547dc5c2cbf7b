#pragma once
// How long a write may wait for its client. The limit is on time without progress, and progress
// is what the client's TCP stack acknowledged: the socket turning writable again is no measure,
// since Linux reports it only once a good part of the send buffer has drained, and a buffer grown
// to megabytes for a long answer takes a client that reads steadily but slowly longer than the
// limit to drain.

#include <chrono>
#include <cstdint>
#include <optional>

namespace server {

// The bytes the peer has acknowledged on TCP socket `fd` so far; none when `fd` is no TCP socket
// or the kernel does not count them.
std::optional<std::uint64_t> bytes_acknowledged(int fd);

// One write that waits for its peer, looked at from time to time (by the connection set's
// sweeper): it may wait as long as the peer takes something at least once per limit, and never
// past its end. A socket whose acknowledged bytes cannot be read makes no progress: its write
// gets the limit from its start.
class WriteWatch {
public:
    using Clock = std::chrono::steady_clock;

    // A write begins at `now`. Returns when to look first: at once (the sweeper's next round), so
    // that the count a later look compares with is taken early in the wait.
    Clock::time_point start(Clock::time_point now, Clock::duration limit,
                            Clock::time_point end = Clock::time_point::max());
    // The look is due: when to look next, or none once the peer took nothing for the limit or the
    // end has passed.
    std::optional<Clock::time_point> look(int fd, Clock::time_point now);
    // The write under way may not wait past `end` either.
    void cap(Clock::time_point end);

private:
    Clock::duration limit_{};
    Clock::time_point stalled_at_ = Clock::time_point::max();  // the limit without progress
    Clock::time_point end_ = Clock::time_point::max();
    std::optional<std::uint64_t> taken_;  // the peer's count at the last look of this write
};

}  // namespace server
