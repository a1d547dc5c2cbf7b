/*
 * Tests the validation of the metrics settings, the loading of the bearer token from an
 * environment variable, and the handling of that secret in memory. The validation table starts
 * each case from the defaults, changes a few fields and compares the outermost error message.
 * Validation judges just the name of the token variable; the value is read and checked when
 * token() is called, so the token tests set the variable before each call and remove it
 * afterwards. The last two tests cover whole-value comparison, moving a token, and wiping a
 * string.
 */
#include "model/prometheus/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using prometheus::Settings;

// A bad literal marks the test as failed and names the text, but the helper still returns an
// address so that the rest of the table can run.
net::SocketAddress address(const char* text) {
    auto parsed = net::parse_socket_address(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(net::SocketAddress{});
}

// The defaults are valid, as the Defaults test checks, so whatever a case reports comes from its
// own change.
Settings make(const std::function<void(Settings&)>& change) {
    Settings s;
    change(s);
    return s;
}

// Expected texts are matched in full, so rewording a message in the settings code means changing
// it here too.
constexpr const char* kListen = "metrics: listen needs a unicast/loopback IP and nonzero port";
constexpr const char* kPath = "metrics: path must be a plain absolute HTTP path without a query";
constexpr const char* kCount = "metrics: specify 1..32 allowed client CIDRs";
constexpr const char* kCidr = "metrics: invalid client CIDR";
constexpr const char* kZero = "metrics: token-free trusted networks cannot use a /0 CIDR";
constexpr const char* kEnv = "metrics: token environment variable must use A-Z, 0-9, underscore";
constexpr const char* kBind =
    "metrics: a non-loopback bind requires a bearer token or explicit trusted-network token bypass; protect HTTP with "
    "a private network/TLS tunnel";

std::vector<std::string> cidrs(std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back("10." + std::to_string(i) + ".0.0/16");
    return out;
}

struct ValidateCase {
    const char* label;
    Settings settings;
    const char* error;  // nullptr: valid; the error's own message (causes not compared)
};

TEST(PrometheusSettings, Defaults) {
    const Settings s;
    EXPECT_FALSE(s.enabled);
    EXPECT_EQ(net::to_string(s.listen), "127.0.0.1:9191");
    EXPECT_EQ(s.path, "/metrics");
    // Out of the box only loopback clients are allowed, for IPv4 and IPv6 alike.
    EXPECT_EQ(s.allowed_cidrs, (std::vector<std::string>{"127.0.0.0/8", "::1/128"}));
    EXPECT_FALSE(s.bearer_token_env);
    EXPECT_FALSE(s.allow_trusted_network_without_token);
    EXPECT_TRUE(s.include_system && s.include_vhosts && s.include_backends && s.include_docker_vhosts &&
                s.include_cache_domains && s.include_streams && s.include_logging);
    // Loopback defaults need neither a token nor the bypass to be valid.
    EXPECT_TRUE(s.validate());
}

TEST(PrometheusSettings, Validate) {
    const std::vector<ValidateCase> cases = {
        {"any address while disabled", make([](Settings& s) { s.listen = address("0.0.0.0:9191"); }), nullptr},
        {"any address enabled", make([](Settings& s) {
             // Enabled on all interfaces with neither a token nor the bypass is the refused
             // combination. The next two cases add one of them each, and either is enough.
             s.enabled = true;
             s.listen = address("0.0.0.0:9191");
         }),
         kBind},
        {"any address enabled with token", make([](Settings& s) {
             s.enabled = true;
             s.listen = address("0.0.0.0:9191");
             // The test does not set this variable, so the case passes on the form of the name
             // alone.
             s.bearer_token_env = "METRICS_TOKEN";
         }),
         nullptr},
        {"any address enabled with bypass", make([](Settings& s) {
             s.enabled = true;
             s.listen = address("0.0.0.0:9191");
             s.allow_trusted_network_without_token = true;
         }),
         nullptr},
        {"IPv6 loopback enabled", make([](Settings& s) {
             s.enabled = true;
             s.listen = address("[::1]:9191");
         }),
         nullptr},
        {"127.0.0.2 is loopback", make([](Settings& s) {
             s.enabled = true;
             s.listen = address("127.0.0.2:9191");
         }),
         nullptr},
        {"mapped loopback is not loopback", make([](Settings& s) {
             s.enabled = true;
             // An IPv4 loopback address in its IPv6-mapped form is not unwrapped, so it counts as
             // a non-loopback bind.
             s.listen = address("[::ffff:127.0.0.1]:9191");
         }),
         kBind},
        {"port 0 while disabled", make([](Settings& s) { s.listen = address("127.0.0.1:0"); }), kListen},
        {"IPv4 multicast", make([](Settings& s) { s.listen = address("224.0.0.1:9191"); }), kListen},
        {"IPv4 multicast upper end", make([](Settings& s) { s.listen = address("239.255.255.255:9191"); }), kListen},
        {"IPv4 broadcast", make([](Settings& s) { s.listen = address("255.255.255.255:9191"); }), nullptr},
        {"IPv6 multicast", make([](Settings& s) { s.listen = address("[ff02::1]:9191"); }), kListen},
        {"single slash", make([](Settings& s) { s.path = "/"; }), nullptr},
        {"path of 128 bytes", make([](Settings& s) { s.path = "/" + std::string(127, 'a'); }), nullptr},
        {"path of 129 bytes", make([](Settings& s) { s.path = "/" + std::string(128, 'a'); }), kPath},
        {"empty path", make([](Settings& s) { s.path = ""; }), kPath},
        {"no leading slash", make([](Settings& s) { s.path = "metrics"; }), kPath},
        {"double slash", make([](Settings& s) { s.path = "/a//b"; }), kPath},
        {"parent step", make([](Settings& s) { s.path = "/a/../b"; }), kPath},
        {"query", make([](Settings& s) { s.path = "/metrics?x=1"; }), kPath},
        {"percent escape", make([](Settings& s) { s.path = "/m%20"; }), kPath},
        {"allowed characters", make([](Settings& s) { s.path = "/a-b_c.d/E9"; }), nullptr},
        {"no networks", make([](Settings& s) { s.allowed_cidrs.clear(); }), kCount},
        {"32 networks", make([](Settings& s) { s.allowed_cidrs = cidrs(32); }), nullptr},
        {"33 networks", make([](Settings& s) { s.allowed_cidrs = cidrs(33); }), kCount},
        {"network without prefix", make([](Settings& s) { s.allowed_cidrs = {"10.0.0.1"}; }), kCidr},
        {"network with host bits", make([](Settings& s) { s.allowed_cidrs = {"10.0.0.1/8"}; }), nullptr},
        {"IPv4 prefix 33", make([](Settings& s) { s.allowed_cidrs = {"10.0.0.0/33"}; }), kCidr},
        {"IPv6 prefix 128", make([](Settings& s) { s.allowed_cidrs = {"2001:db8::/128"}; }), nullptr},
        {"host name", make([](Settings& s) { s.allowed_cidrs = {"localhost/8"}; }), kCidr},
        {"/0 without bypass", make([](Settings& s) { s.allowed_cidrs = {"0.0.0.0/0", "::/0"}; }), nullptr},
        {"/0 with bypass", make([](Settings& s) {
             // A /0 network matches every client address. With the token waived nothing would
             // limit access any more, so the pair is refused, while the case above keeps /0 valid
             // without the bypass.
             s.allow_trusted_network_without_token = true;
             s.allowed_cidrs = {"::/0"};
         }),
         kZero},
        {"/0 ahead of a malformed entry", make([](Settings& s) {
             // Networks are checked one by one in list order and the first fault wins. The next
             // case swaps the same two entries and gets the other message.
             s.allow_trusted_network_without_token = true;
             s.allowed_cidrs = {"0.0.0.0/0", "bad"};
         }),
         kZero},
        {"malformed ahead of /0", make([](Settings& s) {
             s.allow_trusted_network_without_token = true;
             s.allowed_cidrs = {"bad", "0.0.0.0/0"};
         }),
         kCidr},
        {"token variable", make([](Settings& s) { s.bearer_token_env = "A_1"; }), nullptr},
        {"token variable of 128", make([](Settings& s) { s.bearer_token_env = std::string(128, 'A'); }), nullptr},
        {"token variable of 129", make([](Settings& s) { s.bearer_token_env = std::string(129, 'A'); }), kEnv},
        {"token variable leading digit", make([](Settings& s) { s.bearer_token_env = "1A"; }), kEnv},
        {"token variable lower case", make([](Settings& s) { s.bearer_token_env = "token"; }), kEnv},
        {"token variable empty", make([](Settings& s) { s.bearer_token_env = ""; }), kEnv},
        {"leading underscore", make([](Settings& s) { s.bearer_token_env = "_X"; }), nullptr},
        {"path rule before variable rule", make([](Settings& s) {
             // Both fields are wrong, and the path is the one reported.
             s.path = "x";
             s.bearer_token_env = "bad";
         }),
         kPath},
    };
    for (const auto& c : cases) {
        const auto status = c.settings.validate();
        if (!c.error) {
            // The streamed text is evaluated only if the expectation fails, so error() is not
            // called on a successful status.
            EXPECT_TRUE(status.has_value()) << c.label << ": " << status.error().joined();
        } else {
            // This has to stop the test, because the next line reads the error and there is none
            // on success.
            ASSERT_FALSE(status.has_value()) << c.label;
            EXPECT_EQ(status.error().message(), c.error) << c.label;
        }
    }
}

TEST(PrometheusSettings, InvalidCidrCarriesTheParseError) {
    Settings s;
    // An octet ends at 255, so the address part fails to parse although the prefix is fine.
    s.allowed_cidrs = {"300.0.0.0/8"};
    const auto status = s.validate();
    ASSERT_FALSE(status);
    // The chain runs from the outer message to its cause. The size is asserted first because the
    // lines below index into it.
    ASSERT_EQ(status.error().chain().size(), 2u);
    EXPECT_EQ(status.error().chain()[0], kCidr);
    EXPECT_EQ(status.error().chain()[1], "invalid IP address syntax");
}

// The environment belongs to the whole process, so a value left behind would reach later tests.
// The fixture keeps one variable name for setting, reading and removing.
class TokenTest : public ::testing::Test {
protected:
    static constexpr const char* kVariable = "ZG_UNIT_PROMETHEUS_TOKEN";
    // Runs even when a failed assertion has ended the test early.
    void TearDown() override { unsetenv(kVariable); }

    static Settings named() {
        Settings s;
        s.bearer_token_env = kVariable;
        return s;
    }
};

TEST_F(TokenTest, NoVariableNamedGivesNoToken) {
    // The result has two layers: the outer one tells whether loading failed, the inner one whether
    // there is a token. Naming no variable is a success with an empty inner layer.
    const auto token = Settings{}.token();
    ASSERT_TRUE(token);
    EXPECT_FALSE(token->has_value());
}

TEST_F(TokenTest, Values) {
    struct Case {
        const char* label;
        std::string value;
        const char* error;  // nullptr: accepted
    };
    constexpr const char* kLength = "metrics: token must contain 32..4096 non-whitespace ASCII characters";
    // The length limits are tried on both sides, 31 against 32 and 4096 against 4097, and the
    // tilde is the last printable ASCII character. A variable set to the empty string exists and
    // thus fails on length, whereas bytes that are not UTF-8 are reported as if the variable were
    // missing.
    const std::vector<Case> cases = {
        {"31 characters", std::string(31, 'a'), kLength},
        {"32 characters", std::string(32, 'a'), nullptr},
        {"4096 characters", std::string(4096, '~'), nullptr},
        {"4097 characters", std::string(4097, 'a'), kLength},
        {"space", std::string(20, 'a') + " " + std::string(20, 'a'), kLength},
        {"tab", std::string(20, 'a') + "\t" + std::string(20, 'a'), kLength},
        {"non-ASCII UTF-8", std::string(40, 'a') + "\xc3\xa9", kLength},
        {"empty", "", kLength},
        {"not UTF-8", std::string(40, 'a') + "\xff", "metrics: configured token variable is missing"},
    };
    for (const auto& c : cases) {
        // The final 1 makes setenv overwrite the value left by the previous case.
        ASSERT_EQ(setenv(kVariable, c.value.c_str(), 1), 0);
        const auto token = named().token();
        if (!c.error) {
            ASSERT_TRUE(token) << c.label << ": " << token.error().joined();
            ASSERT_TRUE(token->has_value()) << c.label;
            EXPECT_TRUE((*token)->matches(c.value)) << c.label;
            // One extra character must fail, so a comparison that accepted a matching beginning
            // would be caught.
            EXPECT_FALSE((*token)->matches(c.value + "x")) << c.label;
        } else {
            ASSERT_FALSE(token) << c.label;
            EXPECT_EQ(token.error().message(), c.error) << c.label;
        }
    }
}

TEST_F(TokenTest, UnsetVariableIsMissing) {
    // Removes a value that may have been inherited from the shell that started the tests.
    unsetenv(kVariable);
    const auto token = named().token();
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().message(), "metrics: configured token variable is missing");
    // The missing variable error carries one underlying cause besides its own message.
    EXPECT_EQ(token.error().causes().size(), 1u);
}

TEST(BearerToken, ComparesWholeValue) {
    const std::string secret(40, 'k');
    prometheus::BearerToken token(secret);
    EXPECT_TRUE(token.matches(secret));
    // A shorter prefix and, below it, a text of equal length that differs in its last character:
    // neither may match.
    EXPECT_FALSE(token.matches(std::string(39, 'k')));
    EXPECT_FALSE(token.matches(std::string(39, 'k') + "j"));
    // The moved-to token must still match, while the source must not keep a copy of the secret.
    prometheus::BearerToken moved(std::move(token));
    EXPECT_TRUE(moved.matches(secret));
    EXPECT_EQ(token.size(), 0u);  // NOLINT(bugprone-use-after-move): the source is wiped
}

TEST(Wipe, ClearsEveryByte) {
    std::string secret(64, 's');
    // The capacity is noted beforehand so that the check further down can show that the buffer was
    // kept and not exchanged for another.
    const std::size_t capacity = secret.capacity();
    prometheus::wipe(secret);
    EXPECT_TRUE(secret.empty());
    EXPECT_EQ(secret.capacity(), capacity);
    const char* data = secret.data();
    // The loop runs to the capacity and not to the size, which is zero by now and would leave
    // nothing to check.
    for (std::size_t i = 0; i < capacity; ++i) EXPECT_EQ(data[i], '\0');
}

}  // namespace
