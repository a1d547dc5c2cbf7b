/*
 * Turns a backend description into the compiled form that carries its clients, stopping at the
 * first rule broken. The URL and TLS options are checked first, then the address policy is built,
 * because a literal host must pass it and the clients are built from it. The same policy finally
 * moves into the result, so it has to stay in place until the last client exists.
 */
#include "config/backend.h"
#include "config/compile_services.h"

#include <optional>
#include <string>
#include <string_view>

#include "model/config/host_names.h"
#include "model/config/ids.h"
#include "model/config/ip_policy.h"
#include "model/vhost/socket_overlap.h"
#include "url/url.h"

namespace config {
namespace {

constexpr std::size_t kMaxUrlBytes = 512;

// The caller has refused other schemes by the time it asks, so it gets a port for each URL that
// leaves one out.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http") return 80;
    if (scheme == "https") return 443;
    return std::nullopt;
}

// The URL's host as an IP address: dotted IPv4, or an IPv6 literal in brackets.
std::optional<net::IpAddress> literal_address(std::string_view host) {
    // The size test keeps front() and back() off an empty host and the substr length from
    // wrapping. "[::1]" has 5 characters, so substr(1, 3) yields "::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        return net::parse_ip_address(host.substr(1, host.size() - 2));
    }
    return net::parse_ip_address(host);
}

// The host is written as it stands, so an IPv6 literal must still have its brackets: "[::1]" and
// 8080 give "[::1]:8080".
std::string authority(std::string_view host, std::uint16_t port) {
    std::string out(host);
    out += ':';
    out += std::to_string(port);
    return out;
}

}  // namespace

base::Result<CompiledBackend> compile_backend_with_timeout(const Backend& backend, const ValidationPolicy& policy,
                                                           std::span<const net::SocketAddress> local_addresses,
                                                           const balance::Keepalive& keepalive,
                                                           std::uint64_t connect_timeout_seconds,
                                                           const UpstreamBuilder& upstream) {
    if (!valid_id(backend.id)) return base::fail("invalid backend id");
    // Checked before parsing, which bounds the text the parser has to work on.
    if (backend.url.size() > kMaxUrlBytes) return base::fail("backend URL too long");
    auto parsed = url::parse(backend.url);
    if (!parsed) return base::fail(std::move(parsed.error()).context("invalid backend URL"));
    const url::Url& url = *parsed;
    const bool https = url.scheme == "https";
    if (url.scheme != "http" && !https) return base::fail("backend scheme must be http or https");
    if (backend.protocol != UpstreamProtocol::http1 && backend.preserve_host) {
        return base::fail(
            "HTTP/2 or auto upstream requires preserve_host=false; use http1 for original Host preservation");
    }
    if (backend.tls_ca_pem && !https) {
        return base::fail(
            "backend additional CA can only be used with an https:// URL; remove the CA or change the backend URL to "
            "HTTPS");
    }
    std::optional<std::string> server_name;
    if (backend.tls_server_name) {
        if (!https) {
            return base::fail(
                "backend TLS server name can only be used with an https:// URL; remove the TLS server name or change "
                "the backend URL to HTTPS");
        }
        server_name = ZG_TRY(normalize_host(*backend.tls_server_name));
        // Tested on the normalized name, since that is the form that goes into the request
        // authority.
        if (net::parse_ip_address(*server_name)) {
            return base::fail(
                "backend TLS server name must be the DNS name present in the certificate (for example "
                "backend.example.internal), not an IP address");
        }
    }
    if (!url.username.empty() || !url.password.empty()) return base::fail("URL credentials are forbidden");
    // Query and fragment are tested for presence, so one that is present but empty is refused too.
    if (url.path != "/" || url.query || url.fragment) {
        return base::fail("backend URL must be an origin, without a path, query or fragment");
    }

    auto address_policy = ZG_TRY(upstream.address_policy(backend, policy, local_addresses));

    if (!url.host || url.host->empty()) return base::fail("backend host missing");
    const std::string& host = *url.host;
    const std::optional<net::IpAddress> literal = literal_address(host);
    // A literal can be judged now, by the general IP rules and then by this backend's policy. A
    // DNS name has no address yet, so only its form is checked.
    if (literal) {
        ZG_TRY_STATUS(ip_policy(*literal, backend.allow_private));
        ZG_TRY_STATUS(upstream.check(address_policy, *literal));
    } else {
        // Only success matters here: the normalized name is dropped and the URL's own host goes
        // into the authority.
        ZG_TRY(normalize_host(host));
    }

    const std::optional<std::uint16_t> port = url.port ? url.port : default_port(url.scheme);
    if (!port) return base::fail("backend port missing");
    if (*port == 0) return base::fail("backend port must be nonzero");

    CompiledBackend out;
    const std::string backend_authority = authority(host, *port);
    // Only a literal can be compared without a lookup, so a DNS name leaves the flag false. An
    // overlap is recorded here, not refused.
    if (literal) {
        out.targets_admin_listener =
            vhost::socket_overlap(net::SocketAddress{.ip = *literal, .port = *port}, policy.admin_listen);
    }
    const std::string request_authority = server_name ? authority(*server_name, *port) : backend_authority;

    out.client = ZG_TRY(upstream.client(backend, address_policy, false, keepalive, connect_timeout_seconds));
    if (backend.protocol != UpstreamProtocol::http1) {
        out.client_h2 = ZG_TRY(upstream.client(backend, address_policy, true, keepalive, connect_timeout_seconds));
    } else {
        // Sharing the client keeps client_h2 usable whatever the protocol, so users need no null
        // case for http1.
        out.client_h2 = out.client;
    }
    out.address_policy = std::move(address_policy);
    out.id = backend.id;
    out.name = backend.id;
    out.origin = url.scheme + "://" + backend_authority;
    out.request_origin = url.scheme + "://" + request_authority;
    out.host_header = backend_authority;
    out.preserve_host = backend.preserve_host;
    out.tls_verify = backend.tls_verify;
    out.accept_local_listener_risk = backend.accept_local_listener_risk;
    out.protocol = backend.protocol;
    return out;
}

}  // namespace config
