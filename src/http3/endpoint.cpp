/*
 * Opens one UDP socket per worker for a listener and runs a Worker on each until all have ended.
 * bind() checks the configuration and collects the sockets in a Bound, which serve() then
 * consumes. The workers share one read-only Shared object, filled in before the first of them
 * starts, so the connection limit and the secret belong to the whole endpoint.
 */
#include "http3/endpoint.h"

#include <sys/socket.h>

#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/join_set.h"
#include "base/unique_fd.h"
#include "http3/endpoint_shared.h"
#include "http3/random.h"
#include "http3/transport.h"
#include "http3/udp_socket.h"
#include "http3/worker.h"
#include "net/asio.h"

namespace http3 {

namespace {

using udp = asio::ip::udp;

// The pointer lives in this coroutine's frame and keeps the worker alive while run() is suspended;
// calling run() directly would leave nothing holding it.
asio::awaitable<base::Status> run_worker(std::shared_ptr<Worker> worker) { co_return co_await worker->run(); }

}  // namespace

struct Bound::Impl {
    std::vector<std::pair<asio::io_context*, base::UniqueFd>> sockets;
    int family = AF_INET;
    vhost::Listener binding;
    Transport transport;
};

// Defined here because unique_ptr needs the complete Impl to destroy it.
Bound::Bound() = default;
Bound::Bound(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Bound::Bound(Bound&&) noexcept = default;
Bound& Bound::operator=(Bound&&) noexcept = default;
Bound::~Bound() = default;

base::Result<Bound> bind(server::Workers& workers, const vhost::Listener& binding, const config::Snapshot& current) {
    if (!binding.http3) return base::fail("HTTP/3 is disabled on this listener");
    ZG_TRY_STATUS(binding.http3->validate());
    if (!binding.tls) return base::fail("HTTP/3 listener requires TLS");
    if (!current.http3_tls) return base::fail("HTTP/3 certificate unavailable");
    auto impl = std::make_unique<Bound::Impl>();
    impl->transport = ZG_TRY(transport(*binding.http3));
    impl->binding = binding;
    const udp::endpoint at(net::to_asio(binding.address), binding.address.port);
    impl->family = at.protocol().family();
    auto bind_error = [&](base::Error cause) {
        return std::move(cause).context("cannot bind HTTP/3 UDP {}", net::to_string(binding.address));
    };
    // Tried before the loop, because the workers' sockets all bind the same address and so must be
    // able to share it.
    if (auto free = probe_free(at); !free) return std::unexpected(bind_error(std::move(free.error())));
    for (std::size_t i = 0; i < workers.size(); ++i) {
        auto fd = open_socket(at);
        if (!fd) return std::unexpected(bind_error(std::move(fd.error())));
        impl->sockets.emplace_back(&workers.context(i), std::move(*fd));
    }
    return Bound(std::move(impl));
}

asio::awaitable<base::Status> serve(Bound bound, Services services) {
    // Refers into bound, which stays in this frame until the workers are done. A
    // default-constructed or moved-from Bound has no Impl and must not be passed.
    Bound::Impl& impl = bound.impl();
    auto shared = std::make_shared<Shared>();
    shared->settings = *impl.binding.http3;
    shared->transport = impl.transport;
    shared->address = impl.binding.address;
    shared->permits = base::Semaphore::create(shared->settings.max_concurrent_connections);
    random_bytes(shared->secret.data(), shared->secret.size());
    shared->services = std::move(services);
    std::shared_ptr<const Shared> frozen = shared;

    base::JoinSet workers;
    for (auto& [context, fd] : impl.sockets) {
        auto worker = std::make_shared<Worker>(*context, std::move(fd), impl.family, frozen);
        workers.spawn(context->get_executor(), run_worker(std::move(worker)));
    }
    base::Status first;
    for (;;) {
        auto ended = co_await workers.join_next();
        if (!ended) break;
        // Keeps the first failure and goes on waiting, so a worker that fails does not cut the
        // others short.
        if (!*ended && first) first = std::move(*ended);
    }
    co_return first;
}

}  // namespace http3
