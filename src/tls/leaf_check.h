#pragma once
// A client configuration that decides on the server's certificate itself: the caller's check
// gets the end-entity certificate's DER bytes and accepts or refuses it; chains, names and dates
// are not consulted. The handshake signatures are still checked against that certificate's key.

#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "tls/stream.h"

namespace tls {

class LeafCheck {
public:
    virtual ~LeafCheck() = default;
    // Success accepts the certificate; a refusal's message becomes the handshake's error.
    virtual base::Status check(std::span<const std::uint8_t> der) const = 0;
};

// TLS 1.3 and 1.2, forward-secret AEAD suites only (TLS 1.3 AES-256-GCM, AES-128-GCM and
// ChaCha20-Poly1305; TLS 1.2 ECDHE-ECDSA and ECDHE-RSA with the same ciphers), groups X25519,
// P-256 and P-384, the handshake signatures ECDSA P-384/P-256, Ed25519, RSA-PSS and RSA PKCS#1
// with SHA-512/384/256; no client certificate, no ALPN.
base::Result<std::shared_ptr<const ClientConfig>> client_config_with_leaf_check(std::shared_ptr<const LeafCheck> check);

}  // namespace tls
