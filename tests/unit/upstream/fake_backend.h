#pragma once
// A scripted HTTP backend on 127.0.0.1 for the client's tests: a thread accepts connections and
// runs the script on each, with blocking sockets under short time limits (a hang fails the test).

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace upstream_test {

class Peer {
public:
    explicit Peer(int fd) : fd_(fd) {}
    // Reads up to the end of a request head; "" when the client closed first.
    std::string read_head();
    // Reads exactly n bytes (fewer at the end of the stream).
    std::string read_bytes(std::size_t n);
    // Reads until the client closes (or the time limit).
    std::string read_to_end();
    void write(std::string_view bytes);
    void shutdown_write();
    int fd() const { return fd_; }

private:
    int fd_;
    std::string pending_;
};

class FakeBackend {
public:
    using Script = std::function<void(Peer&, FakeBackend&)>;
    explicit FakeBackend(Script script);
    ~FakeBackend();
    std::uint16_t port() const { return port_; }
    int accepted() const { return accepted_.load(); }
    void record(std::string head);
    std::vector<std::string> heads();
    bool stopping() const { return stop_.load(); }

private:
    void run();
    Script script_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::mutex mutex_;
    std::vector<std::string> heads_;
    std::vector<std::thread> connections_;
    std::thread thread_;
};

}  // namespace upstream_test
