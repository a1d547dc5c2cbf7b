/*
 * Follows the logging settings from JSON text to a checked object and back: defaults, what reading
 * accepts, what validation refuses, and the exact JSON written. Most checks are tables of
 * documents with their expected results, fed by small builders that make inputs of an exact size.
 * Reading looks at shape and type and leaves meaning to validate(), so an enabled file sink with
 * an empty path reads well and fails at the later step.
 */
#include "model/logging/settings.h"

#include <string>

#include <gtest/gtest.h>

#include "support/json_flavours.h"

namespace {

using logging::FileSink;
using logging::JsonFormat;
using logging::LokiSink;
using logging::Settings;
using R = json_flavours::For<Settings>;

// Unknown-key messages list the accepted keys in the order in which the struct is written.
// Sections with two keys use a shorter "a or b" wording, spelled out in their rows.
const std::string kFileKeys = "expected one of `enabled`, `path`, `per_vhost`, `directory`";
const std::string kSectionKeys = "expected one of `file`, `logstash`, `loki`, `format`";
const std::string kLokiKeys = "expected one of `enabled`, `url`, `bearer_token_env`, `labels`";

TEST(LoggingSettings, Defaults) {
    const Settings s;
    EXPECT_FALSE(s.file.enabled);
    EXPECT_EQ(s.file.path, "/var/log/zelgate/access.jsonl");
    EXPECT_FALSE(s.file.per_vhost);
    EXPECT_EQ(s.file.directory, "/var/log/zelgate/vhosts");
    EXPECT_EQ(logging::default_vhost_log_directory(), "/var/log/zelgate/vhosts");
    EXPECT_FALSE(s.logstash.enabled);
    EXPECT_EQ(s.logstash.address, "127.0.0.1:5044");
    EXPECT_FALSE(s.loki.enabled);
    EXPECT_EQ(s.loki.url, "http://127.0.0.1:3100/loki/api/v1/push");
    EXPECT_FALSE(s.loki.bearer_token_env);
    EXPECT_EQ(s.loki.labels, (std::map<std::string, std::string>{{"job", "zelgate"}}));
    EXPECT_TRUE(s.format.fields.empty());
    EXPECT_TRUE(s.format.static_fields.empty());
    EXPECT_TRUE(s.validate());
}

// Columns count from 1. In {"file":null} the null fills columns 9 to 12, hence 12, and an unknown
// key is reported at its closing quote, column 8 for {"files":{}}. A list where a map is due is
// reported just before its bracket: in {"format":{"fields":[]}} the bracket is column 21 and the
// error says 20.
TEST(LoggingSettings, Reading) {
    // An ok row pairs a document with the edits that turn default settings into the expected ones;
    // no edits means the defaults. In a bad row the second message adds the path of the key and is
    // empty where there is none. The last argument appears where a parsed value tree gives another
    // result, with "-" for a repeated key that the tree no longer shows.
    json_flavours::check_all<Settings>({
        R::ok("{}"),
        R::ok("[]"),
        R::ok(R"({"loki":{"enabled":true}})", [](Settings& s) { s.loki.enabled = true; }),
        R::ok(R"({"loki":{"labels":{}}})", [](Settings& s) { s.loki.labels.clear(); }),
        R::ok(R"({"loki":{"labels":{"env":"prod"}}})", [](Settings& s) { s.loki.labels = {{"env", "prod"}}; }),
        R::ok(R"({"loki":{"labels":{"job":"a","job":"b"}}})", [](Settings& s) { s.loki.labels = {{"job", "b"}}; }),
        R::ok(R"({"loki":{"bearer_token_env":null}})"),
        R::ok(R"({"loki":{"bearer_token_env":""}})", [](Settings& s) { s.loki.bearer_token_env = ""; }),
        R::ok(R"({"file":{"enabled":true}})", [](Settings& s) { s.file.enabled = true; }),
        R::ok(R"({"file":[true]})", [](Settings& s) { s.file.enabled = true; }),
        R::ok(R"([[true]])", [](Settings& s) { s.file.enabled = true; }),
        R::ok(R"({"file":{"path":""}})", [](Settings& s) { s.file.path = ""; }),
        R::ok(R"([{},{"enabled":true,"address":"x"},[false,"u",null,{}],{"fields":{"b":"2","a":"1"}}])",
              [](Settings& s) {
                  // Sections are given by position here, and each may be an object or a list by
                  // itself. The loki list follows the order enabled, url, bearer_token_env,
                  // labels.
                  s.logstash = {true, "x"};
                  s.loki.url = "u";
                  // The empty map replaces the default job label; labels given in a document are
                  // not merged with the defaults.
                  s.loki.labels.clear();
                  s.format.fields = {{"a", "1"}, {"b", "2"}};
              }),
        R::ok(R"({"format":{"fields":{"r":"route"},"static_fields":{"env":"prod"}}})",
              [](Settings& s) {
                  // Reading takes route as a source name without complaint; the Validation table
                  // shows the same name refused.
                  s.format.fields = {{"r", "route"}};
                  s.format.static_fields = {{"env", "prod"}};
              }),
        R::bad("null", "invalid type: null, expected struct Settings at line 1 column 4"),
        R::bad(R"({"file":null})", "invalid type: null, expected struct FileSink at line 1 column 12",
               "file: invalid type: null, expected struct FileSink at line 1 column 12"),
        R::bad(R"({"loki":5})", "invalid type: integer `5`, expected struct LokiSink at line 1 column 9",
               "loki: invalid type: integer `5`, expected struct LokiSink at line 1 column 9"),
        R::bad(R"({"logstash":"x"})", "invalid type: string \"x\", expected struct LogstashSink at line 1 column 15",
               "logstash: invalid type: string \"x\", expected struct LogstashSink at line 1 column 15"),
        R::bad(R"({"format":true})", "invalid type: boolean `true`, expected struct JsonFormat at line 1 column 14",
               "format: invalid type: boolean `true`, expected struct JsonFormat at line 1 column 14"),
        R::bad(R"({"files":{}})", "unknown field `files`, " + kSectionKeys + " at line 1 column 8",
               "files: unknown field `files`, " + kSectionKeys + " at line 1 column 8"),
        R::bad(R"({"File":5})", "unknown field `File`, " + kSectionKeys + " at line 1 column 7",
               "File: unknown field `File`, " + kSectionKeys + " at line 1 column 7"),
        R::bad(R"({"file":{"per-vhost":true}})", "unknown field `per-vhost`, " + kFileKeys + " at line 1 column 20",
               "file.per-vhost: unknown field `per-vhost`, " + kFileKeys + " at line 1 column 20"),
        R::bad(R"({"file":{"filename":"x"}})", "unknown field `filename`, " + kFileKeys + " at line 1 column 19",
               "file.filename: unknown field `filename`, " + kFileKeys + " at line 1 column 19"),
        R::bad(R"({"logstash":{"port":5044}})",
               "unknown field `port`, expected `enabled` or `address` at line 1 column 19",
               "logstash.port: unknown field `port`, expected `enabled` or `address` at line 1 column 19"),
        R::bad(R"({"loki":{"token":"x"}})", "unknown field `token`, " + kLokiKeys + " at line 1 column 16",
               "loki.token: unknown field `token`, " + kLokiKeys + " at line 1 column 16"),
        R::bad(R"({"format":{"static":{}}})",
               "unknown field `static`, expected `fields` or `static_fields` at line 1 column 19",
               "format.static: unknown field `static`, expected `fields` or `static_fields` at line 1 column 19"),
        R::bad(R"({"file":{"enabled":true,"enabled":true}})", "duplicate field `enabled` at line 1 column 33",
               "file: duplicate field `enabled` at line 1 column 33", "-"),
        R::bad(R"({"file":{},"file":{}})", "duplicate field `file` at line 1 column 17", "", "-"),
        R::bad(R"({"file":[true,"p",false,"d",1]})", "trailing characters at line 1 column 29",
               "file: trailing characters at line 1 column 29", "invalid length 5, expected fewer elements in array"),
        R::bad(R"([{},{},{},{},{}])", "trailing characters at line 1 column 14", "",
               "invalid length 5, expected fewer elements in array"),
        R::bad(R"({"loki":{"bearer_token_env":5}})", "invalid type: integer `5`, expected a string at line 1 column 29",
               "loki.bearer_token_env: invalid type: integer `5`, expected a string at line 1 column 29"),
        R::bad(R"({"loki":{"labels":{"job":5}}})", "invalid type: integer `5`, expected a string at line 1 column 26",
               "loki.labels.job: invalid type: integer `5`, expected a string at line 1 column 26"),
        R::bad(R"({"loki":{"labels":null}})", "invalid type: null, expected a map at line 1 column 22",
               "loki.labels: invalid type: null, expected a map at line 1 column 22"),
        R::bad(R"({"format":{"fields":{"a":1}}})", "invalid type: integer `1`, expected a string at line 1 column 26",
               "format.fields.a: invalid type: integer `1`, expected a string at line 1 column 26"),
        R::bad(R"({"format":{"fields":[]}})", "invalid type: sequence, expected a map at line 1 column 20",
               "format.fields: invalid type: sequence, expected a map at line 1 column 20"),
        R::bad(R"({"file":{"enabled":"yes"}})", "invalid type: string \"yes\", expected a boolean at line 1 column 24",
               "file.enabled: invalid type: string \"yes\", expected a boolean at line 1 column 24"),
        R::bad(R"({"file":{"path":1}})", "invalid type: integer `1`, expected a string at line 1 column 17",
               "file.path: invalid type: integer `1`, expected a string at line 1 column 17"),
        R::bad(R"({"file":{"path":null}})", "invalid type: null, expected a string at line 1 column 20",
               "file.path: invalid type: null, expected a string at line 1 column 20"),
    });
}

std::string repeat(std::size_t n, char c = 'a') { return std::string(n, c); }

// A labels object with `n` labels l0..l{n-1}.
std::string labels(std::size_t n) {
    std::string out = "{";
    // Names must differ, since equal keys would collapse into one entry and miss the count limit.
    // For n = 2 the result is {"l0":"v","l1":"v"}. The inner parentheses build a std::string
    // first; without them two character pointers would be added, which does not compile.
    for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + ("\"l" + std::to_string(i) + "\":\"v\"");
    return out + "}";
}

// string_map(2, "id") gives {"k0":"id","k1":"id"}, and zero entries give {}. The value goes in
// unescaped, so it must not hold quotes, backslashes or control characters.
std::string string_map(std::size_t n, const std::string& value) {
    std::string out = "{";
    for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + ("\"k" + std::to_string(i) + "\":\"" + value + "\"");
    return out + "}";
}

// Pairs of rows on both sides of a limit fix whether it is inclusive. Path, address and URL are
// checked when their sink is enabled: an empty path, the address @@@ and an ftp URL all pass while
// it is off.
TEST(LoggingSettings, Validation) {
    // Blank counts as empty, even the ideographic space U+3000, yet " x" passes because something
    // besides the space remains. 1024 bytes pass and 1025 fail.
    const std::string path_error = "logging.file.path must be 1..1024 bytes";
    // per_vhost picks which location is checked: with it on, an empty path passes and directory
    // must be filled; with it off, an empty directory passes.
    const std::string dir_error = "logging.file.directory must be 1..1024 bytes in per-vhost mode";
    // The host must not be empty or carry user info, a scheme or a path. The port must fit 16
    // bits: 65535 passes, 65536 fails, and 0 passes too. A bracketed IPv6 address still needs its
    // port, so [::1]:5044 passes and [::1] fails.
    const std::string logstash_error = "logging.logstash.address must be host:port";
    // A leading digit is allowed, as 9TOKEN shows, and 128 bytes is the longest name. An empty
    // string is refused, unlike null, which means that no variable is set.
    const std::string token_error = "logging.loki.bearer_token_env must be a simple environment variable name";
    const std::string label_name_error = "Loki label names must be 1..64 letters, numbers or underscores";
    // Covers the output names in both fields and static_fields. The control U+0085 is refused like
    // a tab, while a space or a non-ASCII symbol passes.
    const std::string output_error = "structured log output field names must be 1..128 bytes without controls";
    // Each map has its own limit of 32. The rows that fill fields point every name at id, so
    // several output names may share one source.
    const std::string count_error = "structured log format allows at most 32 mapped and 32 static fields";
    // The prefix is 9 bytes, so 2048 - 9 = 2039 letters make a URL of exactly 2048 bytes, which
    // passes. The row after it adds one x and is refused at 2049.
    const std::string long_url = "http://h/" + repeat(2048 - 9);
    // An empty error means that validate() must accept the document.
    struct Row {
        std::string json;
        std::string error;
    };
    // Long values are built by ending a raw literal just after an opening quote, adding the filler
    // and closing the quote in a normal literal. Which check comes first matters: the URL that
    // starts with colons has 4 + 2046 = 2050 bytes and must report its length, not its syntax, and
    // an ftp URL is reported before a bad token name.
    const std::vector<Row> rows = {
        {"{}", ""},
        // File sink.
        {R"({"file":{"enabled":true,"path":"   "}})", path_error},
        {R"({"file":{"enabled":true,"path":""}})", path_error},
        {R"({"file":{"enabled":true,"path":"\u3000"}})", path_error},
        {R"({"file":{"enabled":true,"path":")" + repeat(1024) + "\"}}", ""},
        {R"({"file":{"enabled":true,"path":")" + repeat(1025) + "\"}}", path_error},
        {R"({"file":{"enabled":true,"path":" x"}})", ""},
        {R"({"file":{"enabled":false,"path":""}})", ""},
        {R"({"file":{"enabled":true,"per_vhost":true,"path":"","directory":"/var/log/v"}})", ""},
        {R"({"file":{"enabled":true,"per_vhost":true,"directory":" "}})", dir_error},
        {R"({"file":{"enabled":true,"per_vhost":true,"directory":")" + repeat(1024) + "\"}}", ""},
        {R"({"file":{"enabled":true,"per_vhost":true,"directory":")" + repeat(1025) + "\"}}", dir_error},
        {R"({"file":{"enabled":true,"per_vhost":false,"directory":""}})", ""},
        // Logstash.
        {R"({"logstash":{"enabled":true}})", ""},
        {R"({"logstash":{"enabled":true,"address":"127.0.0.1"}})", logstash_error},
        {R"({"logstash":{"enabled":true,"address":":5044"}})", logstash_error},
        {R"({"logstash":{"enabled":true,"address":"127.0.0.1:99999"}})", logstash_error},
        {R"({"logstash":{"enabled":true,"address":"127.0.0.1:65535"}})", ""},
        {R"({"logstash":{"enabled":true,"address":"127.0.0.1:65536"}})", logstash_error},
        {R"({"logstash":{"enabled":true,"address":"logs.example:0"}})", ""},
        {R"({"logstash":{"enabled":true,"address":"logs.example:"}})", logstash_error},
        {R"({"logstash":{"enabled":true,"address":"user@logs.example:5044"}})", logstash_error},
        {R"({"logstash":{"enabled":true,"address":"[::1]:5044"}})", ""},
        {R"({"logstash":{"enabled":true,"address":"10.0.0.1.nip.io:5044"}})", ""},
        {R"({"logstash":{"enabled":true,"address":"logs.example:50a"}})", logstash_error},
        {R"({"logstash":{"enabled":true,"address":"a:1:2"}})", logstash_error},
        {R"({"logstash":{"enabled":true,"address":"[::1]"}})", logstash_error},
        {R"({"logstash":{"enabled":true,"address":"tcp://logs:5044"}})", logstash_error},
        {R"({"logstash":{"enabled":true,"address":"logs:5044/x"}})", logstash_error},
        {R"({"logstash":{"enabled":false,"address":"@@@"}})", ""},
        // Loki URL.
        {R"({"loki":{"enabled":true}})", ""},
        {R"({"loki":{"enabled":true,"url":"https://loki.example/loki/api/v1/push"}})", ""},
        {R"({"loki":{"enabled":true,"url":"HTTP://loki.example:3100/push"}})", ""},
        {R"({"loki":{"enabled":true,"url":")" + long_url + "\"}}", ""},
        {R"({"loki":{"enabled":true,"url":")" + long_url + "x\"}}", "logging.loki.url is too long"},
        {R"({"loki":{"enabled":true,"url":"::::)" + repeat(2046) + "\"}}", "logging.loki.url is too long"},
        {R"({"loki":{"enabled":true,"url":"not a url"}})", "invalid logging.loki.url"},
        {R"({"loki":{"enabled":true,"url":"http://"}})", "invalid logging.loki.url"},
        {R"({"loki":{"enabled":true,"url":"http:///push"}})", "invalid logging.loki.url"},
        {R"({"loki":{"enabled":true,"url":"ftp://loki.example/push"}})", "logging.loki.url must be HTTP(S)"},
        {R"({"loki":{"enabled":true,"url":"mailto:ops@example"}})", "logging.loki.url must be HTTP(S)"},
        {R"({"loki":{"enabled":true,"url":"http://user@loki.example/push"}})",
         "credentials in logging.loki.url are forbidden; use bearer_token_env"},
        {R"({"loki":{"enabled":true,"url":"http://:secret@loki.example/push"}})",
         "credentials in logging.loki.url are forbidden; use bearer_token_env"},
        {R"({"loki":{"enabled":false,"url":"ftp://x"}})", ""},
        // Loki token variable, enabled or not.
        {R"({"loki":{"bearer_token_env":"LOKI_TOKEN"}})", ""},
        {R"({"loki":{"bearer_token_env":"9TOKEN"}})", ""},
        {R"({"loki":{"bearer_token_env":")" + repeat(128, 'T') + "\"}}", ""},
        {R"({"loki":{"bearer_token_env":")" + repeat(129, 'T') + "\"}}", token_error},
        {R"({"loki":{"bearer_token_env":"LOKI-TOKEN"}})", token_error},
        {R"({"loki":{"bearer_token_env":""}})", token_error},
        // Labels, enabled or not.
        {R"({"loki":{"labels":)" + labels(32) + "}}", ""},
        {R"({"loki":{"labels":)" + labels(33) + "}}", "at most 32 Loki labels are allowed"},
        {R"({"loki":{"labels":{"my-label":"x"}}})", label_name_error},
        {R"({"loki":{"labels":{"":"x"}}})", label_name_error},
        {R"({"loki":{"labels":{")" + repeat(64) + R"(":"x"}}})", ""},
        {R"({"loki":{"labels":{")" + repeat(65) + R"(":"x"}}})", label_name_error},
        {R"({"loki":{"labels":{"0env":""}}})", ""},
        {R"({"loki":{"labels":{"env":")" + repeat(256) + "\"}}}", ""},
        {R"({"loki":{"labels":{"env":")" + repeat(257) + "\"}}}", "Loki label values must be at most 256 bytes"},
        // Labels in name order: "a-b" sorts before "b" whose value is too long.
        {R"({"loki":{"labels":{"b":")" + repeat(257) + R"(","a-b":"x"}}})", label_name_error},
        // Format.
        {R"({"format":{"fields":{"ts":"time_ms"}}})", ""},
        {R"({"format":{"fields":{"r":"route"}}})", "unknown structured log source field: route"},
        {R"({"format":{"fields":{"r":"Time_ms"}}})", "unknown structured log source field: Time_ms"},
        {R"({"format":{"fields":{"a\tb":"id"}}})", output_error},
        {R"({"format":{"fields":{"a\u0085b":"id"}}})", output_error},
        {R"({"format":{"fields":{"":"id"}}})", output_error},
        {R"({"format":{"fields":{")" + repeat(128) + R"(":"id"}}})", ""},
        {R"({"format":{"fields":{")" + repeat(129) + R"(":"id"}}})", output_error},
        {R"({"format":{"fields":{"Zeit ⏱":"duration_ms"}}})", ""},
        {R"({"format":{"fields":)" + string_map(32, "id") + "}}", ""},
        {R"({"format":{"fields":)" + string_map(33, "id") + "}}", count_error},
        {R"({"format":{"static_fields":)" + string_map(32, "x") + "}}", ""},
        {R"({"format":{"static_fields":)" + string_map(33, "x") + "}}", count_error},
        {R"({"format":{"static_fields":{"env":")" + repeat(1024) + "\"}}}", ""},
        {R"({"format":{"static_fields":{"env":")" + repeat(1025) + "\"}}}", "structured log static value is too long"},
        {R"({"format":{"static_fields":{"env":""}}})", ""},
        {R"({"format":{"static_fields":{"a\nb":"x"}}})", output_error},
        // Only the first failure: the file before 40 labels.
        {R"({"file":{"enabled":true,"path":""},"loki":{"labels":)" + labels(40) + "}}", path_error},
        {R"({"loki":{"enabled":true,"url":"ftp://x","bearer_token_env":"-"}})", "logging.loki.url must be HTTP(S)"},
    };
    for (const Row& row : rows) {
        // Some documents hold over a thousand filler bytes, so the trace is cut to the first 160;
        // substr accepts shorter strings as they are.
        SCOPED_TRACE(row.json.substr(0, 160));
        // The settings arrive as const, so validate() reports faults without changing them.
        EXPECT_EQ(json_flavours::validation_message<Settings>(row.json, [](const Settings& s) { return s.validate(); }),
                  row.error);
    }
}

// A parsed JSON value keeps the last of repeated keys, so the value flavour sees no duplicate.
TEST(LoggingSettings, ValueFlavourKeepsLastRepeatedKey) {
    // Building the tree first is the point: the later false and "b" replace the earlier entries
    // before from_value runs. Reading text straight into Settings refuses such repeats as
    // duplicate fields, though a repeated label is accepted there and the last one wins.
    auto tree = json::parse_value(R"({"file":{"enabled":true,"enabled":false,"path":"a","path":"b"}})");
    ASSERT_TRUE(tree);
    auto s = json::from_value<Settings>(*tree);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_FALSE(s->file.enabled);
    EXPECT_EQ(s->file.path, "b");
}

// For these two faults message() holds the short text alone, and the underlying error is kept as
// one cause. Checking the count stops that detail from being dropped unnoticed.
TEST(LoggingSettings, ParseFailuresCarryCause) {
    Settings s;
    // The colon and port 1 are well formed, so the space in the host is what makes the address
    // fail.
    s.logstash = {true, "a b:1"};
    auto status = s.validate();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "logging.logstash.address must be host:port");
    EXPECT_EQ(status.error().causes().size(), 1u);

    // Starting again from the defaults removes the bad Logstash address and leaves the URL as the
    // sole fault.
    s = Settings{};
    // Needed for the URL to be checked, since a disabled sink may hold a bad one.
    s.loki.enabled = true;
    s.loki.url = "::";
    status = s.validate();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "invalid logging.loki.url");
    EXPECT_EQ(status.error().causes().size(), 1u);
}

TEST(LoggingSettings, Writing) {
    // The writer leaves nothing out: an unset token variable becomes null, which reads back as
    // unset, and empty maps become {}.
    EXPECT_EQ(json::to_compact(Settings{}),
              R"({"file":{"enabled":false,"path":"/var/log/zelgate/access.jsonl","per_vhost":false,)"
              R"("directory":"/var/log/zelgate/vhosts"},"logstash":{"enabled":false,"address":"127.0.0.1:5044"},)"
              R"("loki":{"enabled":false,"url":"http://127.0.0.1:3100/loki/api/v1/push","bearer_token_env":null,)"
              R"("labels":{"job":"zelgate"}},"format":{"fields":{},"static_fields":{}}})");

    Settings s;
    s.loki.bearer_token_env = "LOKI_TOKEN";
    // Keys come out in byte order, so Zed is first: capital Z (0x5A) precedes lower-case a (0x61).
    // The quotes in the app value must be written escaped.
    s.loki.labels = {{"zone", "b"}, {"app", "\"q\""}, {"Zed", "c"}};
    s.format.fields = {{"ts", "time_ms"}, {"Status", "status"}};
    s.format.static_fields = {{"env", "prod\n"}};
    const std::string compact = json::to_compact(s);
    EXPECT_NE(compact.find(R"("bearer_token_env":"LOKI_TOKEN","labels":{"Zed":"c","app":"\"q\"","zone":"b"}})"),
              std::string::npos)
        << compact;
    EXPECT_NE(
        compact.find(R"("format":{"fields":{"Status":"status","ts":"time_ms"},"static_fields":{"env":"prod\n"}}})"),
        std::string::npos)
        << compact;
    EXPECT_EQ(json::to_pretty(JsonFormat{}), "{\n  \"fields\": {},\n  \"static_fields\": {}\n}");
    // Going through a value tree changes the key order: address now precedes enabled, while the
    // direct writer above puts enabled first.
    EXPECT_EQ(json::to_compact(json::to_value(logging::LogstashSink{})),
              R"({"address":"127.0.0.1:5044","enabled":false})");
    json_flavours::expect_round_trip(Settings{});
    json_flavours::expect_round_trip(s);
    // Guards the difference between no labels and labels not given. If the writer left out an
    // empty map, reading would restore the default job label and the round trip would fail.
    Settings empty_labels;
    empty_labels.loki.labels.clear();
    json_flavours::expect_round_trip(empty_labels);
}

}  // namespace
