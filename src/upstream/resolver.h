#pragma once
// Backend name resolution under guard: at most `kDnsSlots` blocking lookups in the whole process
// (a lookup that finds no free slot fails at once), a time limit on the waiting side, a limit on
// the number of answers and the backend's address policy applied to every answer.
//
// A lookup runs on a thread of its own that nothing joins: a resolver stuck on an unreachable
// DNS server holds neither the request (which gives up at its time limit) nor shutdown or exit.
// Its late answer is dropped; its slot returns when the system call does.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/semaphore.h"
#include "net/address.h"
#include "upstream/address_policy.h"

namespace upstream {

inline constexpr std::size_t kDnsSlots = 16;
inline constexpr std::size_t kMaxDnsAnswers = 32;
inline constexpr std::chrono::seconds kDnsTimeLimit{5};

// The process-wide lookup slots, created on first use.
const std::shared_ptr<base::Semaphore>& DNS_SLOTS();

// A blocking lookup of a name: its addresses in the resolver's order, or the failure.
using Lookup = std::function<base::Result<std::vector<net::IpAddress>>(const std::string& name)>;

// The operating system's resolver (getaddrinfo).
base::Result<std::vector<net::IpAddress>> system_lookup(const std::string& name);

class GuardedResolver {
public:
    struct Options {
        Lookup lookup = system_lookup;
        std::chrono::steady_clock::duration time_limit = kDnsTimeLimit;
        // Null: the process-wide slots.
        std::shared_ptr<base::Semaphore> slots{};
    };

    // `connect_host`: the name actually looked up in place of the requested one (the URL host
    // of a backend whose requests carry its TLS server name).
    GuardedResolver(AddressPolicy policy, std::optional<std::string> connect_host);
    GuardedResolver(AddressPolicy policy, std::optional<std::string> connect_host, Options options);

    // The acceptable addresses of `name`, duplicates dropped, or an I/O error of the backend side:
    // "DNS worker limit reached" (would block), "DNS lookup timed out" (timed out), "too many DNS
    // answers" (other), the policy's refusal (permission denied), "DNS returned no usable
    // addresses" (not found) or the lookup's own failure (other).
    boost::asio::awaitable<base::Result<std::vector<net::IpAddress>>> resolve(std::string name) const;

    const AddressPolicy& policy() const { return policy_; }

private:
    AddressPolicy policy_;
    std::optional<std::string> connect_host_;
    Lookup lookup_;
    std::chrono::steady_clock::duration time_limit_;
    std::shared_ptr<base::Semaphore> slots_;
};

}  // namespace upstream
