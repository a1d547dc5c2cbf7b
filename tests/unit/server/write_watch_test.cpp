/*
 * Tests the count of bytes a TCP peer has acknowledged, and the WriteWatch that uses it to end
 * writes whose peer has stopped reading. SlowClient provides a real loopback connection on which
 * that count moves when take reads. The watch gets its times as arguments, so cases spanning
 * seconds run without sleeping through them; a look returns the time of the next one, or nothing
 * when the write is to end.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/write_watch.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Owns a descriptor and closes it once, hence no copies; -1 means there is nothing to close.
// Assigning fd directly is sound only while it is still -1, since the old value is not closed.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Keeps the flags already set. fill and take loop until the socket would block, so on a blocking
// descriptor they would hang.
void non_blocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// A loopback TCP connection as a slow client has it: the reader's receive buffer is small, and the
// writer keeps its send buffer full, so the writer's peer acknowledges bytes only as the reader
// reads.
class SlowClient {
public:
    SlowClient() {
        Fd listener(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in at{};
        // The port stays 0, so the kernel picks one and getsockname writes it back into at for the
        // connect.
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof at;
        EXPECT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        EXPECT_EQ(::listen(listener.fd, 1), 0);
        EXPECT_EQ(::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&at), &length), 0);
        reader.fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // Set before connect, because the handshake settles the window scale from the buffer size.
        const int small = 16 * 1024;
        ::setsockopt(reader.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        // Completes on this one thread because the kernel finishes the handshake from the listen
        // queue, before accept is called.
        EXPECT_EQ(::connect(reader.fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        writer.fd = ::accept(listener.fd, nullptr, nullptr);
        EXPECT_GE(writer.fd, 0);
        non_blocking(reader.fd);
        non_blocking(writer.fd);
        fill();
    }

    // The writer writes until its socket takes no more.
    void fill() {
        const std::string chunk(64 * 1024, 'x');
        // A partial send counts as progress; the loop ends when send returns -1 on the full
        // buffer.
        while (::send(writer.fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
        }
    }

    // The reader reads what has arrived; returns once the writer's side has seen more of what it
    // sent acknowledged (false if that never came).
    bool take() {
        // Taken before the reads, since acknowledgements may arrive while the reader is still
        // draining.
        const auto before = server::bytes_acknowledged(writer.fd);
        char buffer[64 * 1024];
        while (::recv(reader.fd, buffer, sizeof buffer, 0) > 0) {
        }
        // Refilled so that the next take has bytes to read and acknowledge.
        fill();
        // Acknowledgements arrive asynchronously, so the count is polled every 1ms, in real time,
        // for up to 10s.
        for (const auto until = Clock::now() + 10s; Clock::now() < until;) {
            if (server::bytes_acknowledged(writer.fd) != before) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    Fd reader;
    Fd writer;
};

TEST(BytesAcknowledged, CountsWhatATcpPeerTookAndNothingElse) {
    // An invalid descriptor and a Unix socket both give no count, which differs from a count of 0.
    EXPECT_FALSE(server::bytes_acknowledged(-1).has_value());
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    Fd a(pair[0]), b(pair[1]);
    EXPECT_FALSE(server::bytes_acknowledged(a.fd).has_value());

    SlowClient client;
    const auto full = server::bytes_acknowledged(client.writer.fd);
    ASSERT_TRUE(full.has_value());
    EXPECT_GT(*full, 0u);  // what the reader's receive buffer took
    ASSERT_TRUE(client.take());
    EXPECT_GT(*server::bytes_acknowledged(client.writer.fd), *full);
}

// Plays a table of looks against a 2s limit. In the second case the last progress is seen at
// 1000ms: the look at 2999ms lets the write go on, and the one at 3000ms, 1000 + 2000, ends it. In
// the fifth, bytes seen at 2900ms do not help, because the end at 3000ms holds regardless.
TEST(WriteWatch, AWriteGoesOnWhileItsPeerTakesBytesAndEndsALimitAfterItStopped) {
    struct Look {
        std::chrono::milliseconds at;  // from the write's start
        bool take;                     // the peer reads just before the look
    };
    struct Case {
        const char* name;
        bool tcp;  // false: a socket whose acknowledged bytes cannot be read
        std::optional<std::chrono::milliseconds> end;
        std::vector<Look> looks;
        int cut_at;  // index of the look that ends the write; -1: none does
    };
    const Case cases[] = {
        {"a peer that keeps reading, however slowly, is never cut",
         true,
         std::nullopt,
         {{0ms, false}, {500ms, true}, {1500ms, true}, {3000ms, true}, {4500ms, true}, {6000ms, true}, {7500ms, true}},
         -1},
        {"a peer that stops is cut a limit after the look that last saw it read",
         true,
         std::nullopt,
         {{0ms, false},
          {500ms, true},
          {1000ms, true},
          {1500ms, false},
          {2500ms, false},
          {2999ms, false},
          {3000ms, false}},
         6},
        {"a first look that comes late starts the limit, whatever the peer took before it",
         true,
         std::nullopt,
         {{1500ms, true}, {2000ms, false}, {3000ms, false}, {3499ms, false}, {3500ms, false}},
         4},
        {"a peer that takes nothing is cut at the limit",
         true,
         std::nullopt,
         {{0ms, false}, {1000ms, false}, {1999ms, false}, {2000ms, false}},
         3},
        {"the end cuts even a peer that reads",
         true,
         3000ms,
         {{0ms, false}, {1000ms, true}, {2000ms, true}, {2900ms, true}, {3000ms, true}},
         4},
        {"without the kernel's count, the limit runs from the start",
         false,
         std::nullopt,
         {{0ms, false}, {1000ms, false}, {1999ms, false}, {2000ms, false}},
         3},
    };
    constexpr auto kLimit = 2s;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SlowClient client;
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        Fd a(pair[0]), b(pair[1]);
        // The Unix socket stands for a descriptor without a count; SlowClient is built in that
        // case too but not watched.
        const int fd = c.tcp ? client.writer.fd : a.fd;

        server::WriteWatch watch;
        const auto start = Clock::now();
        const auto end = c.end ? start + *c.end : Clock::time_point::max();
        EXPECT_EQ(watch.start(start, kLimit, end), start);  // the first look comes at once
        for (std::size_t i = 0; i < c.looks.size(); ++i) {
            SCOPED_TRACE(i);
            const Look& look = c.looks[i];
            if (look.take) {
                ASSERT_TRUE(client.take());
            }
            // Computed, not read from the clock, so the real time take spends does not shift a
            // look across its boundary.
            const auto now = start + look.at;
            const auto next = watch.look(fd, now);
            if (static_cast<int>(i) == c.cut_at) {
                EXPECT_FALSE(next.has_value());
                break;
            }
            ASSERT_TRUE(next.has_value());
            EXPECT_GT(*next, now);
            // Looks come at most 1s apart although the limit is 2s, so progress is noticed well
            // before the limit runs out.
            EXPECT_LE(*next, now + 1s);
        }
    }
}

TEST(WriteWatch, ACapHoldsTheWriteUnderWayToItsEnd) {
    SlowClient client;
    server::WriteWatch watch;
    const auto start = Clock::now();
    watch.start(start, 60s);
    ASSERT_TRUE(watch.look(client.writer.fd, start).has_value());
    watch.cap(start + 10s);
    ASSERT_TRUE(client.take());
    // The peer has just read and the 60s limit is far off, so only the cap can hold the next look
    // to start + 10s.
    const auto next = watch.look(client.writer.fd, start + 9s);
    ASSERT_TRUE(next.has_value());
    EXPECT_LE(*next, start + 10s);
    // Fresh progress before the last look shows that the cap ends the write even while the peer
    // reads.
    ASSERT_TRUE(client.take());
    EXPECT_FALSE(watch.look(client.writer.fd, start + 10s).has_value());
}

}  // namespace
