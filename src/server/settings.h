#pragma once
// Fixed values of HTTP/1.1 serving, gathered so that tests can shrink them.

#include <chrono>
#include <cstddef>

namespace server {

struct Http1Settings {
    // From the first byte of a request head to its end.
    std::chrono::steady_clock::duration header_read_timeout = std::chrono::seconds(10);
    // Between two requests of a keep-alive connection, until the first byte of the next head.
    std::chrono::steady_clock::duration keep_alive_timeout = std::chrono::seconds(10);
    // The longest a request body may send nothing while it is read, and the longest a client may
    // take nothing of a response being written; past it the read fails (the request ends) or the
    // connection is dropped.
    std::chrono::steady_clock::duration body_idle_timeout = std::chrono::seconds(60);
    std::size_t max_header_fields = 64;
    // The largest read and write buffer; a request head must fit in it.
    std::size_t max_buffer_bytes = 65536;
};

}  // namespace server
