#pragma once
// The pieces of the certificate endpoints that stand on their own: the deployment of an
// externally issued pair, the inventory document, the ACME view, and the certificate-API
// credential's rules and answers.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "admin/certificate_entry.h"
#include "admin/records.h"
#include "acme/job.h"
#include "base/secret_buffer.h"
#include "db/records.h"
#include "json/write.h"
#include "admin/api_error.h"
#include "runtime/app.h"

namespace admin {

namespace asio = boost::asio;

// 1..64 of A-Z, a-z, 0-9, "_" and "-".
bool certificate_id_valid(std::string_view id);

// GET /api/certificates: every certificate record of the published document, in document order,
// with what its file says now, its renewal state and the vhosts bound to it.
asio::awaitable<std::string> certificate_inventory_document(std::shared_ptr<runtime::App> app);

// Converges a manual certificate id onto the pair as `actor`: created, updated,
// metadata-updated or unchanged. Answers the deployment result object.
asio::awaitable<std::expected<std::string, ApiError>> deploy_certificate(std::shared_ptr<runtime::App> app,
                                                                         std::string actor, CertificateDeploy body);

// A list of texts as a JSON array.
void write_strings(json::TextWriter& w, const std::vector<std::string>& items);

// GET /api/acme: the latest job (null before the first job of the process), the adapter log
// directory of every ACME certificate, the providers, the schedule and the renewal states.
std::string acme_status_document(const runtime::App& app);

// The credential a rotation sets.
struct CertificateApiSecret {
    std::string key_id;
    base::SecretBuffer token;
    bool generated = false;
};

// The key id and token of a rotation, generated where absent: 422
// "certificate_api.invalid_token_format" (checked first), "certificate_api.invalid_key_id".
std::expected<CertificateApiSecret, ApiError> certificate_api_parts(CertificateApiRotate body);

// The status object of a stored credential or of none; with `rotated`, the rotation's answer,
// which alone shows the token.
std::string certificate_api_status_value(const std::optional<db::CertificateApiCredential>& credential,
                                         const CertificateApiSecret* rotated = nullptr);

}  // namespace admin
