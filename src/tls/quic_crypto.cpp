/*
 * Builds a GnuTLS server configuration for QUIC and makes one TLS session per connection from it.
 * quic_crypto() filters the suites, turns them into a priority string and imports the resolver's
 * pairs; server_session() then ties that shared state to a new handshake. During the handshake
 * GnuTLS calls retrieve_certificate(), which goes from the session pointer to the resolver and on
 * to the imported pair. Each session shares ownership of the configuration, so it can outlive the
 * QuicCrypto that made it.
 */
#include "tls/quic_crypto.h"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

namespace tls {

namespace {

constexpr std::string_view kInitialSuite = "TLS13_AES_128_GCM_SHA256";

// The QUIC TLS library's priority keyword of each TLS 1.3 suite.
std::string_view gnutls_cipher(std::string_view suite) {
    if (suite == "TLS13_AES_256_GCM_SHA384") return "+AES-256-GCM";
    if (suite == "TLS13_AES_128_GCM_SHA256") return "+AES-128-GCM";
    if (suite == "TLS13_CHACHA20_POLY1305_SHA256") return "+CHACHA20-POLY1305";
    return {};
}

base::Error gnutls_error(std::string_view what, int rv) {
    return base::Error(fmt::format("{}: {}", what, gnutls_strerror(rv)));
}

// One pair as the QUIC TLS library holds it.
struct ImportedPair {
    std::vector<gnutls_pcert_st> chain;
    gnutls_privkey_t key = nullptr;

    ImportedPair() = default;
    ImportedPair(const ImportedPair&) = delete;
    ImportedPair& operator=(const ImportedPair&) = delete;
    // Also runs on the early returns of import_pair(): certificates imported so far are released,
    // and a key not yet created is still null.
    ~ImportedPair() {
        for (auto& cert : chain) gnutls_pcert_deinit(&cert);
        if (key != nullptr) gnutls_privkey_deinit(key);
    }
};

base::Result<std::unique_ptr<ImportedPair>> import_pair(const LoadedPair& pair) {
    auto out = std::make_unique<ImportedPair>();
    for (const auto& der : pair.der_chain()) {
        gnutls_datum_t datum{const_cast<unsigned char*>(der.data()), static_cast<unsigned int>(der.size())};
        gnutls_pcert_st cert{};
        if (int rv = gnutls_pcert_import_x509_raw(&cert, &datum, GNUTLS_X509_FMT_DER, 0); rv < 0) {
            return std::unexpected(gnutls_error("cannot import certificate for QUIC", rv));
        }
        // The struct is copied member by member, so from here on `chain` owns what the import
        // allocated. The local has no destructor that could release it a second time.
        out->chain.push_back(cert);
    }
    // Without this check an empty chain would count as imported, and the callback would hand out
    // zero certificates.
    if (out->chain.empty()) return base::fail("cannot import certificate for QUIC: empty chain");
    auto pkcs8 = pair.pkcs8_der();
    if (!pkcs8) return std::unexpected(std::move(pkcs8.error()));
    if (int rv = gnutls_privkey_init(&out->key); rv < 0) return std::unexpected(gnutls_error("cannot import key", rv));
    gnutls_datum_t datum{const_cast<unsigned char*>(pkcs8->data()), static_cast<unsigned int>(pkcs8->size())};
    if (int rv = gnutls_privkey_import_x509_raw(out->key, &datum, GNUTLS_X509_FMT_DER, nullptr, 0); rv < 0) {
        return std::unexpected(gnutls_error("cannot import private key for QUIC", rv));
    }
    return out;
}

}  // namespace

struct QuicCrypto::Impl {
    std::shared_ptr<const Resolver> resolver;
    std::vector<std::string> suites;
    gnutls_certificate_credentials_t credentials = nullptr;
    gnutls_priority_t priority = nullptr;
    // Keyed by address, so patterns that share a pair share one import. `resolver` keeps the pairs
    // alive, which stops an address from being reused by a different pair.
    std::unordered_map<const LoadedPair*, std::unique_ptr<ImportedPair>> pairs;

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() {
        if (credentials != nullptr) gnutls_certificate_free_credentials(credentials);
        if (priority != nullptr) gnutls_priority_deinit(priority);
    }
};

namespace {

// The session pointer: the QUIC layer reads it as its connection reference, so that comes first.
struct SessionRef {
    ngtcp2_crypto_conn_ref conn_ref{};
    QuicTlsSession::ConnGetter getter = nullptr;
    void* user = nullptr;
    // Keeps the credentials, the resolver and the imported pairs alive for as long as the session.
    std::shared_ptr<const QuicCrypto::Impl> crypto;
};
// get_conn() casts a pointer to the first member back to the whole struct, which is valid only for
// a standard-layout type.
static_assert(std::is_standard_layout_v<SessionRef>);

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
    auto* session = reinterpret_cast<SessionRef*>(ref);
    return static_cast<ngtcp2_conn*>(session->getter(session->user));
}

// The certificate callback of GnuTLS; returning -1 fails the handshake. The client's issuer list
// and signature algorithms are ignored, so the server name alone decides.
int retrieve_certificate(gnutls_session_t session, const gnutls_datum_t*, int, const gnutls_pk_algorithm_t*, int,
                         gnutls_pcert_st** chain, unsigned int* chain_length, gnutls_privkey_t* key) {
    auto* ref = static_cast<SessionRef*>(gnutls_session_get_ptr(session));
    if (ref == nullptr || !ref->crypto) return -1;
    char name[256];
    std::size_t name_length = sizeof(name);
    unsigned int type = 0;
    std::optional<std::string_view> server_name;
    // A missing name, one of another type and one too long for the buffer all leave server_name
    // empty, so the resolver answers as for a client that sent none.
    if (gnutls_server_name_get(session, name, &name_length, &type, 0) == 0 && type == GNUTLS_NAME_DNS) {
        server_name = std::string_view(name, strnlen(name, name_length));
    }
    const auto pair = ref->crypto->resolver->resolve(server_name);
    if (!pair) return -1;
    // resolve() returns an entry or the fallback, and quic_crypto() imported both kinds, so the
    // address leads to the GnuTLS form. The handles passed out stay owned by the map.
    const auto found = ref->crypto->pairs.find(pair.get());
    if (found == ref->crypto->pairs.end()) return -1;
    *chain = found->second->chain.data();
    *chain_length = static_cast<unsigned int>(found->second->chain.size());
    *key = found->second->key;
    return 0;
}

}  // namespace

struct QuicTlsSession::Impl {
    gnutls_session_t session = nullptr;
    SessionRef ref;

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() {
        // Runs before the members are destroyed, so the credentials held through `ref.crypto`
        // still exist while the session is torn down.
        if (session != nullptr) gnutls_deinit(session);
    }
};

QuicTlsSession::QuicTlsSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
QuicTlsSession::~QuicTlsSession() = default;
void* QuicTlsSession::native() const { return impl_->session; }

// Turns sole ownership into shared ownership, so that server_session() can give each session a
// share.
QuicCrypto::QuicCrypto(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
QuicCrypto::~QuicCrypto() = default;

const std::vector<std::string>& QuicCrypto::cipher_suites() const { return impl_->suites; }

base::Result<std::unique_ptr<QuicTlsSession>> QuicCrypto::server_session(QuicTlsSession::ConnGetter getter,
                                                                         void* user) const {
    auto impl = std::make_unique<QuicTlsSession::Impl>();
    // QUIC does not use the EndOfEarlyData message, and the ticket flag stops GnuTLS from sending
    // session tickets by itself after the handshake.
    if (int rv = gnutls_init(&impl->session, GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_END_OF_EARLY_DATA);
        rv < 0) {
        // Stops ~Impl() from releasing a handle that was never set up.
        impl->session = nullptr;
        return std::unexpected(gnutls_error("cannot create a QUIC TLS session", rv));
    }
    gnutls_session_t s = impl->session;
    if (int rv = ngtcp2_crypto_gnutls_configure_server_session(s); rv != 0) {
        return base::fail("cannot configure a QUIC TLS session");
    }
    if (int rv = gnutls_priority_set(s, impl_->priority); rv < 0) return std::unexpected(gnutls_error("priority", rv));
    if (int rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, impl_->credentials); rv < 0) {
        return std::unexpected(gnutls_error("credentials", rv));
    }
    static const char kH3[] = "h3";
    // The length 2 leaves out the terminating NUL.
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kH3)), 2};
    if (int rv = gnutls_alpn_set_protocols(s, &alpn, 1, GNUTLS_ALPN_MANDATORY); rv < 0) {
        return std::unexpected(gnutls_error("ALPN", rv));
    }
    impl->ref.conn_ref.get_conn = &get_conn;
    impl->ref.conn_ref.user_data = &impl->ref;
    impl->ref.getter = getter;
    impl->ref.user = user;
    impl->ref.crypto = impl_;
    // Stores the address of conn_ref inside the heap-allocated Impl. Moving the unique_ptr below
    // does not move the Impl, so the pointer stays valid. ngtcp2 reads it as its connection
    // reference, retrieve_certificate() as the SessionRef around it.
    gnutls_session_set_ptr(s, &impl->ref.conn_ref);
    return std::make_unique<QuicTlsSession>(std::move(impl));
}

base::Result<std::vector<std::string>> quic_cipher_suites(const ProtocolPolicy& policy) {
    if (!policy.allows_http3()) return base::fail("HTTP/3 requires TLS 1.3 and a TLS 1.3 cipher suite");
    std::vector<std::string> kept;
    for (auto& name : cipher_suite_names()) {
        if (!is_tls13_suite(name)) continue;
        // An empty list in the policy means no restriction. The result follows the order of
        // cipher_suite_names(), not that of the policy.
        const bool selected =
            policy.cipher_suites.empty() ||
            std::find(policy.cipher_suites.begin(), policy.cipher_suites.end(), name) != policy.cipher_suites.end();
        if (selected) kept.push_back(std::move(name));
    }
    // A policy that lists TLS13_AES_256_GCM_SHA384 alone keeps one suite and still fails here.
    if (std::find(kept.begin(), kept.end(), kInitialSuite) == kept.end())
        return base::fail("no initial cipher suite found");
    return kept;
}

base::Result<std::shared_ptr<const QuicCrypto>> quic_crypto(std::shared_ptr<const Resolver> resolver,
                                                            const ProtocolPolicy& policy) {
    auto impl = std::make_unique<QuicCrypto::Impl>();
    impl->suites = ZG_TRY(quic_cipher_suites(policy));
    // Removes all versions and ciphers, then adds back TLS 1.3 and the kept suites. With
    // TLS13_AES_128_GCM_SHA256 alone, ":+AES-128-GCM" follows "-CIPHER-ALL".
    std::string priority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL";
    for (const auto& suite : impl->suites) {
        priority += ':';
        priority += gnutls_cipher(suite);
    }
    // QUIC forbids the middlebox compatibility mode of TLS 1.3.
    priority += ":%DISABLE_TLS13_COMPAT_MODE";
    const char* error_at = nullptr;
    if (int rv = gnutls_priority_init2(&impl->priority, priority.c_str(), &error_at, 0); rv < 0) {
        // As with the credentials below, null tells ~Impl() that there is nothing to free.
        impl->priority = nullptr;
        return std::unexpected(gnutls_error("cannot build the QUIC TLS priorities", rv));
    }
    if (int rv = gnutls_certificate_allocate_credentials(&impl->credentials); rv < 0) {
        impl->credentials = nullptr;
        return std::unexpected(gnutls_error("cannot allocate QUIC TLS credentials", rv));
    }
    gnutls_certificate_set_retrieve_function2(impl->credentials, &retrieve_certificate);
    auto add = [&](const std::shared_ptr<const LoadedPair>& pair) -> base::Status {
        // A null pair is skipped, and a pair listed under several patterns is imported once.
        if (!pair || impl->pairs.contains(pair.get())) return {};
        auto imported = ZG_TRY(import_pair(*pair));
        impl->pairs.emplace(pair.get(), std::move(imported));
        return {};
    };
    for (const auto& [pattern, pair] : resolver->entries()) ZG_TRY_STATUS(add(pair));
    ZG_TRY_STATUS(add(resolver->fallback()));
    // Moved last, since the loop and the fallback import above still read through `resolver`.
    impl->resolver = std::move(resolver);
    return std::shared_ptr<const QuicCrypto>(std::make_shared<QuicCrypto>(std::move(impl)));
}

}  // namespace tls
