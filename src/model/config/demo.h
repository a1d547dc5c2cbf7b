#pragma once
// The fixed document of `serve --demo`: one vhost "demo" on the local HTTP listener that sends
// everything to the built-in demo backend.

#include "model/config/document.h"
#include "net/address.h"

namespace config {

// A default document with the start-up listeners of 127.0.0.1:8080 (one named listener
// "http") and one vhost "demo" for localhost, 127.0.0.1 and demo.localhost whose only pool
// member is "http://<demo_backend>" with private addresses allowed and health checks off.
// Not validated here: it is compiled like any other document.
Config demo_config(const net::SocketAddress& demo_backend);

}  // namespace config
