#pragma once
// Background work that keeps cached objects current without a client waiting: the revalidation
// of an object served inside its stale-while-revalidate window, and the proactive refresh of a
// fresh object shortly before it expires. Both send one request to the member's pooled client
// with the stored validators (`refresh_cache_once`) and store what comes back.
//
// The tasks run on `Services::tasks` and sleep on `Services::shutdown`: a stop never waits for a
// sleeping task, and a purge or configuration change ends them at their next look (their ticket
// is no longer current). A refresh replays no client's credentials or address.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "cache/cache.h"
#include "config/snapshot.h"
#include "http/headers.h"
#include "net/address.h"
#include "proxy/services.h"

namespace proxy {

// What a refresh takes from the request's backend stage.
struct RefreshSource {
    std::shared_ptr<const config::CompiledBackend> backend;
    const std::string* upstream_uri = nullptr;
    const http::Headers* headers = nullptr;  // the upstream head as prepared so far
    std::chrono::steady_clock::duration timeout{};
};

struct CacheRefreshContext {
    std::shared_ptr<const Services> services;
    std::shared_ptr<const config::Snapshot> snapshot;
    std::shared_ptr<const config::CompiledBackend> backend;
    cache::Settings settings;
    std::optional<transform::Settings> transform_settings;
    std::string upstream_uri;
    std::string target;
    std::string domain;
    std::string routing_path;
    std::string scope;
    std::chrono::steady_clock::duration timeout{};
    net::SocketAddress local_addr;
    bool is_tls = false;
    http::Headers headers;
};

// The fields a refresh must not replay: the client's credentials and its forwarding facts.
void strip_refresh_headers(http::Headers& headers);

// Takes ownership of both; starts the proactive task when the cache admits the key.
void schedule_proactive_refresh(const asio::any_io_executor& executor, std::unique_ptr<CacheRefreshContext> context,
                                cache::Ticket ticket, std::uint64_t remaining_seconds);

// Starts one background revalidation of the object (the guard admitted it).
void spawn_background_revalidation(const asio::any_io_executor& executor, std::unique_ptr<CacheRefreshContext> context,
                                   cache::Ticket ticket, cache::Revalidation revalidation,
                                   cache::BackgroundRevalidationGuard guard);

// One revalidating request to the member: true when a refreshed object is now stored for the
// ticket. Every failure is false.
asio::awaitable<bool> refresh_cache_once(CacheRefreshContext& context, cache::Ticket ticket,
                                         cache::Revalidation revalidation);

}  // namespace proxy
