/*
 * Tells whether a backend accepts TCP by turning an origin into a host and port, then the host
 * into screened addresses, and connecting to those one after another. A literal address goes
 * straight to the policy, while a name passes a syntax check and then a GuardedResolver that
 * applies the same policy. No connection is tried before that screening has succeeded.
 */
#include "upstream/probe.h"

#include <cstring>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "upstream/connector.h"
#include "upstream/resolver.h"
#include "url/url.h"

namespace upstream {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// One trailing dot is dropped, then each label must hold 1 to 63 characters: "a.b." passes, while
// "a..b" and "." fail on an empty label. The 253 limit still counts the trailing dot.
bool valid_dns_name(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    if (name.back() == '.') name.remove_suffix(1);
    std::size_t label = 0;
    for (const char c : name) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok || ++label > 63) return false;
    }
    return label > 0;
}

// Zero means the scheme has no default here, which tcp_probe reports as a missing port.
std::uint16_t default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return 0;
}

}  // namespace

asio::awaitable<base::Status> tcp_probe(std::string_view origin, const AddressPolicy& policy) {
    auto parsed = url::parse(origin);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    if (!parsed->host || parsed->host->empty()) co_return base::fail("probe host missing");
    std::string_view host = *parsed->host;
    while (host.starts_with('[')) host.remove_prefix(1);
    while (host.ends_with(']')) host.remove_suffix(1);
    const std::uint16_t port = parsed->port ? *parsed->port : default_port(parsed->scheme);
    if (port == 0) co_return base::fail("probe port missing");

    std::vector<net::IpAddress> addresses;
    if (auto literal = literal_host(host)) {
        if (auto checked = policy.check(*literal); !checked) co_return std::unexpected(std::move(checked.error()));
        addresses.push_back(*literal);
    } else {
        if (!valid_dns_name(host)) co_return base::fail("probe host is not a valid DNS name");
        const GuardedResolver resolver(policy, std::nullopt);
        auto resolved = co_await resolver.resolve(std::string(host));
        if (!resolved) co_return std::unexpected(std::move(resolved.error()));
        addresses = std::move(*resolved);
    }
    const auto executor = co_await asio::this_coro::executor;
    for (const auto& address : addresses) {
        // Each attempt gets a fresh socket; that of a failed attempt closes when it leaves scope.
        tcp::socket socket(executor);
        boost::system::error_code ec;
        co_await socket.async_connect(endpoint_of(address, port), asio::redirect_error(asio::use_awaitable, ec));
        // A cancelled connect ends the whole probe instead of moving on to the next address.
        if (ec == asio::error::operation_aborted) break;
        if (!ec) {
            // This overload reports through ec instead of throwing, and ec is not read again, so a
            // failed close still counts as success.
            socket.close(ec);
            co_return base::Status{};
        }
    }
    co_return base::fail("no approved backend address accepted TCP");
}

}  // namespace upstream
