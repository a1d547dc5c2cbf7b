#pragma once
// The request service a listener hands every request to.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "http/message.h"

namespace server {

namespace asio = boost::asio;

class Handler {
public:
    virtual ~Handler() = default;

    // Answers one request; failures are responses too. The request (owned by the connection,
    // which reuses its storage) stays valid until the returned awaitable completes: move out
    // whatever must live longer (the body, the upgrade handle, extension values).
    // The request body must be read on the executor that called handle().
    //
    // On hot paths keep the coroutine frames small: asio recycles frames up to about 2 KiB per
    // thread; a larger frame costs an allocation per call and evicts the recycled ones. A handle()
    // that is no coroutine itself and returns the awaitable of one small coroutine per kind of
    // request does best.
    virtual asio::awaitable<http::Response> handle(http::Request& request) = 0;
};

// A listener's router: shared by all its connections.
using Router = std::shared_ptr<Handler>;

}  // namespace server
