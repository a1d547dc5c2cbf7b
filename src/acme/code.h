#pragma once
// The codes the ACME automation gives itself, declared once as X(identifier, token): what a job
// says it is doing or how it ended, why a start was refused, why a renewed pair was not
// deployed. A failed adapter run may end a job with a code of the adapter's own instead (see
// `relayed_code`), so a job's message stays text; code here reads `Code`, never the text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/schema.h"

namespace acme {

// clang-format off
#define ZG_ACME_CODES(X)                                                        \
    /* a job under way or finished */                                           \
    X(working,                       "acme.working")                            \
    X(renewing,                      "acme.renewing")                           \
    X(ready_to_import,               "acme.ready_to_import")                    \
    X(renewed,                       "acme.renewed")                            \
    X(not_due,                       "acme.not_due")                            \
    X(renewal_test_ok,               "acme.renewal_test_ok")                    \
    X(cancelled,                     "acme.cancelled")                          \
    /* the adapter run */                                                       \
    X(python_not_available,          "acme.python_not_available")               \
    X(worker_io,                     "acme.worker_io")                          \
    X(invalid_worker_response,       "acme.invalid_worker_response")            \
    X(provider_timeout,              "acme.provider_timeout")                   \
    X(worker_failed,                 "acme.worker_failed")                      \
    /* checking and deploying its result */                                     \
    X(renewal_profile_mismatch,      "acme.renewal_profile_mismatch")           \
    X(validation_worker_failed,      "acme.validation_worker_failed")           \
    X(certificate_validation_failed, "acme.certificate_validation_failed")      \
    X(configuration_changed,         "acme.configuration_changed")              \
    X(deployment_failed,             "acme.deployment_failed")                  \
    /* a start refused */                                                       \
    X(no_certificate_directory,      "acme.no_certificate_directory")           \
    X(certificate_not_found,         "acme.certificate_not_found")              \
    X(not_managed,                   "acme.not_managed")                        \
    X(renewal_disabled,              "acme.renewal_disabled")                   \
    X(renewal_profile_missing,       "acme.renewal_profile_missing")            \
    X(http01_listener_required,      "acme.http01_listener_required")           \
    X(job_busy,                      "acme.job_busy")                           \
    X(invalid_id,                    "acme.invalid_id")                         \
    X(consent_required,              "acme.consent_required")                   \
    X(invalid_provider,              "acme.invalid_provider")                   \
    X(invalid_domains,               "acme.invalid_domains")                    \
    X(invalid_domain,                "acme.invalid_domain")                     \
    X(http01_no_wildcard,            "acme.http01_no_wildcard")                 \
    X(dns_names_only,                "acme.dns_names_only")                     \
    X(request_too_large,             "acme.request_too_large")                  \
    /* a start that failed for a reason of its own (logged, never shown) */     \
    X(unavailable,                   "auth.unavailable")
// clang-format on

#define ZG_ACME_CODE_ENUMERATOR_(id, token) id,
enum class Code : std::uint8_t { ZG_ACME_CODES(ZG_ACME_CODE_ENUMERATOR_) };
#undef ZG_ACME_CODE_ENUMERATOR_

}  // namespace acme

#define ZG_ACME_CODE_VARIANT_(id, token) {acme::Code::id, token},
template <>
inline constexpr auto json::schema<acme::Code> = json::enumeration<acme::Code>({ZG_ACME_CODES(ZG_ACME_CODE_VARIANT_)});
#undef ZG_ACME_CODE_VARIANT_

namespace acme {

constexpr std::string_view name(Code code) { return json::schema<Code>.names[static_cast<std::size_t>(code)]; }
// The code as a job message or a renewal state's message.
inline std::string code_text(Code code) { return std::string(name(code)); }

}  // namespace acme
