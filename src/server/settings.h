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
    std::size_t max_header_fields = 64;
    // The largest read and write buffer; a request head must fit in it.
    std::size_t max_buffer_bytes = 65536;
};

}  // namespace server
