#pragma once
// HTTP/2 messages as this model sees them: the field lists of requests and responses converted at
// the edge of an HTTP/2 (or HTTP/3) session, free of any session state, so that servers and
// clients share one conversion.
//
// Requests: the pseudo-header fields become method and target; the target is absolute form
// "<:scheme>://<:authority><:path>", authority form for a plain CONNECT, origin form (the path)
// without :authority. A host field stays a header as sent; cookie crumbs are joined with "; ".
// The :protocol of an Extended CONNECT is kept as the request's ConnectProtocol extension.
//
// Responses: connection-specific fields (kH2Forbidden) are dropped, a "date" is added when the
// response has none, and the statuses and methods that carry no content say so.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/connect_protocol.h"
#include "http/message.h"

namespace http {

// A header list counted as HTTP/2 counts it: name + value + 32 per field.
inline constexpr std::size_t kH2FieldOverhead = 32;

// Collects the fields of one request header block (or its trailers) in arrival order.
class H2RequestBuilder {
public:
    // Takes one field. Fields past `limit` bytes (counted as above) are not stored; the list is
    // then too large and finish() reports it.
    void add(std::string_view name, std::string_view value, bool sensitive = false);
    void set_limit(std::size_t limit) { limit_ = limit; }

    std::size_t counted_bytes() const { return counted_; }
    bool too_large() const { return counted_ > limit_; }

    // Moves the head into `out` (method, target, version kHttp2, headers, ConnectProtocol). Fails
    // for missing or malformed pseudo-header fields.
    base::Status finish(Request& out);
    // The fields of a trailer block (no pseudo-header field allowed).
    base::Result<Headers> finish_trailers();

    void clear();

private:
    std::string method_;
    std::string scheme_;
    std::string authority_;
    std::string path_;
    std::string protocol_;
    bool has_method_ = false;
    bool has_scheme_ = false;
    bool has_authority_ = false;
    bool has_path_ = false;
    bool has_protocol_ = false;
    bool bad_pseudo_ = false;
    std::string cookie_;
    bool has_cookie_ = false;
    Headers headers_;
    std::size_t counted_ = 0;
    std::size_t limit_ = static_cast<std::size_t>(-1);
};

// One field of an outgoing header block; the views point into the message or `storage`.
struct H2Field {
    std::string_view name;
    std::string_view value;
    bool sensitive = false;
};

// The response head as an HTTP/2 field list: ":status", then every field except the
// connection-specific ones, then a "date" (`date`) when the response has none.
void h2_response_fields(const Response& response, std::string_view date, std::string& status_storage,
                        std::vector<H2Field>& out);

// Trailer fields (connection-specific ones and pseudo-header names dropped).
void h2_trailer_fields(const Headers& trailers, std::vector<H2Field>& out);

// Whether a response to this request carries no content on the wire (HEAD, 1xx, 204, 304).
bool h2_response_without_content(const Method& method, std::uint16_t status);

}  // namespace http
