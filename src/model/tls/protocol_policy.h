#pragma once
// The TLS protocol policy: which TLS versions and cipher suites the TLS listeners offer. One
// global policy (the `tls` section's `policy`) and an optional narrower one per vhost.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/schema.h"

namespace tls {

// A vhost may list more names than exist, up to this many, before the names are looked at.
inline constexpr std::size_t kMaxCipherSuites = 16;

struct ProtocolPolicy {
    bool tls12 = true;
    bool tls13 = true;
    // Selected suite names; empty selects every suite of the vocabulary.
    std::vector<std::string> cipher_suites;

    // Versions, count, names (known, not repeated) and that the selection fits the versions.
    base::Status validate() const;
    // The names really offered: the selection (or the whole vocabulary when empty), in its own
    // order, keeping only the suites of the enabled versions.
    std::vector<std::string> effective_cipher_suites() const;
    // TLS 1.3 is on and, when names are selected, at least one is a TLS 1.3 suite.
    bool allows_http3() const;
    // Validates both policies, then checks that this (vhost) policy enables no version and
    // selects no suite that `global` does not allow.
    base::Status validate_narrower_than(const ProtocolPolicy& global) const;

    // Equal: the same two version flags and the same names in the same order.
    friend bool operator==(const ProtocolPolicy&, const ProtocolPolicy&) = default;
};

// The nine suites of the crypto provider, by IANA name, in the provider's order.
std::vector<std::string> cipher_suite_names();

// A name beginning with "TLS13_" is a TLS 1.3 suite; every other name a TLS 1.2 suite.
bool is_tls13_suite(std::string_view name);

// The global policy must allow HTTP/3 when some listener serves HTTP/3; without such a listener
// any valid policy is accepted, a TLS-1.2-only one included.
base::Status check_http3_policy(const ProtocolPolicy& global, bool some_listener_serves_http3);

}  // namespace tls

template <>
inline constexpr auto json::schema<tls::ProtocolPolicy> =
    json::record<tls::ProtocolPolicy>("ProtocolPolicy", json::field<&tls::ProtocolPolicy::tls12>("tls12"),
                                      json::field<&tls::ProtocolPolicy::tls13>("tls13"),
                                      json::field<&tls::ProtocolPolicy::cipher_suites>("cipher_suites"));
