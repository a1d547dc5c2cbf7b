/*
 * Reads HTTP dates in three layouts and writes the fixed 29-character one. Each parser walks the
 * text with a Reader, giving up at the first mismatch, and passes the numbers to make(), which
 * checks their ranges and builds the time. Parsing is strict: the whole text must be used up, and
 * letter case and spacing must match. The current time matters only for two-digit years.
 */
#include "http/date.h"

#include <array>
#include <cstdint>

namespace http {

namespace {

using namespace std::chrono;

// Indexed by weekday number with Sunday as 0, the encoding that weekday::c_encoding() gives when
// formatting.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
// Positions count from 0, so January is 0; make() adds 1 and the formatter subtracts 1.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over the text: each read consumes exactly what it matched.
struct Reader {
    std::string_view text;
    std::size_t pos = 0;

    bool literal(std::string_view s) {
        // pos never passes the end of the text, so substr() cannot throw; too short a remainder
        // just compares unequal.
        if (text.substr(pos, s.size()) != s) return false;
        pos += s.size();
        return true;
    }
    // Exactly n digits.
    std::optional<int> digits(std::size_t n) {
        if (pos + n > text.size()) return std::nullopt;
        int v = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const char c = text[pos + i];
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + (c - '0');
        }
        pos += n;
        return v;
    }
    // Gives the index of the name found at the cursor. No name in these tables is the beginning of
    // another, so the first match is the only one.
    template <std::size_t N>
    std::optional<int> name(const std::array<std::string_view, N>& names) {
        for (std::size_t i = 0; i < N; ++i) {
            if (literal(names[i])) return static_cast<int>(i);
        }
        return std::nullopt;
    }
    bool done() const { return pos == text.size(); }
};

// Takes a month counted from 0. The fields come from digits() and name(), so none is negative and
// only upper bounds need checking here.
std::optional<DateSeconds> make(int year, int month, int day, int hour, int minute, int second) {
    if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
    const year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month + 1)},
                             std::chrono::day{static_cast<unsigned>(day)}};
    // Rejects days the month does not have, such as 30 February or day 0.
    if (!ymd.ok()) return std::nullopt;
    // A leap second is read as the first second of the next minute.
    return DateSeconds{sys_days{ymd}.time_since_epoch()} + hours{hour} + minutes{minute} + seconds{second};
}

struct Clock {
    int hour, minute, second;
};

std::optional<Clock> time_of_day(Reader& r) {
    auto h = r.digits(2);
    if (!h || !r.literal(":")) return std::nullopt;
    auto m = r.digits(2);
    if (!m || !r.literal(":")) return std::nullopt;
    auto s = r.digits(2);
    if (!s) return std::nullopt;
    return Clock{*h, *m, *s};
}

// Sun, 06 Nov 1994 08:49:37 GMT
std::optional<DateSeconds> imf_fixdate(std::string_view text) {
    Reader r{text};
    // The weekday must be a known name but is not compared with the date.
    if (!r.name(kDays) || !r.literal(", ")) return std::nullopt;
    auto day = r.digits(2);
    if (!day || !r.literal(" ")) return std::nullopt;
    auto month = r.name(kMonths);
    if (!month || !r.literal(" ")) return std::nullopt;
    auto year = r.digits(4);
    if (!year || !r.literal(" ")) return std::nullopt;
    auto t = time_of_day(r);
    if (!t || !r.literal(" GMT") || !r.done()) return std::nullopt;
    return make(*year, *month, *day, t->hour, t->minute, t->second);
}

// Sunday, 06-Nov-94 08:49:37 GMT
std::optional<DateSeconds> rfc850(std::string_view text, DateSeconds now) {
    Reader r{text};
    if (!r.name(kLongDays) || !r.literal(", ")) return std::nullopt;
    auto day = r.digits(2);
    if (!day || !r.literal("-")) return std::nullopt;
    auto month = r.name(kMonths);
    if (!month || !r.literal("-")) return std::nullopt;
    auto yy = r.digits(2);
    if (!yy || !r.literal(" ")) return std::nullopt;
    auto t = time_of_day(r);
    if (!t || !r.literal(" GMT") || !r.done()) return std::nullopt;
    const int this_year = static_cast<int>(year_month_day{floor<days>(now)}.year());
    int year = this_year - this_year % 100 + *yy;
    // A two-digit year starts in the current century and drops back 100 years when more than 50
    // ahead: in 2024, 74 stays 2074, while 94 becomes 2094 and then 1994.
    if (year > this_year + 50) year -= 100;
    return make(year, *month, *day, t->hour, t->minute, t->second);
}

// Sun Nov  6 08:49:37 1994
std::optional<DateSeconds> asctime_date(std::string_view text) {
    Reader r{text};
    if (!r.name(kDays) || !r.literal(" ")) return std::nullopt;
    auto month = r.name(kMonths);
    if (!month || !r.literal(" ")) return std::nullopt;
    std::optional<int> day;
    // A one-digit day is padded with a second space, as in "Nov  6"; the first was consumed after
    // the month.
    if (r.literal(" ")) {
        day = r.digits(1);
    } else {
        day = r.digits(2);
    }
    if (!day || !r.literal(" ")) return std::nullopt;
    auto t = time_of_day(r);
    if (!t || !r.literal(" ")) return std::nullopt;
    auto year = r.digits(4);
    if (!year || !r.done()) return std::nullopt;
    return make(*year, *month, *day, t->hour, t->minute, t->second);
}

}  // namespace

std::optional<DateSeconds> parse_http_date(std::string_view text, DateSeconds now) {
    // The layouts already differ right after the day's first three letters (comma, more letters or
    // space), so at most one can match and the order does not affect the result.
    if (auto d = imf_fixdate(text)) return d;
    if (auto d = rfc850(text, now)) return d;
    return asctime_date(text);
}

std::optional<DateSeconds> parse_http_date(std::string_view text) {
    return parse_http_date(text, floor<seconds>(system_clock::now()));
}

// Fills all 29 characters at fixed offsets and adds no terminating null.
void format_imf_fixdate(DateSeconds when, char (&out)[29]) {
    const DateSeconds lo = DateSeconds{sys_days{year{0} / January / 1}.time_since_epoch()};
    const DateSeconds hi =
        DateSeconds{sys_days{year{9999} / December / 31}.time_since_epoch()} + hours{23} + minutes{59} + seconds{59};
    // Clamping keeps the year to four digits; year 10000 would make put2() write ':' for its first
    // digit.
    if (when < lo) when = lo;
    if (when > hi) when = hi;
    // Rounding down keeps the time of day non-negative before 1970: one second before the epoch is
    // 23:59:59 on 31 December 1969.
    const sys_days day = floor<days>(when);
    const year_month_day ymd{day};
    const hh_mm_ss hms{when - day};
    const unsigned wd = weekday{day}.c_encoding();
    // Writes two digits with a leading zero, so v must be below 100.
    const auto put2 = [&](std::size_t at, unsigned v) {
        out[at] = static_cast<char>('0' + v / 10);
        out[at + 1] = static_cast<char>('0' + v % 10);
    };
    const std::string_view dn = kDays[wd];
    const std::string_view mn = kMonths[static_cast<unsigned>(ymd.month()) - 1];
    const unsigned y = static_cast<unsigned>(static_cast<int>(ymd.year()));
    out[0] = dn[0], out[1] = dn[1], out[2] = dn[2], out[3] = ',', out[4] = ' ';
    put2(5, static_cast<unsigned>(ymd.day()));
    out[7] = ' ';
    out[8] = mn[0], out[9] = mn[1], out[10] = mn[2], out[11] = ' ';
    // The year goes out in two halves: 1994 as 19 and 94.
    put2(12, y / 100);
    put2(14, y % 100);
    out[16] = ' ';
    put2(17, static_cast<unsigned>(hms.hours().count()));
    out[19] = ':';
    put2(20, static_cast<unsigned>(hms.minutes().count()));
    out[22] = ':';
    put2(23, static_cast<unsigned>(hms.seconds().count()));
    out[25] = ' ', out[26] = 'G', out[27] = 'M', out[28] = 'T';
}

std::string format_imf_fixdate(DateSeconds when) {
    char buf[29];
    format_imf_fixdate(when, buf);
    // The length is passed because the buffer has no terminator.
    return std::string(buf, sizeof buf);
}

}  // namespace http
