/*
 * Supplies the small stateless pieces that jobs share: random ids and numbers from the kernel,
 * JSON for a certificate and its issuer, and tests on ids and challenge hosts. The JSON writers
 * emit keys in the order of their calls, so a new key must be inserted at its sorted place by
 * hand.
 */
#include "acme/job.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "base/hex.h"

namespace acme {

namespace {

template <std::size_t N>
std::array<std::uint8_t, N> random_bytes() {
    std::array<std::uint8_t, N> out{};
    std::size_t filled = 0;
    while (filled < N) {
        // getrandom may deliver fewer bytes than asked or be interrupted; the loop continues at
        // `filled` until the array is full.
        const ssize_t n = ::getrandom(out.data() + filled, N - filled, 0);
        if (n > 0) filled += static_cast<std::size_t>(n);
    }
    return out;
}

}  // namespace

void write_issuer(json::Writer& writer, const std::optional<tls::Issuer>& issuer) {
    if (!issuer) return writer.null();
    writer.begin_object();
    writer.key("auto_renew");
    writer.boolean(issuer->auto_renew);
    writer.key("environment");
    writer.string(issuer->environment);
    writer.key("provider");
    writer.string(issuer->provider);
    writer.end_object();
}

void write_job_certificate(json::Writer& writer, const std::optional<tls::Certificate>& certificate) {
    if (!certificate) return writer.null();
    writer.begin_object();
    writer.key("cert_file");
    writer.string(certificate->cert_file);
    if (!certificate->covered_hosts.empty()) {
        writer.key("covered_hosts");
        writer.write(certificate->covered_hosts);
    }
    writer.key("hosts");
    writer.write(certificate->hosts);
    writer.key("id");
    writer.string(certificate->id);
    writer.key("issuer");
    write_issuer(writer, certificate->issuer);
    writer.key("key_file");
    writer.string(certificate->key_file);
    writer.end_object();
}

// The comparison does no normalizing. An issuance stores normalized names, so `host` must come in
// the same form to match.
bool running_http01_job(const std::optional<Job>& job, std::optional<std::string_view> host) {
    if (!job || !host || job->status != JobStatus::running || job->provider != "http01") return false;
    return std::find(job->domains.begin(), job->domains.end(), *host) != job->domains.end();
}

std::string new_job_id() { return base::to_hex(random_bytes<16>()); }

std::uint16_t random16() {
    const auto bytes = random_bytes<2>();
    // The first byte is the high one: 0x12 and 0x34 give 0x1234.
    return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

bool valid_certificate_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    // Dots and slashes are excluded, so neither ".." nor "a/b" can be an id.
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

std::int64_t unix_now() {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

}  // namespace acme
