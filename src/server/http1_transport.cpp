/*
 * Carries the bytes of one HTTP/1.1 connection over a plain socket or a TLS stream, choosing the
 * path by whether tls_ is set. The awaited TLS operations are loops: try the non-waiting call, on
 * would_block wait for the readiness the stream asks for, and try again. The closing calls differ
 * in what the peer sees: an orderly end of sending, a close or a reset. hand_over() moves the
 * socket or stream out, so it has to be the last use.
 */
#include "server/http1_transport.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <poll.h>

#include "base/cancelled.h"
#include "server/tcp_upgraded_io.h"

namespace server {

namespace {

using tcp = asio::ip::tcp;

// The most plaintext one TLS record carries.
constexpr std::size_t kTlsRecordPlaintext = 16 * 1024;

// One buffer per thread serves its connections, since write_now() fills it and passes it to the
// stream with no suspension in between.
std::array<char, kTlsRecordPlaintext>& tls_gather_space() {
    thread_local std::array<char, kTlsRecordPlaintext> space;
    return space;
}

}  // namespace

Http1Transport::Http1Transport(tcp::socket socket) : socket_(std::move(socket)) {}

// socket_ is only a placeholder here, built on the stream's executor. It is declared before tls_,
// so the executor is read before the stream is moved.
Http1Transport::Http1Transport(std::unique_ptr<tls::Stream> stream)
    : socket_(stream->socket().get_executor()), tls_(std::move(stream)) {}

void Http1Transport::make_non_blocking() {
    if (!socket().non_blocking()) {
        boost::system::error_code ec;
        socket().non_blocking(true, ec);
    }
}

std::size_t Http1Transport::read_now(std::span<char> space, boost::system::error_code& ec) {
    if (tls_) return tls_->read_now(space, ec);
    return socket_.read_some(asio::buffer(space.data(), space.size()), ec);
}

// With buffers of 200 and 100000 bytes, the first record gathers 200 + 16184 = 16384 bytes. The
// next starts at offset 16184 of the second buffer and is handed over without a copy.
std::size_t Http1Transport::write_now(std::span<const asio::const_buffer> buffers, boost::system::error_code& ec) {
    if (!tls_) return socket_.write_some(buffers, ec);
    ec = {};
    std::size_t total = 0;
    std::size_t index = 0;
    std::size_t offset = 0;  // into buffers[index]: the first byte not yet written
    for (;;) {
        while (index < buffers.size() && offset == buffers[index].size()) {
            ++index;
            offset = 0;
        }
        if (index == buffers.size()) return total;
        const char* first = static_cast<const char*>(buffers[index].data()) + offset;
        const std::size_t first_size = buffers[index].size() - offset;
        std::span<const char> record(first, first_size);
        if (first_size < kTlsRecordPlaintext && index + 1 < buffers.size()) {
            auto& space = tls_gather_space();
            std::size_t filled = 0;
            for (std::size_t i = index, skip = offset; i < buffers.size() && filled < space.size(); ++i, skip = 0) {
                const std::size_t n = std::min(buffers[i].size() - skip, space.size() - filled);
                std::memcpy(space.data() + filled, static_cast<const char*>(buffers[i].data()) + skip, n);
                filled += n;
            }
            record = std::span<const char>(space.data(), filled);
        }
        boost::system::error_code wec;
        std::size_t n = tls_->write_now(record, wec);
        if (wec) {
            // After some progress would_block is swallowed, and the caller sees a short write.
            // Other errors are reported together with the count already written.
            if (total == 0 || !would_block(wec)) ec = wec;
            return total;
        }
        total += n;
        while (n > 0) {
            const std::size_t step = std::min(n, buffers[index].size() - offset);
            offset += step;
            n -= step;
            if (offset == buffers[index].size() && n > 0) {
                ++index;
                offset = 0;
            }
        }
    }
}

asio::awaitable<Http1Transport::Transfer> Http1Transport::tls_read(std::span<char> space) {
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    for (;;) {
        boost::system::error_code ec;
        const std::size_t n = tls_->read_now(space, ec);
        if (!would_block(ec)) co_return std::tuple{ec, n};
        // This is the coroutine's own cancellation, separate from read_cancel_, to whose slot the
        // wait below is bound.
        if (base::is_cancelled(cancellation)) co_return std::tuple{asio::error::operation_aborted, std::size_t{0}};
        auto [wec] = co_await tls_->socket().async_wait(wait_type(), read_token());
        if (wec) co_return std::tuple{wec, std::size_t{0}};
    }
}

asio::awaitable<Http1Transport::Transfer> Http1Transport::tls_write(std::span<const asio::const_buffer> buffers) {
    for (;;) {
        boost::system::error_code ec;
        const std::size_t n = write_now(buffers, ec);
        if (!would_block(ec)) co_return std::tuple{ec, n};
        // The readiness awaited comes from the stream, since a TLS write can need to read first.
        auto [wec] = co_await tls_->socket().async_wait(wait_type(), write_token());
        if (wec) co_return std::tuple{wec, std::size_t{0}};
    }
}

void Http1Transport::cancel() {
    boost::system::error_code ec;
    socket().cancel(ec);
}

bool Http1Transport::peer_has_closed() {
    pollfd p{.fd = socket().native_handle(), .events = POLLIN | POLLRDHUP, .revents = 0};
    // Both 0 (nothing to report) and -1 (poll failed) count as not closed.
    if (::poll(&p, 1, 0) != 1) return false;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void Http1Transport::shutdown_send(boost::system::error_code& ec) {
    // The alert has to go out before the socket's sending side is shut.
    if (tls_) tls_->send_close_notify();
    socket().shutdown(tcp::socket::shutdown_send, ec);
}

void Http1Transport::close() {
    boost::system::error_code ec;
    socket().close(ec);
}

void Http1Transport::reset() {
    boost::system::error_code ec;
    socket().set_option(asio::socket_base::linger(true, 0), ec);
    socket().close(ec);
}

std::unique_ptr<TcpUpgradedIo> Http1Transport::hand_over(std::string early, SharedLease lease) {
    if (tls_) return std::make_unique<TcpUpgradedIo>(std::move(tls_), std::move(early), std::move(lease));
    boost::system::error_code ec;
    // This undoes make_non_blocking(); awaited operations work in either mode.
    socket_.non_blocking(false, ec);
    return std::make_unique<TcpUpgradedIo>(std::move(socket_), std::move(early), std::move(lease));
}

}  // namespace server
