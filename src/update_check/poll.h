#pragma once
// The release checker's background task.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/cancellation.h"
#include "update_check/config.h"
#include "update_check/fetch.h"
#include "update_check/status.h"

namespace update_check {

// Records the settings in `status`, then, unless the interval is 0 (logged at INFO, nothing is
// ever fetched), checks at once and again `interval_seconds` after each check ends. A successful
// check records the manifest's version; a failed one is logged at DEBUG and changes nothing.
// Cancellation of `shutdown` ends the task while it waits; a check under way runs to its end,
// which its deadline bounds. `options` are for tests.
boost::asio::awaitable<void> poll_loop(Config config, std::shared_ptr<SharedStatus> status,
                                       base::CancellationToken shutdown, FetchOptions options = {});

// One check: the manifest at `version_url` and its package version.
boost::asio::awaitable<base::Result<std::string>> check_once(const std::string& version_url, FetchOptions options);

}  // namespace update_check
