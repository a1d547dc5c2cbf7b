// Validation of the `load_balancing` record: every limit at its edge, rule order, and the fact
// that modes never switch a rule off.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "model/balance/settings.h"

namespace {

// A stand-in for the request-host check.
base::Result<std::string> fake_request_host(std::string_view value) {
    // The two refusals carry different texts so that a row can tell which branch answered:
    // "user@app" ends here, while "" falls through to the next check. The table expects both texts
    // back unchanged from validate.
    if (value.find('@') != std::string_view::npos) return base::fail("invalid Host");
    if (value.empty()) return base::fail("invalid Host authority");
    return std::string(value);
}

// One table row. The change function edits a default-constructed record, so a row sets just the
// values it cares about and leans on the defaults for the rest. Altering a default can therefore
// change what a row proves.
struct Case {
    const char* name;
    std::function<void(balance::Settings&)> change;
    const char* error;  // nullptr: valid
};

constexpr const char* kInterval = "health interval_ms must be 250..300000";
// One text covers two conditions. A timeout of 49 fails the absolute range, while 3000 against an
// interval of 2000 is within the range but fails the relation to the interval.
constexpr const char* kTimeout = "health timeout_ms must be 50..60000 and <= interval_ms";
// Zero is exempt from the comparison. Against the default timeout of 2000, the values 0 and 2000
// pass and 2001 fails.
constexpr const char* kSlow = "slow_response_ms must be 0 (off) or <= timeout_ms";
constexpr const char* kFallRise = "health fall/rise must be 1..20";
constexpr const char* kStatus = "invalid health HTTP status range";
constexpr const char* kPath = "invalid health HTTP path";
constexpr const char* kKeepalive = "invalid keepalive limits";
constexpr const char* kRetries = "retry max_retries must be 0..3";
// The count includes repeats, so eight copies of 502 pass and nine are refused. 499 and 600 fail
// on the range and get the same text.
constexpr const char* kStatuses = "retry_statuses must contain at most 8 HTTP 5xx status codes";
constexpr const char* kSlowStart = "slow_start_seconds must be 0..300";
constexpr const char* kTtl = "sticky ttl_seconds must be 60..604800";
constexpr const char* kCookie = "affinity cookie name must use 1..96 ASCII letters, numbers, underscores or hyphens";
// The comparison ignores case but covers the whole name: the upper-case spelling is refused, while
// the same name with a digit appended is accepted.
constexpr const char* kAdminCookie = "affinity cannot use the administrator session cookie name";

TEST(BalanceValidate, Table) {
    // The host rows with a control byte or DEL contain no '@' and are not empty, so the fake host
    // check would accept them; their header value error has to come from validate itself. Path
    // lengths include the leading slash: 1 + 1023 = 1024 passes and 1 + 1024 = 1025 fails.
    const std::vector<Case> cases = {
        {"defaults", [](auto&) {}, nullptr},
        {"interval 250",
         [](auto& s) {
             // All three values move together because the default timeout of 2000 would exceed an
             // interval of 250, and the default slow limit of 1500 would exceed a timeout of 250.
             // The row also shows that equality passes in both comparisons.
             s.health_check.interval_ms = 250;
             s.health_check.timeout_ms = 250;
             s.health_check.slow_response_ms = 250;
         },
         nullptr},
        {"interval 300000", [](auto& s) { s.health_check.interval_ms = 300'000; }, nullptr},
        {"interval 249", [](auto& s) { s.health_check.interval_ms = 249; }, kInterval},
        {"interval 300001", [](auto& s) { s.health_check.interval_ms = 300'001; }, kInterval},
        {"interval 100 with mode off",
         [](auto& s) {
             s.health_check.mode = balance::HealthMode::off;
             // The default timeout of 2000 is now above the interval as well, so this row also
             // needs the interval range to be checked before the timeout.
             s.health_check.interval_ms = 100;
         },
         kInterval},
        {"timeout 50",
         [](auto& s) {
             // The slow limit has to be turned off here, since its default of 1500 is above a
             // timeout of 50 and would make a valid timeout fail on another rule.
             s.health_check.timeout_ms = 50;
             s.health_check.slow_response_ms = 0;
         },
         nullptr},
        {"timeout 49",
         [](auto& s) {
             // Turning the slow limit off leaves the timeout as the one broken value, so the
             // result does not depend on the order of those two rules.
             s.health_check.timeout_ms = 49;
             s.health_check.slow_response_ms = 0;
         },
         kTimeout},
        {"timeout 60000",
         [](auto& s) {
             // The interval has to rise first in step with the timeout, because its default of
             // 5000 would refuse 60000 on the relation between them.
             s.health_check.interval_ms = 60'000;
             s.health_check.timeout_ms = 60'000;
         },
         nullptr},
        {"timeout 60001",
         [](auto& s) {
             // An interval of 70000 keeps the timeout below it, so the refusal can come just from
             // the absolute upper limit of 60000.
             s.health_check.interval_ms = 70'000;
             s.health_check.timeout_ms = 60'001;
         },
         kTimeout},
        {"timeout equal interval",
         [](auto& s) {
             s.health_check.interval_ms = 2000;
             s.health_check.timeout_ms = 2000;
         },
         nullptr},
        {"timeout above interval",
         [](auto& s) {
             // 3000 lies within 50..60000, and the default slow limit of 1500 still fits below it,
             // which leaves the relation to the interval as the sole cause.
             s.health_check.interval_ms = 2000;
             s.health_check.timeout_ms = 3000;
         },
         kTimeout},
        {"slow 0", [](auto& s) { s.health_check.slow_response_ms = 0; }, nullptr},
        {"slow equal timeout", [](auto& s) { s.health_check.slow_response_ms = 2000; }, nullptr},
        {"slow above timeout", [](auto& s) { s.health_check.slow_response_ms = 2001; }, kSlow},
        {"fall 0", [](auto& s) { s.health_check.fall = 0; }, kFallRise},
        {"fall 20", [](auto& s) { s.health_check.fall = 20; }, nullptr},
        {"fall 21", [](auto& s) { s.health_check.fall = 21; }, kFallRise},
        {"rise 0", [](auto& s) { s.health_check.rise = 0; }, kFallRise},
        {"rise 21", [](auto& s) { s.health_check.rise = 21; }, kFallRise},
        {"status min 99", [](auto& s) { s.health_check.expected_status_min = 99; }, kStatus},
        {"status min 100", [](auto& s) { s.health_check.expected_status_min = 100; }, nullptr},
        {"status max 600", [](auto& s) { s.health_check.expected_status_max = 600; }, kStatus},
        {"status max 599", [](auto& s) { s.health_check.expected_status_max = 599; }, nullptr},
        {"status min above max",
         [](auto& s) {
             // Both numbers are acceptable bounds on their own; it is their order, 300 above 299,
             // that is refused.
             s.health_check.expected_status_min = 300;
             s.health_check.expected_status_max = 299;
         },
         kStatus},
        {"status min equal max",
         [](auto& s) {
             // The range is inclusive at both ends, so equal bounds describe exactly one accepted
             // status.
             s.health_check.expected_status_min = 204;
             s.health_check.expected_status_max = 204;
         },
         nullptr},
        {"path empty", [](auto& s) { s.health_check.path = ""; }, kPath},
        {"path relative", [](auto& s) { s.health_check.path = "health"; }, kPath},
        {"path double slash", [](auto& s) { s.health_check.path = "//health"; }, kPath},
        {"path space", [](auto& s) { s.health_check.path = "/he alth"; }, kPath},
        {"path hash", [](auto& s) { s.health_check.path = "/health#x"; }, kPath},
        {"path tab", [](auto& s) { s.health_check.path = "/a\tb"; }, kPath},
        {"path DEL", [](auto& s) { s.health_check.path = "/a\x7f"; }, kPath},
        {"path query", [](auto& s) { s.health_check.path = "/health?full=1"; }, nullptr},
        {"path utf-8", [](auto& s) { s.health_check.path = "/gesundheit/\xc3\xbc"; }, nullptr},
        {"path 1024", [](auto& s) { s.health_check.path = "/" + std::string(1023, 'a'); }, nullptr},
        {"path 1025", [](auto& s) { s.health_check.path = "/" + std::string(1024, 'a'); }, kPath},
        {"host ok", [](auto& s) { s.health_check.host = "app.internal:8080"; }, nullptr},
        {"host refused by host check", [](auto& s) { s.health_check.host = "user@app"; }, "invalid Host"},
        {"host empty", [](auto& s) { s.health_check.host = ""; }, "invalid Host authority"},
        {"host control byte", [](auto& s) { s.health_check.host = "app\x01"; }, "failed to parse header value"},
        {"host DEL", [](auto& s) { s.health_check.host = "app\x7f"; }, "failed to parse header value"},
        {"passive fall 0", [](auto& s) { s.passive_health.fall = 0; }, "passive health fall must be 1..20"},
        {"passive fall 20", [](auto& s) { s.passive_health.fall = 20; }, nullptr},
        {"passive fall 21", [](auto& s) { s.passive_health.fall = 21; }, "passive health fall must be 1..20"},
        {"passive rise 1", [](auto& s) { s.passive_health.rise = 1; }, nullptr},
        {"passive rise 21", [](auto& s) { s.passive_health.rise = 21; }, "passive health rise must be 1..20"},
        {"passive fall checked before rise",
         [](auto& s) {
             // Both values are out of range, and the expected text names fall alone, which fixes
             // the order of the two checks.
             s.passive_health.fall = 0;
             s.passive_health.rise = 0;
         },
         "passive health fall must be 1..20"},
        {"idle timeout 0", [](auto& s) { s.keepalive.idle_timeout_seconds = 0; }, kKeepalive},
        {"idle timeout 3600", [](auto& s) { s.keepalive.idle_timeout_seconds = 3600; }, nullptr},
        {"idle timeout 3601", [](auto& s) { s.keepalive.idle_timeout_seconds = 3601; }, kKeepalive},
        {"tcp keepalive 0", [](auto& s) { s.keepalive.tcp_keepalive_seconds = 0; }, kKeepalive},
        {"tcp keepalive 3601", [](auto& s) { s.keepalive.tcp_keepalive_seconds = 3601; }, kKeepalive},
        {"max idle 0 while disabled",
         [](auto& s) {
             s.keepalive.enabled = false;
             s.keepalive.max_idle_per_host = 0;
         },
         kKeepalive},
        {"max idle 64", [](auto& s) { s.keepalive.max_idle_per_host = 64; }, nullptr},
        {"max idle 65", [](auto& s) { s.keepalive.max_idle_per_host = 65; }, kKeepalive},
        {"retries 3", [](auto& s) { s.retry.max_retries = 3; }, nullptr},
        {"retries 4", [](auto& s) { s.retry.max_retries = 4; }, kRetries},
        {"statuses empty", [](auto& s) { s.retry.retry_statuses = {}; }, nullptr},
        {"statuses repeats", [](auto& s) { s.retry.retry_statuses = {500, 599, 599}; }, nullptr},
        {"status 499", [](auto& s) { s.retry.retry_statuses = {499}; }, kStatuses},
        {"status 600", [](auto& s) { s.retry.retry_statuses = {600}; }, kStatuses},
        {"eight statuses", [](auto& s) { s.retry.retry_statuses = std::vector<std::uint16_t>(8, 502); }, nullptr},
        {"nine statuses", [](auto& s) { s.retry.retry_statuses = std::vector<std::uint16_t>(9, 502); }, kStatuses},
        {"slow start 300", [](auto& s) { s.slow_start_seconds = 300; }, nullptr},
        {"slow start 301", [](auto& s) { s.slow_start_seconds = 301; }, kSlowStart},
        {"ttl 59 with sticky off", [](auto& s) { s.sticky.ttl_seconds = 59; }, kTtl},
        {"ttl 60", [](auto& s) { s.sticky.ttl_seconds = 60; }, nullptr},
        {"ttl 604800", [](auto& s) { s.sticky.ttl_seconds = 604'800; }, nullptr},
        {"ttl 604801", [](auto& s) { s.sticky.ttl_seconds = 604'801; }, kTtl},
        {"cookie empty", [](auto& s) { s.sticky.cookie_name = ""; }, kCookie},
        {"cookie 96", [](auto& s) { s.sticky.cookie_name = std::string(96, 'a'); }, nullptr},
        {"cookie 97", [](auto& s) { s.sticky.cookie_name = std::string(97, 'a'); }, kCookie},
        {"cookie dot", [](auto& s) { s.sticky.cookie_name = "a.b"; }, kCookie},
        {"cookie chars", [](auto& s) { s.sticky.cookie_name = "Az09_-"; }, nullptr},
        {"admin cookie upper case", [](auto& s) { s.sticky.cookie_name = "ZELGATE_SESSION"; }, kAdminCookie},
        {"admin cookie with digit", [](auto& s) { s.sticky.cookie_name = "zelgate_session1"; }, nullptr},
        {"first rule wins",
         [](auto& s) {
             // Three rules are broken at once: the interval range, the default timeout of 2000
             // against an interval of 1, and the sticky lifetime. The expected chain holds a
             // single entry, so validate has to stop at the first failure instead of collecting
             // them.
             s.health_check.interval_ms = 1;
             s.sticky.ttl_seconds = 1;
         },
         kInterval},
    };
    for (const auto& c : cases) {
        // Adds the row name to each failure reported in this iteration, since the line number is
        // the same for all rows.
        SCOPED_TRACE(c.name);
        // A fresh record per row keeps one row's edits from leaking into the next.
        balance::Settings settings;
        c.change(settings);
        auto status = settings.validate(fake_request_host);
        if (!c.error) {
            // GoogleTest evaluates the streamed message just when the expectation fails, so
            // error() is not called on a successful status.
            EXPECT_TRUE(status) << status.error().joined();
        } else {
            // ASSERT leaves the whole test, so a row that passes wrongly also stops the later rows
            // from running. It has to come before error() is read below.
            ASSERT_FALSE(status);
            // The whole chain is compared, not just its outer message, so wrapping a rule's error
            // in extra context would fail here.
            EXPECT_EQ(status.error().chain(), std::vector<std::string>{c.error});
        }
    }
}

TEST(BalanceSettings, Defaults) {
    const balance::Settings s;
    EXPECT_EQ(s.algorithm, balance::Algorithm::least_connections);
    EXPECT_EQ(s.health_check.mode, balance::HealthMode::tcp);
    EXPECT_EQ(s.health_check.path, "/");
    // Unset is different from empty: the default record validates without a host, while the table
    // refuses an explicit "".
    EXPECT_FALSE(s.health_check.host);
    // The table builds on the next three values. Its slow limit rows, for example, use 2000 and
    // 2001 because the default timeout is 2000.
    EXPECT_EQ(s.health_check.interval_ms, 5000u);
    EXPECT_EQ(s.health_check.timeout_ms, 2000u);
    EXPECT_EQ(s.health_check.slow_response_ms, 1500u);
    EXPECT_EQ(s.health_check.fall, 3);
    EXPECT_EQ(s.health_check.rise, 2);
    EXPECT_EQ(s.health_check.expected_status_min, 200);
    EXPECT_EQ(s.health_check.expected_status_max, 399);
    EXPECT_FALSE(s.passive_health.enabled);
    EXPECT_TRUE(s.passive_health.count_connect_errors && s.passive_health.count_timeouts &&
                s.passive_health.count_io_errors && s.passive_health.count_http_5xx);
    EXPECT_FALSE(s.passive_health.count_slow_responses);
    // Both are unset, not zero. The table accepts the default record but refuses an explicit 0 for
    // fall.
    EXPECT_FALSE(s.passive_health.fall || s.passive_health.rise);
    EXPECT_TRUE(s.keepalive.enabled);
    EXPECT_EQ(s.keepalive.idle_timeout_seconds, 30u);
    EXPECT_EQ(s.keepalive.max_idle_per_host, 4u);
    EXPECT_EQ(s.keepalive.tcp_keepalive_seconds, 30u);
    EXPECT_EQ(s.retry.max_retries, 1);
    EXPECT_TRUE(s.retry.retry_connect_errors && s.retry.retry_timeouts);
    // The extra parentheses keep the commas inside the braces from being read as separate macro
    // arguments.
    EXPECT_EQ(s.retry.retry_statuses, (std::vector<std::uint16_t>{502, 503, 504}));
    EXPECT_EQ(s.sticky.mode, balance::StickyMode::off);
    // Here too, unset passes validation while an empty name is refused.
    EXPECT_FALSE(s.sticky.cookie_name);
    EXPECT_EQ(s.sticky.ttl_seconds, 3600u);
    EXPECT_EQ(s.slow_start_seconds, 10u);
}

}  // namespace
