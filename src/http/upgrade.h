#pragma once
// Protocol switches: after a 101 answer (HTTP/1.1 Upgrade) or a 2xx answer to an HTTP/2
// CONNECT, the connection or stream is handed to whoever took the request's OnUpgrade handle.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.h"

namespace http {

namespace asio = boost::asio;

// The raw byte stream after a protocol switch. Bytes the server had already read past the
// switching request come first.
class UpgradedIo {
public:
    virtual ~UpgradedIo() = default;

    virtual asio::any_io_executor get_executor() = 0;
    // Reads up to buffer.size() bytes; 0 means the peer closed its sending side.
    virtual asio::awaitable<base::Result<std::size_t>> read_some(std::span<char> buffer) = 0;
    virtual asio::awaitable<base::Status> write_all(std::string_view bytes) = 0;
    // Half-close: no more writes; reads go on.
    virtual asio::awaitable<base::Status> shutdown_send() = 0;
    virtual void close() noexcept = 0;
    // The TCP socket under the stream, for what only the kernel knows of it (how much the peer
    // took); -1 when there is none.
    virtual int native_socket() { return -1; }
};

// Request extension present on requests that may switch protocols.
class OnUpgrade {
public:
    struct State;

    OnUpgrade() = default;
    explicit OnUpgrade(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // Completes once the server has sent the switching response and released the stream. Fails
    // with "connection was not upgraded" when the response did not switch or could not be sent.
    // Only the first call gets the stream.
    asio::awaitable<base::Result<std::unique_ptr<UpgradedIo>>> get() const;

    explicit operator bool() const { return state_ != nullptr; }

private:
    std::shared_ptr<State> state_;
};

// The server's side of an OnUpgrade handle.
class UpgradePromise {
public:
    UpgradePromise() = default;
    UpgradePromise(UpgradePromise&& other) noexcept = default;
    UpgradePromise& operator=(UpgradePromise&& other) noexcept;
    UpgradePromise(const UpgradePromise&) = delete;
    UpgradePromise& operator=(const UpgradePromise&) = delete;
    ~UpgradePromise();  // fails a handle still waiting

    // A promise and its handle; the handle's waiter resumes on its own executor.
    static std::pair<UpgradePromise, OnUpgrade> make(const asio::any_io_executor& executor);

    void fulfil(std::unique_ptr<UpgradedIo> io);
    void fail(std::string reason);
    // Whether anyone still holds the handle (nobody could take the stream otherwise).
    bool has_waiter() const;
    explicit operator bool() const { return state_ != nullptr; }

private:
    std::shared_ptr<OnUpgrade::State> state_;
};

}  // namespace http
