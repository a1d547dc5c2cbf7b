#pragma once
// Listener addresses fixed when the process starts (given on the command line or through their
// environment variables). Every configuration document must keep them: start-up puts the locked
// listeners into the stored document, and every later change is checked against them.

#include <optional>

#include "base/error.h"
#include "model/config/document.h"
#include "net/address.h"

namespace settings {

struct StartupLocks {
    std::optional<net::SocketAddress> http;   // the plain HTTP proxy listener
    std::optional<net::SocketAddress> https;  // the TLS proxy listener
    std::optional<net::SocketAddress> admin;  // the administration listener

    // Makes the document hold the locked listeners: the administration `listen` is cleared
    // under an administration lock, and the HTTP and HTTPS locks each get a named listener that
    // serves them (see ensure_locked_listener). Run once, on the stored document at start-up.
    void ensure_config(config::Config& config) const;

    // The first lock the document breaks: a locked HTTP or HTTPS address that no enabled named
    // listener serves with the right TLS use, or, under an administration lock, a document that
    // sets its own administration address or an administration listener in force
    // (`admin_in_force`) that differs from the locked one.
    base::Status validate(const config::Config& config, const net::SocketAddress& admin_in_force) const;

    friend bool operator==(const StartupLocks&, const StartupLocks&) = default;
};

// Makes sure a named listener serves `address` with TLS exactly when `https`: the first one
// (enabled or not) with such a binding is switched on; without one, a new listener
// "systemd-http" / "systemd-https" (or the first free "-2", "-3" ... form of that id) is added.
void ensure_locked_listener(config::Config& config, const net::SocketAddress& address, bool https);

}  // namespace settings
