#pragma once
// Cleartext HTTP/2 reached through an HTTP/1.1 Upgrade (RFC 7540, 3.2): the recognition and
// validation of an upgrade request, the bootstrap HEADERS frame that carries it into HTTP/2 as
// stream 1, and the byte stream that slips that frame in behind the client's first SETTINGS.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/message.h"
#include "http/upgrade.h"

namespace server {

namespace asio = boost::asio;

// The HTTP/2 client connection preface.
inline constexpr std::string_view kH2Preface{"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24};

// Whether any value of `name` holds `token` as one of its comma-separated elements (visible
// ASCII values only, elements trimmed, compared ignoring ASCII case).
bool header_has_token(const http::Headers& headers, std::string_view name, std::string_view token);

// The value of a header that must occur exactly once, or the message why not.
base::Result<std::string_view> single_header(const http::Headers& headers, std::string_view name);

// Whether an HTTP/1.1 request asks for h2c: "upgrade" lists h2c, or "http2-settings" is present.
bool h2c_attempt(const http::Headers& headers);

// Appends one HPACK string literal (no Huffman coding).
void hpack_string(std::string& out, std::string_view bytes);
// Appends a literal header field without indexing, new name.
void hpack_literal(std::string& out, std::string_view name, std::string_view value);

// Validates an upgrade request and builds its bootstrap HEADERS frame (stream 1, END_STREAM). A
// block over 16,384 octets goes out as HEADERS followed by CONTINUATION frames. The error is one
// of the fixed messages answered with 400.
base::Result<std::string> h2_headers_frame(const http::Request& request);

// The upgraded connection as the HTTP/2 server reads it: the client's preface and SETTINGS
// frame, then the bootstrap frame, then everything else the client sends. Writes pass through.
class H2cUpgradeIo final : public http::UpgradedIo {
public:
    H2cUpgradeIo(std::unique_ptr<http::UpgradedIo> inner, std::string bootstrap);

    asio::any_io_executor get_executor() override { return inner_->get_executor(); }
    asio::awaitable<base::Result<std::size_t>> read_some(std::span<char> buffer) override;
    asio::awaitable<base::Status> write_all(std::string_view bytes) override { return inner_->write_all(bytes); }
    asio::awaitable<base::Status> shutdown_send() override { return inner_->shutdown_send(); }
    void close() noexcept override { inner_->close(); }
    int native_socket() override { return inner_->native_socket(); }

private:
    std::unique_ptr<http::UpgradedIo> inner_;
    std::string bootstrap_;
    std::string preface_;
    std::string pending_;
    std::size_t pending_pos_ = 0;
    bool preface_done_ = false;
};

}  // namespace server
