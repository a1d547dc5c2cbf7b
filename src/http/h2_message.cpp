/*
 * Converts between HTTP/2 field lists and the message types. A builder takes one block through
 * add() in arrival order and only records structural faults there; finish() or finish_trailers()
 * then refuses the block or moves its contents out. Because they move, clear() has to run before
 * the builder takes another block. The response side is stateless: it fills a caller's vector with
 * views, so nothing it points at may change or go away while the list is in use.
 */
#include "http/h2_message.h"

#include "http/header_names.h"

namespace http {

// Leaves limit_ alone, so a limit set once holds for later blocks too.
void H2RequestBuilder::clear() {
    method_.clear();
    scheme_.clear();
    authority_.clear();
    path_.clear();
    protocol_.clear();
    has_method_ = has_scheme_ = has_authority_ = has_path_ = has_protocol_ = false;
    bad_pseudo_ = false;
    cookie_.clear();
    has_cookie_ = false;
    headers_.clear();
    counted_ = 0;
}

void H2RequestBuilder::add(std::string_view name, std::string_view value, bool sensitive) {
    // Counted before the limit test, so the sum stays over the limit once it passes it. ":method"
    // with "GET" counts 7 + 3 + 32 = 42.
    counted_ += name.size() + value.size() + kH2FieldOverhead;
    if (counted_ > limit_) return;  // nothing more is kept: the list is refused at its end
    if (!name.empty() && name.front() == ':') {
        auto take = [&](std::string& slot, bool& seen) {
            // Pseudo-header fields must be unique and precede regular ones. Cookies need their own
            // test because they are held in cookie_, outside headers_.
            if (seen || !headers_.empty() || has_cookie_) bad_pseudo_ = true;
            seen = true;
            slot.assign(value);
        };
        if (name == ":method") {
            take(method_, has_method_);
        } else if (name == ":scheme") {
            take(scheme_, has_scheme_);
        } else if (name == ":authority") {
            take(authority_, has_authority_);
        } else if (name == ":path") {
            take(path_, has_path_);
        } else if (name == ":protocol") {
            take(protocol_, has_protocol_);
        } else {
            bad_pseudo_ = true;
        }
        return;
    }
    if (name == "cookie") {
        // Crumbs "a=1" and "b=2" become "a=1; b=2"; the joined field is appended after the other
        // headers when the block is finished.
        if (has_cookie_) cookie_.append("; ");
        cookie_.append(value);
        has_cookie_ = true;
        return;
    }
    if (!headers_.append(name, value, sensitive)) bad_pseudo_ = true;
}

base::Status H2RequestBuilder::finish(Request& out) {
    if (bad_pseudo_) return base::fail("malformed HTTP/2 request header block");
    if (!has_method_) return base::fail("HTTP/2 request without :method");
    auto method = Method::parse(method_);
    if (!method) return base::fail("invalid HTTP/2 :method");
    const bool connect = *method == MethodKind::connect;
    // An Extended CONNECT, one with :protocol, takes the other branch and needs :scheme and :path
    // like any other request.
    if (connect && !has_protocol_) {
        // A plain CONNECT: only :method and :authority.
        if (!has_authority_ || authority_.empty() || has_scheme_ || has_path_) {
            return base::fail("malformed HTTP/2 CONNECT request");
        }
        out.target = std::move(authority_);
    } else {
        if (has_protocol_ && !connect) return base::fail(":protocol on a request other than CONNECT");
        if (!has_scheme_ || !has_path_ || path_.empty()) return base::fail("HTTP/2 request without :scheme or :path");
        for (char c : scheme_) {
            if (!(is_tchar(c) || (c >= 'A' && c <= 'Z'))) return base::fail("invalid HTTP/2 :scheme");
        }
        if (has_authority_) {
            out.target.clear();
            // The 3 is for "://": "https", "example.com" and "/a" give 5 + 3 + 11 + 2 = 21 bytes.
            out.target.reserve(scheme_.size() + 3 + authority_.size() + path_.size());
            out.target.append(scheme_).append("://").append(authority_).append(path_);
        } else {
            out.target = std::move(path_);
        }
    }
    // Every failure returns above this point, before anything in out has been written.
    out.method = std::move(*method);
    out.version = kHttp2;
    if (has_cookie_) headers_.append(Token::cookie, cookie_);
    out.headers = std::move(headers_);
    headers_ = Headers();
    if (has_protocol_) out.extensions.insert(ConnectProtocol{std::move(protocol_)});
    return {};
}

base::Result<Headers> H2RequestBuilder::finish_trailers() {
    // The has_ flags are tested as well, since a well-placed pseudo-header field does not set
    // bad_pseudo_.
    if (bad_pseudo_ || has_method_ || has_scheme_ || has_authority_ || has_path_ || has_protocol_) {
        return base::fail("malformed HTTP/2 trailer block");
    }
    if (has_cookie_) headers_.append(Token::cookie, cookie_);
    Headers out = std::move(headers_);
    headers_ = Headers();
    return out;
}

void h2_response_fields(const Response& response, std::string_view date, std::string& status_storage,
                        std::vector<H2Field>& out) {
    out.clear();
    // Filled before the view of it is taken below.
    status_storage = std::to_string(response.status);
    out.push_back({":status", status_storage, false});
    bool has_date = false;
    for (const Headers::Field f : response.headers) {
        // Tests the HTTP/2 bit, not kHopByHop: trailer passes, and te, which lacks the bit too,
        // needs the next check.
        if (f.flags() & kH2Forbidden) continue;
        if (f.is(Token::te)) continue;  // meaningful in requests only
        if (f.is(Token::date)) has_date = true;
        out.push_back({f.name, f.value, f.sensitive});
    }
    if (!has_date && !date.empty()) out.push_back({"date", date, false});
}

void h2_trailer_fields(const Headers& trailers, std::vector<H2Field>& out) {
    out.clear();
    for (const Headers::Field f : trailers) {
        if (f.flags() & kH2Forbidden) continue;
        // A leading colon would make the peer read the trailer as a pseudo-header field.
        if (!f.name.empty() && f.name.front() == ':') continue;
        out.push_back({f.name, f.value, f.sensitive});
    }
}

// The method is the request's: a HEAD response can have a content-length yet sends no body.
bool h2_response_without_content(const Method& method, std::uint16_t status) {
    return method == MethodKind::head || status < 200 || status == 204 || status == 304;
}

}  // namespace http
