/*
 * Creates self-signed certificate pairs, imports existing ones and makes sure that a loadable
 * default pair is present. The public operations do their work through locked_directory_then,
 * which prepares and locks the directory first. generate_locked takes no lock itself, which lets
 * initialize_default check for files and generate them under a single lock. A new pair is built
 * and encoded to PEM in memory, and reaches the directory only through store_pair.
 */
#include "tls/generate.h"

#include <system_error>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "base/files.h"
#include "model/config/host_names.h"
#include "net/address.h"
#include "tls/internal.h"
#include "tls/pair.h"

namespace tls {
namespace {

// 1975-01-01T00:00:00Z and 4096-01-01T00:00:00Z.
constexpr std::int64_t kNotBefore = 157766400;
constexpr std::int64_t kNotAfter = 67090118400;
// Serves as both subject and issuer. The host names go into the subject alternative names instead.
constexpr const char* kCommonName = "ZelGate self-signed certificate";

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The bytes a memory BIO holds, copied into a wiping buffer.
base::SecretBuffer bio_bytes(BIO* bio) {
    // `data` points into the BIO's own memory, so the bytes must be copied before the BIO is
    // freed.
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    base::SecretBuffer out;
    if (length > 0) out.append(std::string_view(data, static_cast<std::size_t>(length)));
    return out;
}

// Ownership moves in steps: set0_value gives the string to the entry, and the push gives the entry
// to the list. A failing step therefore frees just what has not been handed over yet, and the list
// is freed once at the end.
bool add_names(X509* certificate, const std::vector<std::string>& names) {
    GENERAL_NAMES* list = sk_GENERAL_NAME_new_null();
    if (list == nullptr) return false;
    bool ok = true;
    for (const auto& name : names) {
        GENERAL_NAME* entry = GENERAL_NAME_new();
        if (entry == nullptr) {
            ok = false;
            break;
        }
        if (const auto address = net::parse_ip_address(name)) {
            ASN1_OCTET_STRING* octets = a2i_IPADDRESS(name.c_str());
            if (octets == nullptr) {
                GENERAL_NAME_free(entry);
                ok = false;
                break;
            }
            GENERAL_NAME_set0_value(entry, GEN_IPADD, octets);
        } else {
            ASN1_IA5STRING* text = ASN1_IA5STRING_new();
            if (text == nullptr || ASN1_STRING_set(text, name.data(), static_cast<int>(name.size())) != 1) {
                ASN1_IA5STRING_free(text);
                GENERAL_NAME_free(entry);
                ok = false;
                break;
            }
            GENERAL_NAME_set0_value(entry, GEN_DNS, text);
        }
        if (sk_GENERAL_NAME_push(list, entry) <= 0) {
            GENERAL_NAME_free(entry);
            ok = false;
            break;
        }
    }
    // Encodes the list into a new non-critical extension without taking ownership, which is why
    // the list is freed on success too.
    if (ok) ok = X509_add1_ext_i2d(certificate, NID_subject_alt_name, list, 0, X509V3_ADD_DEFAULT) == 1;
    GENERAL_NAMES_free(list);
    return ok;
}

bool set_random_serial(X509* certificate) {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
    // The first byte is the most significant. Clearing its top bit and setting its lowest turns
    // 0x80 into 0x01 and 0xff into 0x7f, so the serial always takes 16 bytes.
    bytes[0] &= 0x7f;  // positive
    bytes[0] |= 0x01;  // and never zero
    BIGNUM* number = BN_bin2bn(bytes, sizeof bytes, nullptr);
    if (number == nullptr) return false;
    // Writes into the certificate's own serial field, so the temporary number is freed whether or
    // not this succeeds.
    const bool ok = BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate)) != nullptr;
    BN_free(number);
    return ok;
}

struct GeneratedPem {
    base::SecretBuffer certificate;
    base::SecretBuffer key;
};

// The signature covers the names, dates, key and extensions, so signing comes after they are all
// set.
base::Result<GeneratedPem> self_signed(const std::vector<std::string>& names) {
    PkeyPtr key(EVP_EC_gen("P-256"));
    if (!key) return base::fail(openssl_error("cannot generate an ECDSA P-256 key"));
    X509Ptr certificate(X509_new());
    if (!certificate) return base::fail(openssl_error("cannot create a certificate"));
    X509* x = certificate.get();
    X509_NAME* subject = X509_get_subject_name(x);
    // The chain stops at the first failing call, whose error is then reported. The issuer is
    // copied from the subject, so the common name must be added before that step.
    const bool ok = X509_set_version(x, X509_VERSION_3) == 1 && set_random_serial(x) &&
                    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                               reinterpret_cast<const unsigned char*>(kCommonName), -1, -1, 0) == 1 &&
                    X509_set_issuer_name(x, subject) == 1 &&
                    ASN1_TIME_set(X509_getm_notBefore(x), static_cast<time_t>(kNotBefore)) != nullptr &&
                    ASN1_TIME_set(X509_getm_notAfter(x), static_cast<time_t>(kNotAfter)) != nullptr &&
                    X509_set_pubkey(x, key.get()) == 1;
    if (!ok) return base::fail(openssl_error("cannot build the certificate"));
    if (!add_names(x, names)) return base::fail(openssl_error("cannot encode the certificate names"));
    if (X509_sign(x, key.get(), EVP_sha256()) <= 0) return base::fail(openssl_error("cannot sign the certificate"));

    BioPtr certificate_bio(BIO_new(BIO_s_mem()));
    // Uses OpenSSL's secure heap for the key's PEM text if that heap has been initialised.
    BioPtr key_bio(BIO_new(BIO_s_secmem()));
    if (!certificate_bio || !key_bio || PEM_write_bio_X509(certificate_bio.get(), x) != 1 ||
        PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return base::fail(openssl_error("cannot write the generated pair as PEM"));
    }
    return GeneratedPem{bio_bytes(certificate_bio.get()), bio_bytes(key_bio.get())};
}

// `lock` is destroyed after the return expression has been evaluated, so the directory stays
// locked until `work` has finished.
base::Status locked_directory_then(const std::filesystem::path& directory, auto&& work) {
    ZG_TRY_STATUS(base::files::prepare_directory(directory));
    base::files::DirectoryLock lock = ZG_TRY(base::files::lock_directory(directory));
    return work();
}

// Reports a failed check as an error, so that an unreadable path is not mistaken for a missing
// file and a new pair generated.
base::Result<bool> path_exists(const std::filesystem::path& path) {
    std::error_code ec;
    const bool found = std::filesystem::exists(path, ec);
    if (ec) return base::fail(ec.message());
    return found;
}

}  // namespace

std::vector<std::string> default_pair_names() { return {"localhost", "demo.localhost", "127.0.0.1", "::1"}; }

base::Status generate_locked(const std::filesystem::path& directory, std::string_view name,
                             std::vector<std::string> names) {
    if (names.empty() || names.size() > 32) return base::fail("provide 1..32 certificate SANs");
    // Replaces host names by their normalised form and keeps address literals as written. A bad
    // name fails here, before a key is generated.
    for (auto& entry : names) {
        if (net::parse_ip_address(entry)) continue;
        entry = ZG_TRY(config::normalize_host_pattern(entry));
    }
    const GeneratedPem pem = ZG_TRY(self_signed(names));
    return store_pair(directory, name, pem.certificate.bytes(), pem.key.bytes());
}

base::Status initialize_default(const std::filesystem::path& directory) {
    return locked_directory_then(directory, [&]() -> base::Status {
        const bool certificate = ZG_TRY(path_exists(directory / "default.pem"));
        const bool key = ZG_TRY(path_exists(directory / "default.key"));
        // Generation needs both files to be absent. With only one present it stops, so the
        // remaining half is not replaced by a new pair.
        if (certificate != key) {
            return base::fail("incomplete default certificate pair; restore both default.pem and default.key");
        }
        if (!certificate) ZG_TRY_STATUS(generate_locked(directory, "default", default_pair_names()));
        // Also runs on a pair generated just above; the loaded result is dropped, as only success
        // matters.
        ZG_TRY(load_pair(directory, "default.pem", "default.key"));
        return {};
    });
}

// The reserved name is refused before the directory is prepared or locked.
base::Status generate(const std::filesystem::path& directory, std::string_view name, std::vector<std::string> names) {
    if (name == "default") return base::fail("the default certificate is managed at startup; use another name");
    return locked_directory_then(directory, [&]() { return generate_locked(directory, name, std::move(names)); });
}

base::Status import(const std::filesystem::path& directory, std::string_view name,
                    const std::filesystem::path& certificate_source, const std::filesystem::path& key_source) {
    if (name == "default") return base::fail("use a named certificate and configure default_certificate instead");
    return locked_directory_then(directory, [&]() -> base::Status {
        // Both sources are read before store_pair is called, so a failure to read either one
        // stores nothing.
        const base::SecretBuffer certificate = ZG_TRY(read_pem(certificate_source, false));
        const base::SecretBuffer key = ZG_TRY(read_pem(key_source, true));
        return store_pair(directory, name, certificate.bytes(), key.bytes());
    });
}

}  // namespace tls
