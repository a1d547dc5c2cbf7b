#pragma once
// The public proxy service: every request of every proxy listener, whatever its method, path or
// transport, enters here. Layers, outermost first: the HTTP-01 challenge slot (passes every
// request on until certificates are issued here), the observation layer, the forwarder.

#include <memory>

#include "proxy/services.h"
#include "server/handler.h"

namespace proxy {

// Built once at start-up; the same router serves every proxy listener.
server::Router router(Services services);

}  // namespace proxy
