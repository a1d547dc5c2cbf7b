#include <boost/beast/http/error.hpp>

#include "server/http1_connection.h"

namespace server {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// A request line that is well formed but names a version other than HTTP/1.x
// ("GET / HTTP/2.0"): answered 505 rather than 400.
bool names_other_version(std::string_view head) {
    const std::string_view line = head.substr(0, head.find("\r\n"));
    if (line.size() < 9) return false;
    const std::string_view v = line.substr(line.size() - 9);
    return v.starts_with(" HTTP/") && digit(v[6]) && v[7] == '.' && digit(v[8]) && v[6] != '1';
}

}  // namespace

void Http1Connection::begin_head(bool first) {
    const Http1Settings& s = ctx_.shared->settings;
    first_wait_ = first;
    phase_ = buffer_.empty() ? Phase::waiting : Phase::head;
    read_deadline =
        Clock::now() + ((phase_ == Phase::waiting && !first) ? s.keep_alive_timeout : s.header_read_timeout);
    scanner_.reset();
}

std::size_t Http1Connection::read_now(boost::system::error_code& ec) {
    const auto space = buffer_.prepare(ctx_.shared->settings.max_buffer_bytes);
    return transport_.read_now(space, ec);
}

Http1Connection::HeadStatus Http1Connection::parse_head() {
    const Http1Settings& s = ctx_.shared->settings;
    std::string_view data = buffer_.readable();
    // Line ends between requests are ignored (RFC 9112, 2.2).
    while (!data.empty() && (data.front() == '\r' || data.front() == '\n')) {
        buffer_.consume(1);
        data.remove_prefix(1);
        scanner_.reset();
    }
    if (data.empty()) return HeadStatus::need_more;
    take_exchange();
    if (phase_ == Phase::waiting) {
        phase_ = Phase::head;
        // The first head's timeout runs from the start of the connection; a later head's from
        // its first byte, the wait before it being the keep-alive timeout's.
        if (!first_wait_) read_deadline = Clock::now() + s.header_read_timeout;
    }
    switch (scanner_.scan(data)) {
        case HeadScanner::Result::need_more:
            if (data.size() >= s.max_buffer_bytes) {
                const bool line = scanner_.line_seen();
                note_failure(line ? "message head is too large" : "request line is too long");
                error_status_ = line ? 431 : 414;
                return HeadStatus::invalid;
            }
            return HeadStatus::need_more;
        case HeadScanner::Result::bare_lf:
            note_failure("bare LF in message head");
            error_status_ = 400;
            return HeadStatus::invalid;
        case HeadScanner::Result::bad_request_line:
            note_failure("malformed request line");
            error_status_ = 400;
            return HeadStatus::invalid;
        case HeadScanner::Result::complete: break;
    }
    const std::size_t head_len = scanner_.length();
    if (head_len > s.max_buffer_bytes) {
        note_failure("message head is too large");
        error_status_ = 431;
        return HeadStatus::invalid;
    }
    // A later minor version of HTTP/1 is served as HTTP/1.1, the highest this server speaks (RFC
    // 9110, 2.5); the parser takes only 1.0 and 1.1.
    if (const std::size_t end = scanner_.line_length(); data[end - 3] == '1' && data[end - 1] > '1') {
        buffer_.unread()[end - 1] = '1';
    }
    ex_->parser.emplace(ex_->request, s.max_header_fields);
    beast::error_code ec;
    const std::size_t used = ex_->parser->put(asio::buffer(data.data(), head_len), ec);
    if (!ec && used != head_len) ec = beast::http::error::bad_value;
    if (ec) {
        note_failure(ec.message());
        error_status_ = 400;
        if (ec == beast::http::error::header_limit) error_status_ = 431;
        if (ex_->parser->bad_version() || (ec == beast::http::error::bad_version && names_other_version(data))) {
            error_status_ = 505;
        }
        return HeadStatus::invalid;
    }
    buffer_.consume(used);
    if (ex_->request.headers.contains(http::Token::transfer_encoding)) {
        if (const std::uint16_t status = transfer_coding_status(ex_->request)) {
            note_failure("unsupported transfer-encoding");
            error_status_ = status;
            return HeadStatus::invalid;
        }
    }
    // A missing, repeated or invalid Host passes here: the request road checks it, with the
    // answers of its own.
    return HeadStatus::ok;
}

}  // namespace server
