#pragma once
// The start-up context a configuration document is compiled against: where certificates live and
// the listen addresses the process was started with.

#include <filesystem>
#include <optional>

#include "net/address.h"

namespace config {

struct ValidationPolicy {
    // Absent: no certificate material is loaded.
    std::optional<std::filesystem::path> certificate_dir;
    // The start-up plain HTTP listener.
    net::SocketAddress proxy_listen;
    // The administration listener in force at start-up.
    net::SocketAddress admin_listen;
    // The start-up TLS listener, when there is one.
    std::optional<net::SocketAddress> tls_listen;

    ValidationPolicy clone() const { return *this; }

    friend bool operator==(const ValidationPolicy&, const ValidationPolicy&) = default;
};

}  // namespace config
