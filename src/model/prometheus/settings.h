#pragma once
// The `prometheus` section: the metrics exporter's listener, scrape path, client networks,
// bearer-token variable and metric group switches.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/digest.h"
#include "base/error.h"
#include "json/schema.h"
#include "net/address.h"
#include "net/json.h"

namespace prometheus {

// The exporter's scrape credential. Its bytes and their digest are overwritten with zeros when
// it is released. A presented credential is compared by SHA-256 digest in constant time, so
// neither the position of a difference nor the token's length shows in the time taken.
class BearerToken {
public:
    explicit BearerToken(std::string value);
    BearerToken(const BearerToken&) = delete;
    BearerToken& operator=(const BearerToken&) = delete;
    BearerToken(BearerToken&& other) noexcept;
    BearerToken& operator=(BearerToken&& other) noexcept;
    ~BearerToken();

    // Constant-time comparison of the digests of `presented` and the token.
    bool matches(std::string_view presented) const;
    std::size_t size() const { return value_.size(); }

private:
    void wipe() noexcept;
    std::string value_;
    base::Sha256Digest digest_{};
};

// Overwrites every byte the string holds (up to its capacity) with zeros and empties it.
void wipe(std::string& secret) noexcept;

inline constexpr std::size_t kMaxPathBytes = 128;
inline constexpr std::size_t kMaxAllowedCidrs = 32;
inline constexpr std::size_t kMaxTokenEnvBytes = 128;
inline constexpr std::size_t kMinTokenBytes = 32;
inline constexpr std::size_t kMaxTokenBytes = 4096;

// 127.0.0.1:9191
net::SocketAddress default_listen();

struct Settings {
    bool enabled = false;
    net::SocketAddress listen = default_listen();
    std::string path = "/metrics";
    std::vector<std::string> allowed_cidrs = {"127.0.0.0/8", "::1/128"};
    std::optional<std::string> bearer_token_env;
    bool allow_trusted_network_without_token = false;
    bool include_system = true;
    bool include_vhosts = true;
    bool include_backends = true;
    bool include_docker_vhosts = true;
    bool include_cache_domains = true;
    bool include_streams = true;
    bool include_logging = true;

    // The section's rules, the first failure being the result. Reads no environment variable.
    base::Status validate() const;

    // The bearer token from the variable named by bearer_token_env: none when no variable is
    // named, an error when it is unset, not UTF-8, or not 32..4096 non-whitespace ASCII bytes.
    base::Result<std::optional<BearerToken>> token() const;

    friend bool operator==(const Settings&, const Settings&) = default;
};

}  // namespace prometheus

template <>
inline constexpr auto json::schema<prometheus::Settings> = json::record<prometheus::Settings>(
    "Settings", json::field<&prometheus::Settings::enabled>("enabled"),
    json::field<&prometheus::Settings::listen>("listen"), json::field<&prometheus::Settings::path>("path"),
    json::field<&prometheus::Settings::allowed_cidrs>("allowed_cidrs"),
    json::field<&prometheus::Settings::bearer_token_env>("bearer_token_env"),
    json::field<&prometheus::Settings::allow_trusted_network_without_token>("allow_trusted_network_without_token"),
    json::field<&prometheus::Settings::include_system>("include_system"),
    json::field<&prometheus::Settings::include_vhosts>("include_vhosts"),
    json::field<&prometheus::Settings::include_backends>("include_backends"),
    json::field<&prometheus::Settings::include_docker_vhosts>("include_docker_vhosts"),
    json::field<&prometheus::Settings::include_cache_domains>("include_cache_domains"),
    json::field<&prometheus::Settings::include_streams>("include_streams"),
    json::field<&prometheus::Settings::include_logging>("include_logging"));
