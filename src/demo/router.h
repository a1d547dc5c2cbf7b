#pragma once
// The demo backend: a small stateless origin that shows what the proxy forwarded and how it
// caches, streams and carries WebSocket traffic.
//
//   "/"            GET, HEAD   the welcome document
//   "/ws"          GET, HEAD   WebSocket handshake, then an echo
//   "/cache-demo"  GET, HEAD   a public object fresh for 30 seconds
//   "/inspect"     any         the request as JSON
//   "/echo"        any         the request body sent back
//   "/stream"      GET, HEAD   eight pieces, 300 ms apart
//   anything else  any         a JSON notice
//
// Paths match exactly; the query plays no part. Other methods on the GET routes get 405.

#include "server/handler.h"

namespace demo {

server::Router router();

}  // namespace demo
