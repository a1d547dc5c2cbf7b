/*
 * Provides small blocking socket servers that run inside the test process and record what a client
 * sends them. A listener binds a loopback port chosen by the system; the line collector and the
 * HTTP endpoint each own one and run an accept loop on a private thread. They handle one
 * connection at a time, while further ones wait in the listen backlog. The serving thread and the
 * test share a stop flag and a mutex-guarded list, which the accessors return as a copy.
 */
#pragma once
// Loopback peers for the sink tests: a line collector standing in for Logstash and an HTTP
// endpoint standing in for Loki's push. Each serves on its own thread and is stopped by its
// destructor; every wait is bounded.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test {

// Listens from construction on, so a client can connect as soon as the object exists, even before
// accept is called.
class LoopbackListener {
public:
    LoopbackListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The port stays 0, which asks the system for a free one; getsockname below then reads
        // back which port that was.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~LoopbackListener() { close(); }
    // May be called repeatedly, as the destructor does after an explicit call. The port number is
    // kept, so address() still names the now closed port.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    std::uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // A new connection, or -1 when none came within the time or `stop` was set.
    int accept(const std::atomic<bool>& stop) const {
        // 200 polls of 50 ms make about 10 s, and a set stop flag is noticed within one poll.
        for (int i = 0; i < 200 && !stop; ++i) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) == 1) return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        }
        return -1;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Reads from fd until `more` says stop; false on end or error or after ~10 s.
inline bool read_some(int fd, std::string& into, const std::atomic<bool>& stop) {
    for (int i = 0; i < 200 && !stop; ++i) {
        pollfd p{fd, POLLIN, 0};
        // A poll that times out or fails uses up one round and is tried again.
        if (::poll(&p, 1, 50) != 1) continue;
        char buffer[65536];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return false;
        into.append(buffer, static_cast<std::size_t>(n));
        // One successful read is enough to return, whether or not a message is complete, so
        // callers check what they have and call again.
        return true;
    }
    return false;
}

// Collects newline-terminated lines; `drop()` closes the connections it holds.
class LineCollector {
public:
    LineCollector() : thread_([this] { run(); }) {}
    ~LineCollector() {
        // The flag must be set before the join, or the loop in run() would not end. The join must
        // finish before the members the thread uses are destroyed.
        stop_ = true;
        thread_.join();
    }
    std::string address() const { return listener_.address(); }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::size_t connections() const { return accepted_; }
    // Only raises a flag; the serving thread closes the connection at its next check, within about
    // 20 ms. With no connection open, the flag stays set and closes the next one accepted before
    // anything is read from it.
    void drop() { drop_ = true; }
    // Waits (bounded) until `n` lines arrived.
    bool wait_lines(std::size_t n) const {
        for (int i = 0; i < 500; ++i) {
            if (lines().size() >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    void run() {
        while (!stop_) {
            const int fd = listener_.accept(stop_);
            if (fd < 0) continue;
            ++accepted_;
            std::string pending;
            while (!stop_ && !drop_) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 20) != 1) continue;
                char buffer[4096];
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n <= 0) break;
                pending.append(buffer, static_cast<std::size_t>(n));
                // A read may end in the middle of a line: after "a\nb", "a" is stored and "b"
                // stays in pending for the next read. A remainder without a newline is discarded
                // when the connection ends.
                for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
                    std::lock_guard lock(mutex_);
                    lines_.push_back(pending.substr(0, nl));
                    pending.erase(0, nl + 1);
                }
            }
            ::close(fd);
            // One request to drop ends one connection; left set, it would close every later one
            // too.
            drop_ = false;
        }
    }

    LoopbackListener listener_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> drop_{false};
    std::atomic<std::size_t> accepted_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    // Declared last so that it starts after the listener, flags, mutex and list that run() uses
    // have been constructed.
    std::thread thread_;
};

// Answers every request with `status` (or never, when `hang` is set) and keeps what it got.
class PushEndpoint {
public:
    struct Request {
        // Ends before the blank line, so the last header in it has no trailing "\r\n".
        std::string head;
        std::string body;
    };

    explicit PushEndpoint(int status, bool hang = false, std::size_t answer_bytes = 0)
        : status_(status), hang_(hang), answer_bytes_(answer_bytes), thread_([this] { run(); }) {}
    ~PushEndpoint() {
        stop_ = true;
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()) + "/loki/api/v1/push"; }
    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void run() {
        while (!stop_) {
            const int fd = listener_.accept(stop_);
            if (fd < 0) continue;
            serve(fd);
            ::close(fd);
        }
    }
    // Serves successive requests on one connection. Bytes beyond the current request stay in data
    // and begin the next one.
    void serve(int fd) {
        std::string data;
        for (;;) {
            const auto end = data.find("\r\n\r\n");
            if (end != std::string::npos) {
                std::string head = data.substr(0, end);
                std::size_t length = 0;
                std::string lower = head;
                for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                if (const auto at = lower.find("content-length:"); at != std::string::npos) {
                    // 15 is the length of "content-length:", and stoul skips the space after it.
                    // Without the header the length stays 0 and the body is empty.
                    length = std::stoul(lower.substr(at + 15));
                }
                // With the head ending at 100 and a length of 20, the request is complete at 124
                // bytes, 4 of them the blank line.
                while (data.size() < end + 4 + length) {
                    if (!read_some(fd, data, stop_)) return;
                }
                {
                    std::lock_guard lock(mutex_);
                    // Recorded before answering or hanging, so a client that has its answer finds
                    // its request here, and a test can tell that a hanging push has begun.
                    requests_.push_back({head, data.substr(end + 4, length)});
                }
                data.erase(0, end + 4 + length);
                // Keeps the connection open without a word, so the client sees a stall rather than
                // a close, until the destructor sets the flag.
                if (hang_) {
                    while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    return;
                }
                const std::string body(answer_bytes_, 'x');
                const std::string answer = "HTTP/1.1 " + std::to_string(status_) +
                                           " X\r\ncontent-length: " + std::to_string(status_ == 204 ? 0 : body.size()) +
                                           "\r\n\r\n" + (status_ == 204 ? "" : body);
                std::size_t sent = 0;
                while (sent < answer.size()) {
                    // MSG_NOSIGNAL turns a write to a closed connection into an error return
                    // instead of a SIGPIPE that would end the test process. send may take only
                    // part of the answer, hence the loop.
                    const ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
                    if (n <= 0) return;
                    sent += static_cast<std::size_t>(n);
                }
                continue;
            }
            if (!read_some(fd, data, stop_)) return;
        }
    }

    int status_;
    bool hang_;
    std::size_t answer_bytes_;
    LoopbackListener listener_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
    // Last member, so the listener and the request list exist before the thread starts to use
    // them.
    std::thread thread_;
};

}  // namespace test
