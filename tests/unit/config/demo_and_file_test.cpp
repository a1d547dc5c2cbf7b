// The demonstration document and reading configuration files.

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "model/config/demo.h"
#include "model/config/listener_plan.h"
#include "model/config/read_file.h"
#include "model/config/validate_vhost.h"
#include "unit/config/records.h"

namespace {

// Checks the built-in demonstration document and the two steps of loading a configuration file.
// The result of `demo_config` is followed through listener validation, vhost validation, socket
// planning and a write and read back. The file tests call `read_config_file_bytes`, which yields
// raw bytes or an error, and `parse_config_file`, which turns text into a document or a positioned
// error. They share the `ConfigFile` fixture, whose one temporary path is rewritten as needed and
// removed after each test.
TEST(DemoConfig, OneVhostOnTheLocalHttpListener) {
    const config::Config demo = config::demo_config({net::IpAddress::v4(127, 0, 0, 1), 9000});
    config::Config expected_rest = demo;
    expected_rest.vhosts.clear();
    // With vhosts and listeners reset, what is left must equal the default document, so a demo
    // setting in another section would fail here.
    expected_rest.listeners = {};
    EXPECT_EQ(expected_rest, config::Config::default_document());

    ASSERT_EQ(demo.listeners.endpoints.size(), 1u);
    const auto& http = demo.listeners.endpoints[0];
    EXPECT_EQ(http.id, "http");
    EXPECT_EQ(net::to_string(http.binding.address), "127.0.0.1:8080");
    EXPECT_FALSE(http.binding.tls);

    ASSERT_EQ(demo.vhosts.size(), 1u);
    const vhost::Vhost& site = demo.vhosts[0];
    EXPECT_EQ(site.id, "demo");
    EXPECT_EQ(site.frontend.hosts, (std::vector<std::string>{"localhost", "127.0.0.1", "demo.localhost"}));
    EXPECT_EQ(site.frontend.listener_ids, std::vector<std::string>{"http"});
    ASSERT_EQ(site.backends.size(), 1u);
    vhost::PoolMember expected = test_records::member("demo", "http://127.0.0.1:9000");
    expected.allow_private = true;
    EXPECT_EQ(site.backends[0], expected);
    EXPECT_EQ(site.load_balancing.health_check.mode, balance::HealthMode::off);
    ASSERT_EQ(site.routes.size(), 1u);
    EXPECT_TRUE(config::is_implicit_root(site.routes[0]));
}

TEST(DemoConfig, ValidatesAndPlansOneSocket) {
    config::Config demo = config::demo_config({net::IpAddress::v4(127, 0, 0, 1), 9000});
    ASSERT_TRUE(demo.listeners.validate({net::IpAddress::v4(127, 0, 0, 1), 9090}));
    auto checked = config::validate_vhost(demo.vhosts[0]);
    ASSERT_TRUE(checked) << checked.error().joined();
    // `validate_vhost` works in place: the one implicit root route that `demo_config` supplies is
    // gone from the list afterwards.
    EXPECT_TRUE(demo.vhosts[0].routes.empty());
    auto plan = config::listener_plan(demo, test_records::policy_with_admin("127.0.0.1:9090"));
    ASSERT_TRUE(plan) << plan.error().message();
    ASSERT_EQ(plan->size(), 1u);
    EXPECT_EQ(net::to_string(plan->front().address), "127.0.0.1:8080");
    // It survives its own writer.
    auto back = config::Config::deserialize(config::demo_config({net::IpAddress::v4(127, 0, 0, 1), 9000}).serialize());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, config::demo_config({net::IpAddress::v4(127, 0, 0, 1), 9000}));
}

TEST(DemoConfig, Ipv6BackendKeepsItsBrackets) {
    net::SocketAddress six = *net::parse_socket_address("[::1]:9000");
    EXPECT_EQ(config::demo_config(six).vhosts.at(0).backends.at(0).url, "http://[::1]:9000");
}

class ConfigFile : public ::testing::Test {
protected:
    std::filesystem::path write(const std::string& bytes) {
        // The temporary stream is destroyed at the end of this statement, so the bytes are flushed
        // and the file closed before a reader gets the path.
        std::ofstream(path_, std::ios::binary) << bytes;
        return path_;
    }
    void TearDown() override { std::filesystem::remove(path_); }

    // The process id keeps test processes that run side by side from overwriting each other's
    // file.
    std::filesystem::path path_ =
        std::filesystem::temp_directory_path() / ("zg-config-file-" + std::to_string(::getpid()) + ".json");
};

TEST_F(ConfigFile, SizeLimitIsExactlyTheLimit) {
    // A valid document padded with blanks to exactly the limit.
    std::string text = "{}";
    // `{}` already takes 2 bytes, so the limit minus 2 blanks gives a file of exactly the limit
    // that still parses.
    text.append(config::kMaxConfigFileBytes - text.size(), ' ');
    auto bytes = config::read_config_file_bytes(write(text));
    ASSERT_TRUE(bytes) << bytes.error().message();
    EXPECT_EQ(bytes->size(), config::kMaxConfigFileBytes);
    EXPECT_TRUE(config::parse_config_file(*bytes));

    auto over = config::read_config_file_bytes(write(text + " "));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "config file exceeds 256 KiB");
}

TEST_F(ConfigFile, ErrorsOfTheFileAndOfTheReader) {
    auto missing = config::read_config_file_bytes(path_);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "No such file or directory");

    auto directory = config::read_config_file_bytes(std::filesystem::temp_directory_path());
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().message(), "Is a directory");

    const auto parse_error = [](std::string_view text) {
        auto read = config::parse_config_file(text);
        return read ? std::string("read") : read.error().message();
    };
    EXPECT_EQ(parse_error("{\n  \"cache\": {}\n  \"tls\": {}\n}"), "expected `,` or `}` at line 3 column 3");
    EXPECT_EQ(parse_error("{\"vhost\":[]}").substr(0, 40), "unknown field `vhost`, expected one of `");
    // 0xC3 opens a two-byte UTF-8 sequence at column 32; the closing quote at column 33 stands
    // where the continuation byte has to be.
    EXPECT_EQ(parse_error("{\"pages\":{\"direct_ip\":{\"html\":\"\xc3\"}}}"),
              "invalid unicode code point at line 1 column 33");
}

}  // namespace
