#pragma once
// Opening backend connections: the address check of IP literals, the guarded lookup of names,
// TCP with the backend's socket options, TLS for https, all under one connect time limit.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"
#include "tls/stream.h"
#include "upstream/address_policy.h"
#include "upstream/resolver.h"

namespace upstream {

// A connected byte stream to a backend, plain or TLS. Errors are data-plane errors of the backend
// side.
class Transport {
public:
    virtual ~Transport() = default;
    virtual boost::asio::any_io_executor get_executor() = 0;
    // Up to buffer.size() bytes; 0 when the backend closed its side. A connected `watch` takes
    // the place of the calling coroutine's cancellation for this one wait (a caller's deadline
    // without a coroutine of its own).
    virtual boost::asio::awaitable<base::Result<std::size_t>> read_some(std::span<char> buffer,
                                                                        boost::asio::cancellation_slot watch = {}) = 0;
    virtual boost::asio::awaitable<base::Status> write_all(std::string_view bytes,
                                                           boost::asio::cancellation_slot watch = {}) = 0;
    // Writes what goes out without waiting and drops it from `bytes`: true when nothing is left.
    // Anything left (or a failure) is for write_all, which waits or reports. Saves a coroutine
    // where the socket takes the bytes at once.
    virtual bool write_at_once(std::string& bytes) {
        (void)bytes;
        return false;
    }
    // The socket of a cleartext connection, read directly by the exchange (no coroutine of the
    // transport's own per read); none under TLS.
    virtual boost::asio::ip::tcp::socket* plain_socket() { return nullptr; }
    virtual void shutdown_send() noexcept = 0;
    virtual void close() noexcept = 0;
    // A non-waiting look at an idle connection: false when the backend closed it or sent
    // something unasked (it cannot carry another exchange).
    virtual bool idle_usable() = 0;
    // The protocol ALPN chose; empty when none (always for plain TCP).
    virtual std::string_view alpn() const { return {}; }
    virtual bool is_open() const = 0;
};

// A read of a plain socket as a transport answers it: 0 at the end of the stream.
base::Result<std::size_t> plain_read_result(const boost::system::error_code& ec, std::size_t n);

// Where a request goes: the URI's scheme, host (brackets removed) and port.
struct Target {
    std::string scheme;
    std::string host;
    std::uint16_t port = 0;
    friend bool operator==(const Target&, const Target&) = default;
};

// The target of an absolute URI "scheme://authority/path?query" and its origin-form rest ("/"
// when the path is empty). Fails for a URI without scheme or host, or with a bad port.
struct SplitUri {
    Target target;
    std::string_view authority;
    std::string_view path;
};
base::Result<SplitUri> split_uri(std::string_view uri);
// Whether split_uri(uri) succeeds.
bool splits(std::string_view uri);

class TimedConnector {
public:
    struct Options {
        // The TLS configuration of https targets; null refuses them.
        std::shared_ptr<const tls::ClientConfig> tls;
        std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(10);
        // TCP keep-alive idle time; none: keep-alive off.
        std::optional<std::chrono::seconds> tcp_keepalive;
        // Dialled in place of the URI host (which then only names the TLS peer).
        std::optional<std::string> connect_host;
        // When a name has addresses of both families: how long the family of the first answer
        // dials alone before the other family starts too (at once when the first has failed).
        std::chrono::steady_clock::duration family_head_start = std::chrono::milliseconds(300);
    };

    TimedConnector(AddressPolicy policy, GuardedResolver resolver, Options options);

    // A connected stream to the target, or the failure: "unsupported scheme <s>", the policy's
    // refusal of a literal host (an I/O error of kind permission denied), the lookup's errors, a
    // TCP error, a TLS error, or a connect error when the time limit passed.
    boost::asio::awaitable<base::Result<std::unique_ptr<Transport>>> connect(const Target& target) const;

    std::chrono::steady_clock::duration connect_timeout() const { return options_.connect_timeout; }

private:
    boost::asio::awaitable<base::Result<std::unique_ptr<Transport>>> open(const Target& target) const;
    boost::asio::awaitable<base::Result<boost::asio::ip::tcp::socket>> dial(const Target& target) const;

    AddressPolicy policy_;
    GuardedResolver resolver_;
    Options options_;
};

// An IP address written as a URL host (IPv6 with or without brackets), or nothing.
std::optional<net::IpAddress> literal_host(std::string_view host);

// The socket address of an IP address and port.
boost::asio::ip::tcp::endpoint endpoint_of(const net::IpAddress& address, std::uint16_t port);

}  // namespace upstream
