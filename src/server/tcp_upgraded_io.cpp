/*
 * Carries a connection's bytes after the protocol switch over either a plain socket or a TLS
 * stream, chosen by whether tls_ is set. Reads hand out the early bytes first and turn to the
 * network once those are used up, while writes go straight out. On a cleartext socket, a read of 0
 * into a non-empty buffer means the peer has ended its side.
 */
#include "server/tcp_upgraded_io.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/io_error.h"

namespace server {

TcpUpgradedIo::TcpUpgradedIo(asio::ip::tcp::socket socket, std::string early, SharedLease lease)
    : socket_(std::move(socket)), early_(std::move(early)), lease_(std::move(lease)) {}

// socket_ is only an unopened placeholder here. It must stay declared before tls_, because its
// executor is read from the stream before the stream is moved away.
TcpUpgradedIo::TcpUpgradedIo(std::unique_ptr<tls::Stream> stream, std::string early, SharedLease lease)
    : socket_(stream->socket().get_executor()),
      tls_(std::move(stream)),
      early_(std::move(early)),
      lease_(std::move(lease)) {}

asio::awaitable<base::Result<std::size_t>> TcpUpgradedIo::read_some(std::span<char> buffer) {
    if (buffer.empty()) co_return 0;
    // Early bytes are returned alone, even when the buffer has room left: 10 of them read through
    // a 4-byte buffer come out as 4, 4 and 2, without waiting on the network.
    if (early_pos_ < early_.size()) {
        const std::size_t n = std::min(buffer.size(), early_.size() - early_pos_);
        std::memcpy(buffer.data(), early_.data() + early_pos_, n);
        early_pos_ += n;
        if (early_pos_ == early_.size()) {
            early_.clear();
            early_.shrink_to_fit();
            early_pos_ = 0;
        }
        co_return n;
    }
    if (tls_) {
        auto n = co_await tls_->read_some(std::span(reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size()));
        if (!n) co_return std::unexpected(std::move(n.error()));
        co_return *n;
    }
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return 0;
    if (ec) co_return base::fail(base::io_error(ec, base::ErrorSide::client));
    co_return n;
}

asio::awaitable<base::Status> TcpUpgradedIo::write_all(std::string_view bytes) {
    if (tls_)
        co_return co_await tls_->write_all(
            std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return base::fail(base::io_error(ec, base::ErrorSide::client));
    co_return base::Status{};
}

asio::awaitable<base::Status> TcpUpgradedIo::shutdown_send() {
    boost::system::error_code ec;
    // The close_notify goes first, since nothing can be sent once the write half is shut down.
    if (tls_) tls_->send_close_notify();
    socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    if (ec) co_return base::fail(base::io_error(ec, base::ErrorSide::client));
    co_return base::Status{};
}

void TcpUpgradedIo::close() noexcept {
    boost::system::error_code ec;
    socket().close(ec);
}

}  // namespace server
