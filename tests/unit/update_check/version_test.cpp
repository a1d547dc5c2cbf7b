/*
 * Tests the steps of the update check that need no network. A manifest yields the quoted version
 * of its package table, the version text is parsed into three numbers and an optional pre-release,
 * and the shared status compares the fetched version with the current one. The tables pair each
 * input with either a value or the complete error chain, outermost message first. The parser's
 * errors reappear as the inner cause when a manifest holds a malformed version, so a change to
 * their wording affects two tests.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "update_check/config.h"
#include "update_check/status.h"
#include "update_check/version.h"

namespace update_check {
namespace {

TEST(ParseVersion, ReadsNumbersAndPreReleaseOrSaysWhatIsWrong) {
    // A case with a version expects success, and its error list stays empty and is not looked at.
    struct Case {
        const char* text;
        std::optional<Version> version;
        std::vector<std::string> error;  // the chain, outermost first
    };
    // The text is split at the first dash, so "1.2.3-a-b.c" keeps "a-b.c" as its pre-release and
    // "1.2-rc.1" lacks a patch number. Numbers may carry a plus sign but need digits after it. In
    // "1.2.3+build.5" the third part is "3+build", which fails as a number before the surplus
    // fourth part is noticed. The last case is 2^64, one more than fits.
    const Case cases[] = {
        {"1.2.3", Version{1, 2, 3, std::nullopt}, {}},
        {"+0.+23.+3", Version{0, 23, 3, std::nullopt}, {}},
        {"0.24.0-rc.1", Version{0, 24, 0, "rc.1"}, {}},
        {"1.2.3-a-b.c", Version{1, 2, 3, "a-b.c"}, {}},
        {"18446744073709551615.0.0", Version{UINT64_MAX, 0, 0, std::nullopt}, {}},
        {"1.2.3-", std::nullopt, {"pre-release version must not be empty"}},
        {"1", std::nullopt, {"missing minor version"}},
        {"1.2", std::nullopt, {"missing patch version"}},
        {"1.2-rc.1", std::nullopt, {"missing patch version"}},
        {"1.2.3.4", std::nullopt, {"version must contain major.minor.patch"}},
        {"", std::nullopt, {"cannot parse integer from empty string"}},
        {"1..3", std::nullopt, {"cannot parse integer from empty string"}},
        {"1.2.", std::nullopt, {"cannot parse integer from empty string"}},
        // A number is read before the next one is looked for.
        {"x", std::nullopt, {"invalid digit found in string"}},
        {"1.x", std::nullopt, {"invalid digit found in string"}},
        {"v1.2.3", std::nullopt, {"invalid digit found in string"}},
        {"1.2.3+build.5", std::nullopt, {"invalid digit found in string"}},
        {" 1.2.3", std::nullopt, {"invalid digit found in string"}},
        {"1.+.3", std::nullopt, {"invalid digit found in string"}},
        {"1.2.18446744073709551616", std::nullopt, {"number too large to fit in target type"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_version(c.text);
        if (c.version) {
            ASSERT_TRUE(parsed) << parsed.error().joined();
            EXPECT_EQ(*parsed, *c.version);
        } else {
            ASSERT_FALSE(parsed);
            // Compares the whole chain, so an added or missing cause fails as well as a changed
            // message.
            EXPECT_EQ(parsed.error().chain(), c.error);
        }
    }
}

TEST(SharedStatus, StartsWithTheBuildVersionAndNothingChecked) {
    SharedStatus status;
    // A default status already knows the build's own version, while the repository URL stays empty
    // until configure is called.
    EXPECT_EQ(status.snapshot(), (View{"0.23.3", std::nullopt, false, std::nullopt}));
    // The host is lowercased and both trailing slashes are dropped before the URL reaches the
    // view.
    auto config = Config::validated("https://Repo.Example//", "https://repo.example/release.toml", 60);
    ASSERT_TRUE(config);
    status.configure(*config);
    EXPECT_EQ(status.snapshot(), (View{"0.23.3", std::nullopt, false, "https://repo.example"}));
}

TEST(SharedStatus, ASuccessfulCheckRecordsTheVersionAndWhetherItIsNewer) {
    struct Case {
        const char* current;
        const char* fetched;
        bool newer;
    };
    // In the textual pre-release comparison rc.9 and rc.10 first differ at 9 against 1, so rc.10
    // counts as the earlier. Patch numbers compare by value, so 10 is later than 3. The accented
    // letter starts with byte C3, which as a signed char would be negative and sort before the b
    // of beta.
    const Case cases[] = {
        {"0.23.3", "0.24.0-rc.1", true},  // the minor number decides first
        {"0.23.3", "0.23.3", false},
        {"0.23.3", "0.23.3-rc.1", false},
        {"0.23.3", "0.23.10", true},  // numeric, not textual
        {"0.23.3", "0.23.2", false},
        {"0.23.3", "0.22.99", false},
        {"0.23.3", "1.0.0", true},
        {"0.23.3", "0.24.0", true},
        {"1.0.0-rc.1", "1.0.0", true},  // a release is later than its pre-release
        {"1.0.0-rc.9", "1.0.0-rc.10", false},  // pre-releases compare as text
        {"1.0.0-rc.10", "1.0.0-rc.9", true},
        {"1.0.0-rc", "1.0.0-rc.1", true},  // a longer text that begins with the shorter
        {"1.0.0-rc.1", "1.0.0-rc.1", false},
        {"1.0.0-beta", "1.0.0-\xc3\xa9", true},  // bytes compare unsigned
        {"0.23.3", "garbage", false},
        {"dev", "9.9.9", false},
    };
    // The last two cases hold a version that does not parse, on either side. No update is then
    // reported.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.current) + " -> " + c.fetched);
        SharedStatus status{std::string(c.current)};
        status.record_success(c.fetched);
        const View view = status.snapshot();
        EXPECT_EQ(view.current_version, c.current);
        // The fetched text is recorded as it came, even when it is no version at all.
        EXPECT_EQ(view.latest_version, std::optional<std::string>(c.fetched));
        EXPECT_EQ(view.update_available, c.newer);
    }
    // A later success replaces the earlier one, also when it is not newer.
    SharedStatus status;
    status.record_success("0.24.0");
    // Older than the one before, yet it replaces it and withdraws the available update. The status
    // reflects the latest check and not the highest version seen.
    status.record_success("0.23.1");
    EXPECT_EQ(status.snapshot().latest_version, "0.23.1");
    EXPECT_FALSE(status.snapshot().update_available);
}

// The search starts at the package header and stops at the next table header, so a version in
// [dependencies] is not picked up.
TEST(PackageVersion, FindsTheQuotedVersionOfThePackageTable) {
    struct Case {
        const char* name;
        std::string manifest;
        std::optional<std::string> version;
        std::vector<std::string> error;
    };
    const std::string quoted = "update manifest package version must be a quoted string";
    const std::string unsupported = "update manifest package version is unsupported";
    const std::string missing = "update manifest has no [package] version";
    // The value must begin and end with a double quote once outer spaces are trimmed. A comment
    // behind it therefore breaks the rule, and a lone quote cannot serve as both ends. Spaces
    // inside the quotes are trimmed too, so "  0.24.0-rc.1 " gives 0.24.0-rc.1. The key must be
    // exactly version, which rules out versions and version.workspace.
    const Case cases[] = {
        {"plain", "[package]\nname = \"zel-gate\"\nversion = \"0.24.0\"\n", "0.24.0", {}},
        {"lines before the table are ignored", "version = \"9.9.9\"\n[package]\nversion = \"0.24.0\"", "0.24.0", {}},
        {"CRLF lines", "[package]\r\nversion = \"0.24.0\"\r\n", "0.24.0", {}},
        {"spaces around header, key and text",
         "  [package]  \n\t version\t=  \"  0.24.0-rc.1 \"  \n",
         "0.24.0-rc.1",
         {}},
        {"comments and blank lines in the table",
         "[package]\n\n# version = \"9.9.9\"\nversion=\"0.24.0\"",
         "0.24.0",
         {}},
        {"dotted keys and longer names are other keys",
         "[package]\nversion.workspace = true\nversions = \"9.9.9\"\nversion = \"0.24.0\"",
         "0.24.0",
         {}},
        {"the first version line wins", "[package]\nversion = \"0.24.0\"\nversion = \"0.25.0\"", "0.24.0", {}},
        {"a table header ends the search",
         "[package]\nname = \"x\"\n[dependencies]\nversion = \"1.0.0\"",
         std::nullopt,
         {missing}},
        {"no package table", "[workspace]\nversion = \"1.0.0\"\n", std::nullopt, {missing}},
        {"empty text", "", std::nullopt, {missing}},
        {"a comment after the quote", "[package]\nversion = \"0.24.0\" # next release", std::nullopt, {quoted}},
        {"single quotes", "[package]\nversion = '0.24.0'", std::nullopt, {quoted}},
        {"a lone quote", "[package]\nversion = \"", std::nullopt, {quoted}},
        {"a bare value", "[package]\nversion = 0.24.0", std::nullopt, {quoted}},
        {"not a version", "[package]\nversion = \"0.24\"", std::nullopt, {unsupported, "missing patch version"}},
        {"an empty version",
         "[package]\nversion = \"\"",
         std::nullopt,
         {unsupported, "cannot parse integer from empty string"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto found = package_version(c.manifest);
        if (c.version) {
            ASSERT_TRUE(found) << found.error().joined();
            EXPECT_EQ(*found, *c.version);
        } else {
            // On an unexpected success the version found is printed, as there is no error to show.
            ASSERT_FALSE(found) << *found;
            // A missing or unquoted version has one message. A quoted one that does not parse has
            // two, with the parser's reason second.
            EXPECT_EQ(found.error().chain(), c.error);
        }
    }
}

}  // namespace
}  // namespace update_check
