/*
 * Supplies the TLS tests with keys, certificates, temporary files and a running OpenSSL server.
 * Keys sign certificates, either their own or another key's, and both are handed out as PEM text
 * that tests write to disk or pass to the server. Failures to generate a key, set a name or time,
 * or sign throw, so a broken fixture is not mistaken for a failing test. The server runs as a
 * child process inside its own temporary directory and lives as long as its object.
 */
#include "fixtures.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tls_test {
namespace {

EVP_PKEY* as_pkey(void* p) { return static_cast<EVP_PKEY*>(p); }

// Takes ownership of the BIO. The text is copied out first because the data pointer refers to
// memory that BIO_free releases.
std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return out;
}

void add_names(X509* x, const CertSpec& spec) {
    if (spec.dns.empty() && spec.ips.empty()) return;
    std::string value;
    for (const auto& name : spec.dns) value += (value.empty() ? "" : ",") + ("DNS:" + name);
    for (const auto& ip : spec.ips) value += (value.empty() ? "" : ",") + ("IP:" + ip);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, value.c_str());
    if (ext == nullptr) throw std::runtime_error("bad SAN " + value);
    // The certificate gets its own copy of the extension, which is why the local one is freed
    // right after.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
}

// Empty text selects the fallback. Other text must be in ASN.1 time form, such as 20200101000000Z,
// or the call throws.
void set_time(ASN1_TIME* field, const std::string& text, const char* fallback) {
    if (ASN1_TIME_set_string(field, text.empty() ? fallback : text.c_str()) != 1) {
        throw std::runtime_error("bad time " + text);
    }
}

}  // namespace

Key::Key(KeyKind k) : kind(k) {
    switch (k) {
        case KeyKind::ec_p256: pkey = EVP_EC_gen("P-256"); break;
        case KeyKind::rsa2048: pkey = EVP_RSA_gen(2048); break;
        case KeyKind::rsa1024: pkey = EVP_RSA_gen(1024); break;
    }
    if (pkey == nullptr) throw std::runtime_error("key generation failed");
}

// The source is left with a null pointer, so the key has one owner, and the destructor's free does
// nothing for a moved-from object.
Key::Key(Key&& other) noexcept : kind(other.kind), pkey(std::exchange(other.pkey, nullptr)) {}
Key::~Key() { EVP_PKEY_free(as_pkey(pkey)); }

// The pkcs8 form has the generic private key header, while the traditional form names the
// algorithm in its header.
std::string Key::pem(KeyForm form) const {
    BIO* bio = BIO_new(BIO_s_mem());
    switch (form) {
        case KeyForm::pkcs8: PEM_write_bio_PrivateKey(bio, as_pkey(pkey), nullptr, nullptr, 0, nullptr, nullptr); break;
        case KeyForm::traditional:
            PEM_write_bio_PrivateKey_traditional(bio, as_pkey(pkey), nullptr, nullptr, 0, nullptr, nullptr);
            break;
        case KeyForm::encrypted_pkcs8: {
            static char password[] = "secret";
            // The 6 is the password's length without its terminating zero.
            PEM_write_bio_PKCS8PrivateKey(bio, as_pkey(pkey), EVP_aes_128_cbc(), password, 6, nullptr, nullptr);
            break;
        }
    }
    return bio_text(bio);
}

// Without an issuer key the certificate is self-signed: its own name becomes the issuer and
// issuer_cn is ignored. With one, the issuer is just the given name, and no issuer certificate is
// needed.
std::string certificate(const CertSpec& spec, const Key& key, const Key* issuer_key, const std::string& issuer_cn) {
    X509* x = X509_new();
    X509_set_version(x, X509_VERSION_3);
    static long serial = 1;
    // The counter is shared by all calls and raised before use, so the first certificate gets
    // serial 2 and later ones differ from it.
    ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial);
    X509_NAME* subject = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1, -1, 0);
    X509_NAME* issuer = X509_NAME_new();
    const std::string& cn = issuer_key != nullptr ? issuer_cn : spec.common_name;
    X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                               0);
    X509_set_issuer_name(x, issuer);
    // Setting the issuer copied the name, so this one still has to be freed here.
    X509_NAME_free(issuer);
    set_time(X509_getm_notBefore(x), spec.not_before, "20200101000000Z");
    set_time(X509_getm_notAfter(x), spec.not_after, "20990101000000Z");
    X509_set_pubkey(x, as_pkey(key.pkey));
    add_names(x, spec);
    const Key& signer = issuer_key != nullptr ? *issuer_key : key;
    // Signing comes last because the signature covers the names, times, key and extensions set
    // above; a later change would invalidate it.
    if (X509_sign(x, as_pkey(signer.pkey), spec.sha1 ? EVP_sha1() : EVP_sha256()) <= 0) {
        throw std::runtime_error("signing failed");
    }
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, x);
    X509_free(x);
    return bio_text(bio);
}

// One CA key signs everything, and only the names change from link to link. With two intermediates
// the text holds the leaf issued by CA 0, then CA 0 issued by CA 1, then CA 1 issued by CA 2. The
// last issuer is not included, and zero intermediates give the leaf alone.
std::string chain(const CertSpec& leaf, const Key& leaf_key, int intermediates) {
    Key ca;
    std::string out = certificate(leaf, leaf_key, &ca, "CA 0");
    for (int i = 0; i < intermediates; ++i) {
        CertSpec spec;
        spec.common_name = "CA " + std::to_string(i);
        out += certificate(spec, ca, &ca, "CA " + std::to_string(i + 1));
    }
    return out;
}

// A view without a copy, so the string must outlive it.
std::span<const std::uint8_t> bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zg-tls-XXXXXX").string();
    // Replaces the X characters in the string itself, hence the writable buffer, and creates the
    // directory under that unique name.
    path_ = ::mkdtemp(pattern.data());
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, const std::string& content, unsigned mode) {
    // The temporary stream closes at the end of this statement, so the content is written before
    // the mode is set. Setting the mode separately gives the exact bits whatever the umask is.
    std::ofstream(path, std::ios::binary) << content;
    ::chmod(path.c_str(), mode);
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

unsigned file_mode(const std::filesystem::path& path) {
    struct stat st{};
    ::stat(path.c_str(), &st);
    // Drops the file type and keeps the permission bits: 0100600 becomes 0600.
    return st.st_mode & 07777;
}

// Looks at the first certificate in the text, so for a chain that is the leaf. No extension gives
// an empty list.
std::vector<std::string> san_entries(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    std::vector<std::string> out;
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        if (name->type == GEN_DNS) {
            // The length is passed explicitly because ASN.1 strings need not end in a zero byte.
            out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                                               ASN1_STRING_length(name->d.dNSName)));
        } else if (name->type == GEN_IPADD) {
            const unsigned char* p = ASN1_STRING_get0_data(name->d.iPAddress);
            const int n = ASN1_STRING_length(name->d.iPAddress);
            std::string text;
            if (n == 4) {
                for (int k = 0; k < 4; ++k) text += (k ? "." : "") + std::to_string(p[k]);
            } else {
                char group[8];
                for (int k = 0; k < n; k += 2) {
                    // Joins two bytes into one group without leading zeros and without shortening
                    // runs of zeros, so ::1 is written 0:0:0:0:0:0:0:1.
                    std::snprintf(group, sizeof group, "%x", (p[k] << 8) | p[k + 1]);
                    text += (k ? ":" : "") + std::string(group);
                }
            }
            out.push_back("IP:" + text);
        }
    }
    GENERAL_NAMES_free(names);
    X509_free(x);
    return out;
}

OpenSslServer::OpenSslServer(const std::string& cert_pem, const std::string& key_pem, Mode mode,
                             const std::vector<std::pair<std::string, std::string>>& files) {
    write_file(dir_.path() / "cert.pem", cert_pem);
    write_file(dir_.path() / "key.pem", key_pem);
    for (const auto& [name, content] : files) write_file(dir_.path() / name, content);

    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back. The
    // socket is closed so that the server can bind the same number.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    port_ = ntohs(sa.sin_port);

    // These strings are built before the fork, so the child has no memory to allocate before it
    // runs the new program.
    const std::string accept = "127.0.0.1:" + std::to_string(port_);
    const std::string directory = dir_.path().string();
    const char* serve = mode == Mode::files ? "-WWW" : "-www";
    pid_ = ::fork();
    if (pid_ == 0) {
        // The certificate, key and served files are given by relative name, so the server must
        // start in the directory they were written to.
        if (::chdir(directory.c_str()) != 0) ::_exit(127);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execlp("openssl", "openssl", "s_server", "-accept", accept.c_str(), "-cert", "cert.pem", "-key", "key.pem",
                 serve, "-quiet", nullptr);
        ::_exit(127);
    }
    // Waits until a connection succeeds, for about four seconds of pauses in total, since the
    // child needs time to start listening. Each try uses a new socket because one whose connect
    // failed cannot be relied on for another.
    for (int i = 0; i < 400; ++i) {
        const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
        const bool up = ::connect(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        ::close(probe);
        if (up) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

OpenSslServer::~OpenSslServer() {
    // A failed fork leaves -1 here, and kill with -1 would signal every process the user may
    // signal. Waiting afterwards reaps the child before the member directory is removed.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
}

}  // namespace tls_test
