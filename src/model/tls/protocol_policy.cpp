/*
 * Decides which TLS versions and cipher suites a policy may name and which of them take effect. A
 * suite is tied to a version by its name prefix alone, and the table below serves both as the list
 * of accepted names and as the selection used when a policy names none. An empty list therefore
 * means every suite, a convention that the HTTP/3 check and the comparison with the global policy
 * each handle as a special case.
 */
#include "model/tls/protocol_policy.h"

#include <algorithm>
#include <array>

namespace tls {
namespace {

constexpr std::array<std::string_view, 9> kCipherSuites = {
    "TLS13_AES_256_GCM_SHA384",
    "TLS13_AES_128_GCM_SHA256",
    "TLS13_CHACHA20_POLY1305_SHA256",
    "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",
    "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",
    "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256",
    "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
    "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
    "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256",
};

bool is_known_suite(std::string_view name) {
    return std::find(kCipherSuites.begin(), kCipherSuites.end(), name) != kCipherSuites.end();
}

// Whether a suite of this name belongs to an enabled version.
bool fits_versions(std::string_view name, bool tls12, bool tls13) { return is_tls13_suite(name) ? tls13 : tls12; }

}  // namespace

std::vector<std::string> cipher_suite_names() { return {kCipherSuites.begin(), kCipherSuites.end()}; }

bool is_tls13_suite(std::string_view name) { return name.starts_with("TLS13_"); }

base::Status ProtocolPolicy::validate() const {
    if (!tls12 && !tls13) return base::fail("at least one TLS protocol version must be enabled");
    // Checked before the loop, so its pairwise duplicate search runs over 16 names at most.
    if (cipher_suites.size() > kMaxCipherSuites) {
        return base::fail("at most 16 TLS cipher suites may be selected");
    }
    for (auto it = cipher_suites.begin(); it != cipher_suites.end(); ++it) {
        if (!is_known_suite(*it)) return base::fail("unknown TLS cipher suite: {}", *it);
        // The search stops at `it`, so it finds only earlier entries: in A, B, A the third name
        // matches the first.
        if (std::find(cipher_suites.begin(), it, *it) != it) {
            return base::fail("duplicate TLS cipher suite: {}", *it);
        }
    }
    // Only a non-empty selection can end up empty here, such as a single TLS13_ suite with TLS 1.3
    // off, since the table holds suites for both versions.
    if (effective_cipher_suites().empty()) {
        return base::fail("selected TLS cipher suites do not match the enabled protocol versions");
    }
    return {};
}

std::vector<std::string> ProtocolPolicy::effective_cipher_suites() const {
    std::vector<std::string> selection = cipher_suites.empty() ? cipher_suite_names() : cipher_suites;
    std::erase_if(selection, [this](const std::string& name) { return !fits_versions(name, tls12, tls13); });
    return selection;
}

bool ProtocolPolicy::allows_http3() const {
    if (!tls13) return false;
    if (cipher_suites.empty()) return true;
    return std::any_of(cipher_suites.begin(), cipher_suites.end(),
                       [](const std::string& name) { return is_tls13_suite(name); });
}

base::Status ProtocolPolicy::validate_narrower_than(const ProtocolPolicy& global) const {
    ZG_TRY_STATUS(validate());
    ZG_TRY_STATUS(global.validate());
    if (tls12 && !global.tls12) {
        return base::fail("per-vhost TLS policy cannot enable TLS 1.2 when it is disabled globally");
    }
    if (tls13 && !global.tls13) {
        return base::fail("per-vhost TLS policy cannot enable TLS 1.3 when it is disabled globally");
    }
    // An empty global list allows every known name, and validate() above has already refused
    // unknown ones.
    if (global.cipher_suites.empty()) return {};
    // An empty vhost list would stand for all nine suites, so it is refused even when the global
    // list names all nine.
    if (cipher_suites.empty()) {
        return base::fail("per-vhost TLS policy must select from the globally allowed cipher suites");
    }
    for (const auto& name : cipher_suites) {
        if (std::find(global.cipher_suites.begin(), global.cipher_suites.end(), name) == global.cipher_suites.end()) {
            return base::fail("per-vhost TLS cipher suite is not allowed globally: {}", name);
        }
    }
    return {};
}

base::Status check_http3_policy(const ProtocolPolicy& global, bool some_listener_serves_http3) {
    if (some_listener_serves_http3 && !global.allows_http3()) {
        return base::fail("HTTP/3 listeners require TLS 1.3 and a TLS 1.3 cipher suite in the global TLS policy");
    }
    return {};
}

}  // namespace tls
