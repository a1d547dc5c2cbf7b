#pragma once
// The forward-authentication step: for a vhost with a gate, the identity headers a client sent
// are removed, the Tinyauth server is asked, and the request either goes on with the identity it
// vouched for (kept in the flow for the upstream request) or ends with the gate's refusal. The
// forwarder awaits it for a request whose vhost has a gate.

#include <boost/asio/awaitable.hpp>

#include "proxy/flow.h"
#include "proxy/forward.h"

namespace proxy {

asio::awaitable<Verdict> forward_auth(Flow& flow);

}  // namespace proxy
