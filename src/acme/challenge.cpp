#include "acme/challenge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/unique_fd.h"
#include "model/config/host_names.h"
#include "server/extensions.h"

namespace acme {

namespace {

constexpr std::size_t kMaxToken = 256;
constexpr std::size_t kMaxContent = 4096;

bool token_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
bool content_byte(char c) { return token_byte(c) || c == '.'; }

http::Response not_found() {
    http::Response response;
    response.status = 404;
    response.headers.append(http::Token::cache_control, "no-store");
    response.headers.append(http::Token::content_type, "text/plain; charset=utf-8");
    response.body = http::Body::from_static("ACME challenge not found\n");
    return response;
}

// The file's content when it is a regular file of 1 to 4,096 allowed bytes; none otherwise.
std::optional<std::string> read_challenge(const std::filesystem::path& path) {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) return std::nullopt;
    struct stat info{};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > static_cast<off_t>(kMaxContent)) {
        return std::nullopt;
    }
    std::string content(kMaxContent + 1, '\0');
    std::size_t filled = 0;
    while (filled < content.size()) {
        const ssize_t n = ::read(fd.get(), content.data() + filled, content.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    content.resize(filled);
    if (content.empty() || content.size() > kMaxContent || !std::all_of(content.begin(), content.end(), content_byte)) {
        return std::nullopt;
    }
    return content;
}

}  // namespace

TargetPath target_path(std::string_view target) {
    if (!target.starts_with('/')) {
        const std::size_t scheme = target.find("://");
        if (scheme == std::string_view::npos) return {};
        const std::size_t slash = target.find_first_of("/?#", scheme + 3);
        if (slash == std::string_view::npos || target[slash] != '/') {
            return {{}, slash != std::string_view::npos && target[slash] == '?'};
        }
        target.remove_prefix(slash);
    }
    const std::size_t end = target.find_first_of("?#");
    return {target.substr(0, end), end != std::string_view::npos && target[end] == '?'};
}

std::optional<std::string> challenge_host(const http::Request& request) {
    const auto value = request.headers.get(http::Token::host);
    if (!value) return std::nullopt;
    if (!std::all_of(value->begin(), value->end(), [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); })) {
        return std::nullopt;
    }
    auto host = config::request_host(*value);
    if (!host) return std::nullopt;
    return std::move(*host);
}

Challenge::Challenge(std::shared_ptr<const Manager> manager, std::optional<std::filesystem::path> certificate_directory,
                     base::BlockingPool& blocking)
    : manager_(std::move(manager)), directory_(std::move(certificate_directory)), blocking_(blocking) {}

bool Challenge::claims(const http::Request& request) const {
    const std::string_view target = request.target;
    // The common case: an origin-form target outside the prefix.
    if (target.starts_with('/') && !target.starts_with(kChallengePrefix)) return false;
    if (!target_path(target).path.starts_with(kChallengePrefix)) return false;
    // Without a running HTTP-01 job for this host, a backend may answer its own challenges.
    return running_http01_job(manager_->view(), challenge_host(request));
}

asio::awaitable<http::Response> Challenge::answer(http::Request& request) const {
    const TargetPath target = target_path(request.target);
    const std::string_view token = target.path.substr(kChallengePrefix.size());
    if (token.empty() || token.size() > kMaxToken || !std::all_of(token.begin(), token.end(), token_byte)) {
        co_return not_found();
    }
    if (target.query) co_return not_found();
    if (const auto* transport = request.extensions.get<server::Transport>(); transport && transport->is_tls()) {
        co_return not_found();
    }
    // The job may have ended since the request was claimed.
    if (!running_http01_job(manager_->view(), challenge_host(request))) co_return not_found();
    if (request.method != http::MethodKind::get && request.method != http::MethodKind::head) {
        http::Response response;
        response.status = 405;
        response.headers.append(http::Token::allow, "GET, HEAD");
        response.headers.append(http::Token::cache_control, "no-store");
        co_return response;
    }
    if (!directory_) co_return not_found();
    auto read = [path = *directory_ / "acme-http01/.well-known/acme-challenge" / std::string(token)] {
        return read_challenge(path);
    };
    auto content = co_await blocking_.run(std::move(read));
    if (!content) co_return not_found();
    http::Response response;
    response.headers.append(http::Token::content_type, "application/octet-stream");
    response.headers.append(http::Token::cache_control, "no-store");
    response.headers.append(http::Token::x_content_type_options, "nosniff");
    response.headers.append(http::Token::content_length, std::to_string(content->size()));
    if (request.method != http::MethodKind::head) response.body = http::Body::from_string(std::move(*content));
    co_return response;
}

}  // namespace acme
