#pragma once
// The byte stream under one HTTP/1.1 connection: the socket, or a TLS stream over it whose
// handshake is done. Plain connections read and write the socket directly; TLS ones go through the
// stream's non-waiting forms and wait for readiness on the socket, so both kinds keep the same
// deadlines and per-direction cancellation.
//
// Reads and writes come in two forms: at once (`read_now`, `write_now`: what moves without
// waiting; would_block when nothing does) and awaited (`read_some`, `write_some`). Each direction
// has a cancellation signal of its own: a deadline that passes cancels only the operation of its
// direction. The awaited forms are not coroutines themselves: they hand out the operation to
// await, so a plain read costs no frame beyond Asio's own.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/extensions.h"
#include "tls/stream.h"

namespace server {

namespace asio = boost::asio;

class TcpUpgradedIo;

inline asio::const_buffer bytes_of(std::string_view s) { return {s.data(), s.size()}; }

// Whether a non-waiting read or write found nothing to move.
inline bool would_block(const boost::system::error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

class Http1Transport {
    // Completion tokens of reads and writes: each direction is cancelled on its own.
    auto read_token() { return asio::bind_cancellation_slot(read_cancel_.slot(), asio::as_tuple(asio::use_awaitable)); }
    auto write_token() {
        return asio::bind_cancellation_slot(write_cancel_.slot(), asio::as_tuple(asio::use_awaitable));
    }
    asio::ip::tcp::socket::wait_type wait_type() const {
        return tls_ && tls_->wants_write() ? asio::ip::tcp::socket::wait_write : asio::ip::tcp::socket::wait_read;
    }

public:
    using Transfer = std::tuple<boost::system::error_code, std::size_t>;

    explicit Http1Transport(asio::ip::tcp::socket socket);
    explicit Http1Transport(std::unique_ptr<tls::Stream> stream);
    Http1Transport(const Http1Transport&) = delete;
    Http1Transport& operator=(const Http1Transport&) = delete;

    asio::ip::tcp::socket& socket() { return tls_ ? tls_->socket() : socket_; }
    asio::any_io_executor get_executor() { return socket().get_executor(); }
    bool is_tls() const { return tls_ != nullptr; }

    // Direct reads and writes never block the worker. (A TLS stream has set it already; each
    // setting is a system call.)
    void make_non_blocking();

    // What is there, without waiting.
    std::size_t read_now(std::span<char> space, boost::system::error_code& ec);
    // What the socket takes at once. Under TLS, pieces smaller than a record are gathered into one
    // record; the same buffers always give the same first record, so a retry after would_block
    // hands the stream the bytes of the record it keeps pending.
    std::size_t write_now(std::span<const asio::const_buffer> buffers, boost::system::error_code& ec);

    // A read of at least one byte (cancelled by cancel_read()).
    asio::awaitable<Transfer> read_some(std::span<char> space) {
        if (tls_) return tls_read(space);
        return socket_.async_read_some(asio::buffer(space.data(), space.size()), read_token());
    }
    // A write of at least one byte (cancelled by cancel_write()).
    asio::awaitable<Transfer> write_some(std::span<const asio::const_buffer> buffers) {
        if (tls_) return tls_write(buffers);
        return socket_.async_write_some(buffers, write_token());
    }
    // Raw bytes from the socket, never decrypted: for dropping what comes after the close.
    asio::awaitable<Transfer> read_raw(std::span<char> space) {
        return socket().async_read_some(asio::buffer(space.data(), space.size()), read_token());
    }

    // Waits until reading can go on (a TLS stream may need to write first), as a read.
    asio::awaitable<std::tuple<boost::system::error_code>> wait_readable() {
        return socket().async_wait(wait_type(), read_token());
    }
    // The same wait with a plain handler and no cancellation slot: cancel() ends it.
    template <typename Handler>
    void wait_readable(Handler&& handler) {
        socket().async_wait(wait_type(), std::forward<Handler>(handler));
    }

    void cancel_read(asio::cancellation_type type = asio::cancellation_type::terminal) { read_cancel_.emit(type); }
    void cancel_write() { write_cancel_.emit(asio::cancellation_type::terminal); }
    // Cancels every operation on the socket: the way to end a wait that has no slot (a parked
    // connection's).
    void cancel();

    // Whether the peer has closed its sending side or the connection failed, without reading: a
    // request still buffered, or a TLS closing alert, does not hide it.
    bool peer_has_closed();

    // The end of sending: the TLS close_notify, then the socket's.
    void shutdown_send(boost::system::error_code& ec);
    void close();
    // Closes with a reset: what the peer has not taken is dropped, and the close cannot pass for
    // the end of a message.
    void reset();

    // The stream for the protocol switched to, preceded by `early` (bytes read past the switching
    // request). The transport holds no socket afterwards.
    std::unique_ptr<TcpUpgradedIo> hand_over(std::string early, SharedLease lease);

private:
    asio::awaitable<Transfer> tls_read(std::span<char> space);
    asio::awaitable<Transfer> tls_write(std::span<const asio::const_buffer> buffers);

    asio::ip::tcp::socket socket_;
    std::unique_ptr<tls::Stream> tls_;  // null on a cleartext connection (socket_ is then the socket)
    asio::cancellation_signal read_cancel_;
    asio::cancellation_signal write_cancel_;
};

}  // namespace server
