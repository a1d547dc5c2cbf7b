#pragma once
// One ACME job (an issuance, a renewal or a renewal dry run) as the panel follows it, and the
// refusal of a job that did not start. A job's state and kind are declared once as
// X(identifier, token) lists, read and written by their tokens.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acme/code.h"
#include "json/schema.h"
#include "model/tls/settings.h"

namespace acme {

// clang-format off
#define ZG_ACME_JOB_STATUSES(X) \
    X(running,  "running")      \
    X(ready,    "ready")        /* an issuance that left a record to import */ \
    X(complete, "complete")     \
    X(failed,   "failed")

#define ZG_ACME_JOB_KINDS(X)                   \
    X(issue,           "issue")                \
    X(renewal,         "renewal")              \
    X(renewal_dry_run, "renewal-dry-run")
// clang-format on

#define ZG_ACME_ENUMERATOR_(id, token) id,
enum class JobStatus : std::uint8_t { ZG_ACME_JOB_STATUSES(ZG_ACME_ENUMERATOR_) };
enum class JobKind : std::uint8_t { ZG_ACME_JOB_KINDS(ZG_ACME_ENUMERATOR_) };
#undef ZG_ACME_ENUMERATOR_

// The members in ascending key order: the order of the panel's job object.
struct Job {
    // After a successful issuance: the record ready to be imported.
    std::optional<tls::Certificate> certificate;
    std::string certificate_id;
    std::vector<std::string> domains;
    std::string environment;
    std::string id;  // 32 lower-case hexadecimal digits
    JobKind kind = JobKind::issue;
    std::string log_directory;
    std::string message;  // an "acme." code: one of `Code`, or the adapter's own
    std::string provider;
    JobStatus status = JobStatus::running;

    friend bool operator==(const Job&, const Job&) = default;
};

// A start that was refused. `Code::unavailable` carries the failure behind it in `internal`
// (logged by the caller, never answered).
struct Refusal {
    Code code = Code::unavailable;
    std::string internal;
};

// An ACME issuer as its JSON object (keys in ascending order), or null.
void write_issuer(json::Writer& writer, const std::optional<tls::Issuer>& issuer);

// The certificate record of a job as one object with its keys in ascending order (the issuer's
// too; "covered_hosts" only when not empty), or null.
void write_job_certificate(json::Writer& writer, const std::optional<tls::Certificate>& certificate);

// Whether `job` is a running HTTP-01 job whose names include `host` (byte for byte).
bool running_http01_job(const std::optional<Job>& job, std::optional<std::string_view> host);

// A fresh random 128-bit job id in hexadecimal.
std::string new_job_id();
// A uniformly random 16-bit number from the system's random source.
std::uint16_t random16();

// Whether `id` is 1 to 64 bytes of A-Z, a-z, 0-9, "_" and "-".
bool valid_certificate_id(std::string_view id);

// Seconds since the Unix epoch; 0 before it.
std::int64_t unix_now();

}  // namespace acme

#define ZG_ACME_JOB_STATUS_VARIANT_(id, token) {acme::JobStatus::id, token},
template <>
inline constexpr auto json::schema<acme::JobStatus> =
    json::enumeration<acme::JobStatus>({ZG_ACME_JOB_STATUSES(ZG_ACME_JOB_STATUS_VARIANT_)});
#undef ZG_ACME_JOB_STATUS_VARIANT_

#define ZG_ACME_JOB_KIND_VARIANT_(id, token) {acme::JobKind::id, token},
template <>
inline constexpr auto json::schema<acme::JobKind> =
    json::enumeration<acme::JobKind>({ZG_ACME_JOB_KINDS(ZG_ACME_JOB_KIND_VARIANT_)});
#undef ZG_ACME_JOB_KIND_VARIANT_

template <>
inline constexpr auto json::schema<acme::Job> = json::record<acme::Job>(
    "Job", json::field<&acme::Job::certificate>("certificate", json::write_with<&acme::write_job_certificate>),
    json::field<&acme::Job::certificate_id>("certificate_id"), json::field<&acme::Job::domains>("domains"),
    json::field<&acme::Job::environment>("environment"), json::field<&acme::Job::id>("id"),
    json::field<&acme::Job::kind>("kind"), json::field<&acme::Job::log_directory>("log_directory"),
    json::field<&acme::Job::message>("message"), json::field<&acme::Job::provider>("provider"),
    json::field<&acme::Job::status>("status"));

namespace acme {

constexpr std::string_view name(JobStatus status) {
    return json::schema<JobStatus>.names[static_cast<std::size_t>(status)];
}
constexpr std::string_view name(JobKind kind) { return json::schema<JobKind>.names[static_cast<std::size_t>(kind)]; }

}  // namespace acme
