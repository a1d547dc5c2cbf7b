/*
 * Keeps one View behind a reader-writer lock: the writers change it under the exclusive lock, and
 * snapshot copies it out under the shared one.
 */
#include "update_check/status.h"

#include <mutex>

#include "update_check/version.h"

namespace update_check {

SharedStatus::SharedStatus() : SharedStatus(std::string(build_version())) {}

SharedStatus::SharedStatus(std::string current_version) { view_.current_version = std::move(current_version); }

void SharedStatus::configure(const Config& config) {
    std::unique_lock lock(mutex_);
    view_.repository_url = config.repository_url;
}

View SharedStatus::snapshot() const {
    std::shared_lock lock(mutex_);
    return view_;
}

void SharedStatus::record_success(std::string_view version) {
    std::unique_lock lock(mutex_);
    const auto fetched = parse_version(version);
    const auto current = parse_version(view_.current_version);
    // Both fields change under one lock, so a snapshot cannot pair a new version with the previous
    // answer.
    view_.update_available = fetched && current && is_newer(*fetched, *current);
    view_.latest_version = std::string(version);
}

}  // namespace update_check
