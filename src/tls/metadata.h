#pragma once
// Facts about a stored certificate for the certificate inventory: the DNS names of the leaf's
// subjectAltName, a one-line issuer name and the validity period. A small DER walker of its own
// reads only the leaf certificate; no signature is verified and no chain is built.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tls {

struct DerElement {
    std::uint8_t tag = 0;
    std::span<const std::uint8_t> value;
};

// Reads the element at `position` and leaves `position` just after its value.
base::Result<DerElement> der_tlv(std::span<const std::uint8_t> data, std::size_t& position);

// The leaf's subjectAltName DNS names, normalised, sorted and without duplicates.
base::Result<std::vector<std::string>> certificate_dns_names(std::span<const std::uint8_t> pem);

// "CN=..., O=..." from the content of an issuer Name; nothing when no listed attribute reads.
std::optional<std::string> certificate_issuer_name(std::span<const std::uint8_t> name_content);

std::optional<std::uint32_t> x509_decimal(std::span<const std::uint8_t> two);
std::optional<std::uint32_t> x509_days_in_month(std::int32_t year, std::uint32_t month);
std::int64_t x509_days_from_civil(std::int32_t year, std::uint32_t month, std::uint32_t day);

struct X509Time {
    std::string text;
    std::int64_t unix_seconds = 0;
    friend bool operator==(const X509Time&, const X509Time&) = default;
};
// A UTCTime (0x17) or GeneralizedTime (0x18) value as display text and Unix seconds.
std::optional<X509Time> x509_time(std::uint8_t tag, std::span<const std::uint8_t> value);

struct CertificateMetadata {
    std::vector<std::string> dns_names;
    std::optional<std::string> not_before;
    std::optional<std::string> not_after;
    std::optional<std::string> certificate_issuer;
    std::optional<std::int64_t> not_before_unix;
    std::optional<std::int64_t> not_after_unix;
    std::optional<std::int64_t> days_remaining;
    // "ok", "warning", "expired" or "unknown".
    std::string expiry_status;
};

// The wall clock in whole seconds since 1970-01-01 (0 before it).
std::int64_t system_now();

// Reads `file_name` from the certificate directory; expiry is judged at `now` (Unix seconds).
base::Result<CertificateMetadata> certificate_metadata(const std::filesystem::path& directory,
                                                       std::string_view file_name, std::int64_t now = system_now());

// Days remaining and expiry status for a notAfter, at `now`.
std::pair<std::optional<std::int64_t>, std::string> expiry(std::optional<std::int64_t> not_after_unix,
                                                           std::int64_t now);

}  // namespace tls
