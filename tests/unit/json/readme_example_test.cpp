// The README's example, compiled and exercised; and a check that the README still shows it.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/error.h"
#include "json/read.h"
#include "json/value.h"
#include "json/write.h"
#include "readme_example.h"

namespace {

// A file that cannot be opened yields an empty string rather than an error, so callers have to
// check for that themselves.
std::string file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// The first two cpp blocks of the README are readme_example.h and readme_example.cpp, but for
// their first comment line and include.
TEST(Readme, ExampleIsTheOneCompiledHere) {
    const std::string readme = file(ZG_SOURCE_DIR "/src/json/README.md");
    std::string header = file(ZG_SOURCE_DIR "/tests/unit/json/readme_example.h");
    std::string source = file(ZG_SOURCE_DIR "/tests/unit/json/readme_example.cpp");
    ASSERT_FALSE(readme.empty());
    // The replacements below go by length, not by content, so both files must begin with exactly
    // this line, newline included.
    const std::string note = "// The README example, compiled as part of the tests (see readme_example_test.cpp).\n";
    header.replace(0, note.size(), "// src/vhost/example.h\n");
    // In the source file the include follows the note directly, so one replacement covers both
    // lines.
    source.replace(0, note.size() + std::string("#include \"readme_example.h\"").size(),
                   "// src/vhost/example.cpp\n#include \"vhost/example.h\"");
    // Including both fences makes the match cover the whole block: one extra line in the README,
    // or one missing, fails the test.
    EXPECT_NE(readme.find("```cpp\n" + header + "```"), std::string::npos);
    EXPECT_NE(readme.find("```cpp\n" + source + "```"), std::string::npos);
}

TEST(Readme, DeclaredRecordReadsAndWrites) {
    auto member =
        json::parse_tracked<vhost::Member>(R"({"id":"a","origin":"http://b","protocol":"auto","idle_seconds":5})");
    ASSERT_TRUE(member) << member.error().text();
    EXPECT_EQ(member->url, "http://b");
    EXPECT_EQ(member->protocol, vhost::UpstreamProtocol::automatic);
    EXPECT_EQ(member->idle, std::chrono::seconds(5));
    // The document has no such key, so the member's initialiser survives.
    EXPECT_EQ(member->timeout_seconds, std::optional<std::uint64_t>(10));
    EXPECT_EQ(member->tls_limits, std::nullopt);
    // The empty allowlist and server_name are left out, while pattern and tls_limits, which have
    // no omit option, appear as null.
    EXPECT_EQ(json::to_compact(*member),
              R"({"id":"a","url":"http://b","weight":1,"protocol":"auto","timeout_seconds":10,"max_idle":4,)"
              R"("idle_seconds":5,"pattern":null,"limits":{"min":0,"max":100},"tls":false,"tls_limits":null})");
    EXPECT_EQ(json::from_value<vhost::Member>(json::to_value(*member)).value(), *member);
}

// Tracked parsing puts the member's path in front of the message; plain parsing gives the message
// alone.
TEST(Readme, EveryHookReportsItsError) {
    auto limits = json::parse_tracked<vhost::Member>(R"({"id":"a","url":"u","limits":{"min":9,"max":1}})");
    ASSERT_FALSE(limits);
    // The inner object closes in column 46, and the error is reported just past it, because the
    // check needs both bounds.
    EXPECT_EQ(limits.error().text(), "limits: min must not exceed max at line 1 column 47");
    auto pattern = json::parse_tracked<vhost::Member>(R"({"id":"a","url":"u","pattern":""})");
    EXPECT_EQ(pattern.error().text(), "pattern: empty regular expression at line 1 column 32");
    auto seconds = json::parse<vhost::Member>(R"({"id":"a","url":"u","idle_seconds":-1})");
    EXPECT_EQ(seconds.error().text(), "invalid value: integer `-1`, expected u32 at line 1 column 37");
    auto idle = json::parse<vhost::Member>(R"({"id":"a","url":"u","max_idle":1.5})");
    EXPECT_EQ(idle.error().text(), "invalid type: floating point `1.5`, expected usize at line 1 column 34");
    // Column 28 is the end of the key "origin": the clash is found before its value is read, and
    // is reported under the main name.
    auto both = json::parse<vhost::Member>(R"({"id":"a","url":"u","origin":"v"})");
    EXPECT_EQ(both.error().text(), "duplicate field `url` at line 1 column 28");
    // A value tree has no text positions, so this message carries no line or column.
    auto missing = json::from_value<vhost::Member>(boost::json::object{{"id", "a"}});
    EXPECT_EQ(missing.error().text(), "missing field `url`");
    auto tls = json::parse<vhost::Member>(R"({"id":"a","url":"u","tls":true})");
    EXPECT_EQ(tls->tls_limits, vhost::Limits{});
    // An explicit null is not an absent key, so the hook does not run and the limits stay empty
    // even with tls on.
    auto tls_none = json::parse<vhost::Member>(R"({"id":"a","url":"u","tls":true,"tls_limits":null})");
    EXPECT_EQ(tls_none->tls_limits, std::nullopt);
}

}  // namespace
