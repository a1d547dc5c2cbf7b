// The JSON forms of the `cache` section and of a vhost's `cache` overrides. The compact text of
// the section feeds the cache revision, so its bytes are pinned here.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "json/read.h"
#include "json/value.h"
#include "json/write.h"
#include "model/cache/overrides.h"
#include "model/cache/settings.h"
#include "support/json_flavours.h"

namespace {

using json_flavours::Refusal;

// One row of a read table for either record type. A row fills in the expected function or the
// refusal and leaves the other empty.
template <class T>
struct Case {
    const char* name;
    std::string text;
    std::function<void(T&)> expected;  // applied to the defaults; unused when refused
    std::optional<Refusal> refusal;
};

template <class T>
void check_case(const Case<T>& c) {
    SCOPED_TRACE(c.name);
    // Refused rows carry an empty std::function, and calling one throws, so this return has to
    // come before the expected record is built.
    if (c.refusal) return json_flavours::expect_refused<T>(c.text, *c.refusal);
    // Starting from the defaults means that each member the text leaves out is compared as well,
    // not just those the row sets.
    T expected{};
    c.expected(expected);
    json_flavours::expect_reads(c.text, expected);
}

// The order matters: the unknown field message lists the 38 names in this sequence, and the
// compact text writes them in the same one. A new field has to be added at its place here, in the
// default text below and in the element counts of the array rows.
const std::vector<std::string> kSettingsKeys = {"enabled",
                                                "max_bytes",
                                                "max_object_bytes",
                                                "max_entries",
                                                "cold_enabled",
                                                "cold_path",
                                                "cold_max_bytes",
                                                "cold_max_entries",
                                                "cold_gc_interval_seconds",
                                                "cold_gc_max_delete",
                                                "cold_after_seconds",
                                                "cold_on_idle",
                                                "cold_max_hot_seconds",
                                                "cold_on_age",
                                                "cold_on_lru",
                                                "cold_on_shutdown",
                                                "default_ttl_seconds",
                                                "max_ttl_seconds",
                                                "bypass_query",
                                                "bypass_prefixes",
                                                "static_ignore_cookies",
                                                "static_extensions",
                                                "collapse_enabled",
                                                "collapse_wait_timeout_ms",
                                                "collapse_timeout_fallback",
                                                "stale_if_error_timeout",
                                                "stale_if_error_connection",
                                                "stale_if_error_dns",
                                                "stale_if_error_tls",
                                                "stale_if_error_statuses",
                                                "proactive_refresh_enabled",
                                                "proactive_refresh_before_expiry_seconds",
                                                "proactive_refresh_percent",
                                                "proactive_refresh_max_inflight",
                                                "expose_status",
                                                "expose_hits",
                                                "expose_cache_status",
                                                "expose_resident_age"};

// The order is not a subset of the one above: max_object_bytes follows the two lifetimes here.
// Array input is matched by position, so "[null,30]" sets the second name, default_ttl_seconds.
const std::vector<std::string> kOverrideKeys = {
    "enabled",       "default_ttl_seconds", "max_ttl_seconds",       "max_object_bytes",
    "bypass_query",  "bypass_prefixes",     "static_ignore_cookies", "static_extensions",
    "expose_status", "expose_hits",         "expose_cache_status",   "expose_resident_age"};

// Builds the tail of the unknown field message. The keys a and b give "one of `a`, `b`", with the
// separator written before each key except the first.
std::string one_of(const std::vector<std::string>& keys) {
    std::string out = "one of ";
    for (std::size_t i = 0; i < keys.size(); ++i) out += (i ? ", `" : "`") + keys[i] + "`";
    return out;
}

TEST(CacheJson, SettingsReadTable) {
    using S = cache::Settings;
    // The default record in array form, plus one surplus element.
    const std::string array39 = [] {
        // Parsing the compact text keeps its member order, because a boost::json object iterates
        // in insertion order. The tree from to_value has sorted keys, so its values would land in
        // the wrong array positions.
        const boost::json::value fields = boost::json::parse(json::to_compact(S{}));
        boost::json::array values;
        for (const auto& member : fields.as_object()) values.push_back(member.value());
        values.push_back(true);
        return boost::json::serialize(values);
    }();
    // Drops the six characters ",true]" and closes the array again, which leaves the 38 real
    // fields. The 6 depends on the surplus element being the word true.
    const std::string array38 = array39.substr(0, array39.size() - 6) + "]";
    // The text ends in "true]", so with a length of N the bracket is at column N and the surplus
    // element starts at column N - 4, where the error is expected.
    const std::string surplus_at = "line 1 column " + std::to_string(array39.size() - 4);
    // Reading checks types and integer widths, not sensible values. A percentage of 101 or 255
    // fits in eight bits and is kept, while 256 is refused. The number errors differ as well: -1
    // is an invalid value for an unsigned field, but 1.5 is an invalid type. For the repeated key,
    // column 25 is the closing quote of its second occurrence.
    const std::vector<Case<S>> cases = {
        {"empty object", "{}", [](S&) {}, {}},
        {"partial object",
         R"({"max_entries":0,"cold_path":"cache//cold/","bypass_prefixes":["/a"]})",
         [](S& s) {
             // Zero entries and a doubled slash are stored as given; reading neither refuses nor
             // tidies them.
             s.max_entries = 0;
             s.cold_path = "cache//cold/";
             s.bypass_prefixes = {"/a"};
         },
         {}},
        {"one-element array", "[false]", [](S& s) { s.enabled = false; }, {}},
        {"full array", array38, [](S&) {}, {}},
        {"percent 101 read, left to validation",
         R"({"proactive_refresh_percent":101})",
         [](S& s) { s.proactive_refresh_percent = 101; },
         {}},
        {"percent 255", R"({"proactive_refresh_percent":255})", [](S& s) { s.proactive_refresh_percent = 255; }, {}},
        {"fallback name",
         R"({"collapse_timeout_fallback":"stale_if_available"})",
         [](S& s) { s.collapse_timeout_fallback = cache::CollapseTimeoutFallback::stale_if_available; },
         {}},
        {"fallback one-key object",
         R"({"collapse_timeout_fallback":{"stale_if_available":null}})",
         [](S& s) { s.collapse_timeout_fallback = cache::CollapseTimeoutFallback::stale_if_available; },
         {}},
        {"lists kept as written",
         R"({"static_extensions":["JS","js"],"stale_if_error_statuses":[503,500,503]})",
         [](S& s) {
             // Case variants, repeats and order all survive reading. Sorting or merging them here
             // would change the compact text.
             s.static_extensions = {"JS", "js"};
             s.stale_if_error_statuses = {503, 500, 503};
         },
         {}},
        {"escapes decoded", R"({"cold_path":"a\/b\u00e9"})", [](S& s) { s.cold_path = "a/b\xc3\xa9"; }, {}},
        {"capitalised key",
         R"({"Enabled":true})",
         {},
         Refusal{"unknown field `Enabled`, expected " + one_of(kSettingsKeys), "line 1 column 10", "Enabled", {}}},
        {"null key value",
         R"({"enabled":null})",
         {},
         Refusal{"invalid type: null, expected a boolean", "line 1 column 15", "enabled", {}}},
        {"null section",
         "null",
         {},
         Refusal{"invalid type: null, expected struct Settings", "line 1 column 4", "", {}}},
        {"percent 256",
         R"({"proactive_refresh_percent":256})",
         {},
         Refusal{"invalid value: integer `256`, expected u8", "line 1 column 32", "proactive_refresh_percent", {}}},
        {"status 70000",
         R"({"stale_if_error_statuses":[500,70000]})",
         {},
         Refusal{"invalid value: integer `70000`, expected u16", "line 1 column 37", "stale_if_error_statuses[1]", {}}},
        {"fractional bytes",
         R"({"max_bytes":1.5})",
         {},
         Refusal{"invalid type: floating point `1.5`, expected u64", "line 1 column 16", "max_bytes", {}}},
        {"negative bytes",
         R"({"max_bytes":-1})",
         {},
         Refusal{"invalid value: integer `-1`, expected u64", "line 1 column 15", "max_bytes", {}}},
        {"capitalised fallback",
         R"({"collapse_timeout_fallback":"Origin"})",
         {},
         Refusal{"unknown variant `Origin`, expected `origin` or `stale_if_available`",
                 "line 1 column 37",
                 "collapse_timeout_fallback",
                 {}}},
        {"repeated key",
         R"({"enabled":true,"enabled":false})",
         {},
         Refusal{"duplicate field `enabled`", "line 1 column 25", "", json_flavours::kReads}},
        {"39 elements",
         array39,
         {},
         Refusal{"trailing characters", surplus_at, "", "invalid length 39, expected fewer elements in array"}},
    };
    for (const auto& c : cases) check_case(c);
}

TEST(CacheJson, OverridesReadTable) {
    using O = cache::Overrides;
    // A null member means unset in this record, whereas the section above refuses null for the
    // same key. A null in place of the whole record is still refused. In the row with 13 elements,
    // twelve times "null," after the bracket fills 61 columns, so the surplus one starts at column
    // 62.
    const std::vector<Case<O>> cases = {
        {"empty object", "{}", [](O&) {}, {}},
        {"null member is absent", R"({"enabled":null})", [](O&) {}, {}},
        {"present members",
         R"({"enabled":false,"max_object_bytes":2048,"static_extensions":[],"bypass_prefixes":["/x"]})",
         [](O& o) {
             // An explicit false must stay distinguishable from an override that is not set.
             o.enabled = false;
             o.max_object_bytes = 2048;
             // Naming the vector type makes this a list that is present but empty. Assigning a
             // bare {} to a std::optional would unset it instead, and the row would no longer test
             // the difference.
             o.static_extensions = std::vector<std::string>{};
             o.bypass_prefixes = std::vector<std::string>{"/x"};
         },
         {}},
        {"array form", "[null,30]", [](O& o) { o.default_ttl_seconds = 30; }, {}},
        {"null record",
         "null",
         {},
         Refusal{"invalid type: null, expected struct Overrides", "line 1 column 4", "", {}}},
        {"global-only key",
         R"({"cold_enabled":true})",
         {},
         Refusal{"unknown field `cold_enabled`, expected " + one_of(kOverrideKeys),
                 "line 1 column 15",
                 "cold_enabled",
                 {}}},
        {"wrong type",
         R"({"bypass_query":"yes"})",
         {},
         Refusal{"invalid type: string \"yes\", expected a boolean", "line 1 column 21", "bypass_query", {}}},
        {"13 elements",
         "[null,null,null,null,null,null,null,null,null,null,null,null,null]",
         {},
         Refusal{"trailing characters", "line 1 column 62", "", "invalid length 13, expected fewer elements in array"}},
    };
    for (const auto& c : cases) check_case(c);
}

// The adjacent literals join without any separator, so each piece has to carry its own trailing
// comma. No whitespace may appear between members, since the comparison is byte for byte.
constexpr const char* kDefaultCompact =
    R"({"enabled":true,"max_bytes":67108864,"max_object_bytes":1048576,"max_entries":4096,"cold_enabled":false,)"
    R"("cold_path":"cache/cold","cold_max_bytes":4294967296,"cold_max_entries":50000,"cold_gc_interval_seconds":60,)"
    R"("cold_gc_max_delete":256,"cold_after_seconds":300,"cold_on_idle":true,"cold_max_hot_seconds":3600,)"
    R"("cold_on_age":false,"cold_on_lru":true,"cold_on_shutdown":true,"default_ttl_seconds":0,)"
    R"("max_ttl_seconds":86400,"bypass_query":false,"bypass_prefixes":[],"static_ignore_cookies":true,)"
    R"("static_extensions":["css","js","mjs","cjs","wasm","png","jpg","jpeg","jfif","jxl","gif","webp","avif",)"
    R"("apng","svg","ico","cur","bmp","tif","tiff","heic","heif","woff","woff2","ttf","otf","eot","mp4","webm",)"
    R"("ogv","mov","m4v","mp3","ogg","oga","wav","m4a","aac","flac","opus","pdf","txt","zip","gz","tgz","bz2",)"
    R"("xz","7z","rar","tar"],"collapse_enabled":true,"collapse_wait_timeout_ms":1500,)"
    R"("collapse_timeout_fallback":"origin","stale_if_error_timeout":true,"stale_if_error_connection":true,)"
    R"("stale_if_error_dns":true,"stale_if_error_tls":true,"stale_if_error_statuses":[500,502,503,504],)"
    R"("proactive_refresh_enabled":false,"proactive_refresh_before_expiry_seconds":15,)"
    R"("proactive_refresh_percent":10,"proactive_refresh_max_inflight":4,"expose_status":false,)"
    R"("expose_hits":false,"expose_cache_status":false,"expose_resident_age":false})";

TEST(CacheJson, CompactDefaultIsByteStable) {
    EXPECT_EQ(json::to_compact(cache::Settings{}), kDefaultCompact);
    // Reading an empty object and writing it back must give the same bytes as a
    // default-constructed record, so leaving out the whole content is equal to spelling out the
    // defaults.
    auto read = json::parse<cache::Settings>("{}");
    ASSERT_TRUE(read);
    EXPECT_EQ(json::to_compact(*read), kDefaultCompact);

    // Reordering a list changes the bytes (and so the cache revision).
    cache::Settings reordered;
    // Swaps css and js. The set of extensions stays the same, so a writer that sorted the list
    // would hide the change and fail the next check.
    std::swap(reordered.static_extensions[0], reordered.static_extensions[1]);
    EXPECT_NE(json::to_compact(reordered), kDefaultCompact);

    // Unset overrides are written as null, not left out. The read table takes null as absent, so
    // this text reads back to the same record.
    EXPECT_EQ(json::to_compact(cache::Overrides{}),
              R"({"enabled":null,"default_ttl_seconds":null,"max_ttl_seconds":null,"max_object_bytes":null,)"
              R"("bypass_query":null,"bypass_prefixes":null,"static_ignore_cookies":null,"static_extensions":null,)"
              R"("expose_status":null,"expose_hits":null,"expose_cache_status":null,"expose_resident_age":null})");
}

TEST(CacheJson, RoundTripEveryForm) {
    // The members set here differ from their defaults, because a member lost in writing or reading
    // would come back as its default and go unnoticed if the two were equal.
    cache::Settings s;
    s.enabled = false;
    s.max_bytes = 1'073'741'824;
    s.cold_enabled = true;
    // The quotes, the backslash and the tab need escaping in JSON, and the last letter is outside
    // ASCII, so this one value exercises several paths of the string writer and reader.
    s.cold_path = "cache \"cold\"\\\t\u00e9";
    s.bypass_prefixes = {"/a", "/b/"};
    // In this record the list is a plain member, so {} really empties it and replaces the long
    // default list.
    s.static_extensions = {};
    s.collapse_timeout_fallback = cache::CollapseTimeoutFallback::stale_if_available;
    s.stale_if_error_statuses = {599};
    s.proactive_refresh_percent = 100;
    s.expose_resident_age = true;
    json_flavours::expect_round_trip(cache::Settings{});
    json_flavours::expect_round_trip(s);

    cache::Overrides o;
    o.max_ttl_seconds = 60;
    // Covers a present empty list in an otherwise sparse record; if it were written as null, it
    // would come back unset and the comparison would fail.
    o.static_extensions = std::vector<std::string>{};
    o.bypass_prefixes = std::vector<std::string>{"/x", "/y"};
    o.expose_hits = false;
    json_flavours::expect_round_trip(cache::Overrides{});
    json_flavours::expect_round_trip(o);
}

// The tree form orders its keys by name, unlike the compact text, which follows the declared
// order. Code that needs positions or stable bytes therefore cannot take them from the tree.
TEST(CacheJson, ValueFormSortsKeys) {
    const boost::json::value tree = json::to_value(cache::Settings{});
    std::vector<std::string> keys;
    for (const auto& member : tree.as_object()) keys.emplace_back(member.key());
    // Comparing with a sorted copy of the full key list also catches a member that is missing from
    // the tree or was added without being listed.
    std::vector<std::string> sorted = kSettingsKeys;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(keys, sorted);
    // The value is 2^32, one more than 32 bits can hold. as_uint64 also requires the number to be
    // stored as unsigned and throws for another kind.
    EXPECT_EQ(tree.as_object().at("cold_max_bytes").as_uint64(), 4'294'967'296u);
}

}  // namespace
