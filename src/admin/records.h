#pragma once
// The request bodies of the authentication endpoints and the administrator's view preferences.

#include <optional>
#include <string>
#include <vector>

#include "admin/body.h"
#include "base/secret_buffer.h"
#include "json/schema.h"

namespace admin {

struct Setup {
    std::string token;
    std::string username;
    base::SecretBuffer password;
};

struct Login {
    std::string username;
    base::SecretBuffer password;
};

struct PasswordChange {
    base::SecretBuffer current_password;
    base::SecretBuffer new_password;
};

// The body of a cold cleanup: an absent `oldest` means the 100 oldest objects, null means none.
struct ColdCleanupBody {
    std::optional<std::uint64_t> unused_for_seconds;
    std::optional<std::uint64_t> oldest = 100;
    bool hits_zero = false;
};

// The optional body of a tunnel kill; an absent or null reason means the default one.
struct KillTunnelRequest {
    std::optional<std::string> reason;
};

struct BasicHash {
    std::string username;
    base::SecretBuffer password;
};

// A PEM pair to stage under a fresh "upload-" id, for the vhost names it must cover.
struct CertificateUpload {
    std::string cert_pem;
    base::SecretBuffer key_pem;
    std::vector<std::string> hosts;
};

// A PEM pair for a manual certificate id.
struct CertificateDeploy {
    std::string certificate_id;
    std::string cert_pem;
    base::SecretBuffer key_pem;
};

// A renewal requested by the administrator.
struct RenewRequest {
    std::string certificate_id;
    bool dry_run = false;
};

// The certificate-API credential to set; an absent or null part is generated.
struct CertificateApiRotate {
    std::optional<std::string> key_id;
    std::optional<base::SecretBuffer> token;
};

// The 13 live-log columns, in their default order.
const std::vector<std::string>& live_log_column_names();

struct AdminPreferences {
    std::vector<std::string> live_log_columns = live_log_column_names();
    std::string theme = "dark";
};

}  // namespace admin

template <>
inline constexpr auto json::schema<admin::Setup> =
    json::record<admin::Setup>("Setup", json::field<&admin::Setup::token>("token", json::required),
                               json::field<&admin::Setup::username>("username", json::required),
                               json::field<&admin::Setup::password>("password", json::required));

template <>
inline constexpr auto json::schema<admin::Login> =
    json::record<admin::Login>("Login", json::field<&admin::Login::username>("username", json::required),
                               json::field<&admin::Login::password>("password", json::required));

template <>
inline constexpr auto json::schema<admin::PasswordChange> = json::record<admin::PasswordChange>(
    "PasswordChange", json::field<&admin::PasswordChange::current_password>("current_password", json::required),
    json::field<&admin::PasswordChange::new_password>("new_password", json::required));

template <>
inline constexpr auto json::schema<admin::AdminPreferences> = json::record<admin::AdminPreferences>(
    "AdminPreferences", json::field<&admin::AdminPreferences::live_log_columns>("live_log_columns", json::required),
    json::field<&admin::AdminPreferences::theme>("theme"));

template <>
inline constexpr auto json::schema<admin::ColdCleanupBody> = json::record<admin::ColdCleanupBody>(
    "ColdCleanupRequest", json::field<&admin::ColdCleanupBody::unused_for_seconds>("unused_for_seconds"),
    json::field<&admin::ColdCleanupBody::oldest>("oldest"),
    json::field<&admin::ColdCleanupBody::hits_zero>("hits_zero"));

template <>
inline constexpr auto json::schema<admin::KillTunnelRequest> = json::record<admin::KillTunnelRequest>(
    "KillTunnelRequest", json::field<&admin::KillTunnelRequest::reason>("reason"));

template <>
inline constexpr auto json::schema<admin::BasicHash> =
    json::record<admin::BasicHash>("BasicHash", json::field<&admin::BasicHash::username>("username", json::required),
                                   json::field<&admin::BasicHash::password>("password", json::required));

template <>
inline constexpr auto json::schema<admin::CertificateUpload> = json::record<admin::CertificateUpload>(
    "CertificateUpload", json::field<&admin::CertificateUpload::cert_pem>("cert_pem", json::required),
    json::field<&admin::CertificateUpload::key_pem>("key_pem", json::required),
    json::field<&admin::CertificateUpload::hosts>("hosts", json::required));

template <>
inline constexpr auto json::schema<admin::CertificateDeploy> = json::record<admin::CertificateDeploy>(
    "CertificateDeploy", json::field<&admin::CertificateDeploy::certificate_id>("certificate_id", json::required),
    json::field<&admin::CertificateDeploy::cert_pem>("cert_pem", json::required),
    json::field<&admin::CertificateDeploy::key_pem>("key_pem", json::required));

template <>
inline constexpr auto json::schema<admin::RenewRequest> = json::record<admin::RenewRequest>(
    "RenewRequest", json::field<&admin::RenewRequest::certificate_id>("certificate_id", json::required),
    json::field<&admin::RenewRequest::dry_run>("dry_run"));

template <>
inline constexpr auto json::schema<admin::CertificateApiRotate> = json::record<admin::CertificateApiRotate>(
    "CertificateApiRotate", json::field<&admin::CertificateApiRotate::key_id>("key_id"),
    json::field<&admin::CertificateApiRotate::token>("token"));
