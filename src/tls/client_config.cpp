/*
 * Builds the OpenSSL client contexts behind `ClientConfig`, in two ways. `ClientConfig::create`
 * verifies the server's chain or does not, as the options say; when it does, the roots come from
 * one process-wide store read once, or from a private copy with the extra anchors added.
 * `client_config_with_leaf_check` puts a callback with the given check in place of chain
 * verification and narrows the cipher suites. Both move the finished context into an `Impl` and
 * hand it out as const, to be shared between users.
 */
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "tls/internal.h"
#include "tls/leaf_check.h"
#include "tls/pem.h"
#include "tls/stream.h"
#include "tls/system_roots.h"

namespace tls {
namespace {

// Both limits are also written out in the error texts of `add_anchors`, so they have to change
// together.
constexpr std::size_t kMaxExtraCaPem = 65536;
constexpr std::size_t kMaxExtraCertificates = 16;

// The handshake signatures offered when certificates are not verified, strongest first.
constexpr const char* kUnverifiedSigalgs =
    "ECDSA+SHA384:ECDSA+SHA256:ed25519:rsa_pss_rsae_sha512:rsa_pss_rsae_sha384:rsa_pss_rsae_sha256:"
    "RSA+SHA512:RSA+SHA384:RSA+SHA256";

// OpenSSL keeps TLS 1.3 suites and TLS 1.2 ciphers in separate lists with separate setters, hence
// two constants.
constexpr const char* kAeadSuites13 = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kAeadCiphers12 =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kAeadGroups = "X25519:P-256:P-384";

// Works in two phases: the whole PEM is parsed before the first certificate is added, so malformed
// or excessive input leaves the store untouched.
base::Status add_anchors(X509_STORE* store, const std::string& pem) {
    if (pem.size() > kMaxExtraCaPem) return base::fail("additional CA PEM exceeds 64 KiB");
    PemReader reader(std::span(reinterpret_cast<const std::uint8_t*>(pem.data()), pem.size()));
    std::vector<X509Ptr> certificates;
    while (true) {
        auto section = reader.next();
        if (!section) return std::unexpected(std::move(section.error()));
        if (!*section) break;
        // Sections with another label are skipped and do not count towards the limit.
        if ((*section)->label != kCertificateLabel) continue;
        // Tested before the next certificate is decoded: the sixteenth is accepted, the
        // seventeenth fails.
        if (certificates.size() == kMaxExtraCertificates) {
            return base::fail("additional CA PEM must contain 1..16 certificates");
        }
        const auto& der = (*section)->der;
        // `d2i_X509` advances the pointer it is given, so it gets a copy.
        const unsigned char* at = der.data();
        X509Ptr certificate(d2i_X509(nullptr, &at, static_cast<long>(der.size())));
        if (!certificate) return base::fail(openssl_error("invalid additional trust anchor"));
        certificates.push_back(std::move(certificate));
    }
    // Reached by an empty text and by PEM that holds other sections but no certificate.
    if (certificates.empty()) return base::fail("additional CA PEM must contain 1..16 certificates");
    for (const auto& certificate : certificates) {
        // Emptied so that the error peeked at below belongs to this call and not to an earlier
        // one.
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

// Drops one reference; OpenSSL frees the store itself with the last one.
struct StoreFree {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

// The one store of the system's roots, kept for the process's life.
struct SystemRoots {
    // Held through the whole load, so concurrent first callers wait and then share the result.
    std::mutex mutex;
    // Means "tried", not "succeeded": it is set before the attempt, so a failure is kept in
    // `error` and returned to later callers without another try.
    bool loaded = false;
    // Null until a load succeeds; then it holds a reference that is not given back.
    X509_STORE* store = nullptr;
    base::Error error;
};

SystemRoots& system_roots() {
    static SystemRoots* roots = new SystemRoots();  // never destroyed: configurations may outlive statics
    return *roots;
}

// The shared store (one more reference, owned by the caller), read on first use.
base::Result<StorePtr> system_store() {
    SystemRoots& roots = system_roots();
    std::lock_guard hold(roots.mutex);
    if (!roots.loaded) {
        roots.loaded = true;
        StorePtr store(X509_STORE_new());
        ERR_clear_error();
        // The bundle file is read now; the hashed directory is only consulted for an issuer the
        // bundle does not hold.
        if (!store || X509_STORE_set_default_paths(store.get()) != 1) {
            roots.error = openssl_error("cannot load the system's trusted certificates");
        } else {
            // Without the release, the local pointer would free the store at the end of this
            // block.
            roots.store = store.release();
        }
    }
    if (roots.store == nullptr) return base::fail(roots.error);
    // The returned pointer drops one reference when it dies; this extra one pays for it and keeps
    // the shared store alive.
    X509_STORE_up_ref(roots.store);
    return StorePtr(roots.store);
}

// A store of its own: the system's roots (shared, not read again) and `extra_pem`.
base::Result<StorePtr> store_with_anchors(const std::string& extra_pem) {
    StorePtr system = ZG_TRY(system_store());
    StorePtr own(X509_STORE_new());
    if (!own) return base::fail(openssl_error("cannot create a certificate store"));
    // The object list is the live one, not a copy, and handshakes that use this store can add
    // certificates found in the hashed directory, so it is locked while being walked.
    X509_STORE_lock(system.get());
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(system.get());
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        // An entry can also be a revocation list, for which this gives null.
        X509* certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
        // Adding takes a reference, so both stores share the certificate instead of copying it.
        if (certificate != nullptr) X509_STORE_add_cert(own.get(), certificate);
    }
    X509_STORE_unlock(system.get());
    // Leftovers from the copying would otherwise show up in a later error text.
    ERR_clear_error();
    ZG_TRY_STATUS(add_anchors(own.get(), extra_pem));
    return own;
}

}  // namespace

// Brings the one-time load forward, so its failure shows here and not in the first `create`. The
// reference obtained is dropped on return, while the shared store stays.
base::Status load_system_roots() {
    auto store = system_store();
    if (!store) return std::unexpected(std::move(store.error()));
    return {};
}

base::Result<std::shared_ptr<const ClientConfig>> ClientConfig::create(const ClientOptions& options) {
    auto impl = std::make_unique<Impl>();
    impl->verify = options.verify;
    impl->ctx.reset(SSL_CTX_new(TLS_client_method()));
    if (!impl->ctx) return base::fail(openssl_error("cannot create a TLS context"));
    SSL_CTX* ctx = impl->ctx.get();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // With partial writes on, a write may return after part of the data, and the retry may pass
    // the rest from another address, which OpenSSL would otherwise refuse. Releasing buffers saves
    // memory on idle connections.
    SSL_CTX_set_mode(ctx,
                     SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (options.verify) {
        // The roots come from memory; only a configuration with anchors of its own gets a store
        // of its own.
        if (options.extra_ca_pem) {
            StorePtr store = ZG_TRY(store_with_anchors(*options.extra_ca_pem));
            // The context takes over the reference, hence `release`, and frees the empty store it
            // was created with.
            SSL_CTX_set_cert_store(ctx, store.release());
        } else {
            StorePtr store = ZG_TRY(system_store());
            // This store is shared with other configurations, so nothing may be added to it
            // through this context.
            SSL_CTX_set_cert_store(ctx, store.release());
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
    if (options.extra_ca_pem && !options.verify) {
        // Here the context still has the store it was created with, so the shared system store is
        // not touched.
        ZG_TRY_STATUS(add_anchors(SSL_CTX_get_cert_store(ctx), *options.extra_ca_pem));
    }
    if (!options.alpn.empty()) {
        std::string wire;
        for (const auto& protocol : options.alpn) {
            // The length is sent as one byte, which limits a name to 255 bytes; empty names are
            // not allowed in the protocol.
            if (protocol.empty() || protocol.size() > 255) return base::fail("invalid ALPN protocol name");
            // The wire form is a length byte before each name: "h2" and "http/1.1" become 2, h2,
            // 8, http/1.1, which is 12 bytes.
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

base::Result<std::shared_ptr<const ClientConfig>> client_config_with_leaf_check(
    std::shared_ptr<const LeafCheck> check) {
    if (!check) return base::fail("no certificate check given");
    auto impl = std::make_unique<ClientConfig::Impl>();
    impl->verify = false;
    impl->leaf_check = std::move(check);
    impl->ctx.reset(SSL_CTX_new(TLS_client_method()));
    if (!impl->ctx) return base::fail(openssl_error("cannot create a TLS context"));
    SSL_CTX* ctx = impl->ctx.get();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_mode(ctx,
                     SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Peer verification must stay on for the callback's refusal to end the handshake; with
    // SSL_VERIFY_NONE a client would carry on regardless.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // The callback replaces OpenSSL's whole chain verification, so the system roots play no part.
    // The context stores a bare pointer, and `impl->leaf_check` keeps the check alive behind it.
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
// Defined here, where `Impl` is a complete type, as the `unique_ptr` needs that to delete it.
ClientConfig::~ClientConfig() = default;

}  // namespace tls
