#pragma once
// Private to src/upstream: one backend connection as the client keeps it.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "upstream/client.h"
#include "upstream/connector.h"

namespace upstream {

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
