#pragma once
// Pairs that arrive while the server runs: administrator uploads, external deployments and ACME
// output, each checked before the configuration may refer to it; and the guard that keeps a
// certificate in the `tls` section while the active configuration still assigns it. All block;
// callers run them on the blocking pool.

#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "model/config/document.h"
#include "model/tls/settings.h"

namespace tls {

// Store steps of one process (uploads, external deployments) run one at a time: each holds this
// process-wide lock around the directory's `process.lock`, so a second step waits for the first
// and only another process holding `process.lock` makes a step fail. Holding it from elsewhere
// keeps every step waiting until it is released.
std::unique_lock<std::mutex> hold_store_steps();

// Stores an uploaded pair as "upload-<32 hex>" once it covers every one of `names` (1..16).
base::Result<Certificate> upload(const std::filesystem::path& directory, std::span<const std::uint8_t> certificate_pem,
                                 std::span<const std::uint8_t> key_pem, std::vector<std::string> names);

struct ExternalPairDeployment {
    struct Unchanged {
        std::vector<std::string> covered_hosts;
        friend bool operator==(const Unchanged&, const Unchanged&) = default;
    };
    struct Staged {
        std::string cert_file;
        std::string key_file;
        std::vector<std::string> covered_hosts;
        friend bool operator==(const Staged&, const Staged&) = default;
    };
    std::variant<Unchanged, Staged> result;
};

// The pair files an id's record currently names.
struct PairFiles {
    std::string cert_file;
    std::string key_file;
};

// Stores a new generation "external-<id>-<hex>" unless `current` is a generation of the id
// with exactly these bytes. The random hex part has 32 digits, fewer (down to 18) where a long
// id would make the name outgrow the file-name rule.
base::Result<ExternalPairDeployment> reconcile_external_pair(const std::filesystem::path& directory,
                                                             std::string_view id,
                                                             const std::optional<PairFiles>& current,
                                                             std::span<const std::uint8_t> certificate_pem,
                                                             std::span<const std::uint8_t> key_pem);

// Deletes an external generation; files already gone are no error.
base::Status remove_external_pair(const std::filesystem::path& directory, std::string_view cert_file,
                                  std::string_view key_file);

// Deletes a pair the ACME automation staged ("acme-" names, ".pem" and ".key"); files already
// gone are no error.
base::Status remove_acme_pair(const std::filesystem::path& directory, std::string_view cert_file,
                              std::string_view key_file);

// Refuses a new document that drops a certificate the active one still assigns.
base::Status validate_certificate_removals(const config::Config& active, const config::Config& next);

// Checks the pair the ACME adapter wrote ("acme-" names) against the requested domains (1..16).
base::Result<Certificate> validate_acme(const std::filesystem::path& directory, std::string_view id,
                                        std::string_view cert_file, std::string_view key_file,
                                        std::span<const std::string> domains);

}  // namespace tls
