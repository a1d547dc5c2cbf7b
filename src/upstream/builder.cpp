/*
 * Builds address policies and clients from backend settings and hands both out behind the
 * configuration layer's handle types. The policy handle comes first: check() and client() unwrap
 * it and fail when it is null. client() then looks for a living client made from equal inputs and
 * builds one only when none matches.
 */
#include "upstream/builder.h"

#include <algorithm>
#include <type_traits>

#include "base/deadline.h"

namespace upstream {

static_assert(std::is_final_v<Client> && std::is_final_v<PolicyHandle>,
              "a client handle is a Client and a policy handle a PolicyHandle, nothing else");

std::shared_ptr<Client> client_of(const std::shared_ptr<config::ClientHandle>& handle) {
    return std::static_pointer_cast<Client>(handle);
}

const AddressPolicy* policy_of(const std::shared_ptr<const config::AddressPolicyHandle>& handle) {
    // Points into the handle's own object, so it is valid only while that handle lives.
    return handle ? &static_cast<const PolicyHandle*>(handle.get())->policy : nullptr;
}

Builder::Builder(std::size_t workers) : workers_(workers) {}

base::Result<std::shared_ptr<const config::AddressPolicyHandle>> Builder::address_policy(
    const config::Backend& backend, const config::ValidationPolicy& policy,
    std::span<const net::SocketAddress> local_addresses) const {
    AddressPolicy built = ZG_TRY(AddressPolicy::create(backend));
    // with_listeners replaces the listener list and with_bindings adds to it; in the other order
    // the local addresses would be lost.
    built = built.with_listeners(policy).with_bindings(local_addresses);
    return std::shared_ptr<const config::AddressPolicyHandle>(std::make_shared<PolicyHandle>(std::move(built)));
}

base::Status Builder::check(const std::shared_ptr<const config::AddressPolicyHandle>& handle,
                            const net::IpAddress& address) const {
    const AddressPolicy* policy = policy_of(handle);
    if (policy == nullptr) return base::fail("no address policy");
    return policy->check(address);
}

base::Result<std::shared_ptr<config::ClientHandle>> Builder::client(
    const config::Backend& backend, const std::shared_ptr<const config::AddressPolicyHandle>& handle, bool http2,
    const balance::Keepalive& keepalive, std::uint64_t connect_timeout_seconds) const {
    const AddressPolicy* policy = policy_of(handle);
    if (policy == nullptr) return base::fail("no address policy");
    // Held during the build too, so equal concurrent requests share one client.
    std::lock_guard lock(mutex_);
    std::erase_if(known_, [](const Known& k) { return k.client.expired(); });
    for (const auto& k : known_) {
        if (k.http2 == http2 && k.connect_timeout_seconds == connect_timeout_seconds && k.keepalive == keepalive &&
            k.backend == backend && k.policy == *policy) {
            // The last owner may let go after the erase above; lock() then gives null and the
            // search goes on.
            if (auto existing = k.client.lock()) return std::shared_ptr<config::ClientHandle>(std::move(existing));
        }
    }
    auto built = ZG_TRY(client_with_timeout(backend, *policy, !http2, keepalive,
                                            base::saturating_seconds(connect_timeout_seconds), workers_));
    // Keeps only a weak reference, so this list never prolongs a client's life; a failed build has
    // returned before it.
    known_.push_back(Known{backend, *policy, http2, keepalive, connect_timeout_seconds, built});
    return std::shared_ptr<config::ClientHandle>(std::move(built));
}

}  // namespace upstream
