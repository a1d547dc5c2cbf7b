#pragma once
// Local pages at request time: rendering and serving a page record, the replacement of an error
// response by a custom error page, and the test that picks the direct-IP page.

#include <cstdint>
#include <string_view>

#include "http/message.h"
#include "model/pages/page.h"

namespace pages {

// The page as a response: its own status when it holds one in 100..999, else `default_status`.
http::Response render(const Page& page, std::uint16_t default_status);

// GET and HEAD get `render`; every other method gets 405 with `allow: GET, HEAD`.
http::Response serve(const Page& page, const http::Method& method, std::uint16_t default_status);

// Replaces `response` by `page` rendered with the response's status as the default status,
// keeping its `www-authenticate`, `proxy-authenticate`, `allow` and `retry-after` values (in
// that order).
void replace_error(http::Response& response, const Page& page);

// Whether an authority text ("host" or "host:port", as sent) names a literal IPv4 address in
// dotted-decimal form or an IPv6 address, with or without brackets. A user part ("@") never
// does.
bool literal_ip_authority(std::string_view authority);

}  // namespace pages
