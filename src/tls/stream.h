#pragma once
// TLS over a connected TCP socket, server side: OpenSSL runs directly on the socket descriptor in
// non-blocking mode and the coroutine waits for readiness through Asio, so a connection holds no
// Asio-side record buffers and OpenSSL releases its own between records.
//
// A handshake runs in two steps. The listener's long-lived context starts it and stops at the
// ClientHello, keeping the server name; the caller then chooses a configuration for the
// connection (or none: the connection is closed without a word) and the handshake finishes under
// it. The connection keeps the chosen configuration for its whole life.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"
#include "tls/compile.h"

namespace tls {

// The context every connection of one listener starts on: it only reads the ClientHello. Session
// caches and ticket keys live here, so resumption works across the configurations a listener
// chooses, each with its own session id context.
class ListenerContext {
public:
    struct Impl;
    static base::Result<std::shared_ptr<const ListenerContext>> create();
    explicit ListenerContext(std::unique_ptr<Impl> impl);
    ~ListenerContext();
    const Impl& impl() const { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// The client side's configuration: one per backend, shared by its connections.
struct ClientOptions {
    // Verify the server's certificate chain against the system's trust store (OpenSSL's default
    // verify paths) and `extra_ca_pem`, and its name or address against the one connected to.
    // Off: any certificate is taken; the handshake's signatures are still checked.
    bool verify = true;
    // Additional trust anchors in PEM: at most 64 KiB and 1..16 certificates. Used only when
    // verifying.
    std::optional<std::string> extra_ca_pem;
    // ALPN protocols offered, in order of preference; none offered when empty.
    std::vector<std::string> alpn;
};

class ClientConfig {
public:
    struct Impl;
    // Errors: "additional CA PEM exceeds 64 KiB", the PEM reader's error, "additional CA PEM must
    // contain 1..16 certificates", or the library's reason under "invalid additional trust
    // anchor".
    static base::Result<std::shared_ptr<const ClientConfig>> create(const ClientOptions& options);
    explicit ClientConfig(std::unique_ptr<Impl> impl);
    ~ClientConfig();
    const Impl& impl() const { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

struct ClientHello {
    // The server_name extension's host name, as sent.
    std::optional<std::string> server_name;
};

class Stream {
public:
    // The OpenSSL connection with what the ClientHello callback keeps.
    struct Ssl;

    Stream(boost::asio::ip::tcp::socket socket, std::shared_ptr<const ListenerContext> listener);
    // A client connection over a connected socket; connect() runs the handshake.
    Stream(boost::asio::ip::tcp::socket socket, std::shared_ptr<const ClientConfig> client);
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Reads up to the ClientHello. An error for a peer that is not a TLS client or goes away.
    boost::asio::awaitable<base::Result<ClientHello>> read_client_hello();
    // Finishes the handshake under `config` (versions, suites, groups, ALPN and certificates).
    boost::asio::awaitable<base::Status> finish_handshake(std::shared_ptr<const ServerConfig> config);

    // The client handshake. `peer` is the host name or IP address text the connection is meant
    // for: a name is sent as SNI and verified against the certificate's names, an address is
    // verified against its IP entries (no SNI).
    boost::asio::awaitable<base::Status> connect(std::string_view peer);
    // Reads at least one byte of application data; 0 at the peer's close_notify or end of stream.
    boost::asio::awaitable<base::Result<std::size_t>> read_some(std::span<std::uint8_t> buffer);
    // Writes all of `data`.
    boost::asio::awaitable<base::Status> write_all(std::span<const std::uint8_t> data);
    // Sends close_notify without waiting for the peer's, then closes the socket.
    void shutdown();

    // Forms that never wait, for callers that wait for readiness themselves (with deadlines and
    // cancellation of their own). A read returns what is there; `ec` is would_block when OpenSSL
    // needs the socket (wants_write() tells for which direction), eof at the peer's close_notify
    // or end of stream. A write takes what it can at once (possibly part of `data`) and sets
    // would_block when it took nothing.
    std::size_t read_now(std::span<char> buffer, boost::system::error_code& ec);
    std::size_t write_now(std::span<const char> data, boost::system::error_code& ec);
    bool wants_write() const { return wants_write_; }
    // Sends close_notify without waiting and without closing the socket.
    void send_close_notify();

    // The negotiated ALPN protocol; empty when the client offered none (HTTP/1.1).
    std::string_view alpn() const;
    // "TLSv1.3" or "TLSv1.2" once the handshake is done.
    std::string_view version() const;
    bool session_reused() const;
    const std::shared_ptr<const ServerConfig>& config() const { return config_; }
    boost::asio::ip::tcp::socket& socket() { return socket_; }

private:
    enum class Want { done, read, write, failed, closed };
    boost::asio::awaitable<bool> wait(Want want);
    // Runs the handshake, waiting for the socket as it asks, until it completes (SSL_ERROR_NONE),
    // stops (the ClientHello callback) or fails: the last SSL_get_error code, or a negative value
    // when the socket failed during a wait.
    boost::asio::awaitable<int> step_handshake();
    // The error a handshake that did not complete ends with.
    base::Error handshake_failure(int ssl_error) const;

    boost::asio::ip::tcp::socket socket_;
    std::shared_ptr<const ListenerContext> listener_;
    std::shared_ptr<const ServerConfig> config_;
    // A failure of this connection: a TLS error on the peer's side (the backend's for a client
    // stream, the client's for a server stream).
    base::Error failed(base::Error error) const;
    base::Error failed(std::string message) const { return failed(base::Error(std::move(message))); }

    std::shared_ptr<const ClientConfig> client_;
    std::unique_ptr<Ssl> ssl_;
    bool established_ = false;
    bool wants_write_ = false;
};

// The whole handshake: `choose` gets the ClientHello and returns the configuration for the
// connection, or null to drop it silently.
template <typename Choose>
boost::asio::awaitable<base::Status> handshake(Stream& stream, Choose&& choose) {
    base::Result<ClientHello> hello = co_await stream.read_client_hello();
    if (!hello) co_return std::unexpected(std::move(hello.error()));
    std::shared_ptr<const ServerConfig> config = choose(*hello);
    if (!config) {
        stream.socket().close();
        co_return base::fail("no TLS configuration for this connection");
    }
    co_return co_await stream.finish_handshake(std::move(config));
}

}  // namespace tls
