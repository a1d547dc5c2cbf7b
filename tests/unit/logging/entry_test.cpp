/*
 * Pins down the log line that logging::format_entry builds from a LogEntry and a JsonFormat, along
 * with the record form, the value tree and the file name derived from a vhost. Two fixtures supply
 * the entries: one with every member filled, one with its optionals empty. Without mapped fields
 * the line carries all members, sorted by name; with them it carries only the mapped names. Static
 * fields are then merged in at their sorted places and win over a member of the same name. Most
 * variations are tables of cases, so a new rule usually needs only a new row.
 */
#include "logging/entry.h"

#include <string>

#include <gtest/gtest.h>

#include "json/value.h"
#include "json/write.h"

namespace {

using logging::JsonFormat;
using logging::LogEntry;

// Gives every optional a value, so a null in a line made from this entry means that the format
// produced it.
LogEntry full_entry() {
    LogEntry e;
    e.vhost = "app";
    e.route = "api";
    e.cache_effective_enabled = true;
    e.transform_effective_enabled = false;
    e.backend = "b1";
    e.id = 42;
    e.time_ms = 1'700'000'000'123;
    e.method = "GET";
    e.host = "app.example";
    // The quote and backslash have to be escaped in the line.
    e.path = "/x?\"q\"\\";
    e.http_version = "HTTP/1.1";
    e.transport = "tls";
    e.websocket_bootstrap = "h1-upgrade";
    e.websocket_phase = "tunnel_closed";
    e.websocket_error = "idle_timeout";
    e.h3_reset_code = "H3_REQUEST_CANCELLED";
    e.upstream_status = 502;
    e.upstream_error = "connect refused\t\x01";
    e.client_ip = "203.0.113.7";
    e.status = 502;
    e.duration_ms = 15;
    e.request_bytes = 3;
    e.response_bytes = 4096;
    e.outcome = "proxy_or_upstream_error";
    e.cache = "BYPASS";
    e.cache_reason = "request_upgrade";
    return e;
}

// Leaves the optionals empty and the counters untouched, so lines made from it show null, 0 and
// the defaults "complete" and "-".
LogEntry plain_entry() {
    LogEntry e;
    e.method = "HEAD";
    e.host = "h";
    e.path = "/";
    e.http_version = "HTTP/1.0";
    e.transport = "tcp";
    e.status = 404;
    return e;
}

// The empty braces are a format with no mapped and no static fields, which selects the full form.
// In byte order a name comes before longer names that begin with it: cache, then
// cache_effective_enabled, then cache_reason.
TEST(LogEntryLine, FullFormHasEveryMemberInByteOrderOfNames) {
    EXPECT_EQ(
        logging::format_entry(full_entry(), {}),
        R"({"backend":"b1","cache":"BYPASS","cache_effective_enabled":true,"cache_reason":"request_upgrade",)"
        R"("client_ip":"203.0.113.7","duration_ms":15,"h3_reset_code":"H3_REQUEST_CANCELLED",)"
        R"("host":"app.example","http_version":"HTTP/1.1","id":42,"method":"GET",)"
        R"("outcome":"proxy_or_upstream_error","path":"/x?\"q\"\\","request_bytes":3,"response_bytes":4096,)"
        R"("route":"api","status":502,"time_ms":1700000000123,"transform_effective_enabled":false,)"
        R"("transport":"tls","upstream_error":"connect refused\t\u0001","upstream_status":502,"vhost":"app",)"
        R"("websocket_bootstrap":"h1-upgrade","websocket_error":"idle_timeout","websocket_phase":"tunnel_closed"})");
    EXPECT_EQ(logging::format_entry(plain_entry(), {}),
              R"({"backend":null,"cache":"-","cache_effective_enabled":null,"cache_reason":"","client_ip":null,)"
              R"("duration_ms":0,"h3_reset_code":null,"host":"h","http_version":"HTTP/1.0","id":0,"method":"HEAD",)"
              R"("outcome":"complete","path":"/","request_bytes":0,"response_bytes":0,"route":null,"status":404,)"
              R"("time_ms":0,"transform_effective_enabled":null,"transport":"tcp","upstream_error":null,)"
              R"("upstream_status":null,"vhost":null,"websocket_bootstrap":null,"websocket_error":null,)"
              R"("websocket_phase":null})");
}

// Writing the entry as an ordinary record follows its schema instead, so vhost comes first and
// cache_reason last.
TEST(LogEntryLine, RecordFormKeepsDeclarationOrder) {
    const std::string record = json::to_compact(full_entry());
    EXPECT_TRUE(record.starts_with(R"({"vhost":"app","route":"api","cache_effective_enabled":true,)")) << record;
    EXPECT_TRUE(
        record.ends_with(R"("outcome":"proxy_or_upstream_error","cache":"BYPASS","cache_reason":"request_upgrade"})"))
        << record;
}

TEST(LogEntryLine, FullFormValueIsTheWrittenLine) {
    for (const LogEntry& e : {full_entry(), plain_entry()}) {
        const auto value = logging::full_form(e);
        ASSERT_TRUE(value.is_object());
        // A new member of LogEntry changes this count and also the expected lines above.
        EXPECT_EQ(value.as_object().size(), 26u);
        EXPECT_EQ(json::to_compact(value), logging::format_entry(e, {}));
    }
}

TEST(LogEntryLine, LargestNumbersStayUnsignedIntegers) {
    LogEntry e = plain_entry();
    e.id = UINT64_MAX;
    e.status = 65535;
    e.upstream_status = 65535;
    JsonFormat format;
    // Each pair is the name in the output, then the member it is taken from.
    format.fields = {{"i", "id"}, {"s", "status"}, {"u", "upstream_status"}};
    // Passing through a signed 64-bit integer would turn the first number into -1.
    EXPECT_EQ(logging::format_entry(e, format), R"({"i":18446744073709551615,"s":65535,"u":65535})");
}

TEST(LogEntryLine, MappingAndStaticFields) {
    struct Case {
        const char* name;
        JsonFormat format;
        LogEntry entry;
        std::string expected;
    };
    // Several expected lines are edits of this one, so they follow the full form instead of
    // repeating it.
    const std::string full_plain = logging::format_entry(plain_entry(), {});
    // The format lists mapped fields first, then static ones. Mapping ts to time_ms and also
    // setting a static ts to "now" yields a single ts, "now". Only some members can be mapped:
    // route has the value "api" in this entry and still comes out as null, just like an unknown
    // name.
    const Case cases[] = {
        {"two names for one source", {{{"a", "status"}, {"b", "status"}}, {}}, full_entry(), R"({"a":502,"b":502})"},
        {"static replaces a mapped member",
         {{{"ts", "time_ms"}, {"m", "method"}}, {{"ts", "now"}}},
         full_entry(),
         R"({"m":"GET","ts":"now"})"},
        {"static members sort in between",
         {{{"b", "host"}, {"d", "path"}}, {{"a", "1"}, {"c", "2"}, {"e", "3"}}},
         full_entry(),
         R"({"a":"1","b":"app.example","c":"2","d":"/x?\"q\"\\","e":"3"})"},
        {"absent optionals are null when mapped",
         {{{"up", "upstream_status"}, {"v", "vhost"}, {"ws", "websocket_phase"}}, {}},
         plain_entry(),
         R"({"up":null,"v":null,"ws":null})"},
        {"a name outside the mappable list is null",
         {{{"r", "route"}, {"x", "nope"}}, {}},
         full_entry(),
         R"({"r":null,"x":null})"},
        {"static status turns the number into text",
         {{}, {{"status", "fixed"}}},
         plain_entry(),
         [&] {
             // The 12 characters are "status":404 with its quotes. The leading quote in the search
             // keeps it from matching inside upstream_status.
             std::string s = full_plain;
             s.replace(s.find(R"("status":404)"), 12, R"("status":"fixed")");
             return s;
         }()},
        {"static member outside the entry goes to its sorted place",
         {{}, {{"env", "prod"}}},
         plain_entry(),
         [&] {
             // The name env sorts after duration_ms and before h3_reset_code, so it goes directly
             // in front of the latter.
             std::string s = full_plain;
             s.insert(s.find(R"("h3_reset_code")"), R"("env":"prod",)");
             return s;
         }()},
        {"static members after the last entry member",
         {{}, {{"zz", "last"}}},
         plain_entry(),
         full_plain.substr(0, full_plain.size() - 1) + R"(,"zz":"last"})"},
        {"names and values are escaped",
         {{{"a\"b", "method"}}, {{"k\\", "v\"\n"}}},
         plain_entry(),
         R"({"a\"b":"HEAD","k\\":"v\"\n"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(logging::format_entry(c.entry, c.format), c.expected) << c.name;
}

// After a bad byte, decoding resumes at the next one, so the three bytes of a surrogate give three
// replacement characters, and the x after them is kept.
TEST(LogEntryLine, MalformedUtf8BecomesReplacementCharacters) {
    struct Case {
        std::string path;
        std::string expected;
    };
    const Case cases[] = {
        {"/caf\xC3\xA9", "\"/caf\xC3\xA9\""},                       // two-byte character kept
        {"/\xF0\x9F\x98\x80", "\"/\xF0\x9F\x98\x80\""},             // four-byte character kept
        {"/\xFF", "\"/\xEF\xBF\xBD\""},                             // impossible byte
        {"/\xC3", "\"/\xEF\xBF\xBD\""},                             // truncated at the end
        {"/\xC0\xAF", "\"/\xEF\xBF\xBD\xEF\xBF\xBD\""},             // overlong
        {"/\xED\xA0\x80x", "\"/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx\""},  // surrogate
        {"/a\x7F", "\"/a\x7F\""},                                   // DEL is no control in JSON
    };
    for (const auto& c : cases) {
        LogEntry e = plain_entry();
        e.path = c.path;
        JsonFormat format;
        // Mapping a single field keeps the rest of the entry out of the expected text.
        format.fields = {{"p", "path"}};
        EXPECT_EQ(logging::format_entry(e, format), "{\"p\":" + c.expected + "}");
    }
}

TEST(LogEntryLine, VhostFileNames) {
    struct Case {
        std::optional<std::string> vhost;
        std::string expected;
    };
    // A missing and an empty vhost share one name. A character that is not kept becomes one
    // underscore however many bytes it has, so the two bytes of é give one. Long names are cut,
    // here from 200 characters to 96.
    const Case cases[] = {
        {std::nullopt, "_unmatched"},
        {"", "_unmatched"},
        {"App-1.example_x", "App-1.example_x"},
        {"a b/c", "a_b_c"},
        {"a\xC3\xA9z\xF0\x9F\x98\x80z", "a_z_z"},
        {std::string(200, 'v'), std::string(96, 'v')},
        {"..", ".."},
        {"a\xFFz", "a_z"},
    };
    for (const auto& c : cases) EXPECT_EQ(logging::vhost_log_name(c.vhost), c.expected);
}

TEST(LogEntryLine, CopiesAreIndependentValues) {
    LogEntry a = full_entry();
    LogEntry b = a;
    b.path = "/other";
    b.vhost.reset();
    // Compared with a freshly built entry, which shows that changing a string and clearing an
    // optional in the copy left the source alone.
    EXPECT_EQ(a, full_entry());
    EXPECT_NE(a, b);
}

}  // namespace
