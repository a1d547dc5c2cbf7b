#pragma once
// HTTP dates: reading the three forms HTTP/1.1 allows (IMF-fixdate, the obsolete RFC 850 form
// and asctime's form) and writing IMF-fixdate.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace http {

using DateSeconds = std::chrono::sys_seconds;

// The instant an HTTP-date names, or nothing when the text is none of the three forms (no
// white space around it is allowed). A two-digit RFC 850 year more than 50 years ahead of
// `now`'s year is read as the most recent past year with those digits.
std::optional<DateSeconds> parse_http_date(std::string_view text);
std::optional<DateSeconds> parse_http_date(std::string_view text, DateSeconds now);

// "Sun, 06 Nov 1994 08:49:37 GMT" for that instant (29 characters); a time outside the years
// 0..9999 is written as the nearest instant inside them.
std::string format_imf_fixdate(DateSeconds when);
// Writes the same 29 characters into out.
void format_imf_fixdate(DateSeconds when, char (&out)[29]);

}  // namespace http
