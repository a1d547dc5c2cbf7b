#pragma once
// Private to the .cpp files of src/tls: what a ServerConfig holds.

#include <memory>
#include <string>

#include "tls/compile.h"
#include "tls/internal.h"

namespace tls {

inline constexpr const char* kGroups = "X25519:P-256:P-384";

struct ServerConfig::Impl {
    SslCtxPtr ctx;
    std::shared_ptr<const CertificateSource> source;
    ProtocolPolicy policy;
    bool http2 = false;
    bool use12 = false;
    bool use13 = false;
    int min_version = 0;
    int max_version = 0;
    std::string tls13_suites;
    std::string tls12_ciphers;
    // Length-prefixed protocol names, in preference order.
    std::string alpn_wire;
    unsigned char session_context[8] = {};
};

// Applies a configuration's versions, suites, groups and options to one connection after it
// switched to the configuration's context (the switch carries the certificate callback only).
bool apply_to(SSL* ssl, const ServerConfig::Impl& config);

}  // namespace tls
