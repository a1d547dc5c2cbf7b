// The release checker's settings: the embedded defaults file, the overrides and their validation.

#include <gtest/gtest.h>

#include "update_check/config.h"

namespace update_check {
namespace {

const std::string kUrls =
    "repository_url = \"https://example.com/zel\"\n"
    "version_url = \"https://example.com/zel/release.toml\"\n";

TEST(UpdateCheckConfig, EmbeddedDefaultsAreValid) {
    auto config = Config::embedded();
    ASSERT_TRUE(config) << config.error().joined();
    EXPECT_EQ(config->interval_seconds, 3600u);
    EXPECT_TRUE(config->repository_url.starts_with("https://"));
    EXPECT_FALSE(config->repository_url.ends_with("/"));
    EXPECT_TRUE(config->version_url.starts_with("https://"));
}

TEST(UpdateCheckConfig, ReadsTheDefaultsFormat) {
    auto config = Config::parse_defaults("# defaults\r\n\r\n" + kUrls + "interval_seconds = 60 # once a minute\n");
    ASSERT_TRUE(config) << config.error().joined();
    EXPECT_EQ(config->repository_url, "https://example.com/zel");
    EXPECT_EQ(config->version_url, "https://example.com/zel/release.toml");
    EXPECT_EQ(config->interval_seconds, 60u);

    // The last of repeated keys wins; a leading "+" is allowed; no final newline needed.
    config = Config::parse_defaults(kUrls + "interval_seconds = 5\ninterval_seconds=+7");
    ASSERT_TRUE(config) << config.error().joined();
    EXPECT_EQ(config->interval_seconds, 7u);
}

TEST(UpdateCheckConfig, DefaultsFormatErrors) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {kUrls + "interval_seconds = \"60\"\n",
         "UPDATE_CHECK.toml interval_seconds must be an integer: invalid digit found in string"},
        {kUrls + "interval_seconds = 18446744073709551616\n",
         "UPDATE_CHECK.toml interval_seconds must be an integer: number too large to fit in target type"},
        {kUrls + "interval_seconds =\n",
         "UPDATE_CHECK.toml interval_seconds must be an integer: cannot parse integer from empty string"},
        {kUrls + "interval_seconds = 60\nmode = \"x\"\n", "UPDATE_CHECK.toml contains unsupported key mode"},
        {"# a\n# b\n\n[package]\n" + kUrls, "UPDATE_CHECK.toml:4 must use key = value"},
        {"repository_url = https://example.com\n", "UPDATE_CHECK.toml repository_url must be a quoted string"},
        {"repository_url = 'https://example.com'\n", "UPDATE_CHECK.toml repository_url must be a quoted string"},
        {"repository_url = \"\n", "UPDATE_CHECK.toml repository_url must be a quoted string"},
        // "#" starts a comment even inside quotes.
        {"version_url = \"https://example.com/#x\"\n", "UPDATE_CHECK.toml version_url must be a quoted string"},
        {"version_url = \"https://example.com/\\u0041\"\n",
         "UPDATE_CHECK.toml version_url does not support escaped characters"},
        {"version_url = \"https://example.com/\"x\"\n",
         "UPDATE_CHECK.toml version_url does not support escaped characters"},
        {"interval_seconds = 1\n", "UPDATE_CHECK.toml repository_url is required"},
        {"repository_url = \"https://example.com\"\ninterval_seconds = 1\n",
         "UPDATE_CHECK.toml version_url is required"},
        {kUrls, "UPDATE_CHECK.toml interval_seconds is required"},
        {kUrls + "interval_seconds = 2678401\n", "update check interval must be at most 31 days (2678400 seconds)"},
    };
    for (const auto& [text, message] : cases) {
        auto config = Config::parse_defaults(text);
        ASSERT_FALSE(config) << text;
        EXPECT_EQ(config.error().joined(), message) << text;
    }
}

TEST(UpdateCheckConfig, OverridesReplaceOnlyWhatIsGiven) {
    auto defaults = Config::parse_defaults(kUrls + "interval_seconds = 3600\n");
    ASSERT_TRUE(defaults);

    EXPECT_EQ(defaults->with_overrides(std::nullopt, std::nullopt, std::nullopt), *defaults);

    auto disabled = defaults->with_overrides(std::nullopt, std::nullopt, 0);
    ASSERT_TRUE(disabled);
    EXPECT_EQ(disabled->interval_seconds, 0u);
    EXPECT_EQ(disabled->repository_url, defaults->repository_url);

    auto moved = defaults->with_overrides("HTTPS://Git.Example.ORG/Team/Zel//", "http://mirror.example:80/v", 2678400);
    ASSERT_TRUE(moved) << moved.error().joined();
    EXPECT_EQ(moved->repository_url, "https://git.example.org/Team/Zel");
    EXPECT_EQ(moved->version_url, "http://mirror.example/v");
    EXPECT_EQ(moved->interval_seconds, 2678400u);

    auto too_long = defaults->with_overrides(std::nullopt, std::nullopt, 2678401);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().joined(), "update check interval must be at most 31 days (2678400 seconds)");

    // URLs are checked before the interval, the repository before the version.
    auto both = defaults->with_overrides("ftp://example.com", "ftp://example.com", 2678401);
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().message(), "update repository URL must use http:// or https://");
}

TEST(UpdateCheckConfig, UrlChecks) {
    const std::vector<std::pair<std::string, std::string>> errors = {
        {"ftp://example.com/x", "update version URL must use http:// or https://"},
        {"file:///etc/passwd", "update version URL must use http:// or https://"},
        {"https://user@example.com/x", "update version URL must not contain credentials"},
        {"https://user:secret@example.com/x", "update version URL must not contain credentials"},
        {"https://:secret@example.com/x", "update version URL must not contain credentials"},
        {"https:///x", "update version URL must contain a host"},
        {"https:example.com", "update version URL must contain a host"},
        {"not a url", "invalid update version URL"},
        {"/relative/path", "invalid update version URL"},
        {"https://example.com:70000/", "invalid update version URL"},
    };
    for (const auto& [text, message] : errors) {
        auto url = validate_http_url("update version URL", text);
        ASSERT_FALSE(url) << text;
        EXPECT_EQ(url.error().message(), message) << text;
    }

    const std::vector<std::pair<std::string, std::string>> normalised = {
        {"https://example.com", "https://example.com/"},
        {"HTTPS://EXAMPLE.com:443/a", "https://example.com/a"},
        {"http://example.com:80/a", "http://example.com/a"},
        {"http://example.com:8080/a", "http://example.com:8080/a"},
        {"https://example.com:80/a", "https://example.com:80/a"},
        {"https://example.com/a/./b/../c?x=1#top", "https://example.com/a/c?x=1#top"},
        {"https://[::1]:8443/v", "https://[::1]:8443/v"},
        {"https://@example.com/v", "https://example.com/v"},
        {"https://EXAMPLE.com/a b", "https://example.com/a%20b"},
    };
    for (const auto& [text, expected] : normalised) {
        auto url = validate_http_url("update version URL", text);
        ASSERT_TRUE(url) << text << ": " << url.error().joined();
        EXPECT_EQ(*url, expected);
    }
}

}  // namespace
}  // namespace update_check
