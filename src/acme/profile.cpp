/*
 * Maps a certificate's id, provider and environment to its profile directory, and reads back the
 * names stored in that profile's record. Both paths are built through profile_name, so the log
 * directory and the record are found under the same profile. The read goes from cheap to costly:
 * identity first, then the opened file's type, size and mode, then the JSON and the names in it.
 * Each step relies on the one before it, and a failure comes back as an error result with no
 * partial list.
 */
#include "acme/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <boost/json/parse.hpp>

#include "base/files.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "base/utf8_decode.h"
#include "model/config/host_names.h"

namespace acme {

namespace {

// Tested twice in profile_domains: against the size fstat reports, and against what was really
// read, since the file can grow in between.
constexpr std::size_t kMaxRecordBytes = 16384;

bool id_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Needs `issuer` to be set, because it is dereferenced unchecked. An accepted id has no "/" and no
// ".", and provider and environment come from fixed lists, so the profile name built from them
// stays a single path component.
bool valid_identity(const tls::Certificate& certificate) {
    const std::string& id = certificate.id;
    if (id.empty() || id.size() > 64 || !std::all_of(id.begin(), id.end(), id_byte)) return false;
    const std::string& provider = certificate.issuer->provider;
    const std::string& environment = certificate.issuer->environment;
    const bool known = provider == "ovh" || provider == "http01" || provider == "rfc2136" || provider == "cloudflare";
    return known && (environment == "staging" || environment == "production");
}

// The text with every byte that does not start a well-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        // Length 0 means that no well-formed sequence starts at `i`. Just one byte is then
        // skipped, so the loop advances and a valid character right after a bad byte is kept: "a",
        // 0xFF, "b" becomes "a", U+FFFD, "b".
        const std::size_t length = base::decode_utf8(bytes.substr(i)).length;
        if (length != 0) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            base::append_utf8(out, U'\uFFFD');
            ++i;
        }
    }
    return out;
}

using base::files::os_error;

// A missing member and one that is not a string both count as a mismatch.
bool text_member(const boost::json::object& record, std::string_view key, std::string_view expected) {
    const auto* value = record.if_contains(key);
    return value && value->is_string() && value->get_string() == expected;
}

}  // namespace

// Id "web" in staging gives "staging-web-ovh" for ovh and "staging-web" for rfc2136. Changing this
// form would separate existing certificates from their profiles.
std::string profile_name(std::string_view certificate_id, std::string_view provider, std::string_view environment) {
    std::string name = std::string(environment) + "-" + std::string(certificate_id);
    if (provider != "rfc2136") name += "-" + std::string(provider);
    return name;
}

std::string certbot_log_directory(const std::filesystem::path& directory, std::string_view provider,
                                  std::string_view environment, std::string_view certificate_id) {
    const auto path = directory / "acme" / profile_name(certificate_id, provider, environment) / "logs";
    return lossy_utf8(path.native());
}

base::Result<std::vector<std::string>> profile_domains(const std::filesystem::path& directory,
                                                       const tls::Certificate& certificate) {
    // Must come before valid_identity, which reads through the issuer.
    if (!certificate.issuer) return base::fail("no issuer");
    if (!valid_identity(certificate)) return base::fail("invalid profile identity");
    const auto& issuer = *certificate.issuer;
    const auto path =
        directory / "acme" / profile_name(certificate.id, issuer.provider, issuer.environment) / "profile.json";
    // O_NOFOLLOW refuses a symbolic link as the last component, and O_NONBLOCK keeps the open from
    // hanging on a FIFO. The checks below use the descriptor, so they apply to the same file that
    // is read.
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) return base::fail(os_error(errno));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return base::fail(os_error(errno));
    if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxRecordBytes)) {
        return base::fail("invalid private metadata");
    }
    // Refuses group or other permission bits: mode 0600 passes, 0640 does not.
    if ((st.st_mode & 077) != 0) return base::fail("private metadata permissions");
    std::string text;
    char buffer[4096];
    // At exactly 16384 bytes the loop reads once more: end of file accepts the text, further bytes
    // push it over the limit. The text never exceeds 16384 + 4096 bytes.
    while (text.size() <= kMaxRecordBytes) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::fail(os_error(errno));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    if (text.size() > kMaxRecordBytes) return base::fail("private metadata too large");
    fd.reset();

    boost::system::error_code ec;
    const boost::json::value value = boost::json::parse(text, ec);
    if (ec) return base::fail(ec.message());
    const auto* record = value.if_object();
    // The directory name does not tell all identities apart: id "web-ovh" with rfc2136 and id
    // "web" with ovh share one. The record therefore has to state all three parts itself.
    if (!record || !text_member(*record, "certificate_id", certificate.id) ||
        !text_member(*record, "provider", issuer.provider) ||
        !text_member(*record, "environment", issuer.environment)) {
        return base::fail("profile identity mismatch");
    }
    const auto* domains = record->if_contains("domains");
    if (!domains) return base::fail("missing field `domains`");
    if (!domains->is_array()) return base::fail("invalid type: expected a sequence of strings for `domains`");
    std::vector<std::string> names;
    for (const auto& item : domains->get_array()) {
        if (!item.is_string()) return base::fail("invalid type: expected a string in `domains`");
        names.emplace_back(item.get_string());
    }
    if (names.empty() || names.size() > 16) return base::fail("invalid profile names");
    for (const auto& name : names) {
        std::string_view checked = name;
        // The prefix is dropped just for the host check; `names` keeps the stored spelling, and
        // the normalized form is not used.
        if (checked.starts_with("*.")) checked.remove_prefix(2);
        ZG_TRY(config::normalize_host(checked));
    }
    return names;
}

}  // namespace acme
