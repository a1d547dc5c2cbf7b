/*
 * Validates certificate pairs and keeps them as files in one directory. upload() and
 * reconcile_external_pair() check the input first, then prepare the directory, take the store lock
 * and write under a fresh random name, so a new pair does not replace an old one. The lock has two
 * parts, a mutex for the threads of this process and a lock on the directory, taken in that order.
 * The removal functions accept only names with their own prefix and take no lock themselves.
 * validate_acme() and validate_certificate_removals() check without writing.
 */
#include "tls/store.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <system_error>

#include <unistd.h>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "base/files.h"
#include "model/config/host_names.h"
#include "model/tls/file_names.h"
#include "tls/internal.h"
#include "tls/metadata.h"
#include "tls/pair.h"

namespace tls {
namespace {

constexpr std::size_t kMaxUploads = 128;

bool is_id_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The permitted bytes include neither "/" nor ".", so an id can become part of a file name without
// leading to another directory.
bool is_certificate_id(std::string_view id) {
    return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), is_id_byte);
}

base::Result<std::string> random_hex() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return base::fail(openssl_error("random generator failed"));
    std::string out;
    // Two digits per byte with the leading zero kept (0x0a becomes "0a"), so 16 bytes always give
    // 32 digits.
    for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

// The limit is the one read_pem() applies, so a stored pair is not too large to be read back.
// 131072 bytes pass, one more is refused.
base::Status check_pem_sizes(std::span<const std::uint8_t> certificate_pem, std::span<const std::uint8_t> key_pem) {
    if (certificate_pem.size() > kMaxPemBytes || key_pem.size() > kMaxPemBytes) {
        return base::fail("each PEM input is limited to 128 KiB");
    }
    return {};
}

base::Result<std::size_t> count_uploads(const std::filesystem::path& directory) {
    std::error_code ec;
    std::filesystem::directory_iterator it(directory, ec);
    if (ec) return base::fail(ec.message());
    std::size_t count = 0;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        // Counting keys alone counts a pair once. As store_pair() writes the key first, a pair
        // left without its chain file counts as well.
        if (name.starts_with("upload-") && name.ends_with(".key")) ++count;
    }
    // A failed step can also end the loop by turning the iterator into the end iterator, so the
    // error is checked again here; otherwise a partial count would pass as complete.
    if (ec) return base::fail(ec.message());
    return count;
}

base::Status remove_if_present(const std::filesystem::path& path) {
    // A file that is already gone counts as removed, so a removal that failed halfway can be
    // repeated. unlink() removes a symbolic link itself, not its target.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return base::fail(std::error_code(errno, std::generic_category()).message());
    }
    return {};
}

// The certificate directory's lock as a store step holds it: the process-wide step lock, then
// `process.lock`; members go in reverse order, the file lock first.
struct StoreLock {
    std::unique_lock<std::mutex> process;
    base::files::DirectoryLock directory;
};

base::Result<StoreLock> lock_store(const std::filesystem::path& directory) {
    // The mutex comes first, so threads of this process queue here and only one at a time goes on
    // to the directory lock. If that lock fails, `held` releases the mutex on return.
    std::unique_lock<std::mutex> held = hold_store_steps();
    base::files::DirectoryLock lock = ZG_TRY(base::files::lock_directory(directory));
    return StoreLock{std::move(held), std::move(lock)};
}

bool same_bytes(const base::SecretBuffer& a, std::span<const std::uint8_t> b) {
    return std::ranges::equal(a.bytes(), b);
}

}  // namespace

// One mutex serves the whole process, whatever the directory. It is not recursive: a thread that
// holds the returned lock must not call upload() or reconcile_external_pair(), which take it
// again.
std::unique_lock<std::mutex> hold_store_steps() {
    static std::mutex steps;
    return std::unique_lock<std::mutex>(steps);
}

base::Result<Certificate> upload(const std::filesystem::path& directory, std::span<const std::uint8_t> certificate_pem,
                                 std::span<const std::uint8_t> key_pem, std::vector<std::string> names) {
    ZG_TRY_STATUS(check_pem_sizes(certificate_pem, key_pem));
    if (names.empty() || names.size() > 16) return base::fail("provide 1..16 vhost names");
    const auto pair = ZG_TRY(parse_pair(certificate_pem, key_pem));
    std::vector<std::string> covered = ZG_TRY(certificate_dns_names(certificate_pem));
    for (const auto& name : names) {
        std::string probe = ZG_TRY(config::normalize_host_pattern(name));
        // covers() takes a plain host name, so a wildcard is tested through a sample host:
        // "*.example.com" loses its first two bytes and gets a fixed label in front of
        // "example.com". A certificate for "example.com" alone fails this test.
        if (probe.starts_with("*.")) probe = "zelgate-wildcard-check." + probe.substr(2);
        if (auto ok = pair->covers(probe); !ok) {
            return base::fail(std::move(ok.error()).context("certificate does not cover vhost name"));
        }
    }
    // Reached only after the input has passed, so a refused certificate neither creates the
    // directory nor waits for the lock.
    ZG_TRY_STATUS(base::files::prepare_directory(directory));
    StoreLock lock = ZG_TRY(lock_store(directory));
    // Counted under the lock, which is held until the return. Otherwise two uploads could both see
    // 127 pairs and both store one.
    if (ZG_TRY(count_uploads(directory)) >= kMaxUploads) {
        return base::fail("upload storage limit reached; remove unused upload-* pairs locally");
    }
    const std::string id = "upload-" + ZG_TRY(random_hex());
    ZG_TRY_STATUS(store_pair(directory, id, certificate_pem, key_pem));
    Certificate out;
    out.id = id;
    out.cert_file = id + ".pem";
    out.key_file = id + ".key";
    // Records the names found in the certificate, not the requested ones, which may be fewer.
    out.covered_hosts = std::move(covered);
    return out;
}

base::Result<ExternalPairDeployment> reconcile_external_pair(const std::filesystem::path& directory,
                                                             std::string_view id,
                                                             const std::optional<PairFiles>& current,
                                                             std::span<const std::uint8_t> certificate_pem,
                                                             std::span<const std::uint8_t> key_pem) {
    if (!is_certificate_id(id)) return base::fail("invalid certificate id");
    ZG_TRY_STATUS(check_pem_sizes(certificate_pem, key_pem));
    // Only the check matters here; the parsed pair is dropped, and the original PEM bytes are
    // compared and stored.
    ZG_TRY(parse_pair(certificate_pem, key_pem));
    std::vector<std::string> covered = ZG_TRY(certificate_dns_names(certificate_pem));
    ZG_TRY_STATUS(base::files::prepare_directory(directory));
    StoreLock lock = ZG_TRY(lock_store(directory));
    if (current) {
        const std::string& cert = current->cert_file;
        const std::string& key = current->key_file;
        const std::string prefix = fmt::format("external-{}-", id);
        // True when both names share one stem that begins with this id's prefix, as in
        // "external-web-1f.pem" and "external-web-1f.key" for the id "web". The suffix tests come
        // first, so the substr() calls have four bytes to cut.
        const bool generation = cert.ends_with(".pem") && key.ends_with(".key") && cert.size() == key.size() &&
                                cert.size() >= 4 && cert.substr(0, cert.size() - 4) == key.substr(0, key.size() - 4) &&
                                cert.starts_with(prefix);
        if (generation && is_simple_file_name(cert) && is_simple_file_name(key)) {
            // A read error is not reported: a current file that is missing, or a key with group or
            // other permission bits, counts as a difference and leads to a newly staged pair.
            auto old_certificate = read_pem(directory / cert, false);
            auto old_key = read_pem(directory / key, true);
            if (old_certificate && old_key && same_bytes(*old_certificate, certificate_pem) &&
                same_bytes(*old_key, key_pem)) {
                return ExternalPairDeployment{ExternalPairDeployment::Unchanged{std::move(covered)}};
            }
        }
    }
    // The random part takes the room the file-name rule leaves: all 32 digits for ids of up to
    // 50 bytes, 18 for the longest ids, and the name never outgrows what loading accepts.
    std::string name = fmt::format("external-{}-{}", id, ZG_TRY(random_hex()));
    // Cuts from the end, so random digits are lost and never part of the id. ".key" is as long as
    // ".pem", so the limit holds for both files.
    name.resize(std::min(name.size(), kMaxFileNameBytes - std::string_view(".pem").size()));
    ZG_TRY_STATUS(store_pair(directory, name, certificate_pem, key_pem));
    // The files of the current pair are left in place; the caller learns the new names from the
    // result.
    return ExternalPairDeployment{ExternalPairDeployment::Staged{name + ".pem", name + ".key", std::move(covered)}};
}

namespace {

// Removes a chain and its key when both names begin with `prefix` and end ".pem" / ".key".
base::Status remove_pair(const std::filesystem::path& directory, std::string_view cert_file, std::string_view key_file,
                         std::string_view prefix, const char* refusal) {
    ZG_TRY_STATUS(check_file_name(cert_file));
    ZG_TRY_STATUS(check_file_name(key_file));
    // Both names are tested before the first unlink, so a wrong key name does not cost the chain
    // file.
    if (!(cert_file.starts_with(prefix) && cert_file.ends_with(".pem") && key_file.starts_with(prefix) &&
          key_file.ends_with(".key"))) {
        return base::fail(refusal);
    }
    // The chain goes first, the reverse of the order in which store_pair() writes. Stopping in
    // between leaves a key without a chain, as an interrupted store would.
    ZG_TRY_STATUS(remove_if_present(directory / cert_file));
    ZG_TRY_STATUS(remove_if_present(directory / key_file));
    // Until the directory is flushed, a power loss could bring the removed names back.
    return sync_directory(directory);
}

}  // namespace

base::Status remove_external_pair(const std::filesystem::path& directory, std::string_view cert_file,
                                  std::string_view key_file) {
    return remove_pair(directory, cert_file, key_file, "external-",
                       "refusing to remove non-external certificate files");
}

base::Status remove_acme_pair(const std::filesystem::path& directory, std::string_view cert_file,
                              std::string_view key_file) {
    return remove_pair(directory, cert_file, key_file, "acme-", "refusing to remove non-ACME certificate files");
}

// Assignments are looked up in `active`, not in `next`. A change that unassigns a certificate and
// removes it in one step is therefore refused; the unassignment has to be active first.
base::Status validate_certificate_removals(const config::Config& active, const config::Config& next) {
    std::set<std::string, std::less<>> kept;
    for (const auto& certificate : next.tls.certificates) kept.insert(certificate.id);
    for (const auto& certificate : active.tls.certificates) {
        if (kept.contains(certificate.id)) continue;
        const std::string& id = certificate.id;
        std::vector<std::string> places;
        if (active.tls.default_certificate == id) places.emplace_back("default TLS certificate");
        if (active.administration.certificate_id == id) places.emplace_back("administration panel");
        for (const auto& vhost : active.vhosts) {
            if (vhost.certificate_id == id) places.push_back("vhost " + vhost.id);
        }
        for (const auto& host : active.redirects) {
            if (host.certificate_id == id) places.push_back("redirect " + host.id);
        }
        for (const auto& host : active.not_found_hosts) {
            if (host.certificate_id == id) places.push_back("404 host " + host.id);
        }
        for (const auto& agent : active.docker_agents.agents) {
            if (agent.certificate_id == id) places.push_back("Docker agent " + agent.id);
        }
        // Lists all places of the first blocked certificate at once, for example "default TLS
        // certificate, vhost a"; later certificates are not examined.
        if (!places.empty()) {
            return base::fail(
                "certificate {} is still assigned to {}; unassign it and save before removing the certificate", id,
                fmt::join(places, ", "));
        }
    }
    return {};
}

base::Result<Certificate> validate_acme(const std::filesystem::path& directory, std::string_view id,
                                        std::string_view cert_file, std::string_view key_file,
                                        std::span<const std::string> domains) {
    if (!is_certificate_id(id)) return base::fail("invalid ACME certificate id");
    auto acme_name = [](std::string_view name) { return name.size() >= 5 && name.starts_with("acme-"); };
    if (!acme_name(cert_file) || !acme_name(key_file)) return base::fail("invalid ACME output name");
    // Names the store could never load are refused before anything is opened.
    if (!is_simple_file_name(cert_file) || !is_simple_file_name(key_file)) {
        return base::fail("invalid ACME output name");
    }
    if (domains.empty() || domains.size() > 16) return base::fail("invalid ACME domain count");
    // Loading shows that both files can be read and that the key belongs to the chain.
    const auto pair = ZG_TRY(load_pair(directory, cert_file, key_file));
    // certificate_dns_names() wants PEM text, while a LoadedPair gives out DER, so the chain file
    // is read a second time.
    const base::SecretBuffer pem = ZG_TRY(read_pem(directory / cert_file, false));
    std::vector<std::string> covered = ZG_TRY(certificate_dns_names(pem.bytes()));
    for (const auto& domain : domains) {
        std::string probe = ZG_TRY(config::normalize_host_pattern(domain));
        if (probe.starts_with("*.")) probe = "zelgate-acme-check." + probe.substr(2);
        // After the wildcard is replaced, the probe must pass as a plain host name, the form that
        // covers() expects.
        probe = ZG_TRY(config::normalize_host(probe));
        if (auto ok = pair->covers(probe); !ok) {
            return base::fail(std::move(ok.error()).context("ACME certificate does not cover requested domain"));
        }
    }
    Certificate out;
    out.id = std::string(id);
    out.cert_file = std::string(cert_file);
    out.key_file = std::string(key_file);
    out.covered_hosts = std::move(covered);
    return out;
}

}  // namespace tls
