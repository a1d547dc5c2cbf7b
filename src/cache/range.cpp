/*
 * Reads the Range header of a request and decides whether an If-Range value still fits a stored
 * head. request_range reduces the header to one of three forms or marks it unsupported; it never
 * sees the object, so offsets are not checked against a length. if_range_matches accepts only
 * strong validators, since joining parts of two different bodies would corrupt the result.
 */
#include "cache/range.h"

#include "cache/directives.h"
#include "http/date.h"
#include "http/header_names.h"

namespace cache {

RangeRequest request_range(const http::Method& method, const http::Headers& request) {
    using Kind = RangeRequest::Kind;
    const std::size_t ranges = request.count(http::Token::range);
    if (ranges == 0) return {};
    if (ranges > 1 || request.count(http::Token::if_range) > 1) return {Kind::unsupported};
    if (!(method == http::MethodKind::get)) return {Kind::unsupported};
    // The counts above leave exactly one Range field, so there is a value to dereference.
    const std::string_view raw = *request.get(http::Token::range);
    if (!http::is_textual(raw)) return {Kind::unsupported};
    std::string_view value = base::trim_ascii(raw);
    // The unit is matched in lower case only, and a bare "bytes=" is refused.
    if (!value.starts_with("bytes=") || value.size() == 6) return {Kind::unsupported};
    value.remove_prefix(6);
    if (value.find(',') != std::string_view::npos) return {Kind::unsupported};
    const std::size_t dash = value.find('-');
    if (dash == std::string_view::npos) return {Kind::unsupported};
    const std::string_view first = base::trim_ascii(value.substr(0, dash));
    const std::string_view second = base::trim_ascii(value.substr(dash + 1));
    // "0-499" becomes from_to(0, 499), which is 500 bytes; "500-" becomes from(500); "-200" has no
    // start and becomes the last 200 bytes.
    if (!first.empty()) {
        const auto start = parse_number(first);
        if (!start) return {Kind::unsupported};
        if (second.empty()) return RangeRequest::from(*start);
        const auto end = parse_number(second);
        if (!end || *end < *start) return {Kind::unsupported};
        return RangeRequest::from_to(*start, *end);
    }
    if (second.empty()) return {Kind::unsupported};
    const auto length = parse_number(second);
    if (!length) return {Kind::unsupported};
    return RangeRequest::suffix(*length);
}

bool if_range_matches(std::string_view if_range, const http::Headers& stored) {
    if (!http::is_textual(if_range)) return false;
    const std::string_view value = base::trim_ascii(if_range);
    if (value.starts_with('"')) {
        const auto etag = stored.get(http::Token::etag);
        if (!etag || !http::is_textual(*etag)) return false;
        const std::string_view tag = base::trim_ascii(*etag);
        // A weak stored tag does not promise identical bytes, so it fails even if the rest is
        // equal.
        return !tag.starts_with("W/") && tag == value;
    }
    if (value.starts_with("W/\"")) return false;
    const auto when = http::parse_http_date(value);
    if (!when) return false;
    const auto last_modified = stored.get(http::Token::last_modified);
    if (!last_modified || !http::is_textual(*last_modified)) return false;
    const auto modified = http::parse_http_date(*last_modified);
    // The dates have to be equal; a stored modification earlier than the given date does not match
    // either.
    if (!modified || *modified != *when) return false;
    // Strong only when the response was generated at least a second after the modification.
    const auto date = stored.get(http::Token::date);
    if (!date || !http::is_textual(*date)) return false;
    const auto generated = http::parse_http_date(*date);
    // Modified at 12:00:00 and generated at 12:00:01 passes. Generated at 12:00:00 fails, as
    // another change within that second would carry the same Last-Modified.
    return generated && *generated >= *modified + std::chrono::seconds(1);
}

}  // namespace cache
