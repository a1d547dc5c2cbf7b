/*
 * Builds the target a request carries to a backend member. upstream_path_and_query settles the
 * path and query, from the client's target or from the route's rewrite, and assign_upstream_uri
 * puts such text behind a member's origin and checks the result. A retry goes through
 * upstream_uri, so its target passes the same checks against the new member. No state is kept
 * between calls.
 */
#include "proxy/upstream_request.h"

#include "base/ascii.h"
#include "http/target.h"
#include "upstream/connector.h"
#include "url/url.h"

namespace proxy {

// The base URL only gives set_path a parsed http URL to work on; its host is dropped, since the
// path alone is returned.
std::optional<std::string> encoded_origin_path(std::string_view path) {
    auto base = url::parse("http://origin.invalid/");
    if (!base) return std::nullopt;
    url::set_path(*base, path);
    return std::move(base->path);
}

base::Status assign_upstream_uri(std::string& out, const config::CompiledBackend& backend,
                                 std::string_view path_and_query) {
    // Bytes 0x21 to 0x7E pass, so a space, CR or LF cannot break up the request line, and
    // non-ASCII text has to arrive percent-encoded.
    for (const char c : path_and_query) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F) return base::fail("invalid upstream URI");
    }
    // The text is appended with no separator, so its first character must end the authority:
    // otherwise an origin with host a and the text ".b/" would join to host a.b.
    if (path_and_query.empty() || (path_and_query.front() != '/' && path_and_query.front() != '?')) {
        return base::fail("invalid upstream URI");
    }
    out.assign(backend.request_origin).append(path_and_query);
    if (!upstream::splits(out)) return base::fail("invalid upstream URI");
    return {};
}

base::Result<std::string> upstream_uri(const config::CompiledBackend& backend, std::string_view path_and_query) {
    std::string uri;
    ZG_TRY_STATUS(assign_upstream_uri(uri, backend, path_and_query));
    return uri;
}

std::optional<http::Request> retry_request(const http::Method& method, http::Version version,
                                           const http::Headers& headers, const config::CompiledBackend& backend,
                                           std::string_view client_host, std::string_view path_and_query,
                                           bool set_host) {
    auto uri = upstream_uri(backend, path_and_query);
    if (!uri) return std::nullopt;
    http::Request request;
    request.method = method;
    request.version = version;
    request.target = std::move(*uri);
    request.headers = headers;
    if (set_host) {
        request.headers.set(http::Token::host,
                            backend.preserve_host ? client_host : std::string_view(backend.host_header));
    }
    return request;
}

bool is_admin_plane(const config::Snapshot& snapshot, const config::CompiledBackend& backend, bool tls,
                    std::string_view host) {
    if (!tls || !backend.accept_local_listener_risk || !backend.targets_admin_listener || !snapshot.config) {
        return false;
    }
    for (const auto& name : snapshot.config->administration.allowed_hosts) {
        if (base::iequals_ascii(name, host)) return true;
    }
    return false;
}

base::Result<std::string> upstream_path_and_query(const config::CompiledRoute& route, std::string_view routing_path,
                                                  std::string_view client_target) {
    auto rewritten = route.rewritten_path(routing_path);
    if (!rewritten) return base::fail("ZelGate: invalid rewritten request target\n");
    const std::string_view client = http::path_and_query(client_target);
    // The outer result tells whether the rewrite worked; an empty inner one means there is no
    // rewrite.
    if (!*rewritten) return std::string(client);
    auto path = encoded_origin_path(**rewritten);
    if (!path) return base::fail("ZelGate: invalid rewritten request target\n");
    const auto parts = http::parse_target(client_target);
    // The rewrite covers the path alone: client target /a?x=1 with rewritten path "/b c" gives
    // /b%20c?x=1.
    if (parts.has_query) {
        *path += '?';
        *path += parts.query;
    }
    return std::move(*path);
}

}  // namespace proxy
