#pragma once
// The upstream services of configuration compilation in the serving process: address policies
// and backend clients. A backend that a new revision describes exactly as before (same
// description, address policy, keep-alive, connect timeout and protocol) gets the client it
// already has, so its idle connections carry over.

#include <memory>
#include <mutex>
#include <vector>

#include "config/compile_services.h"
#include "upstream/address_policy.h"
#include "upstream/client.h"

namespace upstream {

// The address policy as compiled revisions hold it.
struct PolicyHandle final : config::AddressPolicyHandle {
    explicit PolicyHandle(AddressPolicy p) : policy(std::move(p)) {}
    AddressPolicy policy;
};

// The client behind a compiled backend's handle (null for none). Client is the handle's one
// implementation.
std::shared_ptr<Client> client_of(const std::shared_ptr<config::ClientHandle>& handle);
// The address policy behind a handle (null for none).
const AddressPolicy* policy_of(const std::shared_ptr<const config::AddressPolicyHandle>& handle);

class Builder final : public config::UpstreamBuilder {
public:
    // `workers`: how many worker threads keep idle connections.
    explicit Builder(std::size_t workers);

    base::Result<std::shared_ptr<const config::AddressPolicyHandle>> address_policy(
        const config::Backend& backend, const config::ValidationPolicy& policy,
        std::span<const net::SocketAddress> local_addresses) const override;
    base::Status check(const std::shared_ptr<const config::AddressPolicyHandle>& policy,
                       const net::IpAddress& address) const override;
    base::Result<std::shared_ptr<config::ClientHandle>> client(
        const config::Backend& backend, const std::shared_ptr<const config::AddressPolicyHandle>& policy, bool http2,
        const balance::Keepalive& keepalive, std::uint64_t connect_timeout_seconds) const override;

private:
    struct Known {
        config::Backend backend;
        AddressPolicy policy;
        bool http2 = false;
        balance::Keepalive keepalive;
        std::uint64_t connect_timeout_seconds = 0;
        std::weak_ptr<Client> client;
    };

    std::size_t workers_;
    mutable std::mutex mutex_;
    mutable std::vector<Known> known_;
};

}  // namespace upstream
