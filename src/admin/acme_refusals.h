#pragma once
// How the administration API answers an ACME job that did not start: the status of each refusal
// code, with the code as the error.

#include <cstdint>

#include "acme/code.h"

namespace admin {

struct AcmeRefusalAnswer {
    acme::Code code;
    std::uint16_t status = 0;
};

inline constexpr AcmeRefusalAnswer kAcmeRefusalAnswers[] = {
    {acme::Code::no_certificate_directory, 409},
    {acme::Code::certificate_not_found, 404},
    {acme::Code::not_managed, 409},
    {acme::Code::renewal_disabled, 409},
    {acme::Code::renewal_profile_missing, 409},
    {acme::Code::http01_listener_required, 409},
    {acme::Code::job_busy, 429},
    {acme::Code::invalid_id, 400},
    {acme::Code::consent_required, 400},
    {acme::Code::invalid_provider, 400},
    {acme::Code::invalid_domains, 400},
    {acme::Code::invalid_domain, 400},
    {acme::Code::http01_no_wildcard, 400},
    {acme::Code::dns_names_only, 400},
    {acme::Code::request_too_large, 413},
    {acme::Code::unavailable, 503},
};

// The status of a refusal; 500 for a code no start is refused with.
constexpr std::uint16_t refusal_status(acme::Code code) {
    for (const auto& row : kAcmeRefusalAnswers) {
        if (row.code == code) return row.status;
    }
    return 500;
}

}  // namespace admin
