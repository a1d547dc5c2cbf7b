#pragma once
// The byte stream of an HTTP/1.1 connection after a protocol switch: the socket or the TLS stream
// over it, preceded by the bytes the server had already read past the switching request.

#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "http/upgrade.h"
#include "server/extensions.h"
#include "tls/stream.h"

namespace server {

namespace asio = boost::asio;

class TcpUpgradedIo final : public http::UpgradedIo {
public:
    // The lease keeps the connection admitted for as long as the stream lives.
    TcpUpgradedIo(asio::ip::tcp::socket socket, std::string early, SharedLease lease);
    TcpUpgradedIo(std::unique_ptr<tls::Stream> stream, std::string early, SharedLease lease);

    asio::any_io_executor get_executor() override { return socket().get_executor(); }
    asio::awaitable<base::Result<std::size_t>> read_some(std::span<char> buffer) override;
    asio::awaitable<base::Status> write_all(std::string_view bytes) override;
    asio::awaitable<base::Status> shutdown_send() override;
    void close() noexcept override;
    int native_socket() override { return socket().native_handle(); }

    asio::ip::tcp::socket& socket() { return tls_ ? tls_->socket() : socket_; }

private:
    asio::ip::tcp::socket socket_;
    std::unique_ptr<tls::Stream> tls_;  // null for cleartext
    std::string early_;
    std::size_t early_pos_ = 0;
    SharedLease lease_;
};

}  // namespace server
