#pragma once
// The `tls` configuration section: the fallback certificate, the certificate bindings with their
// optional ACME issuer, and the global protocol policy. Reading checks the shape only; the values
// are checked when the section is compiled.

#include <optional>
#include <string>
#include <vector>

#include "model/tls/protocol_policy.h"

namespace tls {

// ACME issuance metadata of a certificate.
struct Issuer {
    std::string provider;
    std::string environment;
    bool auto_renew = true;

    friend bool operator==(const Issuer&, const Issuer&) = default;
};

// One certificate binding; note that `issuer` comes first.
struct Certificate {
    std::optional<Issuer> issuer;
    std::string id;
    // DNS names the certificate was found to cover; metadata only.
    std::vector<std::string> covered_hosts;
    // Host names and wildcard patterns that select this certificate by SNI.
    std::vector<std::string> hosts;
    // File names inside the certificate directory.
    std::string cert_file;
    std::string key_file;

    Certificate clone() const { return *this; }

    friend bool operator==(const Certificate&, const Certificate&) = default;
};

struct Settings {
    // None: the default pair "default.pem" / "default.key".
    std::optional<std::string> default_certificate;
    std::vector<Certificate> certificates;
    ProtocolPolicy policy;

    Settings clone() const { return *this; }

    friend bool operator==(const Settings&, const Settings&) = default;
};

}  // namespace tls

template <>
inline constexpr auto json::schema<tls::Issuer> =
    json::record<tls::Issuer>("Issuer", json::field<&tls::Issuer::provider>("provider", json::required),
                              json::field<&tls::Issuer::environment>("environment", json::required),
                              json::field<&tls::Issuer::auto_renew>("auto_renew"));

template <>
inline constexpr auto json::schema<tls::Certificate> =
    json::record<tls::Certificate>("Certificate", json::field<&tls::Certificate::issuer>("issuer", json::omit_if_none),
                                   json::field<&tls::Certificate::id>("id", json::required),
                                   json::field<&tls::Certificate::covered_hosts>("covered_hosts", json::omit_if_empty),
                                   json::field<&tls::Certificate::hosts>("hosts", json::required),
                                   json::field<&tls::Certificate::cert_file>("cert_file", json::required),
                                   json::field<&tls::Certificate::key_file>("key_file", json::required));

template <>
inline constexpr auto json::schema<tls::Settings> = json::record<tls::Settings>(
    "Settings", json::field<&tls::Settings::default_certificate>("default_certificate", json::omit_if_none),
    json::field<&tls::Settings::certificates>("certificates"), json::field<&tls::Settings::policy>("policy"));
