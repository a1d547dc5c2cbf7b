/*
 * Checks the metrics exporter's settings and loads its scrape token from the environment.
 * Settings::validate looks only at the configured values, so a missing or malformed token shows up
 * later, in Settings::token. That method checks the text and hands it to a BearerToken, which
 * hashes it once and answers each match from the digest. Moves and destruction of a token wipe the
 * bytes left behind.
 */
#include "model/prometheus/settings.h"

#include <cstdlib>
// explicit_bzero: <string.h> on glibc, <strings.h> on FreeBSD.
#include <string.h>
#include <strings.h>

#include <openssl/crypto.h>

#include "base/utf8.h"
#include "net/cidr.h"

namespace prometheus {

namespace {

bool is_path_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '/' || c == '_';
}

// Refuses ".." anywhere, so "/a..b" fails although it is no parent reference. A "?" is not a path
// byte, which keeps queries out; "/metrics/" passes.
bool valid_path(std::string_view path) {
    if (path.empty() || path.size() > kMaxPathBytes || path.front() != '/') return false;
    if (path.find("//") != std::string_view::npos || path.find("..") != std::string_view::npos) return false;
    for (char c : path) {
        if (!is_path_byte(c)) return false;
    }
    return true;
}

bool valid_env_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxTokenEnvBytes) return false;
    if (name.front() >= '0' && name.front() <= '9') return false;
    for (char c : name) {
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

// Nothing is trimmed: a token with a trailing newline is refused as a whole.
bool valid_token(std::string_view value) {
    if (value.size() < kMinTokenBytes || value.size() > kMaxTokenBytes) return false;
    for (char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x21 || u > 0x7e) return false;
    }
    return true;
}

}  // namespace

void wipe(std::string& secret) noexcept {
    // Growing to the capacity brings bytes past the current length into range without
    // reallocating, so leftovers of a longer earlier value are cleared too.
    secret.resize(secret.capacity());
    explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

// Members initialise in declaration order, value_ before digest_, so the hash reads the stored
// value and not the moved-from argument. Swapping the declarations would break this.
BearerToken::BearerToken(std::string value) : value_(std::move(value)), digest_(base::sha256(value_)) {}

BearerToken::BearerToken(BearerToken&& other) noexcept : value_(std::move(other.value_)), digest_(other.digest_) {
    // Moving a short string can copy its bytes out of the inline buffer, so the source is wiped
    // explicitly.
    other.wipe();
}

BearerToken& BearerToken::operator=(BearerToken&& other) noexcept {
    // Without this guard a self-move would wipe the token it is meant to keep.
    if (this != &other) {
        wipe();
        value_ = std::move(other.value_);
        digest_ = other.digest_;
        other.wipe();
    }
    return *this;
}

BearerToken::~BearerToken() { wipe(); }

void BearerToken::wipe() noexcept {
    prometheus::wipe(value_);
    OPENSSL_cleanse(digest_.data(), digest_.size());
}

bool BearerToken::matches(std::string_view presented) const {
    base::Sha256Digest digest = base::sha256(presented);
    // Both sides are SHA-256 digests, so the compared length is fixed whatever the size of the
    // presented text.
    const bool equal = CRYPTO_memcmp(digest.data(), digest_.data(), digest.size()) == 0;
    OPENSSL_cleanse(digest.data(), digest.size());
    return equal;
}

net::SocketAddress default_listen() { return net::SocketAddress{net::IpAddress::v4(127, 0, 0, 1), 9191}; }

base::Status Settings::validate() const {
    if (listen.port == 0 || listen.ip.is_multicast()) {
        return base::fail("metrics: listen needs a unicast/loopback IP and nonzero port");
    }
    if (!valid_path(path)) return base::fail("metrics: path must be a plain absolute HTTP path without a query");
    if (allowed_cidrs.empty() || allowed_cidrs.size() > kMaxAllowedCidrs) {
        return base::fail("metrics: specify 1..32 allowed client CIDRs");
    }
    for (const std::string& entry : allowed_cidrs) {
        auto network = net::parse_cidr(entry);
        if (!network) return base::fail(std::move(network.error()).context("metrics: invalid client CIDR"));
        // A /0 prefix covers every address, which would make the token-free network the whole
        // internet. The rule holds even while the exporter is disabled.
        if (allow_trusted_network_without_token && network->prefix_length == 0) {
            return base::fail("metrics: token-free trusted networks cannot use a /0 CIDR");
        }
    }
    if (bearer_token_env && !valid_env_name(*bearer_token_env)) {
        return base::fail("metrics: token environment variable must use A-Z, 0-9, underscore");
    }
    // A disabled section may keep a non-loopback address without a token; the same settings fail
    // once enabled is set.
    if (enabled && !listen.ip.is_loopback() && !bearer_token_env && !allow_trusted_network_without_token) {
        return base::fail(
            "metrics: a non-loopback bind requires a bearer token or explicit trusted-network token bypass; "
            "protect HTTP with a private network/TLS tunnel");
    }
    return {};
}

base::Result<std::optional<BearerToken>> Settings::token() const {
    if (!bearer_token_env) return std::optional<BearerToken>();
    const char* raw = std::getenv(bearer_token_env->c_str());
    if (raw == nullptr) {
        return base::fail(
            base::Error("environment variable not found").context("metrics: configured token variable is missing"));
    }
    std::string value(raw);
    // valid_token would refuse such bytes as well; testing UTF-8 first only selects the message.
    // Each rejected copy is wiped before returning.
    if (!base::valid_utf8(value)) {
        wipe(value);
        return base::fail(base::Error("environment variable was not valid unicode")
                              .context("metrics: configured token variable is missing"));
    }
    if (!valid_token(value)) {
        wipe(value);
        return base::fail("metrics: token must contain 32..4096 non-whitespace ASCII characters");
    }
    return std::optional<BearerToken>(BearerToken(std::move(value)));
}

}  // namespace prometheus
