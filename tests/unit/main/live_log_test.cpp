// The live-log console's pure pieces: matching entries against the filters, the summary, the
// printed lines, the typed commands, the server-sent event splitter and the local window that
// tells repeats from new entries.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "json/value.h"
#include "main/live_log_commands.h"
#include "main/live_log_filters.h"
#include "main/live_log_window.h"
#include "main/sse_events.h"

namespace cli {
namespace {

using namespace std::string_literals;

// Drives the console's building blocks with literal JSON, typed lines and stream chunks, without a
// terminal or a server. JSON text goes through this helper, which records a parse failure and
// returns null so that the test can go on. Filters, event buffer and window keep their state
// between calls, so where a test reuses one of them the order of its steps is part of what is
// checked. Most tests are tables whose case name or input line is printed on failure.
boost::json::value entry(std::string_view json) {
    auto parsed = json::parse_value(json);
    EXPECT_TRUE(parsed) << json;
    return parsed ? *parsed : boost::json::value();
}

// ---- matching ----

LiveLogFilters with(void (*set)(LiveLogFilters&)) {
    // Starting from unset filters, a case names only the fields it is about. A generic lambda
    // without captures converts to the function pointer parameter, which is why the tables can
    // write auto&.
    LiveLogFilters filters;
    set(filters);
    return filters;
}

struct MatchCase {
    const char* name;
    LiveLogFilters filters;
    // Raw JSON text, parsed only when the case runs.
    const char* entry;
    bool passes;
};

// Text filters need the whole value to be equal, ignoring case for ASCII letters only, whereas
// path is a case-sensitive prefix. A field that is missing or of another type fails a text filter.
// The errors filter takes a 5xx status or any of the error fields with text in it, but not a 404.
TEST(LiveLogFilters, Matching) {
    // A missing number counts as 0. An entry without status therefore passes 0xx but not 2xx, and
    // one without duration passes slow 0 but not slow 250. The slow limit is inclusive: 250 passes
    // and 249 does not.
    const std::vector<MatchCase> cases = {
        {"no filter", {}, R"({"host":"a"})", true},
        {"no filter, not an object", {}, "[1]", true},
        {"host same", with([](auto& f) { f.host = "web1"; }), R"({"host":"web1"})", true},
        {"host other case", with([](auto& f) { f.host = "web1"; }), R"({"host":"WEB1"})", true},
        {"host mixed case", with([](auto& f) { f.host = "web1"; }), R"({"host":"Web1"})", true},
        {"host longer", with([](auto& f) { f.host = "web1"; }), R"({"host":"web1.local"})", false},
        {"host web10", with([](auto& f) { f.host = "web1"; }), R"({"host":"web10"})", false},
        {"non-ASCII letters compared as bytes", with([](auto& f) { f.host = "\xc3\xa9"; }), R"({"host":"\u00c9"})",
         false},
        {"host missing", with([](auto& f) { f.host = "web1"; }), R"({})", false},
        {"host not text", with([](auto& f) { f.host = "1"; }), R"({"host":1})", false},
        {"vhost", with([](auto& f) { f.vhost = "Shop"; }), R"({"vhost":"shop"})", true},
        {"vhost null", with([](auto& f) { f.vhost = "shop"; }), R"({"vhost":null})", false},
        {"client reads client_ip", with([](auto& f) { f.client = "127.0.0.1"; }), R"({"client_ip":"127.0.0.1"})", true},
        {"method", with([](auto& f) { f.method = "GET"; }), R"({"method":"get"})", true},
        {"cache", with([](auto& f) { f.cache = "HIT"; }), R"({"cache":"MISS"})", false},
        {"path prefix", with([](auto& f) { f.path = "/api"; }), R"({"path":"/api/users"})", true},
        {"path prefix without slash", with([](auto& f) { f.path = "/api"; }), R"({"path":"/apix"})", true},
        {"path case-sensitive", with([](auto& f) { f.path = "/api"; }), R"({"path":"/API"})", false},
        {"path elsewhere", with([](auto& f) { f.path = "/api"; }), R"({"path":"/app/api"})", false},
        {"status class 404", with([](auto& f) { f.status = "4xx"; }), R"({"status":404})", true},
        {"status class 499", with([](auto& f) { f.status = "4xx"; }), R"({"status":499})", true},
        {"status class 500", with([](auto& f) { f.status = "4xx"; }), R"({"status":500})", false},
        {"status exact", with([](auto& f) { f.status = "404"; }), R"({"status":404})", true},
        {"status exact other", with([](auto& f) { f.status = "404"; }), R"({"status":405})", false},
        {"status missing", with([](auto& f) { f.status = "0xx"; }), R"({})", true},
        {"status missing, class", with([](auto& f) { f.status = "2xx"; }), R"({})", false},
        {"status not a number", with([](auto& f) { f.status = "200"; }), R"({"status":"200"})", false},
        {"status filter xx alone", with([](auto& f) { f.status = "xx"; }), R"({"status":0})", false},
        {"status filter not a number", with([](auto& f) { f.status = "abc"; }), R"({"status":0})", false},
        {"slow 0, no duration", with([](auto& f) { f.slow_ms = 0; }), R"({})", true},
        {"slow 250 at 250", with([](auto& f) { f.slow_ms = 250; }), R"({"duration_ms":250})", true},
        {"slow 250 at 249", with([](auto& f) { f.slow_ms = 250; }), R"({"duration_ms":249})", false},
        {"slow 250, no duration", with([](auto& f) { f.slow_ms = 250; }), R"({})", false},
        {"errors, 404", with([](auto& f) { f.errors = true; }), R"({"status":404})", false},
        {"errors, 503", with([](auto& f) { f.errors = true; }), R"({"status":503})", true},
        {"errors, upstream_error text", with([](auto& f) { f.errors = true; }),
         R"({"status":200,"upstream_error":"refused"})", true},
        {"errors, upstream_error null", with([](auto& f) { f.errors = true; }),
         R"({"status":200,"upstream_error":null})", false},
        {"errors, websocket_error", with([](auto& f) { f.errors = true; }), R"({"websocket_error":"x"})", true},
        {"errors, h3 reset", with([](auto& f) { f.errors = true; }), R"({"h3_reset_code":"H3_x"})", true},
        {"all must pass", with([](auto& f) {
             // The host matches, but 500 is outside 2xx, and one failing filter is enough to
             // reject the entry.
             f.host = "a";
             f.status = "2xx";
         }),
         R"({"host":"a","status":500})", false},
        {"all pass", with([](auto& f) {
             f.host = "a";
             f.status = "2xx";
             // Detail and paused are set as well to show that they have no say in matching.
             f.detail = true;
             f.paused = true;
         }),
         R"({"host":"A","status":204})", true},
    };
    for (const MatchCase& c : cases) {
        EXPECT_EQ(live_log_matches(entry(c.entry), c.filters), c.passes) << c.name;
    }
}

TEST(LiveLogFilters, SummaryKeepsItsOrder) {
    EXPECT_EQ(live_filters_summary({}), "none");
    EXPECT_EQ(live_filters_summary(with([](auto& f) { f.paused = true; })), "paused");
    // The fields are filled in roughly backwards, so the expected order can only come from the
    // summary itself.
    LiveLogFilters all;
    all.paused = true;
    all.detail = true;
    all.slow_ms = 250;
    all.errors = true;
    all.path = "/p";
    all.status = "5xx";
    all.cache = "HIT";
    all.transport = "h2";
    all.method = "GET";
    all.client = "::1";
    all.route = "r";
    all.backend = "b";
    all.vhost = "v";
    all.host = "web1";
    EXPECT_EQ(live_filters_summary(all),
              "host=web1 vhost=v backend=b route=r client=::1 method=GET transport=h2 cache=HIT status=5xx "
              "path=/p errors=on slow>=250ms detail=on paused");
}

TEST(LiveLogFilters, SetterClearsOnItsWords) {
    for (const std::optional<std::string_view> clearing :
         {std::optional<std::string_view>(), std::optional<std::string_view>(""), std::optional<std::string_view>("*"),
          std::optional<std::string_view>("-"), std::optional<std::string_view>("off")}) {
        // The field is filled afresh for each word, so every one of them has to do the clearing
        // itself.
        std::optional<std::string> field = "x";
        set_live_filter(field, clearing);
        EXPECT_FALSE(field);
    }
    std::optional<std::string> field;
    set_live_filter(field, "Web1");
    EXPECT_EQ(field, "Web1");
    // The clearing word is matched exactly, so OFF in capitals is stored as an ordinary value.
    set_live_filter(field, "OFF");
    EXPECT_EQ(field, "OFF");
}

TEST(LiveLogFilters, OptionalStringTakesOnlyText) {
    const auto e = entry(R"({"a":"x","b":null,"c":1})");
    EXPECT_EQ(log_optional_string(e, "a"), "x");
    EXPECT_FALSE(log_optional_string(e, "b"));
    EXPECT_FALSE(log_optional_string(e, "c"));
    EXPECT_FALSE(log_optional_string(e, "d"));
    // A JSON value that is not an object has no members and gives no text, just like a missing
    // key.
    EXPECT_FALSE(log_optional_string(entry(R"("a")"), "a"));
}

// ---- printed lines ----

constexpr std::string_view kFull =
    R"({"vhost":"shop","route":"api","cache_effective_enabled":true,"transform_effective_enabled":null,)"
    R"("backend":"b1","id":42,"time_ms":1700000000123,"method":"GET","host":"shop.test","path":"/cart",)"
    R"("http_version":"HTTP/1.1","transport":"tcp","websocket_bootstrap":null,"websocket_phase":null,)"
    R"("websocket_error":null,"h3_reset_code":null,"upstream_status":200,"upstream_error":null,)"
    R"("client_ip":"127.0.0.1","status":200,"duration_ms":7,"request_bytes":10,"response_bytes":2048,)"
    R"("outcome":"ok","cache":"MISS","cache_reason":"store"})";

// Prints into a fresh string, so a case sees only the lines of its own entry.
std::string printed(std::string_view json, bool detail) {
    std::string out;
    print_live_entry(out, entry(json), detail);
    return out;
}

// Only the time of day is printed, in UTC. For 1700000000123 the seconds leave 80000 after whole
// days of 86400, which is 22:13:20, and the last three digits become .123. In the same way
// 86400000 wraps round to midnight.
TEST(LiveLogPrinting, Lines) {
    struct Case {
        const char* name;
        // Id, transport, method and duration are padded to at least 7, 4, 5 and 5 characters.
        // Longer values are printed in full and push the rest to the right, as 123456789 and
        // 100000ms do.
        std::string json;
        // With detail the two enabled flags tell null from missing, printed as null and -. The
        // other text fields and upstream_status show - for both.
        bool detail;
        // JSON escapes are decoded on parsing, so the printer receives real control characters. It
        // must write them out as text again: a raw escape could steer the terminal, and a raw
        // newline in an error would break the line in two.
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"full entry", std::string(kFull), false,
         "22:13:20.123Z #42      tcp  GET   shop.test/cart -> 200     7ms  vhost=shop backend=b1 HTTP/1.1 "
         "cache=MISS outcome=ok client=127.0.0.1\n"},
        {"full entry with detail", std::string(kFull), true,
         "22:13:20.123Z #42      tcp  GET   shop.test/cart -> 200     7ms  vhost=shop backend=b1 HTTP/1.1 "
         "cache=MISS outcome=ok client=127.0.0.1\n"
         "    route=api upstream_status=200 cache_reason=store cache_enabled=true transform_enabled=null "
         "websocket_bootstrap=- websocket_phase=- h3_reset=- bytes=10/2048\n"},
        {"time 0", R"({"time_ms":0})", false,
         "00:00:00.000Z #0       -    -     -- -> 0     0ms  vhost=- backend=- - cache=- outcome=- client=-\n"},
        {"time 86,400,000 past midnight", R"({"time_ms":86400000})", false,
         "00:00:00.000Z #0       -    -     -- -> 0     0ms  vhost=- backend=- - cache=- outcome=- client=-\n"},
        {"time of day", R"({"time_ms":32703007})", false,
         "09:05:03.007Z #0       -    -     -- -> 0     0ms  vhost=- backend=- - cache=- outcome=- client=-\n"},
        {"wide values", R"({"id":123456789,"method":"OPTIONS","transport":"quic","duration_ms":100000})", false,
         "00:00:00.000Z #123456789 quic OPTIONS -- -> 0 100000ms  vhost=- backend=- - cache=- outcome=- "
         "client=-\n"},
        {"both error lines, upstream first", R"({"websocket_error":"w","upstream_error":"u"})", false,
         "00:00:00.000Z #0       -    -     -- -> 0     0ms  vhost=- backend=- - cache=- outcome=- client=-\n"
         "    upstream_error=u\n    websocket_error=w\n"},
        {"null against missing in the detail line",
         R"({"upstream_status":null,"cache_effective_enabled":null,"request_bytes":1})", true,
         "00:00:00.000Z #0       -    -     -- -> 0     0ms  vhost=- backend=- - cache=- outcome=- client=-\n"
         "    route=- upstream_status=- cache_reason=- cache_enabled=null transform_enabled=- "
         "websocket_bootstrap=- websocket_phase=- h3_reset=- bytes=1/0\n"},
        {"not an object", R"(["x",1])", true,
         "00:00:00.000Z #0       -    -     -- -> 0     0ms  vhost=- backend=- - cache=- outcome=- client=-\n"
         "    route=- upstream_status=- cache_reason=- cache_enabled=- transform_enabled=- "
         "websocket_bootstrap=- websocket_phase=- h3_reset=- bytes=0/0\n"},
        {"negative and fractional numbers count as absent", R"({"id":-4,"status":200.0,"duration_ms":-1})", false,
         "00:00:00.000Z #0       -    -     -- -> 0     0ms  vhost=- backend=- - cache=- outcome=- client=-\n"},
        {"control characters are escaped", R"({"path":"/\u001b[2Jx\u009b","upstream_error":"a\nb"})", false,
         "00:00:00.000Z #0       -    -     -/\\u001b[2Jx\\u009b -> 0     0ms  vhost=- backend=- - cache=- "
         "outcome=- client=-\n    upstream_error=a\\u000ab\n"},
    };
    // The whole output is compared, so spacing, line order and the final newline count as well.
    for (const Case& c : cases) EXPECT_EQ(printed(c.json, c.detail), c.expected) << c.name;
}

// ---- commands ----

struct CommandRun {
    // Tells the caller whether to go on or quit. A failed command still yields go_on.
    CommandOutcome outcome;
    ConsoleText text;
};

// Changes the caller's filters in place, so successive calls build on each other. By default the
// window is empty and no prompt is written.
CommandRun run(std::string_view line, LiveLogFilters& filters, const LiveLogWindow& window = {},
               bool interactive = false) {
    // The go_on here only fills the record until the handler's answer replaces it.
    CommandRun result{CommandOutcome::go_on, {}};
    result.outcome = handle_live_command(line, filters, window, interactive, result.text);
    return result;
}

// Command words are matched without regard to case, and FOO is reported as foo. Values keep their
// case, except that cache and method turn into capitals. Words after the value are ignored, as in
// the second line.
TEST(LiveLogCommands, FilterCommands) {
    struct Case {
        // Option words are stricter than command words: 1 and true switch a flag on, but ON does
        // not, and 4XX is refused where 5xx is accepted. A filter command without a value clears
        // its filter.
        const char* line;
        std::string out;
        // A refused command writes here and leaves the normal output empty, without a filters
        // line.
        std::string err;
    };
    // Each line runs on the filters the lines before it left.
    const std::vector<Case> cases = {
        {"HOST web1", "filters: host=web1\n", ""},
        {"host   Web2   ignored third", "filters: host=Web2\n", ""},
        {"host -", "filters: none\n", ""},
        {"vhost shop", "filters: vhost=shop\n", ""},
        {"vhost off", "filters: none\n", ""},
        {"backend b", "filters: backend=b\n", ""},
        {"backend", "filters: none\n", ""},
        {"cache hit", "filters: cache=HIT\n", ""},
        {"method get", "filters: method=GET cache=HIT\n", ""},
        {"reset", "filters cleared\nfilters: none\n", ""},
        {"status 404", "filters: status=404\n", ""},
        {"status 4XX", "", "command error: status expects 100..599 or 1xx..5xx\n"},
        {"status 600", "", "command error: status expects 100..599 or 1xx..5xx\n"},
        {"status 99", "", "command error: status expects 100..599 or 1xx..5xx\n"},
        {"status abc", "", "command error: status expects 100..599 or 1xx..5xx\n"},
        {"status 5xx", "filters: status=5xx\n", ""},
        {"status", "filters: none\n", ""},
        {"slow 250", "filters: slow>=250ms\n", ""},
        {"slow fast", "", "command error: slow expects milliseconds or off: invalid digit found in string\n"},
        {"slow -5", "", "command error: slow expects milliseconds or off: invalid digit found in string\n"},
        {"slow 99999999999999999999", "",
         "command error: slow expects milliseconds or off: number too large to fit in target type\n"},
        {"slow", "filters: none\n", ""},
        {"errors ON", "filters: none\n", ""},
        {"errors true", "filters: errors=on\n", ""},
        {"errors", "filters: none\n", ""},
        {"detail 1", "filters: detail=on\n", ""},
        {"pause", "paused\nfilters: detail=on paused\n", ""},
        {"resume", "resumed\nfilters: detail=on\n", ""},
        {"filters", "filters: detail=on\n", ""},
        {"path /api", "filters: path=/api detail=on\n", ""},
        {"help", std::string(live_log_help()), ""},
        {"?", std::string(live_log_help()), ""},
        {"clear", "\x1b[2J\x1b[H", ""},
        {"foo", "", "command error: unknown live-log command 'foo' (type help)\n"},
        {"FOO", "", "command error: unknown live-log command 'foo' (type help)\n"},
        {"he", "", "command error: unknown live-log command 'he' (type help)\n"},
        {"", "", ""},
        {"   \t ", "", ""},
        {"show", "", "command error: show expects a request id: cannot parse integer from empty string\n"},
        {"show x1", "", "command error: show expects a request id: invalid digit found in string\n"},
        {"show 7", "request #7 is no longer in the local live-log window\n", ""},
    };
    // Declared outside the loop on purpose, since the expected summaries depend on what earlier
    // lines set.
    LiveLogFilters filters;
    for (const Case& c : cases) {
        const CommandRun result = run(c.line, filters);
        EXPECT_EQ(result.outcome, CommandOutcome::go_on) << c.line;
        EXPECT_EQ(result.text.out, c.out) << c.line;
        EXPECT_EQ(result.text.err, c.err) << c.line;
    }
    // The detail and path filters were the last ones set. The help, clear, show, blank and unknown
    // lines after them must not have changed anything.
    EXPECT_EQ(live_filters_summary(filters), "path=/api detail=on");
}

TEST(LiveLogCommands, HelpText) {
    // The help commands above are compared with live_log_help() itself, so the wording and column
    // spacing are pinned here.
    EXPECT_EQ(live_log_help(),
              "Commands (plain values, no regex):\n"
              "  host|vhost|backend|route|client|method|transport|cache <value|*>\n"
              "  path <prefix|*>                 status <200|2xx|3xx|4xx|5xx|*>\n"
              "  errors <on|off>                 slow <milliseconds|off>\n"
              "  detail <on|off>                 show <request-id>\n"
              "  filters  reset  pause  resume  clear  help  quit\n");
}

TEST(LiveLogCommands, FailedCommandChangesNothing) {
    LiveLogFilters filters;
    // Both filters start with a value, so a refused command that cleared its field would be
    // noticed as well as one that stored the bad value.
    filters.status = "404";
    filters.slow_ms = 9;
    const LiveLogFilters before = filters;
    run("status 700", filters);
    run("slow x", filters);
    EXPECT_EQ(filters, before);
}

TEST(LiveLogCommands, QuitWordsAndThePrompt) {
    LiveLogFilters filters;
    // Case, leading blanks and further words make no difference to quitting.
    for (const char* line : {"quit", "exit", "q", "QUIT", "  q  now"}) {
        const CommandRun result = run(line, filters, {}, true);
        EXPECT_EQ(result.outcome, CommandOutcome::quit) << line;
        // The console is interactive here, yet no prompt may follow a quit.
        EXPECT_EQ(result.text.out, "") << line;
    }
    // In interactive mode every command that does not quit ends with the prompt, even a blank
    // line.
    EXPECT_EQ(run("", filters, {}, true).text.out, "> ");
    EXPECT_EQ(run("filters", filters, {}, true).text.out, "filters: none\n> ");
    const CommandRun failed = run("nope", filters, {}, true);
    // The prompt goes to the normal output while the message goes to the error text, so the two
    // must be checked apart.
    EXPECT_EQ(failed.text.out, "> ");
    EXPECT_EQ(failed.text.err, "command error: unknown live-log command 'nope' (type help)\n");
    EXPECT_EQ(run("filters", filters, {}, false).text.out, "filters: none\n");
}

TEST(LiveLogCommands, ShowPrintsTheStoredEntrySorted) {
    LiveLogWindow window;
    // The keys are deliberately out of order, in the nested object too, because show has to sort
    // every level.
    window.admit(entry(R"({"time_ms":5,"id":7,"b":[1,{"z":null,"a":"\u001b"}],"a":{},"c":"\u007f\u009b"})"));
    LiveLogFilters filters;
    // A leading plus sign is accepted in the id. Control characters come out as escapes, including
    // 7f and 9b, which JSON would allow unescaped, and an empty object stays on one line.
    EXPECT_EQ(run("show +7", filters, window).text.out,
              "{\n"
              "  \"a\": {},\n"
              "  \"b\": [\n"
              "    1,\n"
              "    {\n"
              "      \"a\": \"\\u001b\",\n"
              "      \"z\": null\n"
              "    }\n"
              "  ],\n"
              "  \"c\": \"\\u007f\\u009b\",\n"
              "  \"id\": 7,\n"
              "  \"time_ms\": 5\n"
              "}\n");
}

// ---- the event splitter ----

std::vector<SseEvent> feed(SseFrameBuffer& buffer, const std::vector<std::string>& chunks) {
    std::vector<SseEvent> events;
    for (const std::string& chunk : chunks) {
        EXPECT_TRUE(buffer.append(chunk));
        // One chunk may complete several events or none, so the buffer is drained after each
        // append before more is added.
        while (true) {
            auto next = buffer.next();
            EXPECT_TRUE(next) << (next ? "" : next.error().joined());
            // next() has three results: an error, success without an event when more bytes are
            // needed, and an event. The first two end the draining.
            if (!next || !*next) break;
            events.push_back(**next);
        }
    }
    return events;
}

// Events end at a blank line, with LF or CRLF endings, and the separator itself may be split
// between chunks. Values are trimmed, several data lines are joined with a newline, and a later
// event line replaces an earlier one. A block lacking a name or data is consumed without giving an
// event.
TEST(SseEvents, Splitting) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<SseEvent> events;
        // Bytes still waiting for a separator. The packed chunk ends in the unfinished line
        // "event: c" with its newline, which makes 9. Bare carriage returns separate nothing, so
        // all 18 bytes of that case stay.
        std::size_t left;
    };
    const std::vector<Case> cases = {
        {"one event", {"event: log\ndata: {}\n\n"}, {{"log", "{}"}}, 0},
        {"crlf", {"event: log\r\ndata: {\"a\":1}\r\n\r\n"}, {{"log", R"({"a":1})"}}, 0},
        {"split over chunks", {"ev", "ent: gap\nda", "ta: 1\n", "\n"}, {{"gap", "1"}}, 0},
        {"separator split over chunks",
         {"event: a\ndata: 1\r\n\r", "\nevent: b\ndata: 2\n", "\n"},
         {{"a", "1"}, {"b", "2"}},
         0},
        {"packed chunk", {"event: a\ndata: 1\n\nevent: b\ndata: 2\n\n:\n\nevent: c\n"}, {{"a", "1"}, {"b", "2"}}, 9},
        {"data before event, no space", {"data:x\nevent:  log \n\n"}, {{"log", "x"}}, 0},
        {"several data lines", {"event: e\ndata: a\ndata:  b\n\n"}, {{"e", "a\nb"}}, 0},
        {"later event line wins", {"event: a\nevent: b\ndata: 1\n\n"}, {{"b", "1"}}, 0},
        {"no event name", {"data: 1\n\n"}, {}, 0},
        {"no data", {"event: heartbeat\n\n"}, {}, 0},
        {"comments and other fields", {": keep-alive\n\nid: 3\nretry: 1\nevent: x\ndata: y\n\n"}, {{"x", "y"}}, 0},
        {"two carriage returns are no separator", {"event: a\rdata: 1\r\r"}, {}, 18},
        {"earlier separator wins", {"event: a\ndata: 1\n\nevent: b\r\ndata: 2\r\n\r\n"}, {{"a", "1"}, {"b", "2"}}, 0},
        {"short lines are no fields", {"event\ndata\nevent: e\ndata: d\n\n"}, {{"e", "d"}}, 0},
    };
    for (const Case& c : cases) {
        // Each case needs an empty buffer, since unfinished bytes would otherwise run into the
        // next one.
        SseFrameBuffer buffer;
        EXPECT_EQ(feed(buffer, c.chunks), c.events) << c.name;
        EXPECT_EQ(buffer.size(), c.left) << c.name;
    }
}

TEST(SseEvents, BufferBound) {
    SseFrameBuffer buffer;
    // The filler contains no separator, so nothing can be split off and the buffer only grows.
    const std::string half(SseFrameBuffer::kMaxBytes / 2, 'x');
    ASSERT_TRUE(buffer.append(half));
    // Looking for an event between the two appends must not discard the half that is already
    // there.
    ASSERT_TRUE(buffer.next());
    ASSERT_TRUE(buffer.append(half));
    auto none = buffer.next();
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    // Exactly the maximum is allowed, and only the next byte is refused.
    EXPECT_EQ(buffer.size(), SseFrameBuffer::kMaxBytes);
    const auto over = buffer.append("x");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().joined(), "live-log stream frame buffer exceeded 2 MiB");

    // Split-off events make room again.
    SseFrameBuffer reused;
    // The event takes 9 + 8 + 1 = 18 bytes and the filler makes up the rest, so the buffer is full
    // to the last byte.
    ASSERT_TRUE(reused.append("event: a\ndata: 1\n\n" + std::string(SseFrameBuffer::kMaxBytes - 18, 'y')));
    auto first = reused.next();
    ASSERT_TRUE(first && *first);
    // Taking the event out freed 18 bytes, and exactly that many fit again. Without the call to
    // next() this append would go over the limit.
    EXPECT_TRUE(reused.append(std::string(18, 'z')));
    EXPECT_EQ(reused.size(), SseFrameBuffer::kMaxBytes);
}

TEST(SseEvents, NotUtf8IsFatal) {
    SseFrameBuffer buffer;
    // The byte ff cannot occur in UTF-8. A valid event follows it to show that the bad one is
    // reported and not skipped.
    ASSERT_TRUE(buffer.append("event: log\ndata: \xff\n\nevent: a\ndata: 1\n\n"));
    auto next = buffer.next();
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().message(), "live-log SSE event is not UTF-8");
    // The outer message names the event, and the underlying reason is kept as its single cause.
    EXPECT_EQ(next.error().causes().size(), 1u);
}

// ---- the window ----

std::string log(std::uint64_t id, std::uint64_t time_ms) {
    // Id and time are all that these entries hold, so two of them with the same id differ only by
    // their time.
    return "{\"id\":" + std::to_string(id) + ",\"time_ms\":" + std::to_string(time_ms) + "}";
}

// A known id alone does not make a repeat. After a restart id 1 returns with time 500 instead of
// 10 and is stored, while id 2 with its old time 11 is still a repeat until 501 arrives.
TEST(LiveLogWindow, Repeats) {
    using V = LiveLogWindow::Verdict;
    struct Step {
        std::string entry;
        V verdict;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // Id 6 arriving after 7 is stored, so comparing with the highest id seen would be wrong. A
    // missing, zero, negative or non-numeric id gives unnumbered, even for the same entry twice.
    const std::vector<Case> cases = {
        {"backlog then the same entries on the stream",
         {{log(1, 10), V::stored}, {log(2, 11), V::stored}, {log(2, 11), V::repeat}, {log(3, 12), V::stored}}},
        {"a request overtaken by a later one",
         {{log(5, 100), V::stored}, {log(7, 101), V::stored}, {log(6, 102), V::stored}, {log(6, 102), V::repeat}}},
        {"a restarted server counts from 1",
         {{log(1, 10), V::stored},
          {log(2, 11), V::stored},
          {log(1, 500), V::stored},
          {log(1, 500), V::repeat},
          {log(2, 11), V::repeat},
          {log(2, 501), V::stored}}},
        {"no usable id",
         {{"{}", V::unnumbered},
          {"{}", V::unnumbered},
          {log(0, 1), V::unnumbered},
          {R"({"id":"3"})", V::unnumbered},
          {R"({"id":-3})", V::unnumbered},
          {"[1]", V::unnumbered}}},
    };
    for (const Case& c : cases) {
        LiveLogWindow window;
        // The steps run in order on one window, since each verdict depends on what was admitted
        // before.
        for (const Step& step : c.steps) EXPECT_EQ(window.admit(entry(step.entry)), step.verdict) << c.name;
    }
}

TEST(LiveLogWindow, TrimsOldestReceivedFirst) {
    LiveLogWindow window;
    EXPECT_FALSE(window.seen_any());
    // A restarted server's entries arrive after the old ones with the same ids.
    for (std::uint64_t id = 1; id <= LiveLogWindow::kCapacity; ++id) window.admit(entry(log(id + 100, 1)));
    // These ids are lower than all the earlier ones but arrive later, which separates order of
    // arrival from order of id.
    for (std::uint64_t id = 1; id <= 10; ++id) window.admit(entry(log(id, 2)));
    EXPECT_TRUE(window.seen_any());
    // admit() lets the window grow past its capacity, and the surplus stays until trim() is
    // called.
    EXPECT_EQ(window.size(), LiveLogWindow::kCapacity + 10);
    window.trim();
    EXPECT_EQ(window.size(), LiveLogWindow::kCapacity);
    // Ten entries are too many, so the ten received first go: ids 101 to 110. Id 111 is then the
    // oldest one left, and the low ids stay.
    EXPECT_EQ(window.find(101), nullptr);
    EXPECT_EQ(window.find(110), nullptr);
    EXPECT_NE(window.find(111), nullptr);
    ASSERT_NE(window.find(1), nullptr);
    // Boost.JSON objects keep their members in the order of insertion, so the serialized text can
    // be compared with the input.
    EXPECT_EQ(boost::json::serialize(*window.find(1)), log(1, 2));

    // A replaced entry counts as received anew.
    window.admit(entry(log(111, 3)));
    // Replacing 111 left the size at capacity, so this new id makes one entry too many and the
    // trim drops just one. As 111 has moved to the end, the oldest is now 112.
    window.admit(entry(log(5000, 3)));
    window.trim();
    EXPECT_NE(window.find(111), nullptr);
    EXPECT_EQ(window.find(112), nullptr);
}

}  // namespace
}  // namespace cli
