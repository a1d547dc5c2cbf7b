/*
 * Wraps raw POSIX sockets so that a test can play the client, the upstream or both, with the relay
 * under test in between. Each descriptor sits in an owning handle, and the helpers that wait for
 * input poll with a timeout before they read, so a silent peer leads to an empty or partial result
 * instead of a hang. Addresses are built and read back with ports in host order. The two echo
 * peers run a thread of their own that looks at a stop flag between short polls, and their
 * destructors set that flag and join.
 */
#pragma once
// Blocking loopback sockets for the relay tests: clients, scripted upstream peers and echo
// peers, every wait bounded.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace peers {

using namespace std::chrono_literals;

// Sole owner of a descriptor, with -1 meaning empty. Declaring the move operations removes the
// copy operations, so two handles cannot close the same number.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        reset();
        fd_ = std::exchange(o.fd_, -1);
        return *this;
    }
    ~Fd() { reset(); }
    // Calling this twice is harmless, because fd_ becomes -1 after the close. Tests call it to end
    // a connection in the middle of a scenario.
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Takes the port in host order and stores it in network order. Port 0 makes a later bind pick a
// free one, which local_port then reports.
inline sockaddr_in v4(const char* ip, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// Asks the kernel for the bound address, so it is only useful after bind. The result is back in
// host order and can go straight into v4.
inline std::uint16_t local_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// Hang-ups and errors also make poll return a positive count, so true means that the next recv or
// accept has something to report, not that data is there. A timeout and a failed poll both give
// false.
inline bool readable(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

// Polls `pred` until it holds or `timeout` passed.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    // One last look after the deadline: a condition that came true during the final sleep still
    // counts, and a zero timeout still tests once.
    return pred();
}

// ---- TCP

// A listening socket on 127.0.0.1 with a kernel-chosen port.
inline Fd tcp_listen(int backlog = 16) {
    Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    auto a = v4("127.0.0.1", 0);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(fd.get(), backlog);
    return fd;
}

// A port on 127.0.0.1 that nothing listens on.
inline std::uint16_t closed_tcp_port() {
    // The socket is bound but never listens, which is enough to learn a free port number. The
    // descriptor closes on return, after local_port has read it.
    Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
    auto a = v4("127.0.0.1", 0);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a));
    return local_port(fd.get());
}

inline Fd tcp_connect(std::uint16_t port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
    auto a = v4("127.0.0.1", port);
    // On failure the local handle closes the socket and the caller gets an empty Fd, which tests
    // as false.
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return Fd();
    return fd;
}

inline Fd tcp_accept(int listener, std::chrono::milliseconds timeout = 5000ms) {
    if (!readable(listener, timeout)) return Fd();
    return Fd(::accept(listener, nullptr, nullptr));
}

inline bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // send may take only part of the data, so the loop drops what was accepted and goes on
        // with the rest. MSG_NOSIGNAL turns a write to a closed peer into an error return instead
        // of a SIGPIPE that would end the test process.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// What arrives until `want` bytes came, the end of stream, an error or the timeout.
struct Received {
    std::string data;
    bool eof = false;    // orderly end of stream
    bool error = false;  // reset or other failure
};

inline Received receive(int fd, std::size_t want, std::chrono::milliseconds timeout = 5000ms) {
    Received r;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (r.data.size() < want) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // The time left is worked out anew for each read, so a peer that trickles bytes cannot
        // stretch the total wait. A timeout leaves both eof and error false, with whatever came so
        // far in data.
        if (left <= 0ms || !readable(fd, left)) break;
        char buf[4096];
        // Reads up to a full buffer whatever `want` says, so data can end up longer than `want`
        // when the peer sent more.
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n == 0) {
            r.eof = true;
            break;
        }
        if (n < 0) {
            r.error = true;
            break;
        }
        r.data.append(buf, static_cast<std::size_t>(n));
    }
    return r;
}

// Reads until the end of stream (or failure, or the timeout).
inline Received receive_to_end(int fd, std::chrono::milliseconds timeout = 5000ms) {
    // The largest size_t is a count that is never reached, which leaves only the other ways out of
    // the loop.
    return receive(fd, static_cast<std::size_t>(-1), timeout);
}

// The connection ended (end of stream or reset) within the timeout.
inline bool closed_within(int fd, std::chrono::milliseconds timeout) {
    const auto r = receive_to_end(fd, timeout);
    return r.eof || r.error;
}

// An upstream that echoes every connection until its end of stream, then closes it.
class TcpEcho {
public:
    TcpEcho() : listener_(tcp_listen()), port_(local_port(listener_.get())) {
        // Started in the constructor body, when all members are initialised, since run() uses the
        // flag and the counter at once.
        thread_ = std::thread([this] { run(); });
    }
    ~TcpEcho() {
        // run() notices the flag within one 50 ms poll. The join must come before the members go,
        // because the thread still uses the listener.
        stop_ = true;
        thread_.join();
    }
    std::uint16_t port() const { return port_; }
    int accepted() const { return accepted_; }

private:
    void run() {
        std::vector<std::thread> connections;
        while (!stop_) {
            if (!readable(listener_.get(), 50ms)) continue;
            Fd c(::accept(listener_.get(), nullptr, nullptr));
            if (!c) continue;
            ++accepted_;
            // Each connection gets its own thread and owns its socket through the moved-in Fd, so
            // a slow client does not hold up the others. The socket closes when the closure is
            // destroyed.
            connections.emplace_back([this, c = std::move(c)]() mutable {
                while (!stop_) {
                    if (!readable(c.get(), 50ms)) continue;
                    char buf[4096];
                    const ssize_t n = ::recv(c.get(), buf, sizeof(buf), 0);
                    if (n <= 0) break;
                    if (!send_all(c.get(), std::string_view(buf, static_cast<std::size_t>(n)))) break;
                }
            });
        }
        for (auto& t : connections) t.join();
    }

    Fd listener_;
    std::uint16_t port_;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

// ---- UDP

inline Fd udp_socket(const char* ip = "127.0.0.1") {
    Fd fd(::socket(AF_INET, SOCK_DGRAM, 0));
    auto a = v4(ip, 0);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a));
    return fd;
}

inline void send_to(int fd, std::string_view data, const char* ip, std::uint16_t port) {
    auto a = v4(ip, port);
    ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
}

struct Datagram {
    std::string data;
    std::string from_ip;
    std::uint16_t from_port = 0;
};

inline std::optional<Datagram> receive_from(int fd, std::chrono::milliseconds timeout = 3000ms) {
    if (!readable(fd, timeout)) return std::nullopt;
    // Larger than the biggest UDP payload, so no datagram is cut short.
    char buf[65536];
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    const ssize_t n = ::recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
    // Only a negative count is a failure: 0 is a valid empty datagram and is returned with empty
    // data, distinct from nullopt.
    if (n < 0) return std::nullopt;
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof(ip));
    return Datagram{std::string(buf, static_cast<std::size_t>(n)), ip, ntohs(from.sin_port)};
}

// An upstream that answers every datagram with the same bytes, and remembers the source ports
// it saw.
class UdpEcho {
public:
    UdpEcho() : fd_(udp_socket()), port_(local_port(fd_.get())) {
        thread_ = std::thread([this] { run(); });
    }
    ~UdpEcho() {
        stop_ = true;
        thread_.join();
    }
    std::uint16_t port() const { return port_; }
    std::set<std::uint16_t> sources() const {
        std::lock_guard lock(mutex_);
        return sources_;
    }

private:
    void run() {
        while (!stop_) {
            if (!readable(fd_.get(), 50ms)) continue;
            char buf[65536];
            sockaddr_in from{};
            socklen_t len = sizeof(from);
            const ssize_t n = ::recvfrom(fd_.get(), buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) continue;
            {
                // The port is recorded before the reply goes out, so a client that holds its reply
                // will find its port in sources(). The lock is needed because the test thread
                // reads the set meanwhile.
                std::lock_guard lock(mutex_);
                sources_.insert(ntohs(from.sin_port));
            }
            ::sendto(fd_.get(), buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }

    Fd fd_;
    std::uint16_t port_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::set<std::uint16_t> sources_;
    std::thread thread_;
};

}  // namespace peers
