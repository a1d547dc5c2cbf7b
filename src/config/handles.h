#pragma once
// Handles to live resources that the compile services build and compiled revisions hold.

namespace config {

// The live resources the services build and compilation only holds: an address policy, a pooled
// backend client, a balancer pool, a vhost's counters, the certificate store's state, a TLS
// server configuration and the QUIC TLS configuration. Each handle has one implementation, a
// final type of the service that builds it, and that module converts back with a static cast (its
// `*_of` function): a request reads its pool, client and counters without a run-time type check.
struct AddressPolicyHandle {
    virtual ~AddressPolicyHandle() = default;
};
struct ClientHandle {
    virtual ~ClientHandle() = default;
};
struct PoolHandle {
    virtual ~PoolHandle() = default;
};
struct VhostMetricsHandle {
    virtual ~VhostMetricsHandle() = default;
};
struct TlsStateHandle {
    virtual ~TlsStateHandle() = default;
};
struct TlsServerConfigHandle {
    virtual ~TlsServerConfigHandle() = default;
};
struct Http3CryptoHandle {
    virtual ~Http3CryptoHandle() = default;
};

}  // namespace config
