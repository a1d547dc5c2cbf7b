#include <cstdint>
#include <string>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "tls/internal.h"
#include "tls/leaf_check.h"
#include "tls/pem.h"
#include "tls/stream.h"

namespace tls {
namespace {

constexpr std::size_t kMaxExtraCaPem = 65536;
constexpr std::size_t kMaxExtraCertificates = 16;

// The handshake signatures offered when certificates are not verified, strongest first.
constexpr const char* kUnverifiedSigalgs =
    "ECDSA+SHA384:ECDSA+SHA256:ed25519:rsa_pss_rsae_sha512:rsa_pss_rsae_sha384:rsa_pss_rsae_sha256:"
    "RSA+SHA512:RSA+SHA384:RSA+SHA256";

constexpr const char* kAeadSuites13 = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kAeadCiphers12 =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kAeadGroups = "X25519:P-256:P-384";

base::Status add_anchors(X509_STORE* store, const std::string& pem) {
    if (pem.size() > kMaxExtraCaPem) return base::fail("additional CA PEM exceeds 64 KiB");
    PemReader reader(std::span(reinterpret_cast<const std::uint8_t*>(pem.data()), pem.size()));
    std::vector<X509Ptr> certificates;
    while (true) {
        auto section = reader.next();
        if (!section) return std::unexpected(std::move(section.error()));
        if (!*section) break;
        if ((*section)->label != kCertificateLabel) continue;
        if (certificates.size() == kMaxExtraCertificates) {
            return base::fail("additional CA PEM must contain 1..16 certificates");
        }
        const auto& der = (*section)->der;
        const unsigned char* at = der.data();
        X509Ptr certificate(d2i_X509(nullptr, &at, static_cast<long>(der.size())));
        if (!certificate) return base::fail(openssl_error("invalid additional trust anchor"));
        certificates.push_back(std::move(certificate));
    }
    if (certificates.empty()) return base::fail("additional CA PEM must contain 1..16 certificates");
    for (const auto& certificate : certificates) {
        ERR_clear_error();
        if (X509_STORE_add_cert(store, certificate.get()) != 1) {
            // The same certificate twice is no error.
            const unsigned long reason = ERR_peek_last_error();
            if (ERR_GET_REASON(reason) == X509_R_CERT_ALREADY_IN_HASH_TABLE) {
                ERR_clear_error();
                continue;
            }
            return base::fail(openssl_error("invalid additional trust anchor"));
        }
    }
    return {};
}

}  // namespace

base::Result<std::shared_ptr<const ClientConfig>> ClientConfig::create(const ClientOptions& options) {
    auto impl = std::make_unique<Impl>();
    impl->verify = options.verify;
    impl->ctx.reset(SSL_CTX_new(TLS_client_method()));
    if (!impl->ctx) return base::fail(openssl_error("cannot create a TLS context"));
    SSL_CTX* ctx = impl->ctx.get();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                              SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (options.verify) {
        if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
            return base::fail(openssl_error("cannot load the system's trusted certificates"));
        }
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    } else {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        if (SSL_CTX_set1_sigalgs_list(ctx, kUnverifiedSigalgs) != 1) {
            return base::fail(openssl_error("cannot set the signature algorithms"));
        }
    }
    // Checked even when verification is off, so a broken setting never waits for it to be
    // switched on.
    if (options.extra_ca_pem) ZG_TRY_STATUS(add_anchors(SSL_CTX_get_cert_store(ctx), *options.extra_ca_pem));
    if (!options.alpn.empty()) {
        std::string wire;
        for (const auto& protocol : options.alpn) {
            if (protocol.empty() || protocol.size() > 255) return base::fail("invalid ALPN protocol name");
            wire += static_cast<char>(protocol.size());
            wire += protocol;
        }
        // Returns 0 on success.
        if (SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                                    static_cast<unsigned>(wire.size())) != 0) {
            return base::fail(openssl_error("cannot set the ALPN protocols"));
        }
    }
    return std::shared_ptr<const ClientConfig>(std::make_shared<ClientConfig>(std::move(impl)));
}

base::Result<std::shared_ptr<const ClientConfig>> client_config_with_leaf_check(std::shared_ptr<const LeafCheck> check) {
    if (!check) return base::fail("no certificate check given");
    auto impl = std::make_unique<ClientConfig::Impl>();
    impl->verify = false;
    impl->leaf_check = std::move(check);
    impl->ctx.reset(SSL_CTX_new(TLS_client_method()));
    if (!impl->ctx) return base::fail(openssl_error("cannot create a TLS context"));
    SSL_CTX* ctx = impl->ctx.get();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                              SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, leaf_check_callback, const_cast<LeafCheck*>(impl->leaf_check.get()));
    if (SSL_CTX_set1_sigalgs_list(ctx, kUnverifiedSigalgs) != 1) {
        return base::fail(openssl_error("cannot set the signature algorithms"));
    }
    if (SSL_CTX_set_ciphersuites(ctx, kAeadSuites13) != 1 || SSL_CTX_set_cipher_list(ctx, kAeadCiphers12) != 1 ||
        SSL_CTX_set1_groups_list(ctx, kAeadGroups) != 1) {
        return base::fail(openssl_error("cannot set the TLS suites"));
    }
    return std::shared_ptr<const ClientConfig>(std::make_shared<ClientConfig>(std::move(impl)));
}

ClientConfig::ClientConfig(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ClientConfig::~ClientConfig() = default;

}  // namespace tls
