#pragma once
// Certificate pair files: the strict reading of PEM inputs, the loaded pair (a certificate chain
// with its signing key) and the durable, never-overwriting writes of new pairs. Every operation
// blocks on the file system; callers run them on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/secret_buffer.h"

namespace tls {

inline constexpr std::size_t kMaxPemBytes = 131072;
inline constexpr std::size_t kMaxChainCertificates = 16;

// A certificate chain (1..16 certificates, leaf first) with the private key of its leaf. Immutable
// once made and shared by reference counting.
class LoadedPair {
public:
    struct Impl;
    explicit LoadedPair(std::unique_ptr<Impl> impl);
    ~LoadedPair();
    LoadedPair(const LoadedPair&) = delete;
    LoadedPair& operator=(const LoadedPair&) = delete;

    // The chain as DER certificates, leaf first.
    std::vector<std::vector<std::uint8_t>> der_chain() const;
    // The private key as PKCS#8 DER.
    base::Result<base::SecretBuffer> pkcs8_der() const;
    // Whether the leaf is valid for `name` as a TLS client checks a server name: `name` must be
    // a DNS name (1..253 bytes, labels of 1..63 letters, digits, "-" or "_" neither beginning
    // nor ending with "-", a last label not all digits) that a subjectAltName DNS entry covers,
    // "*" only as a whole left-most label. The error says why not.
    base::Status covers(std::string_view name) const;

    const Impl& impl() const { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// Reads one PEM input: no symbolic link as the last component, a regular file of at most 128 KiB,
// and for a private key no group or other permission bit. Named pipes are refused, not waited on.
base::Result<base::SecretBuffer> read_pem(const std::filesystem::path& path, bool is_private_key);

// The CERTIFICATE sections of `certificate_pem` and the first private key (PKCS#1, PKCS#8 or
// SEC1) of `key_pem`, checked to belong together and to pass the system's security level.
base::Result<std::shared_ptr<const LoadedPair>> parse_pair(std::span<const std::uint8_t> certificate_pem,
                                                           std::span<const std::uint8_t> key_pem);

// A stored pair by its two file names in the certificate directory.
base::Result<std::shared_ptr<const LoadedPair>> load_pair(const std::filesystem::path& directory,
                                                          std::string_view cert_file, std::string_view key_file);

// Creates `path` (mode 0600, never over anything, not following a symbolic link), writes all of
// `data` and flushes it. On failure after creating the file, the file is removed again.
base::Status write_new(const std::filesystem::path& path, std::span<const std::uint8_t> data);

// Checks the pair and stores it as N.key then N.pem; the caller holds the directory's lock.
base::Status store_pair(const std::filesystem::path& directory, std::string_view name,
                        std::span<const std::uint8_t> certificate_pem, std::span<const std::uint8_t> key_pem);

// Flushes a directory's entries to stable storage.
base::Status sync_directory(const std::filesystem::path& directory);

}  // namespace tls
