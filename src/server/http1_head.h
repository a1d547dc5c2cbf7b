#pragma once
// HTTP/1.1 response heads: how a response is framed on the wire and its serialisation.

#include <cstdint>
#include <string>
#include <string_view>

#include "http/message.h"

namespace server {

enum class Framing : std::uint8_t {
    none,             // no body on the wire (HEAD, 1xx, 204, 304, 101)
    content_length,   // exactly `length` bytes follow
    chunked,          // chunked transfer coding, optional trailers
    until_close,      // HTTP/1.0 peer and unknown length: the body ends with the connection
};

struct ResponsePlan {
    Framing framing = Framing::none;
    std::uint64_t length = 0;  // content_length; for none, a length to announce (HEAD), 0: none
    bool keep_alive = true;
    bool announce_keep_alive = false;  // an HTTP/1.0 peer needs "connection: keep-alive"
    bool tunnel = false;  // a 2xx answer to CONNECT: no framing fields, no body
};

struct RequestFacts {
    bool head = false;          // HEAD request: the head is sent as for GET, no body
    http::Version version = http::kHttp11;
    bool keep_alive = true;     // what the request (and the server's state) allows
    bool connect = false;       // CONNECT request
};

// Decides framing and persistence of a response to a request. A CONNECT answer closes the
// connection: a 2xx one would turn it into a tunnel, which this server does not open itself, so
// it goes out without framing fields or body and the connection ends after it.
ResponsePlan plan_response(const http::Response& response, const RequestFacts& request);

// Writes the head into out (replacing its contents): status line, the response's own fields
// except the ones the plan controls (connection, keep-alive, proxy-connection,
// transfer-encoding and, unless kept for HEAD/304, content-length), then the framing and
// connection fields and a date field when the response has none.
void write_head(std::string& out, const http::Response& response, const ResponsePlan& plan, std::string_view date);

// The current date in IMF-fixdate form ("Sun, 06 Nov 1994 08:49:37 GMT"), cached per thread and
// second.
std::string_view http_date();

// "<hex size>\r\n" into buf (at least 18 bytes); returns the used part.
std::string_view chunk_header(char* buf, std::size_t size);

// The last chunk with the trailers: "0\r\n", fields, "\r\n".
void write_last_chunk(std::string& out, const http::Headers& trailers);

}  // namespace server
