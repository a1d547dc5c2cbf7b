/*
 * Maps an attempt and the retry policy to a reason without keeping state; the attempt's kind
 * selects which policy settings are consulted.
 */
#include "proxy/retry.h"

#include <algorithm>

namespace proxy {

RetryReason retry_reason(const Attempt& attempt, const balance::RetryPolicy& policy) {
    switch (attempt.kind) {
        case Attempt::Kind::failure:
            if (attempt.failure && attempt.failure->retryable() && policy.retry_connect_errors)
                return RetryReason::connect;
            return RetryReason::none;
        case Attempt::Kind::response:
            // Only this case looks at `max_retries`: with 0, even a listed 503 gives none.
            if (attempt.response && policy.max_retries != 0 &&
                std::ranges::find(policy.retry_statuses, attempt.response->status) != policy.retry_statuses.end()) {
                return RetryReason::http_status;
            }
            return RetryReason::none;
        case Attempt::Kind::timed_out:
            if (policy.retry_timeouts) return RetryReason::timeout;
            return RetryReason::none;
    }
    return RetryReason::none;
}

}  // namespace proxy
