#pragma once
// Private to the .cpp files of src/tls (never included from outside the folder): the OpenSSL
// objects behind the opaque types of the public headers.

#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/error.h"
#include "tls/leaf_check.h"
#include "tls/pair.h"
#include "tls/stream.h"

namespace tls {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct SslCtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

struct LoadedPair::Impl {
    std::vector<X509Ptr> chain;  // leaf first
    PkeyPtr key;
    // The intermediates as OpenSSL wants them for SSL_use_cert_and_key.
    STACK_OF(X509) * intermediates = nullptr;
    ~Impl();
};

// The error of the last failing OpenSSL call: `message`, caused by the library's reasons
// (the queue is drained).
base::Error openssl_error(std::string message);
// The library's reason of the last failure alone (the queue is drained), or `fallback`.
std::string openssl_reason(std::string fallback);

// Puts the pair on `ssl` as its certificate, chain and key.
bool use_pair(SSL* ssl, const LoadedPair& pair);

}  // namespace tls

namespace tls {

struct ClientConfig::Impl {
    SslCtxPtr ctx;
    bool verify = true;
    // Kept alive here: the context's verify callback holds its raw pointer.
    std::shared_ptr<const LeafCheck> leaf_check;
};

// The certificate verify callback of a context with a leaf check (`arg`: the LeafCheck). A
// refusal's message is kept on the connection for Stream::connect to report.
int leaf_check_callback(X509_STORE_CTX* store, void* arg);

}  // namespace tls
