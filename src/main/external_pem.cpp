/*
 * Reads a small PEM file into a secret buffer and turns failures into error results. The path is
 * resolved first, then one descriptor serves both the metadata checks and the read, so the checks
 * apply to the very file whose bytes are returned. The content is not parsed, and an empty file
 * gives an empty buffer.
 */
#include "main/external_pem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "base/files.h"
#include "base/unique_fd.h"

namespace cli {
namespace {

using base::files::os_error;

}  // namespace

base::Result<base::SecretBuffer> read_external_pem(const std::filesystem::path& path, bool private_key) {
    std::error_code ec;
    const std::filesystem::path canonical = std::filesystem::canonical(path, ec);
    if (ec) return base::fail(base::Error(ec.message()).context("cannot resolve external PEM " + path.string()));
    // Links in the given path are already resolved, so O_NOFOLLOW only refuses one that has
    // replaced the file since.
    base::UniqueFd file(::open(canonical.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
    if (!file.valid()) return base::fail(os_error(errno).context("cannot open external PEM " + canonical.string()));
    struct stat meta{};
    if (::fstat(file.get(), &meta) != 0) return base::fail(os_error(errno));
    if (!S_ISREG(meta.st_mode) || static_cast<std::uint64_t>(meta.st_size) > kMaxExternalPem) {
        return base::fail("external PEM must be a regular file up to 128 KiB");
    }
    // Mode 0640 leaves 040 under this mask and is refused, 0600 leaves 0 and passes.
    if (private_key && (meta.st_mode & 077) != 0) {
        return base::fail("external private key permissions must not allow group/world access: " + canonical.string());
    }
    base::SecretBuffer bytes;
    // One byte over the limit, 131073, so a file that grew after fstat shows as an overfull read
    // instead of being cut short silently.
    bytes.resize(kMaxExternalPem + 1);
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t n = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return base::fail(os_error(errno).context("cannot read external PEM"));
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    if (filled > kMaxExternalPem) return base::fail("external PEM grew beyond 128 KiB");
    // The unused tail is zero already; the buffer keeps only what was read.
    bytes.resize(filled);
    return bytes;
}

}  // namespace cli
