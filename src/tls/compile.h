#pragma once
// Compilation of the `tls` section into one revision's TLS state: the frontends' certificate
// bindings merged into the section, the pairs loaded and checked against their host patterns,
// the SNI resolver, and the TLS server configurations built on it.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "config/compile_services.h"
#include "config/handles.h"
#include "model/config/document.h"
#include "model/not_found/host.h"
#include "model/redirect/host.h"
#include "model/settings/administration.h"
#include "model/tls/protocol_policy.h"
#include "model/tls/settings.h"
#include "model/vhost/vhost.h"
#include "tls/resolver.h"

namespace tls {

// One TLS server configuration: versions, suites, groups, ALPN list and certificate source.
// Connections keep the configuration they chose for their whole life.
class ServerConfig final : public config::TlsServerConfigHandle {
public:
    struct Impl;
    explicit ServerConfig(std::unique_ptr<Impl> impl);
    ~ServerConfig() override;

    const std::shared_ptr<const CertificateSource>& source() const;
    const ProtocolPolicy& policy() const;
    bool offers_http2() const;
    const Impl& impl() const { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// The TLS state of a revision: the main configuration (global policy, "h2" and "http/1.1") over
// the revision's SNI resolver.
class State final : public config::TlsStateHandle {
public:
    State(std::shared_ptr<const ServerConfig> main, std::shared_ptr<const Resolver> resolver)
        : main_(std::move(main)), resolver_(std::move(resolver)) {}

    const std::shared_ptr<const ServerConfig>& main() const { return main_; }
    const std::shared_ptr<const Resolver>& resolver() const { return resolver_; }

private:
    std::shared_ptr<const ServerConfig> main_;
    std::shared_ptr<const Resolver> resolver_;
};

// Counters of the TLS layer, process-wide.
struct Counters {
    // Handshakes refused because client and server share no ALPN protocol.
    std::atomic<std::uint64_t> alpn_refused{0};
};
Counters& counters();

// The section with every frontend's certificate binding merged into its certificates' hosts.
base::Result<Settings> for_all_frontends(const Settings& section, std::span<const vhost::Vhost> vhosts,
                                         std::span<const redirect::Host> redirects,
                                         std::span<const not_found::Host> not_found_hosts);

struct CompileOptions {
    // Offline validation writes nothing, so it cannot create the default pair: when neither
    // default file exists, the resolver gets no fallback instead of failing. Never for serving.
    bool default_pair_optional = false;
};

// Loads and checks every pair and builds the resolver with the main configuration. Nothing when
// there is no directory and nothing needs a certificate.
base::Result<std::optional<std::shared_ptr<const State>>> compile(
    const Settings& effective, const std::optional<std::filesystem::path>& certificate_dir,
    CompileOptions options = {});

// A configuration over `source` with `policy`'s versions and suites, offering "h2" and
// "http/1.1" or "http/1.1" alone.
base::Result<std::shared_ptr<const ServerConfig>> server_config(std::shared_ptr<const CertificateSource> source,
                                                                const ProtocolPolicy& policy, bool http2);

// The administration listener's configuration, presenting one fixed pair; nothing when
// administration TLS is off.
base::Result<std::optional<std::shared_ptr<const ServerConfig>>> compile_admin(
    const Settings& section, const settings::Administration& administration,
    const std::optional<std::filesystem::path>& certificate_dir);

// The certificate store as the configuration compiler sees it.
class Builder final : public config::TlsBuilder {
public:
    explicit Builder(CompileOptions options = {}) : options_(options) {}

    base::Result<config::TlsLoad> load(const Settings& section, std::span<const vhost::Vhost> vhosts,
                                       std::span<const redirect::Host> redirects,
                                       std::span<const not_found::Host> not_found_hosts,
                                       const std::optional<std::filesystem::path>& certificate_dir) const override;
    base::Result<std::shared_ptr<const config::TlsServerConfigHandle>> server_config(
        const std::shared_ptr<const config::TlsStateHandle>& state, const ProtocolPolicy& policy,
        bool http2) const override;
    // Null until the QUIC endpoints exist.
    base::Result<std::shared_ptr<const config::Http3CryptoHandle>> http3_crypto(
        const std::shared_ptr<const config::TlsStateHandle>& state, const ProtocolPolicy& policy) const override;

private:
    CompileOptions options_;
};

}  // namespace tls
