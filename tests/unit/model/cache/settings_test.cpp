// Validation of the `cache` section and resolution of a vhost's overrides.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "model/cache/overrides.h"
#include "model/cache/settings.h"
#include "support/numbered.h"

namespace {

// One row of the validation table. The change edits a default-constructed Settings, and error is
// the whole text validate() must then report. Because the defaults are valid, a row that alters
// one field tests that field alone. Rows altering two fields either check which limit is reported
// first or keep a second limit satisfied.
struct Case {
    const char* name;
    std::function<void(cache::Settings&)> change;
    const char* error;  // nullptr: valid
};

// These texts are compared in full with the error the validator returns, so rewording a message or
// moving a limit there means changing the constant and its boundary rows here.
constexpr const char* kMaxBytes = "cache.max_bytes must be 64 KiB..1 GiB";
// One text covers two rules, the absolute range and the relation to max_bytes. So 1023 and
// max_bytes + 1 both end in this message, while a value equal to max_bytes is valid.
constexpr const char* kObject = "cache.max_object_bytes must be 1 KiB..1 GiB and no larger than max_bytes";
constexpr const char* kEntries = "cache.max_entries must be 1..16384";
// This limit is enforced even when nothing else in the record is changed. The upper bound is 2^40
// = 1'099'511'627'776, which does not fit in 32 bits, so the field has to stay 64 bits wide.
constexpr const char* kColdBytes = "cache.cold_max_bytes must be 64 KiB..1 TiB";
constexpr const char* kColdEntries = "cache.cold_max_entries must be 1..1000000";
constexpr const char* kGcInterval = "cache.cold_gc_interval_seconds must be 5..86400";
constexpr const char* kGcDelete = "cache.cold_gc_max_delete must be 1..10000";
// 604800 seconds is seven days, the same span that bounds the maximum TTL and the refresh lead
// time; the hot limit below reaches 30 days, 2592000 seconds.
constexpr const char* kColdAfter = "cache.cold_after_seconds must be 5..604800";
constexpr const char* kColdHot = "cache.cold_max_hot_seconds must be 5..2592000";
// Components are judged whole: "..cache/cold." passes, but any ".." component fails. Repeated or
// trailing slashes and an inner "." are tolerated, while a leading "." is not. Length may reach
// 256 characters. Names the data directory already uses are refused as the first component only,
// so "certs/cold" and "geoip//x/" fail but "cache/certs" and "certs2" pass. The -journal, -wal and
// -shm names are the companion files SQLite keeps beside its database.
constexpr const char* kColdPath = "cache.cold_path must be a simple relative path inside the data directory";
// Shared by the seven-day ceiling and the comparison of the two TTLs. A default equal to the
// maximum is valid and one second more is not; a maximum of 0 with the default left alone also
// ends here.
constexpr const char* kTtl = "cache TTL must be at most seven days; default TTL cannot exceed maximum";
// The count is checked before any entry is looked at: 65 entries that are all malformed still give
// this message and not the one about form.
constexpr const char* kPrefixCount = "at most 64 cache bypass prefixes";
// A prefix may have 512 characters including its leading slash, and a lone "/" is valid. Percent
// escapes such as "/%41" are refused, as are doubled slashes. Dot segments and spaces fail with
// different texts, written out in their rows, so not every malformed prefix ends in this message.
constexpr const char* kPrefix = "cache bypass prefixes must be normalized absolute paths";
constexpr const char* kExtCount = "at most 64 static cache extensions";
constexpr const char* kExt = "static cache extensions must be 1..16 ASCII letters or numbers without a dot";
// Comparison ignores case, so "js" and "JS" collide. Entries are taken in order, each checked for
// form and for repetition before the next: {"css", "css", ".x"} stops at the second entry with
// this message, while {"css", ".x", "css"} stops at ".x" with the one about form.
constexpr const char* kExtDup = "duplicate static cache extension";
constexpr const char* kCollapse = "cache.collapse_wait_timeout_ms must be 10..60000";
constexpr const char* kStatusCount = "cache.stale_if_error_statuses supports at most 32 statuses";
// The accepted range is 500 to 599, with 499 and 600 as the nearest rejected values. An empty list
// is valid.
constexpr const char* kStatus = "cache.stale_if_error_statuses must contain HTTP 5xx status codes";
constexpr const char* kStatusDup = "duplicate stale-if-error HTTP status";
constexpr const char* kBefore = "cache.proactive_refresh_before_expiry_seconds must be 1..604800";
// Zero is a valid percentage, unlike the lead time and the inflight limit on either side, which
// both start at 1.
constexpr const char* kPercent = "cache.proactive_refresh_percent must be 0..100";
constexpr const char* kInflight = "cache.proactive_refresh_max_inflight must be 1..64";

// Returns n consecutive codes from 500, so 32 gives 500..531 and 33 gives 500..532. They are
// distinct and stay within 5xx up to n = 100, which leaves the list's length as the only thing the
// count rows can fail on.
std::vector<std::uint16_t> statuses(std::size_t n) {
    std::vector<std::uint16_t> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint16_t>(500 + i));
    return out;
}

// Applies each row to fresh defaults and compares the outcome of validate(). Numeric limits are
// mostly probed at the last accepted value and one step beyond, so a comparison changed from < to
// <= shows up as a single failing row.
TEST(CacheValidate, Table) {
    // The table is written as data so that a new limit needs only new rows. The generic lambdas
    // take the Settings reference from the type of Case::change.
    const std::vector<Case> cases = {
        {"defaults", [](auto&) {}, nullptr},
        {"max_bytes 65535",
         [](auto& s) {
             s.max_bytes = 65'535;
             // The object limit defaults to 1 MiB, far above 65535. Lowering it here leaves
             // max_bytes as the only broken limit in this row.
             s.max_object_bytes = 1024;
         },
         kMaxBytes},
        {"max_bytes 65535 reported first",
         [](auto& s) {
             // Three rules are broken at once: max_bytes is one below 64 KiB, the untouched 1 MiB
             // object limit exceeds it, and max_entries is 0. Expecting only the first message
             // fixes max_bytes as the first of these checks.
             s.max_bytes = 65'535;
             s.max_entries = 0;
         },
         kMaxBytes},
        {"max_bytes 65536",
         [](auto& s) {
             s.max_bytes = 65'536;
             // The object limit has to come down with the total. Left at 1 MiB it would exceed 64
             // KiB and the row would fail with kObject, hiding whether 65536 itself is accepted.
             s.max_object_bytes = 65'536;
         },
         nullptr},
        {"max_bytes 1 GiB", [](auto& s) { s.max_bytes = 1'073'741'824; }, nullptr},
        {"max_bytes 1 GiB + 1", [](auto& s) { s.max_bytes = 1'073'741'825; }, kMaxBytes},
        {"object equal max_bytes", [](auto& s) { s.max_object_bytes = s.max_bytes; }, nullptr},
        {"object above max_bytes", [](auto& s) { s.max_object_bytes = s.max_bytes + 1; }, kObject},
        {"object 1024", [](auto& s) { s.max_object_bytes = 1024; }, nullptr},
        {"object 1023", [](auto& s) { s.max_object_bytes = 1023; }, kObject},
        {"entries 0 before gc delete 0",
         [](auto& s) {
             // Both zeros are invalid, yet only the message for max_entries is expected, so
             // validation stops at the first failure and checks this field before the garbage
             // collection limit.
             s.max_entries = 0;
             s.cold_gc_max_delete = 0;
         },
         kEntries},
        {"entries 16384", [](auto& s) { s.max_entries = 16'384; }, nullptr},
        {"entries 16385", [](auto& s) { s.max_entries = 16'385; }, kEntries},
        {"cold bytes 65535 while cold off", [](auto& s) { s.cold_max_bytes = 65'535; }, kColdBytes},
        {"cold bytes 1 TiB", [](auto& s) { s.cold_max_bytes = 1'099'511'627'776; }, nullptr},
        {"cold bytes 1 TiB + 1", [](auto& s) { s.cold_max_bytes = 1'099'511'627'777; }, kColdBytes},
        {"cold entries 0", [](auto& s) { s.cold_max_entries = 0; }, kColdEntries},
        {"cold entries 1000000", [](auto& s) { s.cold_max_entries = 1'000'000; }, nullptr},
        {"cold entries 1000001", [](auto& s) { s.cold_max_entries = 1'000'001; }, kColdEntries},
        {"gc interval 4", [](auto& s) { s.cold_gc_interval_seconds = 4; }, kGcInterval},
        {"gc interval 5", [](auto& s) { s.cold_gc_interval_seconds = 5; }, nullptr},
        {"gc interval 86401", [](auto& s) { s.cold_gc_interval_seconds = 86'401; }, kGcInterval},
        {"gc delete 10000", [](auto& s) { s.cold_gc_max_delete = 10'000; }, nullptr},
        {"gc delete 10001", [](auto& s) { s.cold_gc_max_delete = 10'001; }, kGcDelete},
        {"cold after 4", [](auto& s) { s.cold_after_seconds = 4; }, kColdAfter},
        {"cold after 604800", [](auto& s) { s.cold_after_seconds = 604'800; }, nullptr},
        {"cold after 604801", [](auto& s) { s.cold_after_seconds = 604'801; }, kColdAfter},
        {"cold hot 4", [](auto& s) { s.cold_max_hot_seconds = 4; }, kColdHot},
        {"cold hot 2592000", [](auto& s) { s.cold_max_hot_seconds = 2'592'000; }, nullptr},
        {"cold hot 2592001", [](auto& s) { s.cold_max_hot_seconds = 2'592'001; }, kColdHot},
        {"cold path repeated and trailing slash", [](auto& s) { s.cold_path = "cache//cold/"; }, nullptr},
        {"cold path inner dot", [](auto& s) { s.cold_path = "cache/./cold"; }, nullptr},
        {"cold path dotted name", [](auto& s) { s.cold_path = "..cache/cold."; }, nullptr},
        {"cold path empty", [](auto& s) { s.cold_path = ""; }, kColdPath},
        {"cold path lone dot", [](auto& s) { s.cold_path = "."; }, kColdPath},
        {"cold path leading dot", [](auto& s) { s.cold_path = "./cache"; }, kColdPath},
        {"cold path parent inside", [](auto& s) { s.cold_path = "cache/../cold"; }, kColdPath},
        {"cold path parent first", [](auto& s) { s.cold_path = "../cold"; }, kColdPath},
        {"cold path trailing parent", [](auto& s) { s.cold_path = "cache/.."; }, kColdPath},
        {"cold path absolute", [](auto& s) { s.cold_path = "/var/cache"; }, kColdPath},
        {"cold path 256", [](auto& s) { s.cold_path = std::string(256, 'c'); }, nullptr},
        {"cold path 257", [](auto& s) { s.cold_path = std::string(257, 'c'); }, kColdPath},
        {"cold path in the certificates", [](auto& s) { s.cold_path = "certs"; }, kColdPath},
        {"cold path below the certificates", [](auto& s) { s.cold_path = "certs/cold"; }, kColdPath},
        {"cold path below geoip after slashes", [](auto& s) { s.cold_path = "geoip//x/"; }, kColdPath},
        {"cold path the store", [](auto& s) { s.cold_path = "config.sqlite3"; }, kColdPath},
        {"cold path the store journal", [](auto& s) { s.cold_path = "config.sqlite3-journal/c"; }, kColdPath},
        {"cold path the write-ahead log", [](auto& s) { s.cold_path = "config.sqlite3-wal"; }, kColdPath},
        {"cold path the shared memory", [](auto& s) { s.cold_path = "config.sqlite3-shm"; }, kColdPath},
        {"cold path the lock", [](auto& s) { s.cold_path = "process.lock"; }, kColdPath},
        {"cold path the setup token", [](auto& s) { s.cold_path = "setup-token"; }, kColdPath},
        {"cold path the admin token", [](auto& s) { s.cold_path = "admin-token"; }, kColdPath},
        {"cold path the update marker", [](auto& s) { s.cold_path = ".managed-update"; }, kColdPath},
        {"cold path certs further down", [](auto& s) { s.cold_path = "cache/certs"; }, nullptr},
        {"cold path certs-like name", [](auto& s) { s.cold_path = "certs2"; }, nullptr},
        {"max ttl 0", [](auto& s) { s.max_ttl_seconds = 0; }, kTtl},
        {"max ttl 604800", [](auto& s) { s.max_ttl_seconds = 604'800; }, nullptr},
        {"max ttl 604801", [](auto& s) { s.max_ttl_seconds = 604'801; }, kTtl},
        {"default ttl equal max", [](auto& s) { s.default_ttl_seconds = s.max_ttl_seconds; }, nullptr},
        {"default ttl above max", [](auto& s) { s.default_ttl_seconds = s.max_ttl_seconds + 1; }, kTtl},
        {"prefix lone slash", [](auto& s) { s.bypass_prefixes = {"/"}; }, nullptr},
        {"prefixes ok", [](auto& s) { s.bypass_prefixes = {"/static/", "/api/docs"}; }, nullptr},
        {"prefix 512", [](auto& s) { s.bypass_prefixes = {"/" + std::string(511, 'p')}; }, nullptr},
        {"prefix 513", [](auto& s) { s.bypass_prefixes = {"/" + std::string(512, 'p')}; }, kPrefix},
        {"prefix empty", [](auto& s) { s.bypass_prefixes = {""}; }, kPrefix},
        {"prefix relative", [](auto& s) { s.bypass_prefixes = {"static/"}; }, kPrefix},
        {"prefix double slash", [](auto& s) { s.bypass_prefixes = {"/a//b"}; }, kPrefix},
        {"prefix escape", [](auto& s) { s.bypass_prefixes = {"/%41"}; }, kPrefix},
        {"prefix tilde escape", [](auto& s) { s.bypass_prefixes = {"/%7Euser"}; }, kPrefix},
        {"prefix dot segments", [](auto& s) { s.bypass_prefixes = {"/a/../b"}; }, "ambiguous path segments"},
        {"prefix single dot", [](auto& s) { s.bypass_prefixes = {"/a/./b"}; }, "ambiguous path segments"},
        {"prefix space", [](auto& s) { s.bypass_prefixes = {"/a b"}; }, "invalid path character"},
        {"second prefix bad", [](auto& s) { s.bypass_prefixes = {"/ok", "/a//b"}; }, kPrefix},
        {"64 prefixes", [](auto& s) { s.bypass_prefixes = support::numbered("/p", 64); }, nullptr},
        {"65 prefixes, all bad", [](auto& s) { s.bypass_prefixes = std::vector<std::string>(65, "bad"); },
         kPrefixCount},
        {"extensions empty", [](auto& s) { s.static_extensions = {}; }, nullptr},
        {"64 extensions", [](auto& s) { s.static_extensions = support::numbered("e", 64); }, nullptr},
        {"65 extensions", [](auto& s) { s.static_extensions = support::numbered("e", 65); }, kExtCount},
        {"extension 16", [](auto& s) { s.static_extensions = {std::string(16, 'x')}; }, nullptr},
        {"extension 17", [](auto& s) { s.static_extensions = {std::string(17, 'x')}; }, kExt},
        {"extension empty", [](auto& s) { s.static_extensions = {""}; }, kExt},
        {"extension dot", [](auto& s) { s.static_extensions = {".css"}; }, kExt},
        {"extension hyphen", [](auto& s) { s.static_extensions = {"tar-gz"}; }, kExt},
        {"extension case duplicate", [](auto& s) { s.static_extensions = {"js", "JS"}; }, kExtDup},
        {"form before duplicate", [](auto& s) { s.static_extensions = {"css", "css", ".x"}; }, kExtDup},
        {"duplicate after bad form", [](auto& s) { s.static_extensions = {"css", ".x", "css"}; }, kExt},
        {"collapse 9", [](auto& s) { s.collapse_wait_timeout_ms = 9; }, kCollapse},
        {"collapse 10", [](auto& s) { s.collapse_wait_timeout_ms = 10; }, nullptr},
        {"collapse 60000", [](auto& s) { s.collapse_wait_timeout_ms = 60'000; }, nullptr},
        {"collapse 60001", [](auto& s) { s.collapse_wait_timeout_ms = 60'001; }, kCollapse},
        {"statuses empty", [](auto& s) { s.stale_if_error_statuses = {}; }, nullptr},
        {"status 499", [](auto& s) { s.stale_if_error_statuses = {499}; }, kStatus},
        {"status 404", [](auto& s) { s.stale_if_error_statuses = {404}; }, kStatus},
        {"status 600", [](auto& s) { s.stale_if_error_statuses = {600}; }, kStatus},
        {"status duplicate", [](auto& s) { s.stale_if_error_statuses = {502, 502}; }, kStatusDup},
        {"32 statuses", [](auto& s) { s.stale_if_error_statuses = statuses(32); }, nullptr},
        {"33 statuses", [](auto& s) { s.stale_if_error_statuses = statuses(33); }, kStatusCount},
        {"before expiry 0", [](auto& s) { s.proactive_refresh_before_expiry_seconds = 0; }, kBefore},
        {"before expiry 604800", [](auto& s) { s.proactive_refresh_before_expiry_seconds = 604'800; }, nullptr},
        {"before expiry 604801", [](auto& s) { s.proactive_refresh_before_expiry_seconds = 604'801; }, kBefore},
        {"percent 0", [](auto& s) { s.proactive_refresh_percent = 0; }, nullptr},
        {"percent 100", [](auto& s) { s.proactive_refresh_percent = 100; }, nullptr},
        {"percent 101", [](auto& s) { s.proactive_refresh_percent = 101; }, kPercent},
        {"inflight 0", [](auto& s) { s.proactive_refresh_max_inflight = 0; }, kInflight},
        {"inflight 64", [](auto& s) { s.proactive_refresh_max_inflight = 64; }, nullptr},
        {"inflight 65", [](auto& s) { s.proactive_refresh_max_inflight = 65; }, kInflight},
    };
    for (const auto& c : cases) {
        // The rows share the same assertion lines, so the name is what identifies the failing one
        // in the output.
        SCOPED_TRACE(c.name);
        // Built anew on each pass; a record kept across rows would carry one row's bad value into
        // the next.
        cache::Settings settings;
        c.change(settings);
        auto status = settings.validate();
        if (!c.error) {
            // The streamed text is evaluated only when the expectation fails, so error() is not
            // called on a successful status.
            EXPECT_TRUE(status) << status.error().joined();
        } else {
            // Must hold before error() is read below. A failing ASSERT leaves the whole test, so
            // the rows after it do not run.
            ASSERT_FALSE(status);
            // Comparing the full chain with a one-element list also proves that no context was
            // wrapped around the message and no second error was collected.
            EXPECT_EQ(status.error().chain(), std::vector<std::string>{c.error});
        }
    }
}

// Pins the defaults that configurations without these keys depend on. The extension list is
// sampled at indexes 0, 23 and 49 plus its size, so reordering it can fail here even when the same
// names remain.
TEST(CacheSettings, DefaultStaticExtensions) {
    const cache::Settings s;
    // An ASSERT because the indexed reads below are undefined on a shorter list.
    ASSERT_EQ(s.static_extensions.size(), 50u);
    EXPECT_EQ(s.static_extensions.front(), "css");
    EXPECT_EQ(s.static_extensions[23], "woff2");
    EXPECT_EQ(s.static_extensions.back(), "tar");
    // The extra parentheses keep the commas inside the braces from being taken as separate macro
    // arguments. Note that 501 is not among the defaults.
    EXPECT_EQ(s.stale_if_error_statuses, (std::vector<std::uint16_t>{500, 502, 503, 504}));
    EXPECT_EQ(s.cold_path, "cache/cold");
    // 4 GiB, or 4 x 2^30. The value is one past the 32-bit unsigned range, so the literal takes a
    // wider unsigned type.
    EXPECT_EQ(s.cold_max_bytes, 4'294'967'296u);
}

// One row of the resolution table. Global prepares the server-wide record, overrides fills the
// vhost's part, and expected describes only the differences between the global record and the
// resolved one.
struct ResolveCase {
    const char* name;
    std::function<void(cache::Settings&)> global;
    std::function<void(cache::Overrides&)> overrides;
    std::function<void(cache::Settings&)> expected;  // applied to the global record; unused on error
    const char* error;
};

// Checks that resolve() lays the overrides over a copy of the global record and validates the
// merged result. An invalid global record therefore fails even with no overrides at all, as the
// last row shows with max_entries at 0.
TEST(CacheResolve, Table) {
    // A generic lambda, so the same no-op fits both the Settings and the Overrides slots of a row.
    const auto none = [](auto&) {};
    // The object limit has an extra rule here: a vhost may match the global 1'048'576 but not
    // exceed it by one byte, and that failure has its own text. The maximum TTL has no such
    // ceiling and may go from 60 up to 604'800. Lists replace the global ones, and an empty list
    // counts as an override, giving no extensions where an unset one keeps the defaults.
    const std::vector<ResolveCase> cases = {
        {"no overrides", none, none, none, nullptr},
        {"every override", none,
         [](cache::Overrides& o) {
             // The values are chosen to pass validation together: 30 is within the new maximum
             // TTL, and 2048 lies between 1 KiB and the global object limit.
             o.enabled = false;
             o.default_ttl_seconds = 30;
             o.max_ttl_seconds = 604'800;
             o.max_object_bytes = 2048;
             o.bypass_query = true;
             o.bypass_prefixes = std::vector<std::string>{"/admin"};
             o.static_ignore_cookies = false;
             o.static_extensions = std::vector<std::string>{"css"};
             o.expose_status = true;
             o.expose_hits = true;
             o.expose_cache_status = true;
             o.expose_resident_age = true;
         },
         [](cache::Settings& s) {
             // Written out by hand instead of derived from the overrides, so an override that
             // resolve() forgets to copy shows up as a difference.
             s.enabled = false;
             s.default_ttl_seconds = 30;
             s.max_ttl_seconds = 604'800;
             s.max_object_bytes = 2048;
             s.bypass_query = true;
             s.bypass_prefixes = {"/admin"};
             s.static_ignore_cookies = false;
             s.static_extensions = {"css"};
             s.expose_status = s.expose_hits = s.expose_cache_status = s.expose_resident_age = true;
         },
         nullptr},
        {"lists replaced, not merged", [](cache::Settings& s) { s.bypass_prefixes = {"/a"}; },
         [](cache::Overrides& o) { o.bypass_prefixes = std::vector<std::string>{"/b"}; },
         [](cache::Settings& s) { s.bypass_prefixes = {"/b"}; }, nullptr},
        {"empty extension list", none, [](cache::Overrides& o) { o.static_extensions = std::vector<std::string>{}; },
         [](cache::Settings& s) { s.static_extensions = {}; }, nullptr},
        {"object equal global", none, [](cache::Overrides& o) { o.max_object_bytes = 1'048'576; }, none, nullptr},
        {"object above global ceiling", none, [](cache::Overrides& o) { o.max_object_bytes = 1'048'577; }, none,
         "vhost object limit cannot exceed the global ceiling"},
        {"object below 1 KiB", none, [](cache::Overrides& o) { o.max_object_bytes = 1023; }, none, kObject},
        {"max ttl below global default", [](cache::Settings& s) { s.default_ttl_seconds = 300; },
         [](cache::Overrides& o) { o.max_ttl_seconds = 60; }, none, kTtl},
        {"max ttl lowered with default", [](cache::Settings& s) { s.default_ttl_seconds = 300; },
         [](cache::Overrides& o) {
             // Against the global default of 300 this maximum alone is invalid, as the previous
             // row shows. The pair is accepted because validation sees the record after both
             // overrides are in place.
             o.max_ttl_seconds = 60;
             // Zero is a real value here, not a sign for unset: the result must hold 0 and not the
             // global 300.
             o.default_ttl_seconds = 0;
         },
         [](cache::Settings& s) {
             s.max_ttl_seconds = 60;
             s.default_ttl_seconds = 0;
         },
         nullptr},
        {"max ttl raised above global", [](cache::Settings& s) { s.max_ttl_seconds = 60; },
         [](cache::Overrides& o) { o.max_ttl_seconds = 604'800; },
         [](cache::Settings& s) { s.max_ttl_seconds = 604'800; }, nullptr},
        {"duplicate extension", none,
         [](cache::Overrides& o) { o.static_extensions = std::vector<std::string>{"css", "CSS"}; }, none, kExtDup},
        {"bad prefix", none, [](cache::Overrides& o) { o.bypass_prefixes = std::vector<std::string>{"/a//b"}; }, none,
         kPrefix},
        {"invalid global stays invalid", [](cache::Settings& s) { s.max_entries = 0; }, none, none, kEntries},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cache::Settings global;
        c.global(global);
        cache::Overrides overrides;
        c.overrides(overrides);
        // Taken after the row's own changes and before resolve(), so the comparison below detects
        // any write to the global record, on failing rows too.
        const cache::Settings before = global;
        auto effective = overrides.resolve(global);
        EXPECT_EQ(global, before);
        if (c.error) {
            ASSERT_FALSE(effective);
            EXPECT_EQ(effective.error().chain(), std::vector<std::string>{c.error});
        } else {
            ASSERT_TRUE(effective) << effective.error().joined();
            // Starting from the global record means fields the row does not mention must come
            // through resolve() unchanged.
            cache::Settings expected = global;
            c.expected(expected);
            // Whole records are compared, so a field left out of the equality operator would
            // escape this check.
            EXPECT_EQ(*effective, expected);
        }
    }
}

}  // namespace
