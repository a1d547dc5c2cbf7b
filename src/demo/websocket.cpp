// The WebSocket opening handshake of the demo backend and the echo that follows it.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <span>
#include <string>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/digest.h"
#include "base/race.h"
#include "demo/handlers.h"
#include "demo/websocket_frame.h"
#include "http/connect_protocol.h"
#include "http/upgrade.h"

namespace demo {

namespace {

constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// The size of one read, not a limit on messages: a longer frame is put together by the reader over
// several reads.
constexpr std::size_t kReadSize = 16384;
constexpr std::chrono::seconds kLingerAfterClose{5};

// The text goes into a static body, so callers must pass string literals or other text that lives
// as long as the program.
http::Response refuse(std::uint16_t status, std::string_view text) {
    http::Response response;
    response.status = status;
    response.headers.set(http::Token::content_type, "text/plain; charset=utf-8");
    response.body = http::Body::from_static(text);
    return response;
}

// The Close a message over the limits is answered with before the connection ends.
std::string too_big_close() {
    // The close code goes first, high byte first: 1009 is 0x03F1, so the bytes are 0x03 and 0xF1.
    // With the 15 letters of the reason the payload is 17 bytes, well below the 125 a control
    // frame may carry.
    std::string payload = {static_cast<char>(1009 >> 8), static_cast<char>(1009 & 0xff)};
    payload += "message too big";
    return encode_frame(Opcode::close, payload);
}

// Sends the 1009 Close and shuts the sending side; then drops what the client still sends until
// it closes too (at most kLingerAfterClose): closing with unread input would reset the connection,
// and the Close could be lost on the way.
asio::awaitable<void> close_too_big(http::UpgradedIo& io) {
    // If either step fails there is nobody left to wait for; the caller closes the connection in
    // each case.
    if (!co_await io.write_all(too_big_close())) co_return;
    if (!co_await io.shutdown_send()) co_return;
    // The connection comes in as a parameter because a coroutine lambda keeps captures in the
    // lambda object, not in its own frame.
    auto drop_input = [](http::UpgradedIo& from) -> asio::awaitable<void> {
        std::string scratch(kReadSize, '\0');
        for (;;) {
            auto n = co_await from.read_some(std::span<char>(scratch));
            if (!n || *n == 0) co_return;
        }
    };
    (void)co_await base::run_until(base::Until::after(kLingerAfterClose), drop_input(io));
}

// Runs until the client closes, breaks the protocol or goes away; every failure ends it silently,
// except a message or frame over the limits, which is told with the Close code 1009 first.
asio::awaitable<void> echo_connection(http::OnUpgrade upgrade) {
    // The task is started before the 101 has been sent, so it waits here until the connection is
    // handed over. If that fails there is no connection to close.
    auto switched = co_await upgrade.get();
    if (!switched) co_return;
    const std::unique_ptr<http::UpgradedIo> io = std::move(*switched);
    WsReader reader;
    std::string buffer(kReadSize, '\0');
    for (;;) {
        // Empties the reader before the next read. One read may bring several frames, and stopping
        // after the first would leave the others unanswered until the client sent more.
        for (;;) {
            auto next = reader.next();
            if (!next) {
                if (next.error() == WsReadError::too_large) co_await close_too_big(*io);
                io->close();
                co_return;
            }
            // next() has three outcomes: an error, handled above; an empty optional, meaning more
            // bytes are needed; or a message.
            if (!*next) break;
            WsMessage& message = **next;
            switch (message.opcode) {
                case Opcode::text:
                case Opcode::binary:
                    // A message that came in fragments goes back as one frame with the opcode of
                    // its first fragment. The write is awaited before anything else is read, so a
                    // client that does not take its echoes also slows down its own sending.
                    if (!co_await io->write_all(encode_frame(message.opcode, message.payload))) {
                        io->close();
                        co_return;
                    }
                    break;
                case Opcode::ping:
                    if (!co_await io->write_all(encode_frame(Opcode::pong, message.payload))) {
                        io->close();
                        co_return;
                    }
                    break;
                // Answers the client's Close with one of our own. The result of the write is
                // ignored because the connection ends either way.
                case Opcode::close:
                    (void)co_await io->write_all(encode_frame(Opcode::close, close_reply(message.payload)));
                    io->close();
                    co_return;
                default:  // pong
                    break;
            }
        }
        auto n = co_await io->read_some(std::span<char>(buffer));
        if (!n || *n == 0) {
            io->close();
            co_return;
        }
        // Only the first n bytes are new; the rest of the buffer still holds older data and must
        // not reach the reader.
        reader.feed(std::string_view(buffer).substr(0, *n));
    }
}

}  // namespace

// Checks the handshake step by step, each failed check giving its own refusal, and starts the echo
// task only when all have passed.
http::Response websocket(http::Request& request, const asio::any_io_executor& executor) {
    const http::Headers& headers = request.headers;
    if (request.version <= http::kHttp11) {
        if (request.method != http::MethodKind::get) return refuse(405, "Request method must be `GET`");
        // Connection is a list, so "keep-alive, upgrade" passes, whereas the Upgrade value below
        // has to be "websocket" as a whole, in upper or lower case.
        if (!headers.has_token(http::Token::connection, "upgrade")) {
            return refuse(400, "Connection header did not include 'upgrade'");
        }
        const auto upgrade = headers.get(http::Token::upgrade);
        if (!upgrade || !base::iequals_ascii(*upgrade, "websocket")) {
            return refuse(400, "`Upgrade` header did not include 'websocket'");
        }
        if (!headers.contains(http::Token::sec_websocket_key)) return refuse(400, "`Sec-WebSocket-Key` header missing");
    } else {
        if (request.method != http::MethodKind::connect) return refuse(405, "Request method must be `CONNECT`");
        const auto* protocol = request.extensions.get<http::ConnectProtocol>();
        if (protocol == nullptr || !base::iequals_ascii(protocol->name, "websocket")) {
            return refuse(400, "`:protocol` pseudo-header did not include 'websocket'");
        }
    }
    // A missing header compares unequal to "13" as well, so absent and wrong versions get the same
    // answer.
    if (headers.get(http::Token::sec_websocket_version) != std::optional<std::string_view>("13")) {
        return refuse(400, "`Sec-WebSocket-Version` header did not include '13'");
    }
    // Taken out of the request only after the checks above, so their refusals leave it in place.
    // The second half of the test covers an entry that is present but empty.
    auto upgrade = request.extensions.take<http::OnUpgrade>();
    if (!upgrade || !*upgrade) {
        return refuse(426, "WebSocket request couldn't be upgraded since no upgrade state was present");
    }

    // The accept value is the base64 of the SHA-1 over the client's key followed by the fixed
    // protocol string; a client compares it with its own result and drops the connection if they
    // differ.
    std::string key(*headers.get(http::Token::sec_websocket_key));
    key += kAcceptGuid;
    http::Response response;
    response.status = 101;
    response.headers.set(http::Token::connection, "upgrade");
    response.headers.set(http::Token::upgrade, "websocket");
    response.headers.set(http::Token::sec_websocket_accept, base::base64_encode(base::sha1(key)));
    // The task owns the upgrade from here on. It is detached, so nobody receives its result and it
    // must close the connection itself.
    asio::co_spawn(executor, echo_connection(std::move(*upgrade)), asio::detached);
    return response;
}

}  // namespace demo
