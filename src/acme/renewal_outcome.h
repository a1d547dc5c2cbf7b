#pragma once
// How the end of a renewal job changes the job and the certificate's renewal state: the
// back-off after failures (1 to 6 hours; a dry run keeps the schedule), the next check twelve
// hours and a jitter after a completed one, the expiry the adapter reported.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "acme/job.h"
#include "db/records.h"

namespace acme {

struct RenewalResult {
    // The adapter's reply (none when the worker failed).
    std::optional<boost::json::value> reply;
    // A renewed pair was deployed.
    bool deployed = false;
    // The failure code of the worker or the deployment.
    std::optional<std::string> error;
};

// Finishes `job` and records the outcome in `state`; `jitter` is a random 16-bit number.
void record_outcome(db::CertificateRenewal& state, Job& job, const RenewalResult& result, bool dry_run,
                    std::int64_t now, std::uint16_t jitter);

}  // namespace acme
