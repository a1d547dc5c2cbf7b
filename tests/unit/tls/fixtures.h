#pragma once
// Certificates and keys made on the spot for the certificate store's tests.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tls_test {

enum class KeyKind { ec_p256, rsa2048, rsa1024 };
enum class KeyForm { pkcs8, traditional, encrypted_pkcs8 };

struct Key {
    KeyKind kind = KeyKind::ec_p256;
    void* pkey = nullptr;  // EVP_PKEY, owned
    explicit Key(KeyKind kind = KeyKind::ec_p256);
    Key(Key&& other) noexcept;
    Key(const Key&) = delete;
    ~Key();
    std::string pem(KeyForm form = KeyForm::pkcs8) const;
};

struct CertSpec {
    std::vector<std::string> dns;  // subjectAltName dNSNames
    std::vector<std::string> ips;  // subjectAltName iPAddresses
    std::string common_name = "test";
    bool sha1 = false;
    // Validity as ASN.1 time texts (UTCTime or GeneralizedTime form); empty: 2020 to 2099.
    std::string not_before;
    std::string not_after;
};

inline CertSpec san(std::vector<std::string> dns) {
    CertSpec spec;
    spec.dns = std::move(dns);
    return spec;
}
inline CertSpec sha1(CertSpec spec) {
    spec.sha1 = true;
    return spec;
}

// A certificate for `key`, signed by `issuer_key` (itself when null) under `issuer_cn`.
std::string certificate(const CertSpec& spec, const Key& key, const Key* issuer_key = nullptr,
                        const std::string& issuer_cn = "");

// A leaf and `intermediates` more certificates, leaf first, as one PEM text.
std::string chain(const CertSpec& leaf, const Key& leaf_key, int intermediates);

std::span<const std::uint8_t> bytes(const std::string& text);

// A fresh directory under /tmp, removed with its content.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, const std::string& content, unsigned mode = 0600);
std::string read_file(const std::filesystem::path& path);
unsigned file_mode(const std::filesystem::path& path);

// The subjectAltName entries of a PEM certificate in order, "DNS:x" or "IP:x".
std::vector<std::string> san_entries(const std::string& pem);

// `openssl s_server` with one pair on a free loopback port, answering every request with its
// status page (`status_page`) or with the named file of `files` (`files`). Stopped with the
// object; the constructor waits (bounded) until the port accepts.
class OpenSslServer {
public:
    enum class Mode { status_page, files };
    OpenSslServer(const std::string& cert_pem, const std::string& key_pem, Mode mode,
                  const std::vector<std::pair<std::string, std::string>>& files = {});
    ~OpenSslServer();
    OpenSslServer(const OpenSslServer&) = delete;
    OpenSslServer& operator=(const OpenSslServer&) = delete;
    std::uint16_t port() const { return port_; }

private:
    TempDir dir_;
    std::uint16_t port_ = 0;
    int pid_ = -1;
};

}  // namespace tls_test
