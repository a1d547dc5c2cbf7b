#pragma once
// The HTTP-01 challenge responder, the proxy router's outermost layer. A request under
// "/.well-known/acme-challenge/" for a host that the running HTTP-01 job lists is answered here
// with the challenge file from the certificate directory's webroot, 404 or 405, and never
// reaches the observation layer, the access log or a backend. Any other request, a backend's own
// HTTP-01 challenge included, goes on unchanged.

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "acme/manager.h"
#include "base/blocking_pool.h"
#include "proxy/services.h"

namespace acme {

inline constexpr std::string_view kChallengePrefix = "/.well-known/acme-challenge/";

class Challenge final : public proxy::ChallengeResponder {
public:
    Challenge(std::shared_ptr<const Manager> manager, std::optional<std::filesystem::path> certificate_directory,
              base::BlockingPool& blocking);

    bool claims(const http::Request& request) const override;
    asio::awaitable<http::Response> answer(http::Request& request) const override;

private:
    std::shared_ptr<const Manager> manager_;
    std::optional<std::filesystem::path> directory_;
    base::BlockingPool& blocking_;
};

// The path of a request target as received (percent-encoded), and whether it has a query.
struct TargetPath {
    std::string_view path;
    bool query = false;
};
TargetPath target_path(std::string_view target);

// The normalised host of the Host header; none when it is missing, not text or not a host.
std::optional<std::string> challenge_host(const http::Request& request);

}  // namespace acme
