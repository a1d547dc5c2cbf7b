#pragma once
// What every worker's part of one HTTP/3 endpoint shares.

#include <memory>

#include "base/semaphore.h"
#include "http3/endpoint.h"
#include "http3/retry_token.h"
#include "http3/transport.h"
#include "model/http3/settings.h"
#include "net/address.h"

namespace http3 {

struct Shared {
    Services services;
    Settings settings;
    Transport transport;
    net::SocketAddress address;
    // A connection holds one from acceptance to its end.
    std::shared_ptr<base::Semaphore> permits;
    Secret secret{};
};

}  // namespace http3
