/*
 * Drives OpenSSL directly on a connected non-blocking socket from coroutines, for accepted
 * connections and for connections to a backend. A server stream goes through read_client_hello and
 * then finish_handshake, which moves the connection from the listener's context to the chosen
 * configuration; a client stream goes through connect alone. Both use step_handshake, which
 * repeats the OpenSSL call and waits for the socket between attempts. OpenSSL's callbacks reach
 * the stream's state through the SSL's app data, so that pointer is set before the handshake
 * starts. Application data may pass only once established_ is set, either through the waiting
 * read_some and write_all or through read_now and write_now, which report would_block instead.
 */
#include "tls/stream.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fmt/format.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/cancelled.h"
#include "tls/internal.h"
#include "tls/server_config_impl.h"

namespace tls {
namespace asio = boost::asio;

// SSL_new takes its own reference to the context, so a connection under way does not depend on
// this owner alone.
struct ListenerContext::Impl {
    SslCtxPtr ctx;
};

// Held through a unique_ptr, so its address stays fixed while OpenSSL keeps it as app data.
struct Stream::Ssl {
    // Null until a handshake starts; a non-null value also marks the stream as used, so a second
    // handshake on it is refused even after a failed one.
    SSL* ssl = nullptr;
    // The ClientHello callback stops the handshake once, to let the caller choose.
    bool hello_seen = false;
    // Stays empty both when the client sent no server_name extension and when its body does not
    // parse.
    std::optional<std::string> server_name;
    // Client side: why the caller's leaf check refused the server's certificate.
    std::optional<std::string> leaf_refusal;
    // SSL_free leaves the descriptor open, because SSL_set_fd does not take ownership of it; the
    // socket closes it.
    ~Ssl() {
        if (ssl != nullptr) SSL_free(ssl);
    }
};

namespace {

// The host name of a server_name extension body, or nothing.
std::optional<std::string> parse_server_name(const unsigned char* data, std::size_t length) {
    // The body is a two-byte list length followed by entries of a type byte, a two-byte size and
    // the name. For "a.io" the entry takes 1 + 2 + 4 = 7 bytes, so the length field holds 7 and
    // the whole body is 9 bytes.
    if (length < 2) return std::nullopt;
    std::size_t list = (std::size_t(data[0]) << 8) | data[1];
    // The list must fill the body exactly; trailing bytes or a short body yield no name at all.
    if (list + 2 != length) return std::nullopt;
    std::size_t at = 2;
    // An entry header needs three bytes, so the loop condition keeps the reads of type and size
    // within the body.
    while (at + 3 <= length) {
        const unsigned type = data[at];
        const std::size_t size = (std::size_t(data[at + 1]) << 8) | data[at + 2];
        at += 3;
        // Checked before the name is copied or skipped, since the size comes from the peer.
        if (at + size > length) return std::nullopt;
        // The first host name wins. It is copied because the extension data belongs to OpenSSL,
        // and it is not checked for content here.
        if (type == TLSEXT_NAMETYPE_host_name) return std::string(reinterpret_cast<const char*>(data + at), size);
        at += size;
    }
    return std::nullopt;
}

// Stops the handshake at the first ClientHello: the retry answer makes SSL_do_handshake return,
// and SSL_get_error then gives SSL_ERROR_WANT_CLIENT_HELLO_CB, which read_client_hello waits for.
int client_hello_callback(SSL* ssl, int* alert, void*) {
    auto* state = static_cast<Stream::Ssl*>(SSL_get_app_data(ssl));
    if (state == nullptr) {
        *alert = SSL_AD_INTERNAL_ERROR;
        return SSL_CLIENT_HELLO_ERROR;
    }
    // If OpenSSL calls again for the same connection when the handshake resumes, it must go on;
    // another retry would stop it a second time.
    if (state->hello_seen) return SSL_CLIENT_HELLO_SUCCESS;
    state->hello_seen = true;
    const unsigned char* data = nullptr;
    std::size_t length = 0;
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &data, &length) == 1) {
        state->server_name = parse_server_name(data, length);
    }
    return SSL_CLIENT_HELLO_RETRY;
}

}  // namespace

// Decides on the server's leaf alone, by handing its DER encoding to the caller's check; no chain
// is built here. A return of 1 accepts and 0 ends the handshake. The refusal text travels through
// the stream's state to handshake_failure, since OpenSSL's own error could not carry it.
int leaf_check_callback(X509_STORE_CTX* store, void* arg) {
    const auto* check = static_cast<const LeafCheck*>(arg);
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* state = ssl == nullptr ? nullptr : static_cast<Stream::Ssl*>(SSL_get_app_data(ssl));
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    std::optional<std::string> refusal;
    if (check == nullptr || leaf == nullptr) {
        refusal = "the server presented no certificate";
    } else {
        // A null pointer makes i2d_X509 allocate the buffer, which is freed below once the check
        // returns; the check's span is valid only during that call.
        unsigned char* der = nullptr;
        const int length = i2d_X509(leaf, &der);
        if (length <= 0) {
            refusal = "the server's certificate cannot be encoded";
        } else {
            base::Status verdict = check->check(std::span<const std::uint8_t>(der, static_cast<std::size_t>(length)));
            if (!verdict) refusal = verdict.error().message();
            OPENSSL_free(der);
        }
    }
    if (!refusal) {
        // The stored result is what SSL_get_verify_result reports later, so acceptance has to set
        // it as well as return 1.
        X509_STORE_CTX_set_error(store, X509_V_OK);
        return 1;
    }
    if (state != nullptr) state->leaf_refusal = std::move(refusal);
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
}

// Moves a connection stopped at its ClientHello to the chosen configuration. Switching the context
// brings its certificates, but versions, options and the verify mode were copied into the SSL when
// it was created, so they are set again one by one. On false the connection may be partly
// configured and must not continue.
bool apply_to(SSL* ssl, const ServerConfig::Impl& config) {
    if (SSL_set_SSL_CTX(ssl, config.ctx.get()) == nullptr) return false;
    if (SSL_set_min_proto_version(ssl, config.min_version) != 1 ||
        SSL_set_max_proto_version(ssl, config.max_version) != 1) {
        return false;
    }
    // An SSL without cipher lists of its own uses its context's, which are the configuration's
    // after the switch: setting them again would give every connection a copy (about a kilobyte
    // it keeps while idle).
    if (SSL_get_ciphers(ssl) != SSL_CTX_get_ciphers(config.ctx.get())) {
        if (config.use13 && SSL_set_ciphersuites(ssl, config.tls13_suites.c_str()) != 1) return false;
        if (config.use12 && SSL_set_cipher_list(ssl, config.tls12_ciphers.c_str()) != 1) return false;
    }
    if (SSL_set1_groups_list(ssl, kGroups) != 1) return false;
    // This only adds option bits; those the SSL took from the listener's context stay set.
    SSL_set_options(ssl, SSL_CTX_get_options(config.ctx.get()));
    // No early data is accepted, so application data cannot arrive before the handshake is
    // complete.
    SSL_set_max_early_data(ssl, 0);
    // The server asks clients for no certificate.
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    // A session is resumed only under the same session id context, so one made under a different
    // context is not taken over even though the listener's session cache and ticket keys are
    // shared.
    return SSL_set_session_id_context(ssl, config.session_context, sizeof config.session_context) == 1;
}

base::Result<std::shared_ptr<const ListenerContext>> ListenerContext::create() {
    // OpenSSL writes to the descriptor with write(2), which raises SIGPIPE when the peer has gone:
    // a process serving TLS ignores it (the write fails with EPIPE instead).
    static const bool sigpipe_ignored = [] {
        // The static initialiser runs once, at the first create, and changes the signal's handling
        // for the whole process.
        std::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)sigpipe_ignored;
    auto impl = std::make_unique<Impl>();
    impl->ctx.reset(SSL_CTX_new(TLS_server_method()));
    if (!impl->ctx) return base::fail(openssl_error("cannot create a TLS context"));
    // This is the floor for the ClientHello stage; apply_to later sets the configuration's own
    // range.
    SSL_CTX_set_min_proto_version(impl->ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_client_hello_cb(impl->ctx.get(), client_hello_callback, nullptr);
    // Partial writes let a write report what it has sent so far instead of insisting on the whole
    // buffer, and the moving buffer mode lets a retry pass the same bytes from another address.
    // New connections copy these modes, and they survive the context switch.
    SSL_CTX_set_mode(impl->ctx.get(),
                     SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // A record's header and body in one socket read. Every reader here calls into OpenSSL before it
    // waits for the socket, so records read ahead are never left waiting for readiness.
    SSL_CTX_set_read_ahead(impl->ctx.get(), 1);
    return std::shared_ptr<const ListenerContext>(std::make_shared<ListenerContext>(std::move(impl)));
}

ListenerContext::ListenerContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because the unique_ptr can delete Impl only where the type is complete.
ListenerContext::~ListenerContext() = default;

Stream::Stream(asio::ip::tcp::socket socket, std::shared_ptr<const ListenerContext> listener)
    : socket_(std::move(socket)), listener_(std::move(listener)), ssl_(std::make_unique<Ssl>()) {}

Stream::Stream(asio::ip::tcp::socket socket, std::shared_ptr<const ClientConfig> client)
    : socket_(std::move(socket)), client_(std::move(client)), ssl_(std::make_unique<Ssl>()) {}

// Members are destroyed in reverse order of declaration, so the SSL goes first, while the
// configurations and the socket still exist. No close_notify is sent; that takes shutdown or
// send_close_notify.
Stream::~Stream() = default;

// Waits for readiness only and moves no bytes, since OpenSSL does the reading and writing itself.
// False covers every failed wait, including a cancelled one.
asio::awaitable<bool> Stream::wait(Want want) {
    boost::system::error_code ec;
    co_await socket_.async_wait(
        want == Want::read ? asio::ip::tcp::socket::wait_read : asio::ip::tcp::socket::wait_write,
        asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
}

namespace {

// What a failed OpenSSL call on a non-blocking socket asks for.
int classify(SSL* ssl, int result) { return SSL_get_error(ssl, result); }

base::Error transport_error(std::string_view what, int ssl_error) {
    if (ssl_error == SSL_ERROR_SYSCALL) {
        // Saved first, because the calls that follow may change errno.
        const int saved = errno;
        ERR_clear_error();
        // An errno of 0 means the stream ended without a system error.
        if (saved == 0) return base::Error(fmt::format("{}: the peer closed the connection", what));
        return base::Error(fmt::format("{}: {}", what, std::strerror(saved)));
    }
    return base::Error(openssl_reason("protocol error")).context(std::string(what));
}

// What step_handshake answers when the socket failed while the handshake waited for it.
constexpr int kWaitFailed = -1;

// A read or write whose caller gave up while it waited for the socket.
base::Error cancelled(std::string_view what) { return base::Error(fmt::format("{}: cancelled", what)); }

}  // namespace

// Gives an error without a kind the TLS kind; one that already has a kind keeps it and only gets
// its side set.
base::Error Stream::failed(base::Error error) const {
    const base::ErrorSide peer = client_ != nullptr ? base::ErrorSide::backend : base::ErrorSide::client;
    if (error.kind() == base::ErrorKind::none) {
        return base::Error::data_plane(base::ErrorKind::tls, peer, error.joined());
    }
    return std::move(error).with_side(peer);
}

asio::awaitable<int> Stream::step_handshake() {
    while (true) {
        // SSL_get_error also looks at the thread's error queue, so an entry left by another
        // connection on this thread would make a plain wait look like a failure.
        ERR_clear_error();
        const int result = SSL_do_handshake(ssl_->ssl);
        if (result == 1) co_return SSL_ERROR_NONE;
        const int error = classify(ssl_->ssl, result);
        // The stop at the ClientHello leaves here too; calling this again resumes the same
        // handshake.
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) co_return error;
        const bool ready = co_await wait(error == SSL_ERROR_WANT_READ ? Want::read : Want::write);
        // Negative, so it cannot be mistaken for an SSL_get_error code.
        if (!ready) co_return kWaitFailed;
    }
}

base::Error Stream::handshake_failure(int ssl_error) const {
    if (ssl_error == kWaitFailed) return failed("TLS handshake: the connection was closed");
    // Only a client checks its peer's certificate.
    if (client_ != nullptr && ssl_error == SSL_ERROR_SSL) {
        // Looked at first because OpenSSL's verify result for such a refusal says only that the
        // application rejected the certificate.
        if (ssl_->leaf_refusal) {
            ERR_clear_error();
            return failed(*ssl_->leaf_refusal);
        }
        const long verified = SSL_get_verify_result(ssl_->ssl);
        if (verified != X509_V_OK) {
            ERR_clear_error();
            return failed(
                fmt::format("TLS handshake: certificate verify failed: {}", X509_verify_cert_error_string(verified)));
        }
    }
    return failed(transport_error("TLS handshake", ssl_error));
}

asio::awaitable<base::Result<ClientHello>> Stream::read_client_hello() {
    if (ssl_->ssl != nullptr) co_return base::fail(failed("TLS handshake already started"));
    boost::system::error_code ec;
    socket_.non_blocking(true, ec);
    if (ec) co_return base::fail(failed(ec.message()));
    ssl_->ssl = SSL_new(listener_->impl().ctx.get());
    if (ssl_->ssl == nullptr) co_return base::fail(failed(openssl_error("cannot start a TLS connection")));
    // Must come before the handshake: without it client_hello_callback finds no state and ends the
    // handshake with an internal error alert.
    SSL_set_app_data(ssl_->ssl, ssl_.get());
    SSL_set_fd(ssl_->ssl, socket_.native_handle());
    SSL_set_accept_state(ssl_->ssl);
    const int error = co_await step_handshake();
    // Stopping at the callback is the one success here; any other outcome, even a completed
    // handshake, is reported as a failure.
    if (error == SSL_ERROR_WANT_CLIENT_HELLO_CB) co_return ClientHello{ssl_->server_name};
    co_return base::fail(handshake_failure(error));
}

asio::awaitable<base::Status> Stream::finish_handshake(std::shared_ptr<const ServerConfig> config) {
    // Kept before it is applied, so it lives as long as the stream. It must not be null; the
    // handshake template filters that case out.
    config_ = std::move(config);
    if (ssl_->ssl == nullptr || !apply_to(ssl_->ssl, config_->impl())) {
        co_return base::fail(failed(openssl_error("cannot apply the TLS configuration")));
    }
    const int error = co_await step_handshake();
    if (error != SSL_ERROR_NONE) co_return base::fail(handshake_failure(error));
    // Set only after a complete handshake; the read and write calls refuse to run before that.
    established_ = true;
    co_return base::Status{};
}

asio::awaitable<base::Status> Stream::connect(std::string_view peer) {
    if (client_ == nullptr || ssl_->ssl != nullptr) co_return base::fail(failed("TLS handshake already started"));
    const ClientConfig::Impl& config = client_->impl();
    boost::system::error_code ec;
    socket_.non_blocking(true, ec);
    if (ec) co_return base::fail(failed(ec.message()));
    ssl_->ssl = SSL_new(config.ctx.get());
    if (ssl_->ssl == nullptr) co_return base::fail(failed(openssl_error("cannot start a TLS connection")));
    SSL_set_app_data(ssl_->ssl, ssl_.get());
    SSL_set_fd(ssl_->ssl, socket_.native_handle());
    SSL_set_connect_state(ssl_->ssl);
    // OpenSSL needs a terminated string, which a string_view does not promise.
    const std::string name(peer);
    const bool literal = !name.empty() && (name.find(':') != std::string::npos ||
                                           name.find_first_not_of("0123456789.") == std::string::npos);
    if (!literal && SSL_set_tlsext_host_name(ssl_->ssl, name.c_str()) != 1) {
        co_return base::fail(failed(openssl_error("invalid TLS server name")));
    }
    // The expected identity has to be in place before the handshake, because it is compared while
    // the certificate is verified.
    if (config.verify) {
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl_->ssl);
        // A wildcard must fill its whole label: "*.example.com" can match, "w*.example.com"
        // cannot.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        const int set = literal ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                                : X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
        if (set != 1) co_return base::fail(failed(openssl_error("invalid TLS peer identity")));
    }
    const int error = co_await step_handshake();
    if (error != SSL_ERROR_NONE) co_return base::fail(handshake_failure(error));
    established_ = true;
    co_return base::Status{};
}

asio::awaitable<base::Result<std::size_t>> Stream::read_some(std::span<std::uint8_t> buffer) {
    if (ssl_->ssl == nullptr || !established_) co_return base::fail(failed("TLS read before the handshake"));
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    while (true) {
        ERR_clear_error();
        std::size_t read = 0;
        const int result = SSL_read_ex(ssl_->ssl, buffer.data(), buffer.size(), &read);
        if (result == 1) co_return read;
        const int error = classify(ssl_->ssl, result);
        if (error == SSL_ERROR_ZERO_RETURN) co_return std::size_t{0};
        // A read may need a write (a key update answer) and the other way round.
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            // Checked only when a wait is due, so data OpenSSL can deliver at once is still
            // returned after a cancellation.
            if (base::is_cancelled(cancellation)) co_return std::unexpected(failed(cancelled("TLS read")));
            if (!co_await wait(error == SSL_ERROR_WANT_READ ? Want::read : Want::write)) {
                co_return base::fail(failed("TLS read: the connection was closed"));
            }
            continue;
        }
        // The end of the TCP stream without close_notify also gives 0, so the caller sees both
        // endings alike.
        if (error == SSL_ERROR_SYSCALL && errno == 0) co_return std::size_t{0};
        co_return base::fail(failed(transport_error("TLS read", error)));
    }
}

// Empty data succeeds without calling OpenSSL. After an error or a cancellation part of the data
// may already be sent, and the result does not say how much.
asio::awaitable<base::Status> Stream::write_all(std::span<const std::uint8_t> data) {
    if (ssl_->ssl == nullptr || !established_) co_return base::fail(failed("TLS write before the handshake"));
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    while (!data.empty()) {
        ERR_clear_error();
        std::size_t written = 0;
        const int result = SSL_write_ex(ssl_->ssl, data.data(), data.size(), &written);
        if (result == 1) {
            // If 40000 bytes are given and 16384 are taken, the next round offers the remaining
            // 23616.
            data = data.subspan(written);
            continue;
        }
        const int error = classify(ssl_->ssl, result);
        // The span has not moved, so the retry offers the same bytes, as OpenSSL requires after an
        // unfinished write.
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            if (base::is_cancelled(cancellation)) co_return std::unexpected(failed(cancelled("TLS write")));
            if (!co_await wait(error == SSL_ERROR_WANT_READ ? Want::read : Want::write)) {
                co_return base::fail(failed("TLS write: the connection was closed"));
            }
            continue;
        }
        co_return base::fail(failed(transport_error("TLS write", error)));
    }
    co_return base::Status{};
}

namespace {

// Whether a stream may call into OpenSSL now; sets `ec` (cleared when it may).
bool io_ready(bool socket_open, SSL* ssl, bool configured, boost::system::error_code& ec) {
    ec = {};
    if (!socket_open) {
        ec = asio::error::bad_descriptor;  // closed under the stream: its old descriptor may be reused
        return false;
    }
    // A stream whose handshake has not completed counts as not connected.
    if (ssl == nullptr || !configured) {
        ec = asio::error::not_connected;
        return false;
    }
    return true;
}

}  // namespace

std::size_t Stream::read_now(std::span<char> buffer, boost::system::error_code& ec) {
    // Cleared before any return, so wants_write() describes the latest call only.
    wants_write_ = false;
    if (!io_ready(socket_.is_open(), ssl_->ssl, established_, ec)) return 0;
    ERR_clear_error();
    std::size_t read = 0;
    const int result = SSL_read_ex(ssl_->ssl, buffer.data(), buffer.size(), &read);
    if (result == 1) return read;
    const int error = classify(ssl_->ssl, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        // A read can need the socket to be writable, so the caller must wait for the direction
        // given here, not for the one the call suggests.
        wants_write_ = error == SSL_ERROR_WANT_WRITE;
        ec = asio::error::would_block;
    } else if (error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && errno == 0)) {
        ec = asio::error::eof;
    } else if (error == SSL_ERROR_SYSCALL) {
        ec = boost::system::error_code(errno, boost::system::system_category());
    } else {
        ec = asio::error::connection_aborted;  // a TLS protocol error
    }
    // Leaves nothing in the thread's queue for the next connection; errno has been read by now.
    ERR_clear_error();
    return 0;
}

// After would_block the next call must start with the same bytes and be no shorter, because
// OpenSSL may already hold a record made from them.
std::size_t Stream::write_now(std::span<const char> data, boost::system::error_code& ec) {
    wants_write_ = false;
    if (!io_ready(socket_.is_open(), ssl_->ssl, established_, ec)) return 0;
    // Here 0 comes with a cleared ec, which sets it apart from a blocked write.
    if (data.empty()) return 0;
    ERR_clear_error();
    std::size_t written = 0;
    const int result = SSL_write_ex(ssl_->ssl, data.data(), data.size(), &written);
    if (result == 1) return written;
    const int error = classify(ssl_->ssl, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        wants_write_ = error == SSL_ERROR_WANT_WRITE;
        ec = asio::error::would_block;
    } else if (error == SSL_ERROR_SYSCALL && errno != 0) {
        ec = boost::system::error_code(errno, boost::system::system_category());
    } else {
        // Includes a system-level failure with errno 0, which read_now reports as eof; a write has
        // no clean end to report.
        ec = asio::error::connection_aborted;
    }
    ERR_clear_error();
    return 0;
}

void Stream::send_close_notify() {
    // OpenSSL rejects a shutdown during the handshake, and a closed socket's descriptor number may
    // already belong to another connection.
    if (socket_.is_open() && ssl_->ssl != nullptr && SSL_is_init_finished(ssl_->ssl)) {
        ERR_clear_error();
        // One attempt with its result ignored: if the socket cannot take the alert now, nobody
        // waits for it.
        SSL_shutdown(ssl_->ssl);
        ERR_clear_error();
    }
}

void Stream::shutdown() {
    send_close_notify();  // the peer's answer is not awaited
    boost::system::error_code ec;
    // An error from closing is dropped; a repeated shutdown finds the socket closed and sends
    // nothing.
    socket_.close(ec);
}

// The view points into the SSL's memory and is not terminated, so it must not outlive the stream.
// With no protocol selected the length stays 0 and the view is empty.
std::string_view Stream::alpn() const {
    const unsigned char* data = nullptr;
    unsigned int length = 0;
    if (ssl_->ssl != nullptr) SSL_get0_alpn_selected(ssl_->ssl, &data, &length);
    return {reinterpret_cast<const char*>(data), length};
}

std::string_view Stream::version() const { return ssl_->ssl != nullptr ? SSL_get_version(ssl_->ssl) : ""; }

bool Stream::session_reused() const { return ssl_->ssl != nullptr && SSL_session_reused(ssl_->ssl) == 1; }

}  // namespace tls
