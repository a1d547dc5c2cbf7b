#pragma once
// One poll of one agent: GET <endpoint>/v1/inventory with the agent's bearer token, over TLS
// pinned to the configured certificate fingerprint when there is one, on a client made for this
// fetch alone. The reply is read, normalised, checked and cross-checked against the pin; every
// failure becomes an observation whose error carries no token.

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "base/blocking_pool.h"
#include "docker/observation.h"
#include "model/docker/settings.h"

namespace docker {

struct FetchOptions {
    // From handing the request to the client to the response head.
    std::chrono::steady_clock::duration head_timeout = std::chrono::seconds(5);
    // The whole fetch, body included.
    std::chrono::steady_clock::duration total_timeout = std::chrono::seconds(10);
    std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(5);
    // Where the body is read and checked; none: on the calling executor.
    base::BlockingPool* blocking = nullptr;
};

// Never fails: a failure is an observation with `ok` false.
boost::asio::awaitable<Observation> fetch(Agent agent, FetchOptions options = {});

// "<endpoint without trailing slashes>/v1/inventory".
std::string inventory_target(std::string_view endpoint);

}  // namespace docker
