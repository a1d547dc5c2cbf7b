#pragma once
// The cache context of one request: its base key and the state of the cache when it was
// issued. Immutable once issued; copies share it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "cache/key.h"
#include "http/headers.h"

namespace cache {

struct TicketData {
    Key base_key{};
    std::uint64_t revision = 0;
    std::uint64_t generation = 0;
    std::uint64_t scope_generation = 0;
    std::uint64_t key_generation = 0;
    std::string scope;
    std::string scheme;
    std::string authority;
    std::string domain;
    std::string path;
    std::string target;
    http::Headers request_headers;
    std::chrono::system_clock::time_point issued_at;
};

// A ticket is a shared handle: `clone` copies a pointer.
struct Ticket {
    std::shared_ptr<const TicketData> data;

    const TicketData* operator->() const { return data.get(); }
    const TicketData& operator*() const { return *data; }
    Ticket clone() const { return *this; }
};

}  // namespace cache
