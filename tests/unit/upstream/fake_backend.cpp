/*
 * Runs a scripted server on a loopback port. The constructor opens the listener and starts a
 * thread that accepts connections and gives each its own thread, where the script talks to the
 * client through a Peer. Peer keeps bytes received beyond what was asked for, so its read calls
 * can follow one another on one stream. Scripts run concurrently and share the recorded heads,
 * which a mutex guards.
 */
#include "fake_backend.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace upstream_test {

namespace {
void set_timeout(int fd) {
    // Both directions get five seconds; an expired wait makes recv or send return -1, which the
    // Peer loops treat like a closed connection.
    timeval tv{};
    tv.tv_sec = 5;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}
}  // namespace

std::string Peer::read_head() {
    while (true) {
        if (auto end = pending_.find("\r\n\r\n"); end != std::string::npos) {
            // The four extra characters keep the blank line in the head. With "A\r\n\r\nxyz"
            // pending, the head is "A\r\n\r\n" and "xyz" stays for the next read.
            std::string head = pending_.substr(0, end + 4);
            pending_.erase(0, end + 4);
            return head;
        }
        char buffer[4096];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) return "";
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

std::string Peer::read_bytes(std::size_t n) {
    while (pending_.size() < n) {
        char buffer[4096];
        const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        pending_.append(buffer, static_cast<std::size_t>(got));
    }
    std::string out = pending_.substr(0, std::min(n, pending_.size()));
    pending_.erase(0, out.size());
    return out;
}

std::string Peer::read_to_end() {
    std::string out = std::move(pending_);
    // A moved-from string has an unspecified value, so it is cleared before any later read uses
    // it.
    pending_.clear();
    while (true) {
        char buffer[4096];
        const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        out.append(buffer, static_cast<std::size_t>(got));
    }
    return out;
}

void Peer::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        // send may take only part of the bytes, so the loop goes on with the rest; on failure the
        // remainder is dropped silently.
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void Peer::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

FakeBackend::FakeBackend(Script script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(listener_, 64);
    // The port was left at zero, so the kernel picks a free one and getsockname reads it back.
    socklen_t len = sizeof sa;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // Started last, because run() uses the listener at once.
    thread_ = std::thread([this] { run(); });
}

FakeBackend::~FakeBackend() {
    // The accept thread is joined first, since it alone appends to connections_; then the list is
    // stable. A script that never returns blocks here.
    stop_ = true;
    thread_.join();
    for (auto& t : connections_) t.join();
    ::close(listener_);
}

void FakeBackend::run() {
    while (!stop_) {
        pollfd p{listener_, POLLIN, 0};
        // The 20 ms limit lets the loop notice stop_ even when no client connects.
        if (::poll(&p, 1, 20) <= 0) continue;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++accepted_;
        set_timeout(fd);
        connections_.emplace_back([this, fd] {
            Peer peer(fd);
            script_(peer, *this);
            ::close(fd);
        });
    }
}

void FakeBackend::record(std::string head) {
    std::lock_guard lock(mutex_);
    heads_.push_back(std::move(head));
}

std::vector<std::string> FakeBackend::heads() {
    std::lock_guard lock(mutex_);
    return heads_;
}

}  // namespace upstream_test
