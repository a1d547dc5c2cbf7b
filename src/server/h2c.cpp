/*
 * Turns an HTTP/1.1 request that asks for h2c into the opening of an HTTP/2 connection.
 * h2c_attempt() recognises such a request, h2_headers_frame() checks it and encodes it as frames
 * on stream 1, and H2cUpgradeIo splices those bytes into what the client sends. read_some() holds
 * everything back until the client's preface and first SETTINGS frame are complete, hands them on
 * with the bootstrap behind them, and from then on reads straight from the inner stream.
 */
#include "server/h2c.h"

#include <algorithm>
#include <cstring>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/tokens.h"
#include "http/target.h"

namespace server {

namespace {

constexpr std::size_t kMaxBlock = 32768;
constexpr std::size_t kMaxFrame = 16384;
constexpr std::size_t kMaxPath = 8192;
constexpr std::size_t kMaxAuthority = 1024;
constexpr std::size_t kMaxMethod = 32;
constexpr std::size_t kPrefaceChunk = 8192;
// 24 octets of preface plus the 9-octet header of the frame behind it: with 33 bytes buffered,
// that frame's length can be read.
constexpr std::size_t kSettingsHeaderEnd = 24 + 9;

bool visible_ascii(std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

// Writes the 9-octet frame header: 24-bit big-endian length, type, flags, then stream id 1. A
// length of 16384 goes out as 00 40 00.
void frame_header(std::string& out, std::size_t length, std::uint8_t type, std::uint8_t flags) {
    out.push_back(static_cast<char>((length >> 16) & 0xff));
    out.push_back(static_cast<char>((length >> 8) & 0xff));
    out.push_back(static_cast<char>(length & 0xff));
    out.push_back(static_cast<char>(type));
    out.push_back(static_cast<char>(flags));
    out.append("\x00\x00\x00\x01", 4);
}

}  // namespace

bool header_has_token(const http::Headers& headers, std::string_view name, std::string_view token) {
    bool found = false;
    headers.for_each_value(name, [&](std::string_view value) {
        // A value with a control or non-ASCII byte is skipped whole, so a token inside it does not
        // count.
        if (found || !visible_ascii(value)) return;
        found = base::any_piece(value, ',', [&](std::string_view e) { return base::iequals_ascii(e, token); });
    });
    return found;
}

base::Result<std::string_view> single_header(const http::Headers& headers, std::string_view name) {
    const auto value = headers.single(name);
    // single() comes back empty both for a missing and for a repeated header; contains() picks the
    // message.
    if (!value) return base::fail(headers.contains(name) ? "duplicate h2c header" : "missing required h2c header");
    if (!visible_ascii(*value)) return base::fail("invalid h2c header encoding");
    return *value;
}

bool h2c_attempt(const http::Headers& headers) {
    bool found = false;
    headers.for_each_value(http::Token::upgrade, [&](std::string_view value) {
        if (found || !visible_ascii(value)) return;
        found = base::any_piece(value, ',', [](std::string_view e) { return base::iequals_ascii(e, "h2c"); });
    });
    return found || headers.contains(http::Token::http2_settings);
}

void hpack_string(std::string& out, std::string_view bytes) {
    std::size_t n = bytes.size();
    if (n < 127) {
        out.push_back(static_cast<char>(n));
    } else {
        // Seven one bits, then the rest in 7-bit groups, lowest first, with the top bit set on all
        // but the last. 300 gives 7f, then 173 as ad 01; 127 gives 7f 00.
        out.push_back(static_cast<char>(0x7f));
        n -= 127;
        while (n >= 128) {
            out.push_back(static_cast<char>((n & 0x7f) | 0x80));
            n >>= 7;
        }
        out.push_back(static_cast<char>(n));
    }
    out.append(bytes);
}

void hpack_literal(std::string& out, std::string_view name, std::string_view value) {
    // The zero octet adds nothing to the decoder's dynamic table, so these fields leave no state
    // behind for the client's own header blocks.
    out.push_back('\0');
    hpack_string(out, name);
    hpack_string(out, value);
}

base::Result<std::string> h2_headers_frame(const http::Request& request) {
    const http::Headers& h = request.headers;
    if (request.version != http::kHttp11) return base::fail("h2c upgrade requires HTTP/1.1");
    if (!header_has_token(h, "connection", "upgrade") || !header_has_token(h, "connection", "http2-settings")) {
        return base::fail("Connection must nominate Upgrade and HTTP2-Settings");
    }
    auto upgrade = single_header(h, "upgrade");
    if (!upgrade) return std::unexpected(std::move(upgrade.error()));
    if (!base::iequals_ascii(*upgrade, "h2c")) return base::fail("Upgrade must be exactly h2c");
    auto settings = single_header(h, "http2-settings");
    if (!settings) return std::unexpected(std::move(settings.error()));
    const std::optional<std::size_t> decoded = base::unpadded_base64_size(*settings, base::Base64Alphabet::url);
    if (!decoded) return base::fail("invalid HTTP2-Settings base64url");
    // A SETTINGS entry takes 6 octets, so 36 allows six entries; an empty payload passes, one of
    // 10 octets does not.
    if (*decoded > 36 || *decoded % 6 != 0) return base::fail("invalid HTTP2-Settings payload");
    if (h.contains(http::Token::transfer_encoding)) return base::fail("h2c upgrade request body is not supported");
    const std::size_t lengths = h.count(http::Token::content_length);
    if (lengths > 1) return base::fail("duplicate Content-Length on h2c upgrade");
    // The comparison is textual: "0" passes, "00" is refused. The bootstrap ends the stream with
    // its headers, so a body would have nowhere to go.
    if (lengths == 1 && *h.get(http::Token::content_length) != "0") {
        return base::fail("h2c upgrade request body is not supported");
    }
    const http::TargetParts target = http::parse_target(request.target);
    std::string_view authority;
    bool has_authority = false;
    if (!target.authority.empty()) {
        authority = target.authority;
        has_authority = true;
    } else if (auto host = h.get(http::Token::host); host && visible_ascii(*host)) {
        authority = *host;
        has_authority = true;
    }
    if (!has_authority) return base::fail("h2c upgrade requires Host/:authority");
    const std::string_view path = http::path_and_query(request.target);
    const std::string_view method = request.method.name();
    if (path.size() > kMaxPath || authority.size() > kMaxAuthority || method.size() > kMaxMethod) {
        return base::fail("h2c bootstrap request fields exceed limits");
    }

    std::string block;
    block.reserve(1024);
    // The pseudo-header fields go first: HTTP/2 treats one that follows a regular field as
    // malformed.
    hpack_literal(block, ":method", method);
    hpack_literal(block, ":scheme", "http");
    hpack_literal(block, ":authority", authority);
    hpack_literal(block, ":path", path);
    for (const http::Headers::Field f : h) {
        switch (f.token) {
            // Connection-level fields have no place in HTTP/2, and the host already travels as
            // :authority.
            case http::Token::host:
            case http::Token::connection:
            case http::Token::keep_alive:
            case http::Token::proxy_connection:
            case http::Token::transfer_encoding:
            case http::Token::upgrade:
            case http::Token::http2_settings: continue;
            default: break;
        }
        // Fields named in Connection belong to this hop alone: with "Connection: Upgrade,
        // HTTP2-Settings, X-A", X-A is dropped as well.
        if (header_has_token(h, "connection", f.name)) continue;
        // HTTP/2 allows TE no value but "trailers".
        if (f.is(http::Token::te) && !base::iequals_ascii(f.value, "trailers")) continue;
        if (!visible_ascii(f.value)) return base::fail("non-text header in h2c bootstrap");
        hpack_literal(block, f.name, f.value);
    }
    if (block.size() > kMaxBlock) return base::fail("h2c bootstrap header block exceeds limit");

    std::string frame;
    if (block.size() <= kMaxFrame) {
        frame.reserve(block.size() + 9);
        // END_STREAM (0x01) and END_HEADERS (0x04) together: the request is whole in one frame.
        frame_header(frame, block.size(), 0x01, 0x05);
        frame.append(block);
        return frame;
    }
    // HEADERS with END_STREAM, then CONTINUATION frames; END_HEADERS on the last.
    frame.reserve(block.size() + 9 * (block.size() / kMaxFrame + 1));
    frame_header(frame, kMaxFrame, 0x01, 0x01);
    frame.append(block, 0, kMaxFrame);
    // A block of 20000 octets goes out as 16384 in HEADERS and 3616 in one CONTINUATION, flagged
    // 0x04 because off + n reaches 20000.
    for (std::size_t off = kMaxFrame; off < block.size(); off += kMaxFrame) {
        const std::size_t n = std::min(kMaxFrame, block.size() - off);
        frame_header(frame, n, 0x09, off + n == block.size() ? 0x04 : 0x00);
        frame.append(block, off, n);
    }
    return frame;
}

H2cUpgradeIo::H2cUpgradeIo(std::unique_ptr<http::UpgradedIo> inner, std::string bootstrap)
    : inner_(std::move(inner)), bootstrap_(std::move(bootstrap)) {
    preface_.reserve(4096);
}

asio::awaitable<base::Result<std::size_t>> H2cUpgradeIo::read_some(std::span<char> buffer) {
    for (;;) {
        // Spliced bytes go out before any direct read, which keeps the order; a buffer smaller
        // than the rest leaves pending_pos_ in the middle for the next call.
        if (pending_pos_ < pending_.size()) {
            const std::size_t n = std::min(buffer.size(), pending_.size() - pending_pos_);
            std::memcpy(buffer.data(), pending_.data() + pending_pos_, n);
            pending_pos_ += n;
            if (pending_pos_ == pending_.size()) {
                pending_.clear();
                pending_.shrink_to_fit();
                pending_pos_ = 0;
            }
            co_return n;
        }
        if (preface_done_) co_return co_await inner_->read_some(buffer);

        const std::size_t old = preface_.size();
        preface_.resize(old + kPrefaceChunk);
        auto n = co_await inner_->read_some(std::span<char>(preface_.data() + old, kPrefaceChunk));
        if (!n) {
            preface_.resize(old);
            co_return std::unexpected(std::move(n.error()));
        }
        preface_.resize(old + *n);
        if (*n == 0) co_return base::fail("connection closed during h2c client preface");
        if (preface_.size() < kSettingsHeaderEnd) continue;
        if (std::string_view(preface_).substr(0, kH2Preface.size()) != kH2Preface) {
            co_return base::fail("invalid HTTP/2 client preface after h2c upgrade");
        }
        const auto* f = reinterpret_cast<const unsigned char*>(preface_.data() + kH2Preface.size());
        const std::size_t length = (std::size_t{f[0]} << 16) | (std::size_t{f[1]} << 8) | f[2];
        // Type 0x04 is SETTINGS; the flags must be 0 (an ACK has 0x01) and so must the stream id.
        // The length limit also bounds preface_, which grows only while it is below 33 + 16384
        // bytes.
        if (length > kMaxFrame || f[3] != 0x04 || f[4] != 0 || f[5] != 0 || f[6] != 0 || f[7] != 0 || f[8] != 0) {
            co_return base::fail("h2c client preface must begin with a non-ACK SETTINGS frame");
        }
        if (preface_.size() < kSettingsHeaderEnd + length) continue;
        // With a 12-octet SETTINGS payload head is 45: bytes 0 to 44 go first, then the bootstrap,
        // then whatever the client sent from byte 45 on.
        const std::size_t head = kSettingsHeaderEnd + length;
        pending_.reserve(preface_.size() + bootstrap_.size());
        pending_.append(preface_, 0, head);
        pending_.append(bootstrap_);
        pending_.append(preface_, head, std::string::npos);
        preface_.clear();
        preface_.shrink_to_fit();
        bootstrap_.clear();
        bootstrap_.shrink_to_fit();
        // The next turn of the loop serves pending_, which cannot be empty here.
        preface_done_ = true;
    }
}

}  // namespace server
