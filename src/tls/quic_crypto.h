#pragma once
// The TLS side of QUIC: a TLS 1.3 server configuration over the revision's SNI resolver, built
// once per revision, and the per-connection TLS sessions that QUIC handshakes run on. The pairs
// are the same ones the TCP listeners present, imported once into the QUIC TLS library.

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/handles.h"
#include "model/tls/protocol_policy.h"
#include "tls/resolver.h"

namespace tls {

// The TLS 1.3 suites, in the provider's order, that a QUIC configuration under `policy` offers.
// Fails with "HTTP/3 requires TLS 1.3 and a TLS 1.3 cipher suite" when the policy cannot serve
// HTTP/3, and with "no initial cipher suite found" when TLS13_AES_128_GCM_SHA256 is not kept
// (QUIC protects its Initial packets with it).
base::Result<std::vector<std::string>> quic_cipher_suites(const ProtocolPolicy& policy);

// One connection's TLS session; the QUIC connection it belongs to is reached through the
// getter given at its creation.
class QuicTlsSession {
public:
    // Called with `user` whenever the TLS layer needs the QUIC connection (an ngtcp2_conn*).
    using ConnGetter = void* (*)(void* user);

    struct Impl;
    explicit QuicTlsSession(std::unique_ptr<Impl> impl);
    ~QuicTlsSession();
    QuicTlsSession(const QuicTlsSession&) = delete;
    QuicTlsSession& operator=(const QuicTlsSession&) = delete;

    // The native session handle (a gnutls_session_t) for the QUIC layer.
    void* native() const;

private:
    std::unique_ptr<Impl> impl_;
};

class QuicCrypto final : public config::Http3CryptoHandle {
public:
    struct Impl;
    explicit QuicCrypto(std::unique_ptr<Impl> impl);
    ~QuicCrypto() override;

    // A server session offering "h3" alone (mandatory), never accepting early data.
    base::Result<std::unique_ptr<QuicTlsSession>> server_session(QuicTlsSession::ConnGetter getter, void* user) const;

    const std::vector<std::string>& cipher_suites() const;

private:
    std::shared_ptr<Impl> impl_;
};

// Builds the QUIC TLS configuration of a revision: the policy's admission and suites, then every
// pair of `resolver` imported; certificates are chosen by `resolver` per handshake.
base::Result<std::shared_ptr<const QuicCrypto>> quic_crypto(std::shared_ptr<const Resolver> resolver,
                                                            const ProtocolPolicy& policy);

}  // namespace tls
