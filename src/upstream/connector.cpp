/*
 * Opens connections to backends and splits request URIs into the parts such a connection needs.
 * TimedConnector::connect puts one time limit over the whole of open: dial finds the addresses and
 * connects a socket, racing two address families when the answers hold both, and open wraps the
 * socket as plain TCP or, for https, after a TLS handshake. Inner steps return unmarked errors;
 * connect marks them as connect-phase failures that may be sent again. URI splitting stands apart
 * and keeps the last origin per thread, so repeated requests to one backend skip most of the
 * parsing.
 */
#include "upstream/connector.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/ascii.h"
#include "base/deadline_sweep.h"
#include "base/io_error.h"
#include "base/race.h"
#include "base/timeout.h"
#include "net/asio.h"

namespace upstream {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

base::Error backend_io(base::IoKind kind, std::string message) {
    return base::Error::io(kind, base::ErrorSide::backend, std::move(message));
}

// Nothing was sent on a connection that could not be opened: the request may go elsewhere.
base::Error not_opened(base::Error error) {
    return std::move(error).with_phase(base::ErrorPhase::connect).with_retry();
}

// Keeps the text of the refusal but gives it the policy kind, which sets a refused address apart
// from a connection that failed.
base::Error refused_by_policy(const base::Error& refusal) {
    return base::Error::data_plane(base::ErrorKind::policy, base::ErrorSide::backend, refusal.joined());
}

// Peeks at one byte without waiting or consuming it. Only EAGAIN or EWOULDBLOCK means open and
// silent, the state an idle connection must be in. Waiting bytes rule out reuse because they would
// be taken for the start of the next response.
bool peer_gone_or_talking(int fd) {
    char byte = 0;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;  // closed
    if (n > 0) return true;   // unasked bytes
    return errno != EAGAIN && errno != EWOULDBLOCK;
}

}  // namespace

// End of stream becomes a successful read of 0 bytes, so callers must take 0 as the end. They
// should not pass an empty buffer, which would give the same answer. Other errors, a cancelled
// read included, become failures on the backend's side.
base::Result<std::size_t> plain_read_result(const boost::system::error_code& ec, std::size_t n) {
    if (ec == asio::error::eof) return std::size_t{0};
    if (ec) return base::fail(base::io_error(ec, base::ErrorSide::backend));
    return n;
}

namespace {

class TcpTransport final : public Transport {
public:
    explicit TcpTransport(tcp::socket socket) : socket_(std::move(socket)) {
        // Writes are tried at once: only one that finds the socket buffer full waits.
        boost::system::error_code ec;
        socket_.non_blocking(true, ec);
    }
    asio::any_io_executor get_executor() override { return socket_.get_executor(); }
    asio::awaitable<base::Result<std::size_t>> read_some(std::span<char> buffer,
                                                         asio::cancellation_slot watch) override {
        boost::system::error_code ec;
        // Binding an unconnected slot would leave the read with no cancellation at all, so the
        // coroutine's own slot is bound in its place.
        if (!watch.is_connected()) watch = (co_await asio::this_coro::cancellation_state).slot();
        const std::size_t n = co_await socket_.async_read_some(
            asio::buffer(buffer.data(), buffer.size()),
            asio::bind_cancellation_slot(watch, asio::redirect_error(asio::use_awaitable, ec)));
        co_return plain_read_result(ec, n);
    }
    asio::awaitable<base::Status> write_all(std::string_view bytes, asio::cancellation_slot watch) override {
        boost::system::error_code ec;
        // Drops what went out from `bytes`, so the async_write below sends just the remainder: of
        // 1000 bytes with 600 taken, it gets the last 400. `watch` matters only for that waiting
        // part.
        if (write_now(bytes, ec)) co_return base::Status{};
        if (ec) co_return base::fail(base::io_error(ec, base::ErrorSide::backend));
        if (!watch.is_connected()) watch = (co_await asio::this_coro::cancellation_state).slot();
        co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                                   asio::bind_cancellation_slot(watch, asio::redirect_error(asio::use_awaitable, ec)));
        if (ec) co_return base::fail(base::io_error(ec, base::ErrorSide::backend));
        co_return base::Status{};
    }
    // Does not wait. False means that `bytes` now holds just the unsent rest, to be handed to
    // write_all. On true the string keeps its old content although all of it was sent, so the
    // caller must not send it again.
    bool write_at_once(std::string& bytes) override {
        std::string_view rest = bytes;
        boost::system::error_code ec;
        if (write_now(rest, ec)) return true;
        bytes.erase(0, bytes.size() - rest.size());  // a failure is reported again by write_all
        return false;
    }
    tcp::socket* plain_socket() override { return &socket_; }
    // Ends the sending half only: the backend sees end of stream while its response can still be
    // read.
    void shutdown_send() noexcept override {
        boost::system::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_send, ec);
    }
    void close() noexcept override {
        boost::system::error_code ec;
        socket_.close(ec);
    }
    bool idle_usable() override { return socket_.is_open() && !peer_gone_or_talking(socket_.native_handle()); }
    bool is_open() const override { return socket_.is_open(); }

private:
    // Writes what the socket takes without waiting and drops it from `bytes`: true when all of it
    // went out. A request head usually fits the socket buffer whole: one system call, no wait
    // armed. `ec` is set only for a failure, not for a full socket buffer.
    bool write_now(std::string_view& bytes, boost::system::error_code& ec) {
        // If the constructor could not make the socket non-blocking, write_some could block the
        // thread, so nothing is tried here and write_all goes on to its asynchronous write.
        if (!socket_.non_blocking()) return false;
        const std::size_t sent = socket_.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            ec = {};
            return false;
        }
        if (ec) return false;
        // A short write is no error: the view moves past the bytes sent, and the result is false
        // with `ec` clear while some are left.
        bytes.remove_prefix(sent);
        return bytes.empty();
    }

    tcp::socket socket_;
};

// Passes reads and writes to the TLS stream and its errors on unchanged. The stream's calls are
// given no cancellation slot, so a connected `watch` is applied by wrapping the operation in
// base::watched; otherwise the coroutine's own cancellation is in force.
class TlsTransport final : public Transport {
public:
    explicit TlsTransport(std::unique_ptr<tls::Stream> stream) : stream_(std::move(stream)) {}
    asio::any_io_executor get_executor() override { return stream_->socket().get_executor(); }
    asio::awaitable<base::Result<std::size_t>> read_some(std::span<char> buffer,
                                                         asio::cancellation_slot watch) override {
        const std::span<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size());
        base::Result<std::size_t> read;
        if (watch.is_connected()) {
            read = co_await base::watched(stream_->socket().get_executor(), stream_->read_some(bytes), watch);
        } else {
            read = co_await stream_->read_some(bytes);
        }
        if (!read) co_return std::unexpected(std::move(read.error()));
        co_return *read;
    }
    asio::awaitable<base::Status> write_all(std::string_view bytes, asio::cancellation_slot watch) override {
        const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        base::Status written;
        if (watch.is_connected()) {
            written = co_await base::watched(stream_->socket().get_executor(), stream_->write_all(data), watch);
        } else {
            written = co_await stream_->write_all(data);
        }
        if (!written) co_return std::unexpected(std::move(written.error()));
        co_return base::Status{};
    }
    // Ends the sending side at the TLS level; the TCP socket is not shut down here.
    void shutdown_send() noexcept override { stream_->send_close_notify(); }
    void close() noexcept override {
        boost::system::error_code ec;
        stream_->socket().close(ec);
    }
    // Looks at the raw socket below the TLS layer, so any record waiting there undecrypted, even a
    // TLS control message, rules out reuse.
    bool idle_usable() override {
        return stream_->socket().is_open() && !peer_gone_or_talking(stream_->socket().native_handle());
    }
    std::string_view alpn() const override { return stream_->alpn(); }
    bool is_open() const override { return stream_->socket().is_open(); }

private:
    std::unique_ptr<tls::Stream> stream_;
};

// Connects to the addresses one after the other; the first that answers wins. The socket comes
// with TCP_NODELAY and the keep-alive idle time (none: keep-alive off).
using Dialled = base::Result<std::unique_ptr<tcp::socket>>;

asio::awaitable<Dialled> dial_in_order(asio::any_io_executor executor, std::vector<net::IpAddress> addresses,
                                       std::uint16_t port, std::optional<std::chrono::seconds> keepalive) {
    // Starts as an error of its own so that an empty list ends in a failure too. Later it holds
    // the newest error: when three addresses refuse, the message names the third.
    base::Error last = backend_io(base::IoKind::not_found, "no address to connect to");
    for (const auto& address : addresses) {
        // Each attempt gets a new socket, because POSIX leaves a socket's state unspecified after
        // a failed connect. The old one closes with its unique_ptr.
        auto socket = std::make_unique<tcp::socket>(executor);
        boost::system::error_code ec;
        co_await socket->async_connect(endpoint_of(address, port), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            last = base::io_error(
                ec, base::ErrorSide::backend,
                fmt::format("connecting to {}: {}", net::to_string(net::SocketAddress{.ip = address, .port = port}),
                            ec.message()));
            // An aborted connect means that the attempt was cancelled, for example by the time
            // limit or by the other family's success, so the remaining addresses are not tried.
            if (ec == asio::error::operation_aborted) break;
            continue;
        }
        // From here on `ec` is not looked at: the connection is usable even if an option could not
        // be set.
        socket->set_option(tcp::no_delay(true), ec);
        if (keepalive) {
            socket->set_option(asio::socket_base::keep_alive(true), ec);
            // Linux refuses a TCP_KEEPIDLE above 32767 seconds, so a setting of 40000 becomes
            // 32767.
            const int idle = static_cast<int>(std::min<std::int64_t>(keepalive->count(), 32767));
            ::setsockopt(socket->native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
        }
        co_return std::move(socket);
    }
    co_return base::fail(std::move(last));
}

// Shared by the two families' attempts of one connection (one executor, no lock).
struct FamilyRace {
    explicit FamilyRace(asio::any_io_executor executor) : head_start(std::move(executor)) {}
    asio::steady_timer head_start;
    bool preferred_failed = false;
    base::CancellationToken connected;  // the first connection ends the other attempt
    std::optional<Dialled> preferred;
    std::optional<Dialled> fallback;
    // Overwritten by each record call, so after both attempts it names the one that finished
    // second.
    bool fallback_ended_last = false;

    // Only a success cancels the other attempt; a failure is just stored. Success has to be tested
    // before the move empties `dialled`.
    void record(std::optional<Dialled>& slot, Dialled dialled, bool is_fallback) {
        if (dialled) connected.cancel();
        slot = std::move(dialled);
        fallback_ended_last = is_fallback;
    }
};

// An attempt ended by an exception (its wait cancelled at the start of a later one) failed.
Dialled abandoned() { return base::fail(backend_io(base::IoKind::other, "connection attempt abandoned")); }

asio::awaitable<void> dial_preferred(FamilyRace& race, std::vector<net::IpAddress> addresses, std::uint16_t port,
                                     std::optional<std::chrono::seconds> keepalive) {
    // Starting out as abandoned means that a system_error thrown by a cancelled wait still ends in
    // a recorded failure.
    Dialled dialled = abandoned();
    try {
        auto executor = co_await asio::this_coro::executor;
        dialled = co_await dial_in_order(executor, std::move(addresses), port, keepalive);
    } catch (const boost::system::system_error&) {
    }
    if (!dialled) {
        // The other family need not wait out its head start.
        race.preferred_failed = true;
        // The flag is set before this call because the fallback sees an aborted wait and needs the
        // flag to tell an early start from its own cancellation.
        race.head_start.cancel();
    }
    race.record(race.preferred, std::move(dialled), false);
}

asio::awaitable<void> dial_fallback(FamilyRace& race, std::vector<net::IpAddress> addresses, std::uint16_t port,
                                    std::optional<std::chrono::seconds> keepalive) {
    Dialled dialled = abandoned();
    try {
        boost::system::error_code ec;
        co_await race.head_start.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // The fallback starts when the head start has run out (`ec` clear) or when the preferred
        // family failed and cancelled the timer. With a head start of 250 ms, a failure after 20
        // ms starts it at about 20 ms. An aborted wait without the flag means that this attempt
        // was cancelled, and it stays abandoned.
        if (!ec || race.preferred_failed) {
            auto executor = co_await asio::this_coro::executor;
            dialled = co_await dial_in_order(executor, std::move(addresses), port, keepalive);
        }
    } catch (const boost::system::system_error&) {
    }
    race.record(race.fallback, std::move(dialled), true);
}

// Both families side by side, the preferred one with a head start; the first connection wins
// and ends the other attempt, a failed family leaves the other running.
asio::awaitable<Dialled> dial_both_families(asio::any_io_executor executor, std::vector<net::IpAddress> preferred,
                                            std::vector<net::IpAddress> fallback, std::uint16_t port,
                                            std::optional<std::chrono::seconds> keepalive,
                                            std::chrono::steady_clock::duration head_start) {
    // Both attempts hold references to this local, so run_all_until must not return while either
    // is still running.
    FamilyRace race(executor);
    // Set before the attempts start: a timer never given an expiry completes its wait at once,
    // which would take away the head start.
    race.head_start.expires_after(head_start);
    std::vector<asio::awaitable<void>> attempts;
    attempts.push_back(dial_preferred(race, std::move(preferred), port, keepalive));
    attempts.push_back(dial_fallback(race, std::move(fallback), port, keepalive));
    co_await base::run_all_until(base::Until::cancelled(race.connected), std::move(attempts));
    // If both managed to connect, the preferred family is returned and the other socket closes
    // when `race` is destroyed.
    if (race.preferred && *race.preferred) co_return std::move(*race.preferred);
    if (race.fallback && *race.fallback) co_return std::move(*race.fallback);
    // Neither connected: the failure of the attempt that ended last.
    std::optional<Dialled>& last = race.fallback_ended_last ? race.fallback : race.preferred;
    // The slot is still empty if the attempt never reached record.
    if (!last) co_return base::fail(backend_io(base::IoKind::other, "connection attempt failed"));
    co_return std::move(*last);
}

}  // namespace

tcp::endpoint endpoint_of(const net::IpAddress& address, std::uint16_t port) { return {net::to_asio(address), port}; }

// Brackets are optional: "[::1]" and "::1" give the same address. A name gives nothing and has to
// be resolved.
std::optional<net::IpAddress> literal_host(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return net::parse_ip_address(host);
}

namespace {

// The last "scheme://authority" split on this thread and its target: a proxy sends request after
// request to the same few backends, and a URI that starts with that prefix and a "/" splits the
// same way whatever follows.
struct LastOrigin {
    std::string prefix;
    Target target;
    std::size_t authority_at = 0;
};

LastOrigin& last_origin() {
    thread_local LastOrigin last;
    return last;
}

// Whether uri is the last split origin followed by a path.
bool repeats_last_origin(std::string_view uri) {
    const LastOrigin& last = last_origin();
    const std::size_t prefix = last.prefix.size();
    return prefix != 0 && uri.size() > prefix && uri[prefix] == '/' && uri.starts_with(last.prefix);
}

base::Result<SplitUri> split_uri_in_full(std::string_view uri);
void remember(std::string_view uri, const base::Result<SplitUri>& split);

}  // namespace

base::Result<SplitUri> split_uri(std::string_view uri) {
    if (repeats_last_origin(uri)) {
        const LastOrigin& last = last_origin();
        const std::size_t prefix = last.prefix.size();
        SplitUri out;
        out.target = last.target;
        out.authority = uri.substr(last.authority_at, prefix - last.authority_at);
        out.path = uri.substr(prefix);
        if (const void* hash = std::memchr(out.path.data(), '#', out.path.size())) {
            out.path = out.path.substr(0, static_cast<std::size_t>(static_cast<const char*>(hash) - out.path.data()));
        }
        return out;
    }
    auto split = split_uri_in_full(uri);
    remember(uri, split);
    return split;
}

// A successful full split is remembered here too, so a split_uri of the same URI that follows on
// this thread can usually take the short way.
bool splits(std::string_view uri) {
    if (repeats_last_origin(uri)) return true;
    const auto split = split_uri_in_full(uri);
    remember(uri, split);
    return split.has_value();
}

namespace {

void remember(std::string_view uri, const base::Result<SplitUri>& split) {
    LastOrigin& last = last_origin();
    if (split && !split->path.empty() && split->path.front() == '/' &&
        split->path.data() == split->authority.data() + split->authority.size()) {
        last.prefix.assign(uri.substr(0, static_cast<std::size_t>(split->path.data() - uri.data())));
        last.target = split->target;
        last.authority_at = static_cast<std::size_t>(split->authority.data() - uri.data());
    }
}

base::Result<SplitUri> split_uri_in_full(std::string_view uri) {
    // The searches are memchr/memrchr, not loops over the characters.
    std::size_t scheme_end = std::string_view::npos;
    if (const void* colon = uri.empty() ? nullptr : std::memchr(uri.data(), ':', uri.size())) {
        const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(colon) - uri.data());
        scheme_end = uri.substr(at, 3) == "://" ? at : uri.find("://", at + 1);
    }
    // Refuses "/path" and "host:80", which have no "://", and "://h", whose scheme would be empty.
    if (scheme_end == std::string_view::npos || scheme_end == 0) return base::fail("request URI is not absolute");
    SplitUri out;
    out.target.scheme.assign(uri.substr(0, scheme_end));
    for (char& c : out.target.scheme) c = base::ascii_lower(c);
    std::string_view rest = uri.substr(scheme_end + 3);
    // The authority ends at the first "/", "?" or "#".
    std::size_t path_at = rest.size();
    // Each search covers only what lies before the previous find, so the earliest of the three
    // wins. In "h?a/b" the "/" is found at 3, then the "?" at 1, and the authority is "h".
    for (const char stop : {'/', '?', '#'}) {
        if (const void* found = std::memchr(rest.data(), stop, path_at)) {
            path_at = static_cast<std::size_t>(static_cast<const char*>(found) - rest.data());
        }
    }
    out.authority = rest.substr(0, path_at);
    out.path = path_at == rest.size() ? std::string_view("/") : rest.substr(path_at);
    if (const void* hash = std::memchr(out.path.data(), '#', out.path.size())) {
        out.path = out.path.substr(0, static_cast<std::size_t>(static_cast<const char*>(hash) - out.path.data()));
    }
    if (out.path.empty() || out.path.front() == '?') {
        // "http://h?q": origin form needs the "/" in front; callers pass such URIs rarely.
        return base::fail("request URI has no path");
    }
    std::string_view authority = out.authority;
    // User information up to the last "@" is kept out of the host, while `out.authority` still
    // contains it.
    if (const void* at = ::memrchr(authority.data(), '@', authority.size())) {
        authority = authority.substr(static_cast<std::size_t>(static_cast<const char*>(at) - authority.data()) + 1);
    }
    std::string_view host = authority;
    std::string_view port;
    // An IPv6 literal has colons of its own, so its port is looked for only after the "]":
    // "[::1]:8080" gives the host "::1" and the port "8080".
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return base::fail("request URI has a bad host");
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return base::fail("request URI has a bad host");
            port = after.substr(1);
        }
    } else if (const void* found = ::memrchr(authority.data(), ':', authority.size())) {
        const std::size_t colon = static_cast<std::size_t>(static_cast<const char*>(found) - authority.data());
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) return base::fail("request URI has no host");
    out.target.host.assign(host);
    if (port.empty()) {
        out.target.port = out.target.scheme == "https" ? 443 : 80;
    } else {
        unsigned value = 0;
        // The whole text must be a number from 1 to 65535: "80x" stops at the "x", "0" and "65536"
        // fail the range check, and a value too large for `unsigned` sets `ec`.
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
            return base::fail("request URI has a bad port");
        }
        out.target.port = static_cast<std::uint16_t>(value);
    }
    return out;
}

}  // namespace

TimedConnector::TimedConnector(AddressPolicy policy, GuardedResolver resolver, Options options)
    : policy_(std::move(policy)), resolver_(std::move(resolver)), options_(std::move(options)) {}

asio::awaitable<base::Result<std::unique_ptr<Transport>>> TimedConnector::connect(const Target& target) const {
    // Refuses a forbidden literal before anything is opened, and judges the target's own host even
    // when `connect_host` is dialled in its place.
    if (auto literal = literal_host(target.host)) {
        if (auto checked = policy_.check(*literal); !checked)
            co_return base::fail(not_opened(refused_by_policy(checked.error())));
    }
    if (target.scheme != "http" && target.scheme != "https") {
        co_return base::fail(not_opened(base::Error::data_plane(base::ErrorKind::connect, base::ErrorSide::backend,
                                                                "unsupported scheme " + target.scheme)));
    }
    // One limit covers lookup, connecting and TLS handshake together. The result has two layers:
    // empty when the time ran out, otherwise the result of open, hence the double dereference at
    // the end.
    auto opened = co_await base::with_timeout(options_.connect_timeout, open(target));
    if (!opened) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(options_.connect_timeout).count();
        co_return base::fail(
            not_opened(base::Error::data_plane(base::ErrorKind::connect, base::ErrorSide::backend,
                                               fmt::format("backend connection not established within {} ms", ms))));
    }
    if (!*opened) co_return base::fail(not_opened(std::move(opened->error())));
    co_return std::move(**opened);
}

asio::awaitable<base::Result<tcp::socket>> TimedConnector::dial(const Target& target) const {
    const std::string& host = options_.connect_host ? *options_.connect_host : target.host;
    std::vector<net::IpAddress> addresses;
    if (auto literal = literal_host(host)) {
        // Checked here as well because `connect_host` may differ from the host that connect looked
        // at. The addresses of a name are used as the resolver returns them, so the policy for
        // names has to be applied there.
        if (auto checked = policy_.check(*literal); !checked) co_return base::fail(refused_by_policy(checked.error()));
        addresses.push_back(*literal);
    } else {
        auto resolved = co_await resolver_.resolve(host);
        if (!resolved) co_return std::unexpected(std::move(resolved.error()));
        addresses = std::move(*resolved);
    }
    // The family of the first answer goes first; the other family starts after a head start, or
    // at once when the first family has failed.
    std::vector<net::IpAddress> preferred;
    std::vector<net::IpAddress> fallback;
    // Order within a family is kept: the answers v6-a, v4-a, v6-b give v6-a, v6-b as preferred and
    // v4-a as fallback.
    for (const auto& address : addresses) {
        (address.family == addresses.front().family ? preferred : fallback).push_back(address);
    }
    auto executor = co_await asio::this_coro::executor;
    Dialled dialled;
    // An empty answer takes this way too: both lists are empty, and dial_in_order returns its
    // failure for having no address.
    if (fallback.empty()) {
        dialled = co_await dial_in_order(executor, std::move(preferred), target.port, options_.tcp_keepalive);
    } else {
        dialled = co_await dial_both_families(executor, std::move(preferred), std::move(fallback), target.port,
                                              options_.tcp_keepalive, options_.family_head_start);
    }
    if (!dialled) co_return std::unexpected(std::move(dialled.error()));
    std::unique_ptr<tcp::socket> socket = std::move(*dialled);
    co_return std::move(*socket);
}

asio::awaitable<base::Result<std::unique_ptr<Transport>>> TimedConnector::open(const Target& target) const {
    auto socket = co_await dial(target);
    if (!socket) co_return std::unexpected(std::move(socket.error()));
    if (target.scheme == "http")
        co_return std::unique_ptr<Transport>(std::make_unique<TcpTransport>(std::move(*socket)));
    if (!options_.tls) {
        co_return base::fail(
            base::Error::data_plane(base::ErrorKind::connect, base::ErrorSide::backend, "unsupported scheme https"));
    }
    auto stream = std::make_unique<tls::Stream>(std::move(*socket), options_.tls);
    // The handshake is given the target's host, not `connect_host`, so dialling another address
    // does not change the name used for TLS. On failure the stream is destroyed together with the
    // socket moved into it.
    auto handshake = co_await stream->connect(target.host);
    // The stream's errors are TLS failures on the backend's side.
    if (!handshake) co_return std::unexpected(std::move(handshake.error()));
    co_return std::unique_ptr<Transport>(std::make_unique<TlsTransport>(std::move(stream)));
}

}  // namespace upstream
