/*
 * Checks HTTP date reading and writing against one known instant. The reader is tried on its three
 * accepted spellings, on near misses and on two-digit years. The writer is compared with fixed
 * texts, then its output goes back through the reader and must give the same second.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "http/date.h"

namespace {

using namespace std::chrono;

constexpr auto kNov6 = sys_days{year{1994} / November / 6} + hours{8} + minutes{49} + seconds{37};

TEST(HttpDate, ReadsTheThreeForms) {
    EXPECT_EQ(http::parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), kNov6);
    EXPECT_EQ(http::parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT"), kNov6);
    EXPECT_EQ(http::parse_http_date("Sun Nov  6 08:49:37 1994"), kNov6);
}

TEST(HttpDate, RefusesMalformedText) {
    // An unpadded day fails in both forms: the last accepted form fills the missing digit with a
    // second space.
    for (const char* text :
         {"", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Nov 1994 08:49:37 UTC", " Sun, 06 Nov 1994 08:49:37 GMT",
          "Sun, 31 Feb 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT", "Xyz, 06 Nov 1994 08:49:37 GMT",
          "Sun, 6 Nov 1994 08:49:37 GMT", "Sun Nov 6 08:49:37 1994", "1994-11-06T08:49:37Z"}) {
        EXPECT_FALSE(http::parse_http_date(text)) << text;
    }
}

TEST(HttpDate, ReadsTwoDigitYearsAsAtMostFiftyYearsAhead) {
    // A fixed now makes the century independent of the day of the run: 2076 is exactly fifty years
    // ahead and stands, 2077 would be fifty-one, so 77 becomes 1977.
    const sys_seconds now{sys_days{year{2026} / January / 1}};
    EXPECT_EQ(year_month_day{floor<days>(*http::parse_http_date("Monday, 01-Jan-76 00:00:00 GMT", now))}.year(),
              year{2076});
    EXPECT_EQ(year_month_day{floor<days>(*http::parse_http_date("Friday, 01-Jan-77 00:00:00 GMT", now))}.year(),
              year{1977});
}

TEST(HttpDate, WritesImfFixdateThatReadsBack) {
    EXPECT_EQ(http::format_imf_fixdate(kNov6), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(http::format_imf_fixdate(sys_seconds{}), "Thu, 01 Jan 1970 00:00:00 GMT");
    const sys_seconds t{sys_days{year{2038} / March / 4} + hours{23} + minutes{5} + seconds{9}};
    EXPECT_EQ(http::parse_http_date(http::format_imf_fixdate(t)), t);
}

}  // namespace
