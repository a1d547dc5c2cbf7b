#pragma once
// One certificate of the inventory answer: the configured record, what its file says now (null
// where the file could not be read), its renewal state and the vhosts bound to it. Members are
// declared in ascending order of their keys, the order of the answer.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "acme/job.h"
#include "db/records.h"
#include "json/schema.h"
#include "model/config/document.h"
#include "model/tls/settings.h"
#include "tls/metadata.h"

namespace admin {

// A vhost that names the certificate.
struct AssignedVhost {
    std::vector<std::string> hosts;
    std::string id;

    friend bool operator==(const AssignedVhost&, const AssignedVhost&) = default;
};

struct CertificateEntry {
    std::vector<AssignedVhost> assigned_vhosts;
    std::string cert_file;
    std::optional<std::string> certificate_issuer;
    std::vector<std::string> covered_hosts;
    std::optional<std::int64_t> days_remaining;
    bool is_default = false;
    std::string expiry_status;
    std::vector<std::string> hosts;
    std::string id;
    std::optional<tls::Issuer> issuer;
    std::string key_file;
    std::optional<std::int64_t> last_renewal_attempt;
    std::optional<std::string> last_renewal_error;
    std::optional<std::string> not_after;
    std::optional<std::int64_t> not_after_unix;
    std::optional<std::string> not_before;
    std::optional<std::int64_t> not_before_unix;
    std::optional<db::CertificateRenewal> renewal;
    std::optional<std::string> renewal_status;

    friend bool operator==(const CertificateEntry&, const CertificateEntry&) = default;
};

// The entry of `record` in `document`; `metadata` and `renewal` are null when unknown.
CertificateEntry certificate_entry(const config::Config& document, const tls::Certificate& record,
                                   const tls::CertificateMetadata* metadata, const db::CertificateRenewal* renewal);

}  // namespace admin

template <>
inline constexpr auto json::schema<admin::AssignedVhost> = json::record<admin::AssignedVhost>(
    "AssignedVhost", json::field<&admin::AssignedVhost::hosts>("hosts"), json::field<&admin::AssignedVhost::id>("id"));

template <>
inline constexpr auto json::schema<admin::CertificateEntry> = json::record<admin::CertificateEntry>(
    "CertificateEntry", json::field<&admin::CertificateEntry::assigned_vhosts>("assigned_vhosts"),
    json::field<&admin::CertificateEntry::cert_file>("cert_file"),
    json::field<&admin::CertificateEntry::certificate_issuer>("certificate_issuer"),
    json::field<&admin::CertificateEntry::covered_hosts>("covered_hosts"),
    json::field<&admin::CertificateEntry::days_remaining>("days_remaining"),
    json::field<&admin::CertificateEntry::is_default>("default"),
    json::field<&admin::CertificateEntry::expiry_status>("expiry_status"),
    json::field<&admin::CertificateEntry::hosts>("hosts"), json::field<&admin::CertificateEntry::id>("id"),
    json::field<&admin::CertificateEntry::issuer>("issuer", json::write_with<&acme::write_issuer>),
    json::field<&admin::CertificateEntry::key_file>("key_file"),
    json::field<&admin::CertificateEntry::last_renewal_attempt>("last_renewal_attempt"),
    json::field<&admin::CertificateEntry::last_renewal_error>("last_renewal_error"),
    json::field<&admin::CertificateEntry::not_after>("not_after"),
    json::field<&admin::CertificateEntry::not_after_unix>("not_after_unix"),
    json::field<&admin::CertificateEntry::not_before>("not_before"),
    json::field<&admin::CertificateEntry::not_before_unix>("not_before_unix"),
    json::field<&admin::CertificateEntry::renewal>("renewal"),
    json::field<&admin::CertificateEntry::renewal_status>("renewal_status"));
