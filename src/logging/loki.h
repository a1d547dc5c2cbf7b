#pragma once
// The Loki push: one HTTP POST of one JSON body per access-log entry.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "logging/entry.h"
#include "model/logging/settings.h"

namespace upstream {
class Client;
}

namespace logging {

// The client of the pushes: HTTP/1.1 over TCP or TLS, servers verified against the system's
// roots, connections limited to `connect_timeout`. Loopback and private addresses are allowed:
// the URL is the administrator's.
base::Result<std::shared_ptr<upstream::Client>> loki_client();

// The push body: {"streams":[{"stream":{labels},"values":[["<ns>","<line>"]]}]} with the
// labels in name order ({"job":"zelgate"} when there are none), the entry's time in
// nanoseconds and `line` (the entry's written form) as a JSON string.
std::string loki_body(const LogEntry& entry, std::string_view line, const LokiSink& loki);

// One push; true when the server answered 2xx. A missing client, a token that is no header
// value, a connection or protocol error or any other status fail it. The caller bounds the time.
boost::asio::awaitable<bool> loki_push(std::shared_ptr<upstream::Client> client, std::string body,
                                       const LokiSink& loki);

}  // namespace logging
