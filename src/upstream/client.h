#pragma once
// The system's one HTTP client. A backend's client is built once per configuration revision and
// shared by every request to that backend; it keeps idle connections per worker thread (no
// locks: a connection never leaves its worker) and speaks HTTP/1.1 or HTTP/2 over TCP or TLS.
// Callers off the worker threads get a fresh connection for each exchange: that is the one-shot
// form other parts of the system use for their own requests.
//
// One operation: send a request head (kept by the caller, so it can be sent again) with a body
// and get the response head with a streaming body, or a failure saying in which phase of the
// connection it came.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "base/error.h"
#include "config/handles.h"
#include "http/connect_protocol.h"
#include "http/message.h"
#include "model/balance/settings.h"
#include "model/vhost/pool_member.h"
#include "upstream/address_policy.h"
#include "upstream/connector.h"

namespace upstream {

// The wire protocol of a client: HTTP/1.1 only, HTTP/2 only (prior knowledge over cleartext,
// "h2" over TLS), or what ALPN chooses between "h2" and "http/1.1".
enum class Protocol : std::uint8_t { http1, http2, negotiated };

struct Connection;
class H2Session;

struct ClientSettings {
    Protocol protocol = Protocol::http1;
    // How long an idle connection may wait for its next exchange.
    std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(30);
    // Idle connections kept per host in each worker's pool; 0: no reuse.
    std::size_t max_idle_per_host = 4;
    // HTTP/2 keep-alive pings while requests are open (none while the connection is idle);
    // none: no pings. A ping unanswered for `ping_timeout` closes the connection.
    std::optional<std::chrono::steady_clock::duration> ping_interval;
    std::chrono::steady_clock::duration ping_timeout = std::chrono::seconds(10);
    // The largest response head accepted (HTTP/1.1).
    std::size_t max_head_bytes = 64 * 1024;
};

// A response head, or the failure of the exchange. A failure says its kind and side, its phase
// (`connect`: the connection could not be opened: name lookup, address policy, TCP, TLS or the
// connect time limit; `exchange`: it failed on an open connection) and whether the request may
// be sent again (only when nothing of it was sent).
using SendResult = base::Result<http::Response>;

class Client final : public config::ClientHandle, public std::enable_shared_from_this<Client> {
public:
    struct Stats {
        std::atomic<std::uint64_t> connections_opened{0};
        std::atomic<std::uint64_t> connections_reused{0};
    };

    // `workers`: how many worker threads keep idle connections (base::current_worker() below
    // it); 0: every exchange gets a connection of its own.
    Client(TimedConnector connector, ClientSettings settings, std::size_t workers);
    ~Client() override;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // `head.target` is an absolute URI; its body member is ignored (`body` is sent instead).
    // A Host header is added only when the head has none. HTTP/1.1 header names go out in title
    // case. A 101 response carries an http::OnUpgrade extension yielding the connection.
    // A connected `watch` takes the place of the calling coroutine's cancellation until the
    // response head is in (the response body is not watched by it).
    boost::asio::awaitable<SendResult> send(const http::Request& head, http::Body body,
                                            boost::asio::cancellation_slot watch = {});

    const ClientSettings& settings() const { return settings_; }
    const Stats& stats() const { return stats_; }

    struct IdlePool;
    struct H2Sessions;

private:
    // `path` and `authority` view the head's target.
    boost::asio::awaitable<SendResult> send_http1(std::shared_ptr<Connection> connection, const http::Request& head,
                                                  std::string_view path, std::string_view authority, http::Body body,
                                                  boost::asio::cancellation_slot watch);
    // The exchange without a pooled HTTP/1.1 connection: on `session` (a pooled HTTP/2 session)
    // when there is one, else on a new connection.
    boost::asio::awaitable<SendResult> send_opening(const http::Request& head, SplitUri uri, std::string key,
                                                    std::shared_ptr<IdlePool> pool, std::shared_ptr<H2Session> session,
                                                    http::Body body, boost::asio::cancellation_slot watch);
    std::shared_ptr<IdlePool> pool_here() const;

    TimedConnector connector_;
    ClientSettings settings_;
    std::vector<std::shared_ptr<IdlePool>> pools_;
    Stats stats_;
};

// The backend client of a pool member (or of any configured backend): the protocol from the
// description and `http1_only`, TLS from its verification switch and additional CA, connections
// through the guarded resolver and a timed connector under `policy`, keep-alive as `keepalive`
// says. Errors: the URL's, the TLS configuration's, "backend host missing".
base::Result<std::shared_ptr<Client>> client_with_timeout(const vhost::Backend& backend, const AddressPolicy& policy,
                                                          bool http1_only, const balance::Keepalive& keepalive,
                                                          std::chrono::steady_clock::duration connect_timeout,
                                                          std::size_t workers = 0);

// A client for the system's own requests (release checks, log pushes, the local administration
// client): no pooling, TLS verified against the system store (plus `extra_ca_pem`) unless
// `verify` is off; private and loopback targets only with `allow_private`.
struct OneShotOptions {
    bool verify = true;
    std::optional<std::string> extra_ca_pem;
    bool allow_private = false;
    std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(10);
    Protocol protocol = Protocol::http1;
    // The blocking lookup run by the guarded resolver (on a thread nothing joins); empty: the
    // system resolver.
    Lookup lookup{};
    // Set: the TLS configuration of https targets, in place of `verify` and `extra_ca_pem`.
    std::shared_ptr<const tls::ClientConfig> tls;
    // No address class is refused (`allow_private` is then moot).
    bool any_address = false;
};
base::Result<std::shared_ptr<Client>> one_shot_client(const OneShotOptions& options);

}  // namespace upstream
