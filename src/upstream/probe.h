#pragma once
// A reachability probe of a backend: a TCP connection to one of its approved addresses, closed
// at once without sending anything (no TLS, also for https backends).

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "upstream/address_policy.h"

namespace upstream {

// `origin` is "scheme://host:port". A literal address is checked against `policy`; a name is
// resolved through the guarded resolver under `policy`; the addresses are tried in order and
// the first accepted connection succeeds. Errors: the URL's, "probe host missing", "probe port
// missing", the policy's refusal, "probe host is not a valid DNS name", the lookup's, "no
// approved backend address accepted TCP".
boost::asio::awaitable<base::Status> tcp_probe(std::string_view origin, const AddressPolicy& policy);

}  // namespace upstream
