/*
 * Loads, checks and stores a certificate chain with its private key. Both loading from disk and
 * storing go through parse_pair, which decodes the PEM, matches the key with the first
 * certificate, tries the pair against OpenSSL's security level and only then builds the immutable
 * shared object. Files are read through read_pem with limits on type, size and key permissions,
 * and written through write_new, which creates but does not overwrite. OpenSSL failures are
 * collected from its per-thread error queue, which openssl_reason empties each time.
 */
#include "tls/pair.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "model/tls/file_names.h"
#include "tls/internal.h"
#include "tls/pem.h"

namespace tls {
namespace {

base::Error system_error(int error) { return base::Error(std::error_code(error, std::generic_category()).message()); }

// Closes a descriptor on every path.
class Fd {
public:
    // Takes ownership of the descriptor; a negative one from a failed open is held but not closed.
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Hands the descriptor over and leaves -1 behind, so the destructor does not close it a second
    // time. write_new needs this to see the result of close.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// The labels decode_key can handle. An encrypted key has a different label and is therefore passed
// over like any other block.
bool is_private_key_label(std::string_view label) {
    return label == "RSA PRIVATE KEY" || label == "PRIVATE KEY" || label == "EC PRIVATE KEY";
}

// Returns null when the bytes do not decode, which the caller has to test. The decoders advance
// the pointer they are given, hence the local `p`.
PkeyPtr decode_key(const PemSection& section) {
    const unsigned char* p = section.der.data();
    const long length = static_cast<long>(section.der.size());
    if (section.label == "RSA PRIVATE KEY") return PkeyPtr(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, length));
    if (section.label == "EC PRIVATE KEY") return PkeyPtr(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, length));
    // "PRIVATE KEY" does not name the algorithm, so OpenSSL works it out from the content.
    return PkeyPtr(d2i_AutoPrivateKey(nullptr, &p, length));
}

// What the system's security level allows for a server certificate: the pair is tried on a
// scratch context, so a small key or a weak signature fails here and not at every handshake.
base::Status check_security_level(const LoadedPair::Impl& pair) {
    // Needs a non-empty chain and a key, which parse_pair has established before calling. The
    // context is dropped on return.
    SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) return base::fail(openssl_error("cannot create a TLS context"));
    if (SSL_CTX_use_certificate(ctx.get(), pair.chain.front().get()) != 1) {
        return base::fail(openssl_error("certificate refused by the system TLS security level"));
    }
    for (std::size_t i = 1; i < pair.chain.size(); ++i) {
        // The add1 form takes its own reference, so the pair keeps its certificates when the
        // context is freed.
        if (SSL_CTX_add1_chain_cert(ctx.get(), pair.chain[i].get()) != 1) {
            return base::fail(openssl_error("certificate chain refused by the system TLS security level"));
        }
    }
    if (SSL_CTX_use_PrivateKey(ctx.get(), pair.key.get()) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1) {
        return base::fail(openssl_error("private key refused by the system TLS security level"));
    }
    return {};
}

// Underscore is accepted although host names proper exclude it; `*` is not, so a wildcard cannot
// be asked about in covers.
bool is_dns_label_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The DNS-name rule of the coverage check.
bool is_dns_name(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    std::string_view last;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = name.find('.', start);
        const std::string_view label = name.substr(start, dot == std::string_view::npos ? name.npos : dot - start);
        // Empty labels rule out a leading, doubled or trailing dot.
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label) {
            if (!is_dns_label_byte(c)) return false;
        }
        last = label;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // One non-digit in the last label is enough. An all-digit last label is refused, which keeps
    // dotted IPv4 addresses from passing as names.
    for (char c : last) {
        if (c < '0' || c > '9') return true;
    }
    return false;
}

}  // namespace

// Gives the oldest queued error, usually the nearest to the cause, or `fallback` when the queue is
// empty.
std::string openssl_reason(std::string fallback) {
    std::string reason;
    // Goes on to the end of the queue after the first reason is found, so that leftovers are not
    // blamed on a later, unrelated failure.
    while (unsigned long code = ERR_get_error()) {
        if (reason.empty()) {
            const char* text = ERR_reason_error_string(code);
            if (text != nullptr) {
                reason = text;
            } else {
                // OpenSSL has no text for some codes; this form at least contains the number.
                char buffer[256];
                ERR_error_string_n(code, buffer, sizeof buffer);
                reason = buffer;
            }
        }
    }
    return reason.empty() ? fallback : reason;
}

base::Error openssl_error(std::string message) {
    std::string reason = openssl_reason("");
    // Without a queued reason the message stands alone.
    if (reason.empty()) return base::Error(std::move(message));
    return base::Error(std::move(reason)).context(std::move(message));
}

LoadedPair::Impl::~Impl() {
    // Frees the stack and the reference it holds on each certificate; `chain` releases its own
    // separately. The null test covers a parse_pair that returned before creating the stack.
    if (intermediates != nullptr) sk_X509_pop_free(intermediates, X509_free);
}

LoadedPair::LoadedPair(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LoadedPair::~LoadedPair() = default;

// Leaf first, in chain order. A certificate that fails to encode leaves an empty vector at its
// index, so positions still match the chain.
std::vector<std::vector<std::uint8_t>> LoadedPair::der_chain() const {
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& certificate : impl_->chain) {
        // With no output buffer, i2d_X509 only reports the length. The second call writes and
        // advances `p`, which is why `der.data()` is not passed directly.
        const int length = i2d_X509(certificate.get(), nullptr);
        std::vector<std::uint8_t> der(length > 0 ? static_cast<std::size_t>(length) : 0);
        unsigned char* p = der.data();
        if (length > 0) i2d_X509(certificate.get(), &p);
        out.push_back(std::move(der));
    }
    return out;
}

// Exports the key unencrypted as PKCS#8, in a secret buffer.
base::Result<base::SecretBuffer> LoadedPair::pkcs8_der() const {
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(impl_->key.get());
    if (info == nullptr) return base::fail(openssl_error("cannot export the private key"));
    const int length = i2d_PKCS8_PRIV_KEY_INFO(info, nullptr);
    base::SecretBuffer out;
    if (length > 0) {
        out.resize(static_cast<std::size_t>(length));
        unsigned char* p = out.data();
        i2d_PKCS8_PRIV_KEY_INFO(info, &p);
    }
    // Freed before the length is judged, so that the failure path releases it too.
    PKCS8_PRIV_KEY_INFO_free(info);
    if (length <= 0) return base::fail(openssl_error("cannot export the private key"));
    return out;
}

base::Status LoadedPair::covers(std::string_view name) const {
    // Comes before the OpenSSL lookup, which would treat a name with a leading dot as a request
    // for any subdomain.
    if (!is_dns_name(name)) return base::fail("{} is not a valid DNS name", std::string(name));
    // Only subjectAltName entries count: the common name is ignored even when there are none. A
    // wildcard has to be the entire label, so `*.example.com` can match and `w*.example.com`
    // cannot.
    const int matched =
        X509_check_host(impl_->chain.front().get(), name.data(), name.size(),
                        X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr);
    if (matched == 1) return {};
    // Negative results mean that the check itself failed, as opposed to 0 for no match.
    if (matched < 0) return base::fail(openssl_error("the certificate's names cannot be read"));
    return base::fail("the certificate is not valid for {}", std::string(name));
}

bool use_pair(SSL* ssl, const LoadedPair& pair) {
    const auto& impl = pair.impl();
    // The final 1 lets this pair replace a certificate and key already set on the connection. On
    // false, the reason is still in OpenSSL's error queue.
    return SSL_use_cert_and_key(ssl, impl.chain.front().get(), impl.key.get(), impl.intermediates, 1) == 1;
}

base::Result<base::SecretBuffer> read_pem(const std::filesystem::path& path, bool is_private_key) {
    // O_NOFOLLOW refuses a symbolic link as the last path component. O_NONBLOCK keeps the open
    // from waiting on a FIFO without a writer, before the file type can be checked.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        return base::fail(system_error(errno).context("cannot open certificate input {}", path.string()));
    }
    struct stat status{};
    // Asks about the open descriptor, not the path, so the checks apply to the very file that is
    // read.
    if (::fstat(fd.get(), &status) != 0) return base::fail(system_error(errno));
    if (!S_ISREG(status.st_mode) || status.st_size > static_cast<off_t>(kMaxPemBytes)) {
        return base::fail("certificate inputs must be regular files up to 128 KiB");
    }
    // Any group or other permission bit is refused: 0640 leaves 0040. Owner bits are not tested,
    // so 0400 passes as well as 0600.
    if (is_private_key && (status.st_mode & 0077) != 0) {
        return base::fail("private key permissions must be 600: {}", path.string());
    }
    base::SecretBuffer buffer;
    buffer.reserve(kMaxPemBytes + 1);
    // Reads up to one byte beyond the limit. The size seen by fstat may be out of date, and that
    // extra byte is how growth is noticed.
    while (buffer.size() <= kMaxPemBytes) {
        const std::size_t at = buffer.size();
        // Makes room for read, then cuts back to what arrived, so at the top of each pass the size
        // equals the bytes read so far.
        buffer.resize(kMaxPemBytes + 1);
        const ssize_t n = ::read(fd.get(), buffer.data() + at, kMaxPemBytes + 1 - at);
        if (n < 0) {
            buffer.resize(at);
            if (errno == EINTR) continue;
            return base::fail(system_error(errno));
        }
        buffer.resize(at + static_cast<std::size_t>(n));
        // Zero is the end of the file; a short read merely leads to another pass.
        if (n == 0) break;
    }
    if (buffer.size() > kMaxPemBytes) return base::fail("PEM file grew beyond its limit");
    return buffer;
}

base::Result<std::shared_ptr<const LoadedPair>> parse_pair(std::span<const std::uint8_t> certificate_pem,
                                                           std::span<const std::uint8_t> key_pem) {
    auto impl = std::make_unique<LoadedPair::Impl>();
    {
        PemReader reader(certificate_pem);
        std::size_t count = 0;
        std::vector<PemSection> certificates;
        while (true) {
            auto section = ZG_TRY(reader.next());
            if (!section) break;
            if (section->label != kCertificateLabel) continue;
            // Stops at the first certificate over the limit without storing it; `count` then
            // exceeds the maximum and the test below refuses the chain.
            if (++count > kMaxChainCertificates) break;
            certificates.push_back(std::move(*section));
        }
        if (count < 1 || count > kMaxChainCertificates) {
            return base::fail("certificate chain must contain 1..16 PEM certificates");
        }
        impl->chain.reserve(certificates.size());
        for (const auto& section : certificates) {
            const unsigned char* p = section.der.data();
            X509Ptr certificate(d2i_X509(nullptr, &p, static_cast<long>(section.der.size())));
            if (!certificate) return base::fail(openssl_error("invalid certificate"));
            impl->chain.push_back(std::move(certificate));
        }
    }
    {
        PemReader reader(key_pem);
        std::optional<PemSection> key;
        while (true) {
            auto section = ZG_TRY(reader.next());
            if (!section) break;
            // The first supported key wins and the text after it is not read. Blocks before it,
            // such as curve parameters, are skipped.
            if (is_private_key_label(section->label)) {
                key = std::move(section);
                break;
            }
        }
        if (!key) return base::fail("no supported PEM private key found");
        impl->key = decode_key(*key);
        if (!impl->key) return base::fail(openssl_error("invalid private key"));
    }
    // Compares with the first certificate, so the leaf has to lead the chain.
    if (X509_check_private_key(impl->chain.front().get(), impl->key.get()) != 1) {
        return base::fail(openssl_error("certificate and private key do not match"));
    }
    ZG_TRY_STATUS(check_security_level(*impl));
    // OpenSSL wants the intermediates as its own stack type. It is created even for a lone leaf
    // and is then empty.
    impl->intermediates = sk_X509_new_null();
    if (impl->intermediates == nullptr) return base::fail(openssl_error("out of memory"));
    for (std::size_t i = 1; i < impl->chain.size(); ++i) {
        // The stack needs a reference of its own, because the destructor releases its entries as
        // well as those in `chain`; without it each would be freed twice.
        X509_up_ref(impl->chain[i].get());
        if (sk_X509_push(impl->intermediates, impl->chain[i].get()) <= 0) {
            // A failed push leaves the new reference with nobody, so it is dropped here. Entries
            // pushed earlier go with `impl`.
            X509_free(impl->chain[i].get());
            return base::fail(openssl_error("out of memory"));
        }
    }
    return std::shared_ptr<const LoadedPair>(std::make_shared<LoadedPair>(std::move(impl)));
}

base::Result<std::shared_ptr<const LoadedPair>> load_pair(const std::filesystem::path& directory,
                                                          std::string_view cert_file, std::string_view key_file) {
    // Both names are checked before either is joined to the directory.
    ZG_TRY_STATUS(check_file_name(cert_file));
    ZG_TRY_STATUS(check_file_name(key_file));
    const base::SecretBuffer certificate = ZG_TRY(read_pem(directory / cert_file, false));
    // `true` turns on the permission check, which applies to the key file only.
    const base::SecretBuffer key = ZG_TRY(read_pem(directory / key_file, true));
    return parse_pair(certificate.bytes(), key.bytes());
}

base::Status write_new(const std::filesystem::path& path, std::span<const std::uint8_t> data) {
    // O_EXCL makes creation fail if anything already has the name, including a dangling symbolic
    // link. Mode 0600 is what read_pem later demands of a key.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return base::fail(system_error(errno));
    // Closes and removes the partial file. As O_EXCL guarantees that this call created it, no
    // earlier file can be lost. The error is built before the clean-up calls, which may change
    // errno.
    auto failed = [&](base::Error error) -> base::Status {
        ::close(fd.release());
        ::unlink(path.c_str());
        return base::fail(std::move(error));
    };
    std::size_t written = 0;
    while (written < data.size()) {
        const ssize_t n = ::write(fd.get(), data.data() + written, data.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failed(system_error(errno));
        }
        if (n == 0) return failed(base::Error("failed to write whole buffer"));
        // write may accept only part of the data, so the next pass continues from here.
        written += static_cast<std::size_t>(n);
    }
    // Forces the content to disk before success is reported; a late write error would otherwise go
    // unnoticed.
    while (::fsync(fd.get()) != 0) {
        if (errno != EINTR) return failed(system_error(errno));
    }
    // close is not repeated after EINTR, since on Linux the descriptor is already gone and its
    // number may be in use again. The data was synced above, so that case counts as success.
    if (::close(fd.release()) != 0 && errno != EINTR) {
        // Saved because unlink may overwrite errno.
        const int error = errno;
        ::unlink(path.c_str());
        return base::fail(system_error(error));
    }
    return {};
}

// Syncing a file does not cover its directory entry; without this a crash could lose the new names
// although their contents were written.
base::Status sync_directory(const std::filesystem::path& directory) {
    Fd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return base::fail(system_error(errno));
    while (::fsync(fd.get()) != 0) {
        if (errno != EINTR) return base::fail(system_error(errno));
    }
    return {};
}

base::Status store_pair(const std::filesystem::path& directory, std::string_view name,
                        std::span<const std::uint8_t> certificate_pem, std::span<const std::uint8_t> key_pem) {
    ZG_TRY_STATUS(check_pair_name(name));
    // Appends the suffix to the whole name, so a dot within it is not taken for an extension to
    // replace.
    const std::filesystem::path cert_path = directory / (std::string(name) + ".pem");
    const std::filesystem::path key_path = directory / (std::string(name) + ".key");
    // Gives a clear message in the usual case. A file that appears after this test is still caught
    // by O_EXCL in write_new.
    for (const auto& path : {cert_path, key_path}) {
        std::error_code ec;
        const bool exists = std::filesystem::exists(path, ec);
        if (ec) return base::fail(ec.message());
        if (exists) return base::fail("certificate files already exist; use a new name for safe rotation");
    }
    // Run for its checks alone, before anything is written, so a pair that would not load leaves
    // no files behind.
    ZG_TRY(parse_pair(certificate_pem, key_pem));
    // The key goes first, so a certificate file written here does not appear without its key.
    ZG_TRY_STATUS(write_new(key_path, key_pem));
    // Removes the key again, since a lone key file would block the name for the next attempt.
    if (auto written = write_new(cert_path, certificate_pem); !written) {
        ::unlink(key_path.c_str());
        return written;
    }
    // If this fails, both files stay in place and the name counts as taken.
    return sync_directory(directory);
}

}  // namespace tls
