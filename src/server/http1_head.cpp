/*
 * Turns a response's status, fields and body size into the text that frames it on an HTTP/1.x
 * connection. plan_response() comes first and settles how the body ends and whether the connection
 * lasts; write_head() then carries that plan out, so both need the same response with its fields
 * unchanged between the calls. For a chunked body, chunk_header() makes the line before a piece of
 * data and write_last_chunk() the end. The state kept between calls is a table of status lines,
 * built once, and a date text per thread.
 */
#include "server/http1_head.h"

#include <array>
#include <chrono>
#include <charconv>
#include <cstring>
#include <ctime>

#include "base/number_text.h"
#include "http/date.h"
#include "http/status.h"

namespace server {

namespace {

void append_field(std::string& out, std::string_view name, std::string_view value) {
    out.append(name);
    out.append(": ", 2);
    out.append(value);
    out.append("\r\n", 2);
}

}  // namespace

// The cases run from the most special to the general, and the first that fits fixes the framing:
// 101, a 2xx to CONNECT, answers without a body, a known length, then chunked or until_close.
// Either side can end persistence: the request's facts or a "close" in the response's own
// connection field.
ResponsePlan plan_response(const http::Response& response, const RequestFacts& request) {
    ResponsePlan plan;
    plan.keep_alive = request.keep_alive && !response.headers.has_token(http::Token::connection, "close");
    const std::uint16_t status = response.status;
    plan.announce_keep_alive = request.version < http::kHttp11;
    if (status == 101) {
        plan.framing = Framing::none;
        return plan;
    }
    // A refused CONNECT, say with 403, falls through to the ordinary framing below and can carry a
    // body, but its connection still closes.
    if (request.connect) {
        plan.keep_alive = false;
        if (status >= 200 && status < 300) {
            plan.framing = Framing::none;
            plan.tunnel = true;
            plan.announce_keep_alive = false;
            return plan;
        }
    }
    // Needed here as well as at the end, because the branch without a body returns early.
    plan.announce_keep_alive = plan.announce_keep_alive && plan.keep_alive;
    if (request.head || http::status_has_no_body(status)) {
        plan.framing = Framing::none;
        // HEAD answers describe the body a GET would get.
        if (request.head && status != 204 && status != 304 && !(status >= 100 && status < 200)) {
            // With an exact size of 1234 the head announces "content-length: 1234". If the
            // response has its own content-length, length stays 0 and write_head() keeps that
            // field instead, so the two never both appear.
            auto exact = response.body.size_hint().exact();
            if (exact && !response.headers.contains(http::Token::content_length)) plan.length = *exact;
        }
        return plan;
    }
    if (auto exact = response.body.size_hint().exact()) {
        plan.framing = Framing::content_length;
        plan.length = *exact;
    } else if (request.version >= http::kHttp11) {
        plan.framing = Framing::chunked;
    } else {
        // An HTTP/1.0 peer cannot read chunks, so the close is the only mark of the body's end and
        // the connection cannot be reused.
        plan.framing = Framing::until_close;
        plan.keep_alive = false;
    }
    plan.announce_keep_alive = plan.announce_keep_alive && plan.keep_alive;
    return plan;
}

namespace {

// "HTTP/1.1 200 OK\r\n" for every three-digit status, built once.
const std::string& status_line(std::uint16_t status) {
    // The table is a function-local static, so the first call builds it even if several threads
    // arrive together, and the returned reference stays valid afterwards. A status of 1000 or more
    // falls back to the line for 500.
    static const auto lines = [] {
        std::array<std::string, 1000> t;
        for (std::uint16_t code = 100; code < 1000; ++code) {
            std::string& line = t[code];
            line = "HTTP/1.1 ";
            base::append_decimal(line, std::uint64_t{code});
            line.push_back(' ');
            line.append(http::reason_phrase(code));
            line.append("\r\n");
        }
        return t;
    }();
    return lines[status < 1000 ? status : 500];
}

// Appends into a buffer sized beforehand: no capacity check per append.
class HeadWriter {
public:
    explicit HeadWriter(char* p) : p_(p) {}
    void put(std::string_view s) {
        std::memcpy(p_, s.data(), s.size());
        p_ += s.size();
    }
    void field(std::string_view name, std::string_view value) {
        put(name);
        *p_++ = ':';
        *p_++ = ' ';
        put(value);
        *p_++ = '\r';
        *p_++ = '\n';
    }
    void number(std::uint64_t v) {
        // The largest 64-bit value has 20 digits, so the conversion cannot run out of room.
        auto [end, ec] = std::to_chars(p_, p_ + 20, v);
        (void)ec;
        p_ = end;
    }
    char* end() const { return p_; }

private:
    char* p_;
};

enum class Keep : std::uint8_t { no, yes };

// Whether a field of the response itself goes on the wire (the plan owns framing and
// persistence fields).
Keep keep_field(const http::Headers::Field& field, bool upgrade, bool keep_own_length) {
    // Both passes of write_head() ask this with the same arguments; if their answers differed, the
    // copy could outgrow the size computed for it.
    switch (field.token) {
        case http::Token::connection: return upgrade ? Keep::yes : Keep::no;
        case http::Token::keep_alive:
        case http::Token::proxy_connection:
        case http::Token::transfer_encoding: return Keep::no;
        case http::Token::content_length: return keep_own_length ? Keep::yes : Keep::no;
        default: return Keep::yes;
    }
}

}  // namespace

void write_head(std::string& out, const http::Response& response, const ResponsePlan& plan, std::string_view date) {
    static constexpr std::string_view kContentLength = "content-length: ";
    static constexpr std::string_view kChunked = "transfer-encoding: chunked\r\n";
    static constexpr std::string_view kClose = "connection: close\r\n";
    static constexpr std::string_view kKeepAlive = "connection: keep-alive\r\n";

    const std::uint16_t status = response.status;
    const bool upgrade = status == 101;
    // A content-length the response set itself is kept where the wire carries no body of ours:
    // HEAD and 304 answers describe the representation.
    const bool keep_own_length =
        plan.framing == Framing::none && !upgrade && !plan.tunnel && status != 204 && !(status >= 100 && status < 200);
    const std::string& line = status_line(status);

    // Size first, then one pass of copies.
    std::size_t size = line.size() + 2;
    bool has_date = false;
    for (const auto& field : response.headers) {
        if (keep_field(field, upgrade, keep_own_length) == Keep::no) continue;
        if (field.token == http::Token::date) has_date = true;
        size += field.name.size() + field.value.size() + 4;
    }
    // Framing by content-length announces a zero length too, since the peer must learn that the
    // body is empty; without a body on the wire, 0 means there is nothing to announce.
    const bool length_field =
        plan.framing == Framing::content_length || (plan.framing == Framing::none && plan.length > 0);
    // 22 is room for 20 digits and CRLF.
    if (length_field) size += kContentLength.size() + 22;
    if (plan.framing == Framing::chunked) size += kChunked.size();
    if (!upgrade) size += !plan.keep_alive ? kClose.size() : plan.announce_keep_alive ? kKeepAlive.size() : 0;
    if (!has_date) size += date.size() + 8;

    // The size is an upper bound, and the returned count cuts the string to what was written: a
    // length of 1234 leaves 16 of the 20 digit places unused.
    out.resize_and_overwrite(size, [&](char* data, std::size_t) {
        HeadWriter w(data);
        w.put(line);
        for (const auto& field : response.headers) {
            if (keep_field(field, upgrade, keep_own_length) == Keep::no) continue;
            w.field(field.name, field.value);
        }
        if (length_field) {
            w.put(kContentLength);
            w.number(plan.length);
            w.put("\r\n");
        }
        if (plan.framing == Framing::chunked) w.put(kChunked);
        if (!upgrade) {
            if (!plan.keep_alive) {
                w.put(kClose);
            } else if (plan.announce_keep_alive) {
                w.put(kKeepAlive);
            }
        }
        if (!has_date) w.field("date", date);
        w.put("\r\n");
        return static_cast<std::size_t>(w.end() - data);
    });
}

std::string_view http_date() {
    struct Cache {
        std::time_t second = -1;
        char text[29] = {};
    };
    thread_local Cache cache;
    const std::time_t now = std::time(nullptr);
    if (now != cache.second) {
        http::format_imf_fixdate(http::DateSeconds{std::chrono::seconds{now}}, cache.text);
        cache.second = now;
    }
    // The view points into this thread's cache and has no terminating zero. A later call on the
    // thread may overwrite the text once the second changes.
    return {cache.text, sizeof cache.text};
}

// A 64-bit size takes at most 16 hex digits, which with CRLF makes the 18 bytes asked of the
// buffer. 4096 gives "1000" and CRLF, 6 bytes. A size of 0 would read as the last chunk, so empty
// data must not get a header.
std::string_view chunk_header(char* buf, std::size_t size) {
    auto [end, ec] = std::to_chars(buf, buf + 16, size, 16);
    (void)ec;
    end[0] = '\r';
    end[1] = '\n';
    return {buf, static_cast<std::size_t>(end + 2 - buf)};
}

void write_last_chunk(std::string& out, const http::Headers& trailers) {
    // Replaces what out held. Without trailers the result is the 5 bytes "0\r\n\r\n".
    out.assign("0\r\n", 3);
    for (const auto& field : trailers) {
        // Framing and connection fields never travel as trailers.
        if (field.flags() & http::kHopByHop) continue;
        if (field.token == http::Token::content_length) continue;
        append_field(out, field.name, field.value);
    }
    out.append("\r\n", 2);
}

}  // namespace server
