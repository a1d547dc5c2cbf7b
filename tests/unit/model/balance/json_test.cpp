// The JSON form of the `load_balancing` record: every reader flavour, exact refusals, and the
// written forms.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "json/read.h"
#include "json/value.h"
#include "json/write.h"
#include "model/balance/settings.h"
#include "support/json_flavours.h"

namespace {

using balance::Settings;

using json_flavours::Refusal;

// One row of the read table. An accepted row states only how the result differs from the defaults,
// yet the whole record is compared, so a text that disturbs some other member fails too.
struct Case {
    const char* name;
    std::string text;
    std::function<void(Settings&)> expected;  // applied to the defaults; unused when refused
    // An empty optional, written {} at the end of a row, means the text must be accepted.
    std::optional<Refusal> refusal;
};

void check_case(const Case& c) {
    // Adds the row name to failures reported inside the helpers, which would otherwise not show
    // which row was running.
    SCOPED_TRACE(c.name);
    // Returns before expected is used. Refused rows leave that function empty, and calling an
    // empty std::function throws.
    if (c.refusal) return json_flavours::expect_refused<Settings>(c.text, *c.refusal);
    Settings expected;
    c.expected(expected);
    json_flavours::expect_reads(c.text, expected);
}

// The shared tail of the unknown-field message, with the keys in the order they are written. A key
// added to, removed from or moved within the top-level record has to be changed here as well.
constexpr const char* kSettingsKeys =
    "one of `algorithm`, `health_check`, `passive_health`, `keepalive`, `retry`, `sticky`, `slow_start_seconds`";

// Missing keys keep their defaults at each level, so setting only the health check mode leaves its
// other members alone. Null is accepted for the optional host, fall and rise, but refused for a
// sub-record or for the path, and an empty host is not the same as an absent one.
TEST(BalanceJson, ReadTable) {
    // A refusal lists the message, the text position, the member path and, where it differs, the
    // outcome for an already parsed value. In {"retry":{"max_retries":256}} the number fills
    // columns 25 to 27, and the position is its last digit. In the document-order row the text
    // stops at the bad mode, which comes first, while the parsed value reports bogus, whose key
    // sorts before sticky.
    const std::vector<Case> cases = {
        {"empty object", "{}", [](Settings&) {}, {}},
        {"empty sub-records",
         R"({"health_check":{},"passive_health":{},"keepalive":{},"retry":{},"sticky":{}})",
         [](Settings&) {},
         {}},
        {"empty array", "[]", [](Settings&) {}, {}},
        {"passive enabled only",
         R"({"passive_health":{"enabled":true}})",
         [](Settings& s) { s.passive_health.enabled = true; },
         {}},
        {"http mode only",
         R"({"health_check":{"mode":"http"}})",
         [](Settings& s) { s.health_check.mode = balance::HealthMode::http; },
         {}},
        {"null host is absent", R"({"health_check":{"host":null}})", [](Settings&) {}, {}},
        {"empty host kept", R"({"health_check":{"host":""}})", [](Settings& s) { s.health_check.host = ""; }, {}},
        {"null passive fall/rise",
         R"({"passive_health":{"fall":null,"rise":7}})",
         [](Settings& s) { s.passive_health.rise = 7; },
         {}},
        {"empty retry statuses kept",
         R"({"retry":{"retry_statuses":[]}})",
         [](Settings& s) { s.retry.retry_statuses.clear(); },
         {}},
        {"widths at their limits",
         R"({"retry":{"max_retries":255},"health_check":{"fall":65535,"interval_ms":18446744073709551615},)"
         R"("keepalive":{"max_idle_per_host":18446744073709551615}})",
         [](Settings& s) {
             // The largest values that fit: 255 for u8, 65535 for u16 and 2^64 - 1 for the 64-bit
             // members. The overflow rows further down show 256 and 65536 being refused.
             s.retry.max_retries = 255;
             s.health_check.fall = 65535;
             // The u suffix is needed because the number fits no signed 64-bit type. It also shows
             // that integers are not read through a double, which has 53 bits of precision and
             // would round this value.
             s.health_check.interval_ms = 18446744073709551615u;
             s.keepalive.max_idle_per_host = 18446744073709551615u;
         },
         {}},
        {"array form", R"(["ip_hash"])", [](Settings& s) { s.algorithm = balance::Algorithm::ip_hash; }, {}},
        {"full array form",
         R"(["round_robin",{},{},{},{},["cookie","aff",60],0])",
         [](Settings& s) {
             // Array elements are matched by position, in the order algorithm, health_check,
             // passive_health, keepalive, retry, sticky, slow_start_seconds. The four empty
             // objects leave their records at the defaults.
             s.algorithm = balance::Algorithm::round_robin;
             // The nested record uses the array form as well, which shows that the two forms can
             // be mixed in one document.
             s.sticky = {balance::StickyMode::cookie, "aff", 60};
             // The default is 10, so this row also shows that a zero is stored and not taken for a
             // missing value.
             s.slow_start_seconds = 0;
         },
         {}},
        {"enumeration as one-key object",
         R"({"algorithm":{"ip_hash":null},"health_check":{"mode":{"http":null}}})",
         [](Settings& s) {
             // {"ip_hash":null} means the same as the string "ip_hash". Only null may stand beside
             // the name: the refusal rows turn down {"http":1} and an object without a key.
             s.algorithm = balance::Algorithm::ip_hash;
             s.health_check.mode = balance::HealthMode::http;
         },
         {}},
        {"every sticky mode",
         R"({"sticky":{"mode":"ip_hash"}})",
         [](Settings& s) { s.sticky.mode = balance::StickyMode::ip_hash; },
         {}},
        {"key outside its record",
         R"({"interval_ms":1})",
         {},
         Refusal{std::string("unknown field `interval_ms`, expected ") + kSettingsKeys,
                 "line 1 column 14",
                 "interval_ms",
                 {}}},
        {"capitalised key",
         R"({"Algorithm":"x"})",
         {},
         Refusal{
             std::string("unknown field `Algorithm`, expected ") + kSettingsKeys, "line 1 column 12", "Algorithm", {}}},
        {"capitalised mode",
         R"({"health_check":{"mode":"HTTP"}})",
         {},
         Refusal{"unknown variant `HTTP`, expected one of `off`, `tcp`, `http`",
                 "line 1 column 30",
                 "health_check.mode",
                 {}}},
        {"capitalised algorithm",
         R"({"algorithm":"ROUND_ROBIN"})",
         {},
         Refusal{"unknown variant `ROUND_ROBIN`, expected one of `round_robin`, `least_connections`, "
                 "`least_traffic`, `adaptive`, `ip_hash`",
                 "line 1 column 26",
                 "algorithm",
                 {}}},
        {"null sub-record",
         R"({"health_check":null})",
         {},
         Refusal{"invalid type: null, expected struct HealthCheck", "line 1 column 20", "health_check", {}}},
        {"null required string",
         R"({"health_check":{"path":null}})",
         {},
         Refusal{"invalid type: null, expected a string", "line 1 column 28", "health_check.path", {}}},
        {"u8 overflow",
         R"({"retry":{"max_retries":256}})",
         {},
         Refusal{"invalid value: integer `256`, expected u8", "line 1 column 27", "retry.max_retries", {}}},
        {"u16 overflow",
         R"({"health_check":{"fall":65536}})",
         {},
         Refusal{"invalid value: integer `65536`, expected u16", "line 1 column 29", "health_check.fall", {}}},
        {"optional u16 overflow",
         R"({"passive_health":{"fall":null,"rise":70000}})",
         {},
         Refusal{"invalid value: integer `70000`, expected u16", "line 1 column 43", "passive_health.rise", {}}},
        {"negative u64",
         R"({"health_check":{"interval_ms":-1}})",
         {},
         Refusal{"invalid value: integer `-1`, expected u64", "line 1 column 33", "health_check.interval_ms", {}}},
        {"negative usize",
         R"({"keepalive":{"max_idle_per_host":-1}})",
         {},
         Refusal{"invalid value: integer `-1`, expected usize", "line 1 column 36", "keepalive.max_idle_per_host", {}}},
        {"fractional u64",
         R"({"health_check":{"interval_ms":5000.0}})",
         {},
         Refusal{"invalid type: floating point `5000.0`, expected u64",
                 "line 1 column 37",
                 "health_check.interval_ms",
                 {}}},
        {"quoted number",
         R"({"health_check":{"interval_ms":"5000"}})",
         {},
         Refusal{"invalid type: string \"5000\", expected u64", "line 1 column 37", "health_check.interval_ms", {}}},
        {"status list element",
         R"({"retry":{"retry_statuses":[502,"503"]}})",
         {},
         Refusal{"invalid type: string \"503\", expected u16", "line 1 column 37", "retry.retry_statuses[1]", {}}},
        {"document order: bad mode before unknown key",
         R"({"sticky":{"mode":"sticky"},"bogus":1})",
         {},
         Refusal{"unknown variant `sticky`, expected one of `off`, `cookie`, `ip_hash`", "line 1 column 26",
                 "sticky.mode", std::string("unknown field `bogus`, expected ") + kSettingsKeys}},
        {"repeated key",
         R"({"algorithm":"round_robin","algorithm":"ip_hash"})",
         {},
         Refusal{"duplicate field `algorithm`", "line 1 column 38", "", json_flavours::kReads}},
        {"eight array elements",
         R"(["ip_hash",{},{},{},{},{},10,1])",
         {},
         Refusal{"trailing characters", "line 1 column 30", "", "invalid length 8, expected fewer elements in array"}},
        {"one-key object with a value",
         R"({"health_check":{"mode":{"http":1}}})",
         {},
         Refusal{"invalid type: integer `1`, expected unit", "line 1 column 33", "health_check.mode.http", {}}},
        {"enumeration as a number",
         R"({"health_check":{"mode":1}})",
         {},
         Refusal{"expected value", "line 1 column 25", "health_check.mode",
                 "invalid type: integer `1`, expected string or map"}},
        {"enumeration as an empty object",
         R"({"health_check":{"mode":{}}})",
         {},
         Refusal{"expected value", "line 1 column 26", "health_check.mode",
                 "invalid value: map, expected map with a single key"}},
        {"record as a string",
         R"("x")",
         {},
         Refusal{"invalid type: string \"x\", expected struct Settings", "line 1 column 3", "", {}}},
    };
    // Each row runs in its own call, so a fatal assertion in one leaves only that call and the
    // remaining rows still run.
    for (const auto& c : cases) check_case(c);
}

// A record far from the defaults, for the round trip. The distance matters: a member the writer
// dropped would be read back as its default, and the loss would go unnoticed if the sample held
// that same value.
Settings sample() {
    Settings s;
    s.algorithm = balance::Algorithm::adaptive;
    // The values follow declaration order: mode, path, host, interval, timeout, slow response,
    // fall, rise, lowest and highest status. Many neighbours are plain numbers, so swapping two
    // would still compile. The quotes in the path make the writer escape them.
    s.health_check = {balance::HealthMode::http, "/health?x=\"1\"", "app.internal:8080", 1000, 500, 0, 5, 4, 204, 204};
    // fall holds a number and rise is absent, so one record carries an optional member in both
    // states.
    s.passive_health = {true, false, true, false, true, true, 7, std::nullopt};
    s.keepalive = {false, 90, 16, 45};
    // The empty list must come back empty and not as the default 502, 503, 504.
    s.retry = {3, false, true, {}};
    // The cookie name holds a backslash, which JSON has to escape, and a letter outside ASCII.
    s.sticky = {balance::StickyMode::cookie, "aff\\\u00e9", 120};
    s.slow_start_seconds = 0;
    return s;
}

TEST(BalanceJson, RoundTripEveryForm) {
    json_flavours::expect_round_trip(Settings{});
    json_flavours::expect_round_trip(sample());
}

// The count includes the sub-records' own keys: 7 at the top level, then 10 in health_check, 8 in
// passive_health, 4 in keepalive, 4 in retry and 3 in sticky, which makes 36.
TEST(BalanceJson, CompactDefaultsCarryAllThirtySixKeys) {
    // Pins the default values as well as the key order, so changing a default in the model breaks
    // this text on purpose. Absent optionals appear as null and are not left out.
    EXPECT_EQ(json::to_compact(Settings{}),
              R"({"algorithm":"least_connections","health_check":{"mode":"tcp","path":"/","host":null,)"
              R"("interval_ms":5000,"timeout_ms":2000,"slow_response_ms":1500,"fall":3,"rise":2,)"
              R"("expected_status_min":200,"expected_status_max":399},"passive_health":{"enabled":false,)"
              R"("count_connect_errors":true,"count_timeouts":true,"count_io_errors":true,"count_http_5xx":true,)"
              R"("count_slow_responses":false,"fall":null,"rise":null},"keepalive":{"enabled":true,)"
              R"("idle_timeout_seconds":30,"max_idle_per_host":4,"tcp_keepalive_seconds":30},"retry":{"max_retries":1,)"
              R"("retry_connect_errors":true,"retry_timeouts":true,"retry_statuses":[502,503,504]},)"
              R"("sticky":{"mode":"off","cookie_name":null,"ttl_seconds":3600},"slow_start_seconds":10})");
}

TEST(BalanceJson, WrittenForms) {
    Settings s;
    s.algorithm = balance::Algorithm::ip_hash;
    s.retry.retry_statuses.clear();
    const std::string compact = json::to_compact(s);
    EXPECT_NE(compact.find(R"("algorithm":"ip_hash")"), std::string::npos);
    // The cleared list must be written out as []; if the key were omitted, reading the text would
    // bring the default statuses back.
    EXPECT_NE(compact.find(R"("retry_statuses":[])"), std::string::npos);

    // The value form orders members by key; the text forms keep declaration order.
    const boost::json::object tree = json::to_value(s).as_object();
    std::vector<std::string> keys;
    for (const auto& member : tree) keys.emplace_back(member.key());
    // Compares the complete key list, so an extra or missing member fails as surely as a wrong
    // order. sticky comes last here, whereas slow_start_seconds is last in the text form.
    EXPECT_EQ(keys, (std::vector<std::string>{"algorithm", "health_check", "keepalive", "passive_health", "retry",
                                              "slow_start_seconds", "sticky"}));
    std::vector<std::string> passive;
    // Kept in a named value because as_object() refers into it; calling it on a temporary in the
    // loop header could leave the loop walking a destroyed object.
    const boost::json::value passive_tree = json::to_value(s.passive_health);
    for (const auto& member : passive_tree.as_object()) passive.emplace_back(member.key());
    EXPECT_EQ(passive, (std::vector<std::string>{"count_connect_errors", "count_http_5xx", "count_io_errors",
                                                 "count_slow_responses", "count_timeouts", "enabled", "fall", "rise"}));
    // An absent optional stays in the tree as a null member, and at() would throw if the key had
    // been dropped.
    EXPECT_TRUE(tree.at("passive_health").as_object().at("fall").is_null());

    // Nothing above changed sticky, so this shows its defaults, and also that a sub-record can be
    // written on its own, with its members in declaration order.
    const std::string pretty = json::to_pretty(s.sticky);
    EXPECT_EQ(pretty, "{\n  \"mode\": \"off\",\n  \"cookie_name\": null,\n  \"ttl_seconds\": 3600\n}");
}

}  // namespace
