/*
 * Applies the result of one renewal run to the job and to the stored renewal state, with clock and
 * randomness passed in, so equal input gives equal output.
 */
#include "acme/renewal_outcome.h"

#include <algorithm>
#include <limits>

#include "base/saturating.h"

namespace acme {

namespace {

constexpr std::int64_t kInterval = 43200;
constexpr std::int64_t kBackoffStep = 3600;

}  // namespace

void record_outcome(db::CertificateRenewal& state, Job& job, const RenewalResult& result, bool dry_run,
                    std::int64_t now, std::uint16_t jitter) {
    state.last_checked = now;
    if (result.error) {
        job.status = JobStatus::failed;
        job.message = *result.error;
        // Failed dry runs count too, and lengthen the wait after the next real failure.
        if (state.failures < std::numeric_limits<std::uint32_t>::max()) ++state.failures;
        if (!dry_run) {
            // The count is already raised: the first failure waits 3600 s, the third 10800 s, the
            // sixth and later 21600 s.
            state.next_check = base::saturating_add(now, kBackoffStep * std::min<std::int64_t>(state.failures, 6));
        }
    } else {
        job.status = JobStatus::complete;
        job.message = code_text(dry_run ? Code::renewal_test_ok : result.deployed ? Code::renewed : Code::not_due);
        if (!dry_run) {
            state.failures = 0;
            // Adds 0 to 1799 s: jitter 5000 gives 1400, so the next check is 44600 s away.
            state.next_check = base::saturating_add(now, kInterval + jitter % 1800);
        }
        if (result.reply) {
            if (const auto* object = result.reply->if_object()) {
                if (const auto* not_after = object->if_contains("not_after_unix")) {
                    // Another type or a value above the int64 range keeps the earlier expiry.
                    if (not_after->is_int64()) {
                        state.not_after = not_after->get_int64();
                    } else if (not_after->is_uint64() &&
                               not_after->get_uint64() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
                        state.not_after = static_cast<std::int64_t>(not_after->get_uint64());
                    }
                }
            }
        }
        if (result.deployed) state.last_renewed = now;
    }
    state.status = name(job.status);
    state.message = job.message;
}

}  // namespace acme
