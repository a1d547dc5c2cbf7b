#pragma once
// The command line's access to the running server: a client for the administration listener on
// a loopback address, plain HTTP or HTTPS pinned to the certificates kept in the data
// directory's "certs" folder, and a short-lived session of kind "cli" created directly in the
// store around the calls of one command.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/blocking_pool.h"
#include "base/error.h"
#include "db/records.h"
#include "db/store.h"
#include "http/message.h"
#include "net/address.h"
#include "tls/leaf_check.h"
#include "upstream/client.h"

namespace cli {

inline constexpr std::size_t kMaxAdminBody = 266'240;
inline constexpr std::uintmax_t kMaxLocalCertificateFile = 524'288;

// A SHA-256 fingerprint over a certificate's DER bytes.
using Fingerprint = std::array<std::uint8_t, 32>;

// The server-certificate decision of the HTTPS mode: the end-entity certificate is accepted
// exactly when its fingerprint is listed; chains, names and dates are not consulted. The
// handshake signatures are checked by the TLS library with the certificate's key, over the
// schemes it lists.
class LocalAdminCertificateVerifier final : public tls::LeafCheck {
public:
    // `expected`: sorted, without duplicates, never empty.
    explicit LocalAdminCertificateVerifier(std::vector<Fingerprint> expected);

    base::Status check(std::span<const std::uint8_t> der) const override;

    const std::vector<Fingerprint>& expected() const { return expected_; }
    // The signature schemes the handshake accepts, in order of preference.
    static const std::vector<std::string_view>& signature_schemes();
    // The structure form for diagnostics: the type name, then `expected` (each fingerprint as its
    // list of bytes) and `signature_verifier`.
    std::string debug_text() const;

private:
    std::vector<Fingerprint> expected_;
};

// The fingerprints of every "CERTIFICATE" block of the regular "*.pem" files (at most 512 KiB)
// in `certs`, sorted and unique. Blocking. Errors: "cannot read local certificate directory
// <dir>", the OS error of an entry, "cannot read local certificate <file>", "no local TLS
// certificate was found in <dir>; start zel-gate serve first".
base::Result<std::vector<Fingerprint>> scan_local_certificates(const std::filesystem::path& certs);

// 127.0.0.0/8 and ::1 only.
bool loopback_admin_address(const net::SocketAddress& address);
// host:port, an IPv6 host in brackets.
std::string authority_of(const net::SocketAddress& address);

// The probe's verdict on the listener: "http" or "https".
boost::asio::awaitable<base::Result<std::string>> detect_local_admin_scheme(const net::SocketAddress& address);

class LocalAdminClient {
public:
    // The loopback rule, the probe, and in HTTPS mode the certificate scan. `stored_tls` is the
    // stored administration settings' choice, which the listener's answer must agree with.
    static boost::asio::awaitable<base::Result<LocalAdminClient>> connect(std::filesystem::path data_dir,
                                                                          net::SocketAddress address, bool stored_tls,
                                                                          base::BlockingPool& pool);

    // One call: the body text of a 2xx answer, else the refusal as an error. Bodies longer than
    // `max_body` fail.
    boost::asio::awaitable<base::Result<std::string>> api(const db::SessionToken& session, http::Method method,
                                                          std::string_view path, std::optional<std::string> body,
                                                          std::size_t max_body = kMaxAdminBody) const;

    // The head of a request with the session's headers, for callers that stream the answer
    // themselves (the live-log console).
    http::Request request_head(const db::SessionToken& session, http::Method method, std::string_view path) const;
    const std::shared_ptr<upstream::Client>& client() const { return client_; }
    const net::SocketAddress& address() const { return address_; }
    const std::string& scheme() const { return scheme_; }

private:
    LocalAdminClient(std::shared_ptr<upstream::Client> client, net::SocketAddress address, std::string scheme)
        : client_(std::move(client)), address_(address), scheme_(std::move(scheme)) {}

    std::shared_ptr<upstream::Client> client_;
    net::SocketAddress address_;
    std::string scheme_;
};

// The refusal of a command that talks to a serving process when the data directory has no store.
inline constexpr std::string_view kNoServedStore = "database does not exist; start zel-gate serve first";

// The calls of one command inside its session; the result is handed back by run_cli_session.
using SessionCalls =
    std::function<boost::asio::awaitable<base::Result<std::string>>(const LocalAdminClient&, const db::SessionToken&)>;

// The CLI-session sequence around `calls`: data directory and store checks, the store opened,
// the client connected, the session created, the calls made, the session ended (a failure there
// only logs a warning), the store closed. Returns the calls' outcome.
boost::asio::awaitable<base::Result<std::string>> run_cli_session(std::filesystem::path data_dir,
                                                                  net::SocketAddress address, base::BlockingPool& pool,
                                                                  SessionCalls calls);

// Whether the stored administration settings ask for TLS.
boost::asio::awaitable<base::Result<bool>> stored_admin_tls(const db::Store& store);

// The numeric status and its reason phrase: "401 Unauthorized".
std::string status_text(std::uint16_t status);

// The warning logged when a command's session could not be ended.
void warn_session_cleanup_failed(const base::Error& error);

}  // namespace cli
