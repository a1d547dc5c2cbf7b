#pragma once
// One ACME job (an issuance, a renewal or a renewal dry run) as the panel follows it, and the
// refusal of a job that did not start.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/tls/settings.h"

namespace acme {

struct Job {
    std::string id;  // 32 lower-case hexadecimal digits
    std::string certificate_id;
    std::string status;  // "running", "ready", "complete" or "failed"
    std::string kind;    // "issue", "renewal" or "renewal-dry-run"
    std::string provider;
    std::vector<std::string> domains;
    std::string environment;
    std::string message;  // an "acme." code
    std::string log_directory;
    // After a successful issuance: the record ready to be imported.
    std::optional<tls::Certificate> certificate;

    friend bool operator==(const Job&, const Job&) = default;
};

// A start that was refused: the answer's status and code. A 503 "auth.unavailable" carries the
// failure behind it in `internal` (logged by the caller, never answered).
struct Refusal {
    unsigned status = 0;
    std::string code;
    std::string internal;
};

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
