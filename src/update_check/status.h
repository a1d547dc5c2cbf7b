#pragma once
// The release checker's published status: written by the checker task, read by every
// administration status answer.

#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "json/schema.h"
#include "update_check/config.h"

namespace update_check {

// What is not known yet is written as null.
struct View {
    // The running version.
    std::string current_version;
    // The version the last successful check read; none before one succeeds.
    std::optional<std::string> latest_version;
    // Whether `latest_version` is a later release than `current_version`.
    bool update_available = false;
    // The repository page of the settings in force; none until configured.
    std::optional<std::string> repository_url;

    friend bool operator==(const View&, const View&) = default;
};

class SharedStatus {
public:
    // Starts at the build's version, nothing checked yet, no repository.
    SharedStatus();
    explicit SharedStatus(std::string current_version);
    SharedStatus(const SharedStatus&) = delete;
    SharedStatus& operator=(const SharedStatus&) = delete;

    // Records the repository page of `config`.
    void configure(const Config& config);
    // A copy of the status.
    View snapshot() const;
    // A check read `version`: it becomes the latest version, and an update is available when it
    // is a later release than the running one (never when either does not parse).
    void record_success(std::string_view version);

private:
    mutable std::shared_mutex mutex_;
    View view_;
};

}  // namespace update_check

template <>
inline constexpr auto json::schema<update_check::View> =
    json::record<update_check::View>("View", json::field<&update_check::View::current_version>("current_version"),
                                     json::field<&update_check::View::latest_version>("latest_version"),
                                     json::field<&update_check::View::update_available>("update_available"),
                                     json::field<&update_check::View::repository_url>("repository_url"));
