/*
 * Turns TLS settings and the frontends' host bindings into a certificate resolver and OpenSSL
 * server contexts. Builder::load merges the bindings into the certificate list, then has compile
 * load the pairs, test them against their host patterns and build the resolver with a first
 * configuration over it. During a handshake the context's callbacks ask the certificate source for
 * a pair and choose the ALPN protocol. The context keeps raw pointers to its Impl and to that
 * source, so the Impl must outlive its use. Builder::server_config reuses the resolver held by
 * State instead of loading the pairs again.
 */
#include "tls/compile.h"
#include "tls/quic_crypto.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <unordered_map>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "model/config/host_names.h"
#include "model/tls/file_names.h"
#include "tls/internal.h"
#include "tls/server_config_impl.h"

namespace tls {
namespace {

// Takes the place of the star when compile tests a wildcard pattern. The trailing dot belongs to
// it, because the rest of the pattern is appended directly.
constexpr std::string_view kProbeLabel = "zelgate-wildcard-check.";

// The policy's names are matched against `ours`, while `openssl` goes into the lists given to the
// context. The lists follow the table's order, not the policy's.
struct SuiteName {
    std::string_view ours;
    std::string_view openssl;
};
// The provider's nine suites in its order, with OpenSSL's names.
constexpr std::array<SuiteName, 9> kSuites{{
    {"TLS13_AES_256_GCM_SHA384", "TLS_AES_256_GCM_SHA384"},
    {"TLS13_AES_128_GCM_SHA256", "TLS_AES_128_GCM_SHA256"},
    {"TLS13_CHACHA20_POLY1305_SHA256", "TLS_CHACHA20_POLY1305_SHA256"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305"},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA-CHACHA20-POLY1305"},
}};

// Gives configurations distinct session id contexts within the process. Only uniqueness matters,
// so relaxed ordering is enough.
std::atomic<std::uint64_t> next_session_context{1};

// Runs in the handshake with the CertificateSource as `arg`. A client that sends no server name is
// passed on as nullopt, which leaves the choice to the source. Returning 0 makes OpenSSL end the
// handshake with an alert.
int certificate_callback(SSL* ssl, void* arg) {
    const auto* source = static_cast<const CertificateSource*>(arg);
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    const auto pair = source->resolve(name != nullptr ? std::optional<std::string_view>(name) : std::nullopt);
    if (!pair) return 0;
    return use_pair(ssl, *pair) ? 1 : 0;
}

int alpn_callback(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* in,
                  unsigned int in_length, void* arg) {
    const auto* impl = static_cast<const ServerConfig::Impl*>(arg);
    unsigned char* selected = nullptr;
    // The server's list comes first, so its order decides: a client offering http/1.1 before h2
    // still gets h2 when both are in alpn_wire. The function sets `selected` even without an
    // overlap, so the return value must be tested before *out is written.
    const int found =
        SSL_select_next_proto(&selected, out_length, reinterpret_cast<const unsigned char*>(impl->alpn_wire.data()),
                              static_cast<unsigned int>(impl->alpn_wire.size()), in, in_length);
    if (found != OPENSSL_NPN_NEGOTIATED) {
        counters().alpn_refused.fetch_add(1, std::memory_order_relaxed);
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
}

// Folds ASCII letters only, whatever the locale, and leaves other bytes alone: "Example.COM.."
// becomes "example.com", and a text of dots alone becomes empty.
std::string lower_without_trailing_dots(std::string_view text) {
    while (!text.empty() && text.back() == '.') text.remove_suffix(1);
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// A failing check counts as present, so the load reports it.
bool exists_no_error(const std::filesystem::path& path) {
    std::error_code ec;
    const bool found = std::filesystem::exists(path, ec);
    return found || ec;
}

}  // namespace

Counters& counters() {
    static Counters instance;
    return instance;
}

ServerConfig::ServerConfig(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ServerConfig::~ServerConfig() = default;
const std::shared_ptr<const CertificateSource>& ServerConfig::source() const { return impl_->source; }
const ProtocolPolicy& ServerConfig::policy() const { return impl_->policy; }
bool ServerConfig::offers_http2() const { return impl_->http2; }

// Selects suites, derives the version range from them, fills the Impl and only then sets up the
// context that points into it. An early return releases the Impl together with the context it
// owns.
base::Result<std::shared_ptr<const ServerConfig>> server_config(std::shared_ptr<const CertificateSource> source,
                                                                const ProtocolPolicy& policy, bool http2) {
    ZG_TRY_STATUS(policy.validate());
    std::string tls13;
    std::string tls12;
    for (const auto& suite : kSuites) {
        // An empty policy list selects the whole table. With only TLS13_AES_128_GCM_SHA256 listed,
        // tls13 becomes "TLS_AES_128_GCM_SHA256" and tls12 stays empty, so TLS 1.2 is dropped even
        // if the policy allows it.
        const bool selected = policy.cipher_suites.empty() ||
                              std::find(policy.cipher_suites.begin(), policy.cipher_suites.end(), suite.ours) !=
                                  policy.cipher_suites.end();
        if (!selected) continue;
        std::string& list = is_tls13_suite(suite.ours) ? tls13 : tls12;
        if (!list.empty()) list += ':';
        list += suite.openssl;
    }
    // OpenSSL refuses an empty TLS 1.2 cipher list: a version without a selected suite is left
    // out of the version range instead.
    const bool use13 = policy.tls13 && !tls13.empty();
    const bool use12 = policy.tls12 && !tls12.empty();
    if (!use13 && !use12) return base::fail("TLS cipher selection is empty");

    auto impl = std::make_unique<ServerConfig::Impl>();
    impl->source = std::move(source);
    impl->policy = policy;
    impl->http2 = http2;
    // At least one version is in use here, so the minimum cannot exceed the maximum: both give 1.2
    // to 1.3, use12 alone gives 1.2 to 1.2, and use13 alone gives 1.3 to 1.3.
    impl->min_version = use12 ? TLS1_2_VERSION : TLS1_3_VERSION;
    impl->max_version = use13 ? TLS1_3_VERSION : TLS1_2_VERSION;
    impl->tls13_suites = tls13;
    impl->tls12_ciphers = tls12;
    impl->use12 = use12;
    impl->use13 = use13;
    // ALPN wire format puts a length byte before each protocol name, hence 3 bytes for h2 and 9
    // for http/1.1. Appending h2 first makes it the preferred protocol.
    if (http2) impl->alpn_wire = std::string("\x02h2", 3);
    impl->alpn_wire += std::string("\x08http/1.1", 9);
    const std::uint64_t context = next_session_context.fetch_add(1, std::memory_order_relaxed);
    // Stores the counter with its lowest byte first: 258 becomes 2, 1 and six zero bytes.
    for (int i = 0; i < 8; ++i) impl->session_context[i] = static_cast<unsigned char>(context >> (8 * i));

    impl->ctx.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX* ctx = impl->ctx.get();
    if (ctx == nullptr) return base::fail(openssl_error("cannot create a TLS context"));
    if (SSL_CTX_set_min_proto_version(ctx, impl->min_version) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, impl->max_version) != 1) {
        return base::fail(openssl_error("TLS versions refused"));
    }
    // When 1.3 is unused, the library's default 1.3 suites stay in the context, but the maximum
    // version keeps them from being negotiated.
    if (use13 && SSL_CTX_set_ciphersuites(ctx, tls13.c_str()) != 1) {
        return base::fail(openssl_error("TLS 1.3 cipher suites refused"));
    }
    if (use12 && SSL_CTX_set_cipher_list(ctx, tls12.c_str()) != 1) {
        return base::fail(openssl_error("TLS 1.2 cipher suites refused"));
    }
    if (SSL_CTX_set1_groups_list(ctx, kGroups) != 1) return base::fail(openssl_error("TLS groups refused"));
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    // Zero refuses 0-RTT data on resumed TLS 1.3 sessions.
    SSL_CTX_set_max_early_data(ctx, 0);
    // OpenSSL resumes a session only under the same id context, so a session made under one
    // configuration is not resumed under another.
    SSL_CTX_set_session_id_context(ctx, impl->session_context, sizeof impl->session_context);
    // The context does not own this pointer; impl->source keeps the object alive. The callback
    // casts it back to const, so the const_cast permits no change.
    SSL_CTX_set_cert_cb(ctx, certificate_callback, const_cast<CertificateSource*>(impl->source.get()));
    SSL_CTX_set_alpn_select_cb(ctx, alpn_callback, impl.get());
    // With partial writes enabled, SSL_write may report fewer bytes than it was given, so callers
    // must continue from the returned count. A retried write may come from a different address if
    // the content is the same.
    SSL_CTX_set_mode(ctx,
                     SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Moving the unique_ptr leaves the Impl at its address, so the pointer registered for the ALPN
    // callback stays valid.
    return std::shared_ptr<const ServerConfig>(std::make_shared<ServerConfig>(std::move(impl)));
}

base::Result<Settings> for_all_frontends(const Settings& section, std::span<const vhost::Vhost> vhosts,
                                         std::span<const redirect::Host> redirects,
                                         std::span<const not_found::Host> not_found_hosts) {
    Settings out = section.clone();
    std::set<std::string, std::less<>> ids;
    for (const auto& certificate : out.certificates) ids.insert(certificate.id);
    // Host name as written -> certificate id, in the order first bound.
    std::vector<std::pair<std::string, std::string>> bindings;
    // Maps a host to its position in `bindings`, which finds repeats quickly while the vector
    // keeps the binding order.
    std::unordered_map<std::string, std::size_t> index;
    auto bind = [&](std::string_view kind, const std::optional<std::string>& id,
                    const vhost::Frontend& frontend) -> base::Status {
        // A frontend without a certificate id binds nothing, so its hosts remain subject to the
        // section's own lists.
        if (!id) return {};
        if (!ids.contains(*id)) return base::fail("{} references unknown certificate id", kind);
        for (const auto& host : frontend.hosts) {
            // Several frontends may repeat a host as long as they name the same certificate; the
            // repeat adds no second entry.
            if (auto found = index.find(host); found != index.end()) {
                if (bindings[found->second].second != *id) {
                    return base::fail("same hostname cannot select different TLS certificates");
                }
                continue;
            }
            index.emplace(host, bindings.size());
            bindings.emplace_back(host, *id);
        }
        return {};
    };
    for (const auto& vhost : vhosts) ZG_TRY_STATUS(bind("vhost", vhost.certificate_id, vhost.frontend));
    for (const auto& host : redirects) ZG_TRY_STATUS(bind("redirect", host.certificate_id, host.frontend));
    for (const auto& host : not_found_hosts) ZG_TRY_STATUS(bind("404 host", host.certificate_id, host.frontend));

    for (auto& certificate : out.certificates) {
        // Must run before the bound hosts are added, or it would remove them again. The section's
        // spelling is folded for the lookup, so "Example.COM." gives way to a bound "example.com".
        std::erase_if(certificate.hosts,
                      [&](const std::string& host) { return index.contains(lower_without_trailing_dots(host)); });
        for (const auto& [host, id] : bindings) {
            if (id == certificate.id) certificate.hosts.push_back(host);
        }
        // unique drops only adjacent equals, so the list is sorted first: b, a, b becomes a, b.
        if (certificate.hosts.size() >= 2) {
            std::sort(certificate.hosts.begin(), certificate.hosts.end());
            certificate.hosts.erase(std::unique(certificate.hosts.begin(), certificate.hosts.end()),
                                    certificate.hosts.end());
        }
    }
    return out;
}

// An empty optional means that TLS is not configured, which is distinct from an error. Loading
// stops at the first certificate that fails, and no partial State is returned.
base::Result<std::optional<std::shared_ptr<const State>>> compile(
    const Settings& effective, const std::optional<std::filesystem::path>& certificate_dir, CompileOptions options) {
    ZG_TRY_STATUS(effective.policy.validate());
    if (effective.certificates.size() > 64) return base::fail("at most 64 certificate bindings");
    if (!certificate_dir) {
        if (effective.certificates.empty() && !effective.default_certificate) {
            return std::optional<std::shared_ptr<const State>>();
        }
        return base::fail("certificate configuration requires a certificate directory");
    }
    std::unordered_map<std::string, std::shared_ptr<const LoadedPair>> names;
    std::shared_ptr<const LoadedPair> fallback;
    std::set<std::string, std::less<>> seen_ids;
    for (const auto& certificate : effective.certificates) {
        ZG_TRY_STATUS(check_file_name(certificate.id));
        if (!seen_ids.insert(certificate.id).second) return base::fail("duplicate certificate id");
        if (certificate.hosts.size() > 32) {
            return base::fail("a certificate allows at most 32 DNS hostname patterns");
        }
        auto pair = ZG_TRY(load_pair(*certificate_dir, certificate.cert_file, certificate.key_file));
        for (const auto& host : certificate.hosts) {
            std::string pattern = ZG_TRY(config::normalize_host_pattern(host));
            // `names` spans the whole section, so a pattern may occur once across all
            // certificates, compared after normalisation.
            if (names.contains(pattern)) return base::fail("duplicate TLS hostname binding");
            // Dropping the first two characters removes "*.", so "*.example.com" is tested as
            // "zelgate-wildcard-check.example.com". Other patterns are tested as they are.
            const std::string probe =
                pattern.starts_with("*.") ? std::string(kProbeLabel) + pattern.substr(2) : pattern;
            if (auto covered = pair->covers(probe); !covered) {
                return base::fail(std::move(covered.error()).context("certificate does not cover {}", pattern));
            }
            names.emplace(std::move(pattern), pair);
        }
        if (effective.default_certificate && *effective.default_certificate == certificate.id) fallback = pair;
    }
    // The loop sets `fallback` when an id matches, so a null here means that no certificate has
    // the configured default id.
    if (effective.default_certificate && !fallback) {
        return base::fail("default_certificate references an unknown id");
    }
    // If just one of the two files exists, or its check fails, the load below still runs and can
    // report the problem. When the load is skipped, the resolver receives a null fallback.
    const bool skip_default = options.default_pair_optional && !fallback &&
                              !exists_no_error(*certificate_dir / "default.pem") &&
                              !exists_no_error(*certificate_dir / "default.key");
    if (!fallback && !skip_default) fallback = ZG_TRY(load_pair(*certificate_dir, "default.pem", "default.key"));
    auto resolver = std::make_shared<const Resolver>(std::move(names), std::move(fallback));
    auto main = ZG_TRY(server_config(resolver, effective.policy, true));
    return std::optional<std::shared_ptr<const State>>(std::make_shared<const State>(std::move(main), resolver));
}

// Loads only the pair that the administration listener presents. Without a certificate_id it takes
// the default.pem pair and does not consult the section's default_certificate.
base::Result<std::optional<std::shared_ptr<const ServerConfig>>> compile_admin(
    const Settings& section, const settings::Administration& administration,
    const std::optional<std::filesystem::path>& certificate_dir) {
    if (!administration.tls) return std::optional<std::shared_ptr<const ServerConfig>>();
    if (!certificate_dir) return base::fail("administration TLS requires a certificate directory");
    ZG_TRY_STATUS(section.policy.validate());
    std::shared_ptr<const LoadedPair> pair;
    if (!administration.certificate_id) {
        pair = ZG_TRY(load_pair(*certificate_dir, "default.pem", "default.key"));
    } else {
        const auto found = std::find_if(section.certificates.begin(), section.certificates.end(),
                                        [&](const Certificate& c) { return c.id == *administration.certificate_id; });
        if (found == section.certificates.end()) return base::fail("administration certificate id is unknown");
        pair = ZG_TRY(load_pair(*certificate_dir, found->cert_file, found->key_file));
    }
    // The administration listener serves HTTP/1.1 only, so it offers nothing else.
    auto config = ZG_TRY(server_config(std::make_shared<const FixedResolver>(std::move(pair)), section.policy, false));
    return std::optional<std::shared_ptr<const ServerConfig>>(std::move(config));
}

// The returned policy is filled in even when compile yields no state, so callers must check
// `state` separately.
base::Result<config::TlsLoad> Builder::load(const Settings& section, std::span<const vhost::Vhost> vhosts,
                                            std::span<const redirect::Host> redirects,
                                            std::span<const not_found::Host> not_found_hosts,
                                            const std::optional<std::filesystem::path>& certificate_dir) const {
    Settings effective = ZG_TRY(for_all_frontends(section, vhosts, redirects, not_found_hosts));
    auto state = ZG_TRY(compile(effective, certificate_dir, options_));
    config::TlsLoad out{.policy = effective.policy, .state = std::nullopt};
    if (state) out.state = std::shared_ptr<const config::TlsStateHandle>(std::move(*state));
    return out;
}

base::Result<std::shared_ptr<const config::TlsServerConfigHandle>> Builder::server_config(
    const std::shared_ptr<const config::TlsStateHandle>& state, const ProtocolPolicy& policy, bool http2) const {
    // The cast is unchecked: `state` must be non-null and hold a State, as the handles returned by
    // load do.
    const auto tls_state = std::static_pointer_cast<const State>(state);
    // The tls:: qualifier is needed because the member function of the same name hides the free
    // one.
    auto config = ZG_TRY(tls::server_config(tls_state->resolver(), policy, http2));
    return std::shared_ptr<const config::TlsServerConfigHandle>(std::move(config));
}

base::Result<std::shared_ptr<const config::Http3CryptoHandle>> Builder::http3_crypto(
    const std::shared_ptr<const config::TlsStateHandle>& state, const ProtocolPolicy& policy) const {
    // Has the same precondition as server_config above, and hands over the same resolver, so both
    // draw on one set of loaded pairs.
    const auto tls_state = std::static_pointer_cast<const State>(state);
    auto crypto = ZG_TRY(quic_crypto(tls_state->resolver(), policy));
    return std::shared_ptr<const config::Http3CryptoHandle>(std::move(crypto));
}

}  // namespace tls
