#pragma once
// The request that goes to a backend member: its target built from the member's origin and the
// (possibly rewritten) path, a fresh copy for a retry on another member, and whether the
// request belongs to the administration plane (so its session cookie may travel upstream).

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/backend.h"
#include "config/snapshot.h"
#include "http/message.h"
#include "net/address.h"

namespace proxy {

// The path the URL standard's path setter makes of `path` (percent-encoded, dot segments
// applied, backslashes as slashes, a leading slash added). Nothing only when the fixed base
// cannot be parsed.
std::optional<std::string> encoded_origin_path(std::string_view path);

// The member's request origin followed by the path and query, checked as an absolute URI:
// "invalid upstream URI" otherwise.
base::Result<std::string> upstream_uri(const config::CompiledBackend& backend, std::string_view path_and_query);
// The same URI written into `out` (whose storage is reused); `out` is unspecified on failure.
base::Status assign_upstream_uri(std::string& out, const config::CompiledBackend& backend,
                                 std::string_view path_and_query);

// A fresh request for another member: the method, `version`, the URI for `backend`, a copy of
// `headers`, an empty body and no extensions. With `set_host`, host becomes the client's host
// value when the member preserves the host, else the member's own host value. Nothing when the
// URI cannot be built.
std::optional<http::Request> retry_request(const http::Method& method, http::Version version,
                                           const http::Headers& headers, const config::CompiledBackend& backend,
                                           std::string_view client_host, std::string_view path_and_query,
                                           bool set_host);

// A request over TLS, to a member that accepts the risk and whose literal address overlaps the
// administration listener, for one of the administration host names (ASCII case ignored).
bool is_admin_plane(const config::Snapshot& snapshot, const config::CompiledBackend& backend, bool tls,
                    std::string_view host);

// The upstream path and query: the client's own (byte for byte) without a rewrite, else the
// encoded rewritten path with the client's query. The error is the 400 text to answer.
base::Result<std::string> upstream_path_and_query(const config::CompiledRoute& route, std::string_view routing_path,
                                                  std::string_view client_target);

}  // namespace proxy
