/*
 * Lets tests run a whole compilation without network, certificates or real pools. FakeServices
 * implements the four builder interfaces in one object; its methods put small records into boxes
 * derived from the compiler's handle types, and fake_of() gets a record back out of a handle.
 * compile_json() parses text and calls compile(), which passes the document, the start-up
 * addresses and services() to the compiler and wraps the outcome in Compiled. Lists and counters
 * in FakeServices collect what was requested over its lifetime.
 */
#pragma once
// Recording stand-ins for the services a compilation calls (upstream clients, pools, counters,
// TLS), and a compile entry point over JSON documents. The handles they give out point at the
// fakes' own objects; only these fakes ever look behind them.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "config/backend.h"
#include "config/compile.h"
#include "config/compile_services.h"
#include "config/snapshot.h"
#include "model/config/document.h"

namespace compile_test {

// A fake behind one of the compiler's handle types.
template <typename Handle, typename Fake>
struct Boxed : Handle {
    // Takes the record by value and moves it in, so the box owns it and the record lives as long
    // as the handle does.
    explicit Boxed(Fake value) : fake(std::move(value)) {}
    Fake fake;
};

// Moves the record out of the given pointer into a new box, so the object passed in is left
// emptied and must not be read afterwards. Const is stripped for the box type, so a const and a
// non-const handle type share the same box and fake_of() can find it either way.
template <typename Opaque, typename Fake>
std::shared_ptr<Opaque> opaque(std::shared_ptr<Fake> fake) {
    return std::make_shared<Boxed<std::remove_const_t<Opaque>, Fake>>(std::move(*fake));
}

// The reverse of opaque(). The cast is checked at run time and throws std::bad_cast if the handle
// holds another kind of record. A const handle gives a const record, so Fake must then be named
// const as well, as in fake_of<const FakePool>(active).
template <typename Fake, typename Opaque>
Fake& fake_of(Opaque& handle) {
    using Box = Boxed<std::remove_const_t<Opaque>, std::remove_const_t<Fake>>;
    return dynamic_cast<std::conditional_t<std::is_const_v<Opaque>, const Box&, Box&>>(handle).fake;
}

struct FakePolicy {
    config::Backend backend;
    std::vector<net::SocketAddress> local_addresses;
};

// client() fills this by position, so the order of the fields has to stay in step with the
// initializer there.
struct FakeClient {
    std::string backend_id;
    bool http2 = false;
    std::uint64_t connect_timeout_seconds = 0;
    balance::Keepalive keepalive;
};

// observations_from does not own the other pool. It points into the box of the active pool, so a
// test must keep that snapshot alive while it follows the pointer.
struct FakePool {
    std::string name;
    std::vector<std::string> members;
    // Set by reuse_observations: the pool whose observations this one took over.
    const FakePool* observations_from = nullptr;
};

// vhost_metrics() numbers from 1, so 0 marks counters it did not make.
struct FakeCounters {
    int serial = 0;
};

// Empty on purpose: tests can ask whether a TLS state exists, and there is nothing in it to
// compare.
struct FakeTlsState {};
struct FakeServerConfig {
    tls::ProtocolPolicy policy;
    bool http2 = false;
};
struct FakeQuic {};

class FakeServices final : public config::UpstreamBuilder,
                           public config::PoolBuilder,
                           public config::MetricsBuilder,
                           public config::TlsBuilder {
public:
    // Addresses the fake address policy refuses, with the message "refused by address policy".
    std::set<std::string> refused_addresses;
    // Backend ids whose client construction fails with "invalid additional trust anchor".
    std::set<std::string> failing_clients;
    // Holds successful builds in the order they were made and is not reset between compilations.
    // It is mutable, like the counters after it, because the builder interfaces are const.
    mutable std::vector<FakeClient> clients_built;
    mutable int pools_reused = 0;
    mutable int counters_made = 0;

    // The same object stands in for all four services, and the returned struct refers back to it,
    // so the fakes must outlive its use.
    config::CompileServices services() const { return {this, this, this, this}; }

    // Copies the local addresses, because a span does not own them and the caller's array may be
    // gone when a test looks.
    base::Result<std::shared_ptr<const config::AddressPolicyHandle>> address_policy(
        const config::Backend& backend, const config::ValidationPolicy&,
        std::span<const net::SocketAddress> local_addresses) const override {
        auto policy = std::make_shared<FakePolicy>(
            FakePolicy{backend, std::vector<net::SocketAddress>(local_addresses.begin(), local_addresses.end())});
        return opaque<const config::AddressPolicyHandle>(std::move(policy));
    }

    base::Status check(const std::shared_ptr<const config::AddressPolicyHandle>&,
                       const net::IpAddress& address) const override {
        // Compares text, so an entry in refused_addresses must be spelled the way net::to_string
        // writes the address, or it never matches.
        if (refused_addresses.contains(net::to_string(address))) return base::fail("refused by address policy");
        return {};
    }

    base::Result<std::shared_ptr<config::ClientHandle>> client(
        const config::Backend& backend, const std::shared_ptr<const config::AddressPolicyHandle>&, bool http2,
        const balance::Keepalive& keepalive, std::uint64_t connect_timeout_seconds) const override {
        // Comes before the recording, so a client that fails leaves no entry in clients_built.
        if (failing_clients.contains(backend.id)) return base::fail("invalid additional trust anchor");
        FakeClient made{backend.id, http2, connect_timeout_seconds, keepalive};
        // Stores a copy first, since the next line moves the record into the handle.
        clients_built.push_back(made);
        return opaque<config::ClientHandle>(std::make_shared<FakeClient>(std::move(made)));
    }

    base::Result<std::shared_ptr<config::PoolHandle>> build(
        const std::string& name, const balance::Settings&, std::span<const vhost::PoolMember> members,
        std::span<const std::shared_ptr<const config::CompiledBackend>> backends) const override {
        // Members and backends are parallel lists, one compiled backend for each member. An empty
        // pool or two different lengths is an error, which reveals a caller that lets them drift
        // apart.
        if (members.empty() || members.size() != backends.size()) return base::fail("invalid compiled pool");
        auto pool = std::make_shared<FakePool>();
        pool->name = name;
        for (const auto& member : members) pool->members.push_back(member.id);
        return opaque<config::PoolHandle>(std::move(pool));
    }

    void reuse_observations(config::PoolHandle& fresh, const config::PoolHandle& active) const override {
        ++pools_reused;
        // Both handles must come from build() above; a handle of another kind makes the cast
        // throw.
        fake_of<FakePool>(fresh).observations_from = &fake_of<const FakePool>(active);
    }

    std::shared_ptr<config::VhostMetricsHandle> vhost_metrics() const override {
        // Counts up before use, giving 1, 2, 3 and so on. A test can thus tell counters carried
        // over from an earlier snapshot, which keep their number, from newly made ones.
        return opaque<config::VhostMetricsHandle>(std::make_shared<FakeCounters>(FakeCounters{++counters_made}));
    }

    base::Result<config::TlsLoad> load(const tls::Settings& section, std::span<const vhost::Vhost>,
                                       std::span<const redirect::Host>, std::span<const not_found::Host>,
                                       const std::optional<std::filesystem::path>& certificate_dir) const override {
        config::TlsLoad out{.policy = section.policy, .state = std::nullopt};
        // Only the presence of a directory counts; it is never opened, so the path need not exist.
        if (certificate_dir) out.state = opaque<const config::TlsStateHandle>(std::make_shared<FakeTlsState>());
        return out;
    }

    base::Result<std::shared_ptr<const config::TlsServerConfigHandle>> server_config(
        const std::shared_ptr<const config::TlsStateHandle>&, const tls::ProtocolPolicy& policy,
        bool http2) const override {
        return opaque<const config::TlsServerConfigHandle>(
            std::make_shared<FakeServerConfig>(FakeServerConfig{policy, http2}));
    }

    base::Result<std::shared_ptr<const config::Http3CryptoHandle>> http3_crypto(
        const std::shared_ptr<const config::TlsStateHandle>&, const tls::ProtocolPolicy& policy) const override {
        // The decision comes from the policy itself and not from a switch in the fake, so a test
        // gets this error by choosing the TLS versions and ciphers.
        if (!policy.allows_http3()) return base::fail("HTTP/3 requires TLS 1.3 and a TLS 1.3 cipher suite");
        return opaque<const config::Http3CryptoHandle>(std::make_shared<FakeQuic>());
    }
};

// A bad literal is reported without ending the test, since the fatal gtest checks cannot be used
// in a function that returns a value. The caller goes on with a default address.
inline net::SocketAddress addr(std::string_view text) {
    auto parsed = net::parse_socket_address(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(net::SocketAddress{});
}

inline net::IpAddress ip(std::string_view text) {
    auto parsed = net::parse_ip_address(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(net::IpAddress{});
}

// Start-up context of the tests: proxy 127.0.0.1:8080, administration 127.0.0.1:9090, and a
// certificate directory, so that the fake TLS store has a state.
inline config::ValidationPolicy test_policy() {
    // With tls_listen empty, compile() passes on no HTTPS start-up address; a test that needs one
    // hands in its own policy.
    return config::ValidationPolicy{.certificate_dir = std::filesystem::path("/certs"),
                                    .proxy_listen = addr("127.0.0.1:8080"),
                                    .admin_listen = addr("127.0.0.1:9090"),
                                    .tls_listen = std::nullopt};
}

// A document that does not parse fails the test with the parser's message and the text. An empty
// Config is then returned, so later failures in the same test may just follow from the first.
inline config::Config read_document(std::string_view json) {
    auto document = config::Config::deserialize(json);
    EXPECT_TRUE(document) << (document ? "" : document.error().message) << "\n" << json;
    return document ? std::move(*document) : config::Config{};
}

// Test it as a bool before using * or ->, which reach straight into the result and need a
// successful one. error() can be called in both cases and gives "" on success.
struct Compiled {
    base::Result<std::shared_ptr<const config::Snapshot>> result;

    explicit operator bool() const { return result.has_value(); }
    const config::Snapshot& operator*() const { return **result; }
    const config::Snapshot* operator->() const { return result->get(); }
    std::string error() const { return result ? std::string() : result.error().joined(); }
};

// A null `active` compiles as if nothing were running yet; passing the previous snapshot lets
// pools and counters be taken over from it. The document is taken by value because it is moved
// into the compiler.
inline Compiled compile(const FakeServices& fakes, config::Config document, const config::Snapshot* active = nullptr,
                        config::ValidationPolicy policy = test_policy(), std::int64_t revision = 7) {
    // Derived from the policy, so the start-up addresses and the listeners the document is
    // validated against cannot disagree.
    const config::StartupAddresses startup{.http = policy.proxy_listen, .https = policy.tls_listen};
    return Compiled{
        config::compile_with_active(std::move(document), revision, policy, startup, active, {}, fakes.services())};
}

// Uses the default policy and revision 7; a test that varies either calls compile() with
// read_document() itself.
inline Compiled compile_json(const FakeServices& fakes, std::string_view json,
                             const config::Snapshot* active = nullptr) {
    return compile(fakes, read_document(json), active);
}

}  // namespace compile_test
