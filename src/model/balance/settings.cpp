/*
 * Checks a pool's balancing settings against fixed limits and reports the first rule that is
 * broken. Settings::validate walks the nested records in a set order and returns at the first
 * failure, so a record with several mistakes yields one message at a time. The helpers above it
 * judge single strings and numbers and hold no state. The probe Host rule comes in as a function
 * pointer, which keeps this code independent of the request parser.
 */
#include "model/balance/settings.h"

#include "base/ascii.h"

namespace balance {
namespace {

bool in_range(std::uint64_t value, std::uint64_t low, std::uint64_t high) { return value >= low && value <= high; }

// The path must start with one slash and hold at most 1024 bytes. A "?" passes, so a probe may
// carry a query, while "#", spaces and control bytes do not. "/health?full=1" is accepted and
// "//health" is refused.
bool valid_probe_path(std::string_view path) {
    if (path.empty() || path.front() != '/' || path.starts_with("//") || path.size() > 1024) return false;
    for (char c : path) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and the
        // test below 0x21 would refuse them.
        const auto u = static_cast<unsigned char>(c);
        if (c == '#' || u < 0x21 || u == 0x7f) return false;
    }
    return true;
}

// A byte string that can travel as an HTTP header value: tab, 0x20..0x7E, or 0x80 and up.
bool valid_header_value(std::string_view value) {
    for (char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if (u != '\t' && (u < 0x20 || u == 0x7f)) return false;
    }
    return true;
}

bool valid_cookie_name(std::string_view name) {
    if (name.empty() || name.size() > 96) return false;
    for (char c : name) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

base::Status Settings::validate(HostValidator request_host) const {
    const HealthCheck& hc = health_check;
    if (!in_range(hc.interval_ms, 250, 300'000)) return base::fail("health interval_ms must be 250..300000");
    // The interval caps the timeout as well as the fixed range: with interval_ms 1000, a timeout
    // of 1500 fails although it lies within 50..60000.
    if (!in_range(hc.timeout_ms, 50, 60'000) || hc.timeout_ms > hc.interval_ms)
        return base::fail("health timeout_ms must be 50..60000 and <= interval_ms");
    if (hc.slow_response_ms > hc.timeout_ms) return base::fail("slow_response_ms must be 0 (off) or <= timeout_ms");
    if (!in_range(hc.fall, 1, 20) || !in_range(hc.rise, 1, 20)) return base::fail("health fall/rise must be 1..20");
    // With both ends bounded and in order, the range holds at least one status; 200..200 is
    // allowed.
    if (hc.expected_status_min < 100 || hc.expected_status_max > 599 || hc.expected_status_min > hc.expected_status_max)
        return base::fail("invalid health HTTP status range");
    if (!valid_probe_path(hc.path)) return base::fail("invalid health HTTP path");
    if (hc.host) {
        // The validator's own error is passed on unchanged. It runs before the header check, so
        // its message wins when both would fail.
        if (auto host = request_host(*hc.host); !host) return base::fail(std::move(host).error());
        if (!valid_header_value(*hc.host)) return base::fail("failed to parse header value");
    }

    // An absent value is skipped, but a present 0 is refused, so 0 cannot stand for "inherit".
    if (passive_health.fall && !in_range(*passive_health.fall, 1, 20))
        return base::fail("passive health fall must be 1..20");
    if (passive_health.rise && !in_range(*passive_health.rise, 1, 20))
        return base::fail("passive health rise must be 1..20");

    if (!in_range(keepalive.idle_timeout_seconds, 1, 3600) || !in_range(keepalive.tcp_keepalive_seconds, 1, 3600) ||
        !in_range(keepalive.max_idle_per_host, 1, 64))
        return base::fail("invalid keepalive limits");

    if (retry.max_retries > 3) return base::fail("retry max_retries must be 0..3");
    // An empty list passes. Once the flag is false it stays false, so an oversized list and a
    // status such as 404 end in the same message.
    bool statuses_ok = retry.retry_statuses.size() <= 8;
    for (std::uint16_t status : retry.retry_statuses) statuses_ok = statuses_ok && in_range(status, 500, 599);
    if (!statuses_ok) return base::fail("retry_statuses must contain at most 8 HTTP 5xx status codes");

    if (slow_start_seconds > 300) return base::fail("slow_start_seconds must be 0..300");
    if (!in_range(sticky.ttl_seconds, 60, 604'800)) return base::fail("sticky ttl_seconds must be 60..604800");
    if (sticky.cookie_name) {
        if (!valid_cookie_name(*sticky.cookie_name))
            return base::fail("affinity cookie name must use 1..96 ASCII letters, numbers, underscores or hyphens");
        // The comparison ignores ASCII case, so a variant such as "Zelgate_Session" is refused
        // too.
        if (base::iequals_ascii(*sticky.cookie_name, kAdminSessionCookie))
            return base::fail("affinity cannot use the administrator session cookie name");
    }
    return {};
}

}  // namespace balance
