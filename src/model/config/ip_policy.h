#pragma once
// The address classes a backend may target. Applied to literal backend addresses when a revision
// is compiled, to every resolved address before the upstream connector dials it, and to the
// targets the Docker integration discovers.

#include "base/error.h"
#include "net/address.h"

namespace config {

// Success when `address` is an acceptable backend target. IPv4 and IPv4-mapped IPv6 addresses
// follow `ipv4_policy`. Unspecified, multicast, link-local, documentation and special-purpose
// addresses are refused whatever `allow_private` says; `allow_private` opens only the private
// and loopback classes.
base::Status ip_policy(const net::IpAddress& address, bool allow_private);

// The IPv4 part of `ip_policy`; `address` must be an IPv4 address.
base::Status ipv4_policy(const net::IpAddress& address, bool allow_private);

}  // namespace config
