#pragma once
// The UDP sockets of an HTTP/3 binding: one per worker in a SO_REUSEPORT group, each asking the
// kernel for the local address of what arrives, coalesced receiving, and no fragmentation.

#include <boost/asio/ip/udp.hpp>

#include "base/error.h"
#include "base/unique_fd.h"

namespace http3 {

// Fails while anything else is bound to `at` (SO_REUSEPORT alone would let a socket of the same
// user join its group).
base::Status probe_free(const boost::asio::ip::udp::endpoint& at);

// A non-blocking socket bound to `at`.
base::Result<base::UniqueFd> open_socket(const boost::asio::ip::udp::endpoint& at);

}  // namespace http3
