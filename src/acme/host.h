#pragma once
// What the ACME automation uses of the application state; the application state implements it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/blocking_pool.h"
#include "base/cancellation.h"
#include "base/task_tracker.h"
#include "config/snapshot.h"
#include "db/store.h"
#include "model/config/document.h"
#include "config/update_error.h"

namespace acme {

namespace asio = boost::asio;

class Manager;

class Host {
public:
    virtual ~Host() = default;

    // The published configuration.
    virtual std::shared_ptr<const config::Snapshot> published() const = 0;
    // The certificate directory; none when the server runs without one.
    virtual const std::optional<std::filesystem::path>& certificate_directory() const = 0;
    virtual const db::Store& acme_store() const = 0;
    // Whether a plain-HTTP proxy listener was bound at start-up.
    virtual bool plain_http_listener() const = 0;
    virtual base::BlockingPool& blocking_pool() const = 0;
    // The token cancelled when the shutdown begins, and the tracker it waits on.
    virtual base::CancellationToken shutdown_token() const = 0;
    virtual const base::TaskTracker& task_tracker() const = 0;
    virtual const std::shared_ptr<Manager>& acme_manager() const = 0;
    // The one configuration update road: publishes `document` when `expected` is still the
    // stored revision; the document as published, or why it was refused (a conflict: the
    // revision moved on).
    virtual asio::awaitable<std::expected<config::Config, config::UpdateError>> publish_as(std::string actor,
                                                                                           std::uint64_t expected,
                                                                                           config::Config document) = 0;
};

}  // namespace acme
