#pragma once
// Rows of the store as its operations take and return them.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "json/schema.h"

namespace db {

// One row of the administration audit log.
struct AuditEntry {
    std::int64_t id = 0;
    std::int64_t time = 0;  // Unix seconds
    std::string actor;
    std::string action;
    std::string detail;
};

// Row 1 of `configuration`: the stored document (compact JSON text) and its revision.
struct StoredConfiguration {
    std::int64_t revision = 0;
    std::string document;
};

// The single administrator.
struct AdminRecord {
    std::string username;
    std::string password_hash;  // PHC string
    std::int64_t generation = 0;
};

// A freshly created session; the plain token is handed out once and never stored.
struct SessionToken {
    std::string token;
    std::string token_hash;
    std::string csrf_token;
    std::string username;
    std::int64_t expires_at = 0;
    std::int64_t generation = 0;
};

// A session that passed validation.
struct Session {
    std::string token_hash;
    std::string csrf_token;
    std::string username;
    std::int64_t expires_at = 0;
    std::int64_t generation = 0;
};

// The ACME renewal observation of one certificate; members in ascending order of their keys,
// the order of the admin answers.
struct CertificateRenewal {
    std::uint32_t failures = 0;
    std::int64_t last_checked = 0;
    std::optional<std::int64_t> last_renewed;
    std::string message;
    std::int64_t next_check = 0;
    std::optional<std::int64_t> not_after;
    std::string status;

    friend bool operator==(const CertificateRenewal&, const CertificateRenewal&) = default;
};

// Certificate id -> observation, in ascending byte order of the id.
using CertificateRenewals = std::map<std::string, CertificateRenewal>;

// The stored certificate-API credential without its token hash.
struct CertificateApiCredential {
    std::string key_id;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> last_used_at;
};

}  // namespace db

template <>
inline constexpr auto json::schema<db::CertificateRenewal> = json::record<db::CertificateRenewal>(
    "CertificateRenewal", json::field<&db::CertificateRenewal::failures>("failures"),
    json::field<&db::CertificateRenewal::last_checked>("last_checked"),
    json::field<&db::CertificateRenewal::last_renewed>("last_renewed"),
    json::field<&db::CertificateRenewal::message>("message"),
    json::field<&db::CertificateRenewal::next_check>("next_check"),
    json::field<&db::CertificateRenewal::not_after>("not_after"),
    json::field<&db::CertificateRenewal::status>("status"));
