/*
 * Turns a name into policy-approved addresses without blocking the coroutine that asks.
 * GuardedResolver::resolve takes a slot, hands the blocking lookup to a detached thread and sleeps
 * on a timer; the thread screens the answers, stores them in a shared Exchange and cancels the
 * timer to wake the request. Whichever side finishes last keeps the Exchange alive, and its mutex
 * decides whether the thread may still reach the timer.
 */
#include "upstream/resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace upstream {
namespace asio = boost::asio;

// The static local is initialised once even when several threads make the first call, so they all
// share one semaphore.
const std::shared_ptr<base::Semaphore>& DNS_SLOTS() {
    static const std::shared_ptr<base::Semaphore> slots = base::Semaphore::create(kDnsSlots);
    return slots;
}

base::Result<std::vector<net::IpAddress>> system_lookup(const std::string& name) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Fixing the socket type keeps getaddrinfo from listing the same address once per socket type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
        return base::fail(
            base::Error::data_plane(base::ErrorKind::dns, base::ErrorSide::backend,
                                    fmt::format("failed to lookup address information: {}", ::gai_strerror(rc))));
    }
    std::vector<net::IpAddress> out;
    for (addrinfo* at = list; at != nullptr; at = at->ai_next) {
        net::IpAddress address;
        if (at->ai_family == AF_INET) {
            address.family = net::IpAddress::Family::v4;
            // The address is already in network byte order and is copied as it stands; IPv4 fills
            // only the first 4 bytes.
            std::memcpy(address.bytes.data(), &reinterpret_cast<const sockaddr_in*>(at->ai_addr)->sin_addr, 4);
        } else if (at->ai_family == AF_INET6) {
            address.family = net::IpAddress::Family::v6;
            std::memcpy(address.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(at->ai_addr)->sin6_addr, 16);
        } else {
            continue;
        }
        out.push_back(address);
    }
    ::freeaddrinfo(list);
    return out;
}

namespace {

base::Error dns_failure(std::string message) {
    return base::Error::data_plane(base::ErrorKind::dns, base::ErrorSide::backend, std::move(message));
}

// The lookup's own time limit passed.
base::Error lookup_timed_out() {
    return base::Error::data_plane(base::ErrorKind::timeout, base::ErrorSide::backend, "DNS lookup timed out");
}

// The lookup's answers under the policy: all or nothing.
base::Result<std::vector<net::IpAddress>> screen(base::Result<std::vector<net::IpAddress>> answers,
                                                 const AddressPolicy& policy) {
    if (!answers) {
        // A lookup's own failure is a DNS failure whatever it says.
        base::Error error = std::move(answers.error());
        // An error without a kind is rebuilt as a dns failure; one that has a kind keeps it and
        // only gets its side set.
        if (error.kind() == base::ErrorKind::none) return base::fail(dns_failure(error.joined()));
        return base::fail(std::move(error).with_side(base::ErrorSide::backend));
    }
    std::vector<net::IpAddress> kept;
    std::size_t count = 0;
    for (const auto& answer : *answers) {
        // Duplicates count too, because this runs before they are dropped: with a limit of 32, the
        // 33rd answer fails the lookup even if it repeats the first.
        if (++count > kMaxDnsAnswers) return base::fail(dns_failure("too many DNS answers"));
        // One refused address rejects the whole answer, so a name that mixes allowed and forbidden
        // addresses yields none.
        if (auto checked = policy.check(answer); !checked) {
            return base::fail(
                base::Error::data_plane(base::ErrorKind::policy, base::ErrorSide::backend, checked.error().joined()));
        }
        if (std::find(kept.begin(), kept.end(), answer) == kept.end()) kept.push_back(answer);
    }
    if (kept.empty()) return base::fail(dns_failure("DNS returned no usable addresses"));
    return kept;
}

// What the lookup thread and the waiting request share. The timer belongs to the request and is
// touched only on the request's executor, and only while the request still waits.
struct Exchange {
    // Guards both fields below, which the lookup thread and the request's executor both use.
    std::mutex mutex;
    std::optional<base::Result<std::vector<net::IpAddress>>> answer;
    asio::steady_timer* waiter = nullptr;
};

}  // namespace

GuardedResolver::GuardedResolver(AddressPolicy policy, std::optional<std::string> connect_host)
    : GuardedResolver(std::move(policy), std::move(connect_host), Options{}) {}

GuardedResolver::GuardedResolver(AddressPolicy policy, std::optional<std::string> connect_host, Options options)
    : policy_(std::move(policy)),
      connect_host_(std::move(connect_host)),
      lookup_(options.lookup ? std::move(options.lookup) : Lookup(system_lookup)),
      time_limit_(options.time_limit),
      slots_(options.slots ? std::move(options.slots) : DNS_SLOTS()) {}

asio::awaitable<base::Result<std::vector<net::IpAddress>>> GuardedResolver::resolve(std::string requested) const {
    std::string name = connect_host_ ? *connect_host_ : requested;
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    // Taking a slot does not wait. The permit moves into the thread, so with a 5 s limit and a
    // lookup that takes 7 s, the request gives up at 5 s but the slot stays taken until 7 s.
    std::optional<base::Semaphore::Permit> permit = slots_->try_acquire();
    if (!permit) co_return base::fail(dns_failure("DNS worker limit reached"));

    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, time_limit_);
    auto shared = std::make_shared<Exchange>();
    shared->waiter = &timer;
    // However this frame ends (resumed, or destroyed with its executor), the thread must no longer
    // reach the timer.
    struct Detach {
        // Declared after the timer, so it is destroyed first and clears the pointer while the
        // timer still exists.
        Exchange& exchange;
        ~Detach() {
            std::lock_guard lock(exchange.mutex);
            exchange.waiter = nullptr;
        }
    } detach{*shared};
    try {
        // The closure owns copies of the name, lookup and policy, since the thread can outlive
        // both this frame and the resolver.
        std::thread([shared, executor, name, lookup = lookup_, policy = policy_,
                     permit = std::move(*permit)]() mutable {
            base::Result<std::vector<net::IpAddress>> found = base::fail("DNS lookup failed");
            try {
                found = lookup(name);
            } catch (const std::exception& e) {
                found = base::fail(e.what());
            }
            auto answer = screen(std::move(found), policy);
            // Released before the answer is published, so a request woken by it can find this slot
            // free again.
            permit.release();
            // Held across the check and the post, so the waiting frame cannot finish its teardown
            // between the two.
            std::lock_guard lock(shared->mutex);
            shared->answer = std::move(answer);
            if (shared->waiter == nullptr) return;  // nobody waits any more: dropped
            asio::post(executor, [shared] {
                std::lock_guard inner(shared->mutex);
                // Checked again because the request may have timed out between the post and this
                // handler.
                if (shared->waiter != nullptr) shared->waiter->cancel();
            });
        }).detach();
    } catch (const std::exception& e) {
        // Reached when the thread cannot be started, for example because the system has no more to
        // give.
        co_return base::fail(dns_failure(e.what()));
    }

    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Released before detach's destructor runs, as locals die in reverse order; that destructor
    // locks the same mutex and would otherwise deadlock.
    std::lock_guard lock(shared->mutex);
    shared->waiter = nullptr;
    // An answer stored just as the timer expired still wins over the timeout.
    if (ec != asio::error::operation_aborted && !shared->answer) {
        co_return base::fail(lookup_timed_out());
    }
    if (shared->answer) co_return std::move(*shared->answer);
    // The wait was cancelled with no answer stored, so the cancel did not come from the lookup
    // thread; this too is reported as a timeout.
    co_return base::fail(lookup_timed_out());
}

}  // namespace upstream
