#pragma once
// The metrics exporter's listener: one request shape is answered, a GET of the configured path
// without a query, from an allowed network, with the bearer token when one is configured and
// required. Each accepted scrape renders the document afresh, on the blocking pool (a document of
// a thousand vhosts takes long enough to stall every connection of a worker); at most four render
// at once.

#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/blocking_pool.h"

#include "base/semaphore.h"
#include "config/snapshot.h"
#include "http/message.h"
#include "model/prometheus/settings.h"
#include "server/handler.h"

namespace runtime {
class App;
}

namespace prometheus {

inline constexpr std::size_t kScrapePermits = 4;

// The state every scrape of the process shares; fixed once built, apart from the permits.
struct Exporter {
    // The exporter section the process started with.
    Settings startup;
    // The published configuration, loaded once per scrape.
    std::function<std::shared_ptr<const config::Snapshot>()> load;
    // The exposition response of the whole process.
    std::function<http::Response()> respond;
    // Absent when the start-up section names no token variable.
    std::optional<BearerToken> token;
    std::shared_ptr<base::Semaphore> permits = base::Semaphore::create(kScrapePermits);
    // Where `respond` runs; null: on the caller's thread.
    base::BlockingPool* blocking = nullptr;
};

// Steps before the document: the answer to a request that does not get it, or the permit under
// which it is rendered.
std::variant<http::Response, base::Semaphore::Permit> admit(const Exporter& exporter, const http::Request& request);

// Answers one request: 404 (section changed since start-up, other path, a query), 405 (not
// GET), 403 (no peer address, or outside every allowed network), 401 (token required and not
// presented as exactly one "Bearer <token>" field), 429 (every permit taken), else 200 with the
// document. Reads the peer only from the connection's `server::PeerAddr`; never the body.
http::Response scrape(const Exporter& exporter, const http::Request& request);
// The same, with the document rendered on the exporter's blocking pool.
boost::asio::awaitable<http::Response> scrape_async(std::shared_ptr<const Exporter> exporter, http::Request& request);

// The listener's router: every request, whatever its path and method, goes to `scrape`.
server::Router router(std::shared_ptr<const Exporter> exporter);
server::Router router(std::shared_ptr<runtime::App> app, std::optional<BearerToken> token);

}  // namespace prometheus
