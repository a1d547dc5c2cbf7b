/*
 * Runs one check after another until shutdown: check_once downloads the manifest and cuts the
 * version out of it, and poll_loop records a success or logs the failure, then waits.
 */
#include "update_check/poll.h"

#include "base/logging.h"
#include "base/timeout.h"
#include "update_check/version.h"

namespace update_check {
namespace asio = boost::asio;

asio::awaitable<base::Result<std::string>> check_once(const std::string& version_url, FetchOptions options) {
    ZG_CO_TRY(const std::string manifest, co_await fetch(version_url, std::move(options)));
    co_return package_version(manifest);
}

asio::awaitable<void> poll_loop(Config config, std::shared_ptr<SharedStatus> status, base::CancellationToken shutdown,
                                FetchOptions options) {
    const auto log = base::logging::get("zel_gate::update_check");
    // Done before the zero test, so the repository page is published even when checks are off.
    status->configure(config);
    if (config.interval_seconds == 0) {
        log->info("automatic update checks disabled by zero interval");
        co_return;
    }
    const auto interval = std::chrono::seconds(config.interval_seconds);
    while (true) {
        // options is copied for each round because check_once moves from its own parameter and the
        // next round needs them again.
        auto version = co_await check_once(config.version_url, options);
        if (version) {
            status->record_success(*version);
        } else {
            log->debug("update check failed; retrying on the next interval error={}", version.error().message());
        }
        if (!co_await base::sleep_unless_cancelled(interval, shutdown)) co_return;
    }
}

}  // namespace update_check
