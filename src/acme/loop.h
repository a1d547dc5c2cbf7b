#pragma once
// The background task that keeps ACME certificates renewed: a few minutes after start-up and
// then a minute after each pass, it starts the renewal of at most one due certificate whose
// issuer asks for automatic renewal. The schedule itself is written into the renewal states by
// the renewal jobs; a start refused for another reason than a running job is recorded as one
// more failure, due again an hour later.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "acme/host.h"

namespace acme {

struct LoopTiming {
    // The first pass: `first_delay` plus a random 16-bit number modulo `first_jitter_seconds`.
    std::chrono::steady_clock::duration first_delay = std::chrono::seconds(300);
    std::uint32_t first_jitter_seconds = 300;
    // Between the end of a pass and the next.
    std::chrono::steady_clock::duration interval = std::chrono::seconds(60);
    // Unix seconds; the system clock unless a test sets it.
    std::function<std::int64_t()> now;
};

// One pass: drops the states of certificates no longer configured and starts at most one due
// renewal.
asio::awaitable<void> renewal_pass(std::shared_ptr<Host> host, std::int64_t now);

// Runs until `shutdown` is cancelled during a wait or the host is gone.
asio::awaitable<void> renewal_loop(std::weak_ptr<Host> host, base::CancellationToken shutdown, LoopTiming timing = {});

}  // namespace acme
