#pragma once
// Private to src/upstream: one backend connection as the client keeps it.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "upstream/client.h"
#include "upstream/connector.h"

namespace upstream {

// A failure while a connection was being opened for the exchange: nothing of the request was
// sent, so it may go elsewhere.
inline std::unexpected<base::Error> opening_failed(base::Error error) {
    return std::unexpected(std::move(error).with_phase(base::ErrorPhase::connect).with_retry());
}

// A failure of the exchange on an open connection: part of the request may have been sent.
inline std::unexpected<base::Error> exchange_failed(base::Error error) {
    return std::unexpected(std::move(error).with_phase(base::ErrorPhase::exchange).with_retry(false));
}

struct Connection {
    std::unique_ptr<Transport> transport;
    // scheme "://" host ":" port: idle connections are reused for the same key only.
    std::string key;
    // Bytes read from the backend; those before `start` are parsed.
    std::string buffer;
    // The request head being written (its storage serves every exchange of the connection).
    std::string head;
    std::size_t start = 0;
    // False once something makes another exchange impossible (an upload cut short, a protocol
    // switch, a read to the end of the stream).
    bool reusable = true;
    // A request body is still being written.
    bool uploading = false;
    std::optional<base::Error> upload_error;
    std::weak_ptr<Client::IdlePool> pool;
    std::chrono::steady_clock::time_point idle_since{};
};

}  // namespace upstream
