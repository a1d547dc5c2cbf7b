/*
 * Lets a command call the running server's administration API over loopback. A connection starts
 * with a cleartext probe that learns the listener's scheme, which must agree with the stored TLS
 * setting; for HTTPS the certificates in the data directory are then pinned. In the one-shot
 * sequence a session is created only after that succeeds, so no token exists for a refused
 * listener. Each call carries the session's tokens and runs under one deadline, and the session is
 * ended before the store is closed.
 */
#include "main/local_admin_client.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/files.h"
#include "base/digest.h"
#include "base/worker.h"
#include "base/logging.h"
#include "base/timeout.h"
#include "base/utf8.h"
#include "http/status.h"
#include "model/config/document.h"
#include "tls/pem.h"
#include "upstream/address_policy.h"
#include "upstream/connector.h"
#include "upstream/resolver.h"
#include "main/open_store.h"

namespace cli {
namespace asio = boost::asio;

namespace {

// The connect limit lies inside the probe's: 5 s cover the whole probe, of which connecting may
// take 3. The call limit covers sending the request and reading the full answer.
constexpr auto kConnectTimeout = std::chrono::seconds(3);
constexpr auto kProbeTimeout = std::chrono::seconds(5);
constexpr auto kCallTimeout = std::chrono::seconds(15);
// What a lapsed timer reports as the cause of a time-out.
constexpr std::string_view kElapsed = "deadline has elapsed";

// Visible ASCII, spaces and tabs only, at least 8 bytes, beginning with exactly "https://": the
// redirect of a TLS listener's cleartext side.
bool https_location(std::string_view location) {
    for (const char c : location) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return false;
    }
    return location.size() >= 8 && location.starts_with("https://");
}

using base::files::os_error;

// The fingerprints of the CERTIFICATE blocks of one file's text; a malformed block ends the
// reading of the file, keeping what was taken before it.
void add_fingerprints(std::string_view text, std::vector<Fingerprint>& out) {
    tls::PemReader reader(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    while (true) {
        auto section = reader.next();
        // Stops both on a malformed block and at the end of the text.
        if (!section || !*section) return;
        // Other blocks, such as a private key kept in the same file, are passed over and the
        // reading goes on.
        if ((*section)->label != tls::kCertificateLabel) continue;
        // The hash is taken over the decoded DER bytes, the same form check() hashes, so line
        // breaks or text around the PEM block make no difference.
        out.push_back(base::sha256((*section)->der.bytes()));
    }
}

}  // namespace

// Gives "404 Not Found", or the bare number when no reason phrase is known for the status.
std::string status_text(std::uint16_t status) {
    const std::string_view reason = http::reason_phrase(status);
    return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

// ---- the pinning verifier ----

LocalAdminCertificateVerifier::LocalAdminCertificateVerifier(std::vector<Fingerprint> expected)
    : expected_(std::move(expected)) {}

// Accepts a certificate only by the SHA-256 of its exact DER bytes; names, dates and issuer play
// no part here. A reissued certificate therefore fails until its file is scanned by a new
// connection.
base::Status LocalAdminCertificateVerifier::check(std::span<const std::uint8_t> der) const {
    const Fingerprint presented = base::sha256(der);
    // Every entry is compared in full; the list is small.
    bool found = false;
    for (const Fingerprint& entry : expected_) found = found || entry == presented;
    if (!found) return base::fail("local administration TLS certificate is not present in data-dir/certs");
    return {};
}

const std::vector<std::string_view>& LocalAdminCertificateVerifier::signature_schemes() {
    // Built on the first call and kept for the life of the process, so the returned reference does
    // not expire.
    static const std::vector<std::string_view> schemes = {
        "ecdsa_secp384r1_sha384", "ecdsa_secp256r1_sha256", "ed25519",
        "rsa_pss_rsae_sha512",    "rsa_pss_rsae_sha384",    "rsa_pss_rsae_sha256",
        "rsa_pkcs1_sha512",       "rsa_pkcs1_sha384",       "rsa_pkcs1_sha256",
    };
    return schemes;
}

std::string LocalAdminCertificateVerifier::debug_text() const {
    std::string out = "LocalAdminCertificateVerifier { expected: [";
    for (std::size_t i = 0; i < expected_.size(); ++i) {
        if (i != 0) out += ", ";
        out += fmt::format("[{}]", fmt::join(expected_[i], ", "));
    }
    // The doubled braces are the fmt form of one literal brace.
    out += fmt::format("], signature_verifier: HandshakeSignatureVerifier {{ supported_schemes: [{}] }} }}",
                       fmt::join(signature_schemes(), ", "));
    return out;
}

// Collects the fingerprints of the certificates in the directory's .pem files, sorted and without
// duplicates. Unsuitable files are skipped, but a file that cannot be examined or opened fails the
// whole scan. It blocks on file access, so connect() runs it on the pool.
base::Result<std::vector<Fingerprint>> scan_local_certificates(const std::filesystem::path& certs) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::directory_iterator it(certs, ec);
    if (ec) return base::fail(os_error(ec).context("cannot read local certificate directory " + certs.string()));
    std::vector<Fingerprint> found;
    // A failing increment sets `ec` and turns the iterator into the end iterator, which leaves the
    // loop; the test of `ec` after the loop is what reports it.
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return base::fail(os_error(ec));
        const fs::path& file = it->path();
        const std::string name = file.filename().string();
        const auto dot = name.rfind('.');
        // The part after the last dot must be exactly "pem": "admin.pem" is read, while
        // "admin.pem.bak", "admin.PEM" and a file named just ".pem" are not.
        if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "pem") continue;
        struct stat meta{};
        // lstat does not follow links, so a symbolic link fails the regular-file test below and is
        // skipped, wherever it points.
        if (::lstat(file.c_str(), &meta) != 0) {
            return base::fail(os_error(std::error_code(errno, std::generic_category())));
        }
        // The size is tested before any reading, to bound what is loaded into memory; a file of
        // exactly the limit is still read.
        if (!S_ISREG(meta.st_mode) || static_cast<std::uintmax_t>(meta.st_size) > kMaxLocalCertificateFile) continue;
        std::ifstream in(file, std::ios::binary);
        std::string text;
        if (in) text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // Reached when the file could not be opened; an empty file leaves the stream good and
        // simply adds nothing.
        if (!in && !in.eof()) {
            // Falls back to EIO because an errno of 0 would turn the failure into an error code
            // that means success.
            const std::error_code read_error(errno != 0 ? errno : EIO, std::generic_category());
            return base::fail(os_error(read_error).context("cannot read local certificate " + file.string()));
        }
        add_fingerprints(text, found);
    }
    // Without this test a listing cut short by an error would pass for a complete one.
    if (ec) return base::fail(os_error(ec));
    // std::unique removes only neighbours, so equal fingerprints must be sorted together first.
    // The same certificate in two files then gives one entry.
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    // An empty list would make every later handshake fail with a less helpful message, so it is
    // refused here.
    if (found.empty()) {
        return base::fail("no local TLS certificate was found in " + certs.string() + "; start zel-gate serve first");
    }
    return found;
}

// ---- addresses and the probe ----

bool loopback_admin_address(const net::SocketAddress& address) {
    if (address.ip.is_v4()) return address.ip.bytes[0] == 127;
    const std::array<std::uint16_t, 8> loopback = {0, 0, 0, 0, 0, 0, 0, 1};
    return address.ip.groups() == loopback;
}

std::string authority_of(const net::SocketAddress& address) {
    const std::string host = net::to_string(address.ip);
    return address.ip.is_v4() ? fmt::format("{}:{}", host, address.port) : fmt::format("[{}]:{}", host, address.port);
}

// Returns "http" or "https" from one cleartext request to /healthz. The request carries no session
// data, since nothing is known yet about who answers.
asio::awaitable<base::Result<std::string>> detect_local_admin_scheme(const net::SocketAddress& address) {
    upstream::OneShotOptions options;
    // No certificate is judged by the probe; for HTTPS that is left to the pinning client built
    // afterwards.
    options.verify = false;
    options.allow_private = true;
    options.connect_timeout = kConnectTimeout;
    ZG_CO_TRY(std::shared_ptr<upstream::Client> probe, upstream::one_shot_client(options));
    http::Request head;
    head.method = http::MethodKind::get;
    head.target = fmt::format("http://{}/healthz", authority_of(address));
    head.headers.append(http::HeaderName("accept"), "application/json");
    auto answered = co_await base::with_timeout(kProbeTimeout, probe->send(head, http::Body::empty()));
    // Two layers of result: the outer one fails when the time runs out, the inner one when the
    // request itself fails.
    if (!answered) {
        co_return base::fail(base::Error(std::string(kElapsed)).context("administration health probe timed out"));
    }
    if (!*answered) {
        // Most often nothing listens there: say where the command looked and how to change it.
        co_return base::fail(std::move(answered->error())
                                 .context("cannot reach the administration listener at {}; start zel-gate serve "
                                          "first, or give its address with --admin-listen",
                                          authority_of(address)));
    }
    const http::Response& response = **answered;
    // The redirect is used only as a sign of the scheme. It is not followed, and the host it names
    // is ignored.
    if (response.status == 308) {
        const auto location = response.headers.get(http::HeaderName("location"));
        if (!location || !https_location(*location)) {
            co_return base::fail("administration HTTP probe returned 308 without an HTTPS location");
        }
        co_return std::string("https");
    }
    // Any success status means that the listener serves cleartext. Other answers, a 503 for
    // example, give an error instead of a guess.
    if (response.status >= 200 && response.status <= 299) co_return std::string("http");
    co_return base::fail("administration health probe returned " + status_text(response.status));
}

// ---- the client ----

namespace {

// The command's HTTP/1.1 client: loopback targets allowed, 3 s to connect, one idle connection
// kept between the command's calls. The command runs as one task on the process's main thread,
// which takes the place of the client's one worker so the connection is pooled there.
base::Result<std::shared_ptr<upstream::Client>> command_client(std::shared_ptr<const tls::ClientConfig> tls_config) {
    // This backend serves only to derive the address policy; the address really called is in the
    // target that request_head() builds.
    vhost::Backend backend;
    backend.url = "http://localhost";
    backend.allow_private = true;
    upstream::AddressPolicy policy = ZG_TRY(upstream::AddressPolicy::create(backend));
    upstream::TimedConnector::Options options;
    options.connect_timeout = kConnectTimeout;
    options.tls = std::move(tls_config);
    upstream::ClientSettings settings;
    settings.protocol = upstream::Protocol::http1;
    settings.max_idle_per_host = 1;
    upstream::GuardedResolver resolver(policy, std::nullopt);
    upstream::TimedConnector connector(policy, std::move(resolver), std::move(options));
    if (!base::current_worker()) base::set_current_worker(0);
    return std::make_shared<upstream::Client>(std::move(connector), settings, std::size_t{1});
}

}  // namespace

asio::awaitable<base::Result<LocalAdminClient>> LocalAdminClient::connect(std::filesystem::path data_dir,
                                                                          net::SocketAddress address, bool stored_tls,
                                                                          base::BlockingPool& pool) {
    // Checked here as well because run_cli_session() gets this far without testing the address
    // itself.
    if (!loopback_admin_address(address)) co_return base::fail("CLI administration requires a loopback address");
    ZG_CO_TRY(std::string scheme, co_await detect_local_admin_scheme(address));
    // The scheme the stored settings ask for decides; an answer on a loopback port that says
    // otherwise (any local process may hold the port) never moves the session to cleartext.
    if (stored_tls && scheme == "http") {
        co_return base::fail(
            "administration listener speaks plain HTTP but the stored administration settings require HTTPS; "
            "restart zel-gate serve to apply them");
    }
    // The opposite mismatch is refused too, although it would not weaken the connection: the
    // running server and the stored settings disagree until a restart.
    if (!stored_tls && scheme == "https") {
        co_return base::fail(
            "administration listener redirects to HTTPS but the stored administration settings say plain HTTP; "
            "restart zel-gate serve to apply them");
    }
    // Stays null for plain HTTP, where there is no certificate to pin.
    std::shared_ptr<const tls::ClientConfig> tls_config;
    if (scheme == "https") {
        const std::filesystem::path certs = data_dir / "certs";
        const std::filesystem::path* directory = &certs;
        // The directory is read on the pool, so file access does not hold up the thread running
        // this coroutine. The captured pointer stays valid because `certs` lives in the coroutine
        // frame until the await ends.
        ZG_CO_TRY(std::vector<Fingerprint> expected,
                  co_await pool.run([directory] { return scan_local_certificates(*directory); }));
        auto verifier = std::make_shared<const LocalAdminCertificateVerifier>(std::move(expected));
        base::logging::get("zel_gate::local_admin")->debug("local administration TLS: {}", verifier->debug_text());
        ZG_CO_TRY(tls_config, tls::client_config_with_leaf_check(verifier));
    }
    ZG_CO_TRY(std::shared_ptr<upstream::Client> client, command_client(std::move(tls_config)));
    co_return LocalAdminClient(std::move(client), address, std::move(scheme));
}

// Builds the head that authenticates a call. Cookie and CSRF token come from the same
// SessionToken, so after a renewal the new token has to be passed as a whole.
http::Request LocalAdminClient::request_head(const db::SessionToken& session, http::Method method,
                                             std::string_view path) const {
    http::Request head;
    head.method = method;
    head.target = fmt::format("{}://{}{}", scheme_, authority_of(address_), path);
    head.headers.append(http::HeaderName("cookie"), "zelgate_session=" + session.token, true);
    // Made from the same scheme and address as the target, so the origin always agrees with the
    // place called.
    head.headers.append(http::HeaderName("origin"), fmt::format("{}://{}", scheme_, authority_of(address_)));
    head.headers.append(http::HeaderName("x-zelgate-request"), "1");
    head.headers.append(http::HeaderName("x-csrf-token"), session.csrf_token, true);
    head.headers.append(http::HeaderName("content-type"), "application/json");
    return head;
}

namespace {

// An answer as received, before api() has judged its status or encoding.
struct Exchange {
    std::uint16_t status = 0;
    std::string body;
};

// Takes its arguments by value so that they live in the coroutine frame across every suspension.
// It returns any status as a result; only transport failures and an oversized body are errors.
asio::awaitable<base::Result<Exchange>> exchange(std::shared_ptr<upstream::Client> client, http::Request head,
                                                 std::string body, std::size_t max_body) {
    auto sent = co_await client->send(head, http::Body::from_string(std::move(body)));
    if (!sent) {
        co_return base::fail(std::move(sent.error()).context("admin API unavailable; start zel-gate serve first"));
    }
    Exchange out;
    out.status = sent->status;
    while (true) {
        auto frame = co_await sent->body.next();
        if (!frame) co_return base::fail("admin body error: " + frame.error().joined());
        // The first frame that carries no data ends the body.
        if (!frame->is_data()) break;
        // Written as a subtraction so that no sum can overflow; the body never exceeds the limit,
        // so the difference cannot wrap. With a limit of 10 and 8 bytes held, a frame of 2 is
        // taken and one of 3 is refused.
        if (frame->data.size() > max_body - out.body.size()) {
            co_return base::fail("admin body error: length limit exceeded");
        }
        out.body.append(frame->data);
    }
    co_return out;
}

}  // namespace

// Returns the body of a 2xx answer and makes an error of everything else. Because the deadline
// includes reading the body, this call does not suit an answer that stays open.
asio::awaitable<base::Result<std::string>> LocalAdminClient::api(const db::SessionToken& session, http::Method method,
                                                                 std::string_view path, std::optional<std::string> body,
                                                                 std::size_t max_body) const {
    http::Request head = request_head(session, method, path);
    auto done =
        co_await base::with_timeout(kCallTimeout, exchange(client_, std::move(head), body.value_or(""), max_body));
    if (!done) co_return base::fail(base::Error(std::string(kElapsed)).context("admin API timed out"));
    // The time-out is already handled, so this unwraps the exchange's own result and passes its
    // error on unchanged.
    ZG_CO_TRY(Exchange answer, std::move(*done));
    // Comes before the status test because the body also goes into the error text for a refused
    // call.
    if (!base::valid_utf8(answer.body)) co_return base::fail("admin API answer is not valid UTF-8");
    if (answer.status < 200 || answer.status > 299) {
        co_return base::fail("admin API returned " + status_text(answer.status) + ": " + answer.body);
    }
    co_return std::move(answer.body);
}

// ---- the session sequence ----

void warn_session_cleanup_failed(const base::Error& error) {
    base::logging::get("zel_gate")
        ->warn("CLI session cleanup failed; the capability expires after 60 seconds error={}", error.joined());
}

// Reads the flag from the stored configuration, which a running server may not have applied yet;
// connect() compares it with what the listener does. The whole document must parse, so damage
// elsewhere in it fails here too.
asio::awaitable<base::Result<bool>> stored_admin_tls(const db::Store& store) {
    ZG_CO_TRY(const db::StoredConfiguration stored, co_await store.load_configuration());
    auto document = config::Config::deserialize(stored.document);
    if (!document) {
        co_return base::fail(base::Error(document.error().text()).context("cannot read the stored configuration"));
    }
    co_return document->administration.tls;
}

namespace {

// The one-shot sequence between opening and closing the store. Everything that can fail without a
// session comes first, so those early returns leave nothing to clean up.
asio::awaitable<base::Result<std::string>> in_session(const db::Store& store, const std::filesystem::path& data_dir,
                                                      const net::SocketAddress& address, base::BlockingPool& pool,
                                                      const SessionCalls& calls) {
    ZG_CO_TRY(const bool tls, co_await stored_admin_tls(store));
    ZG_CO_TRY(const LocalAdminClient client, co_await LocalAdminClient::connect(data_dir, address, tls, pool));
    ZG_CO_TRY(const std::optional<db::AdminRecord> admin, co_await store.admin_record());
    if (!admin) co_return base::fail("create the administrator first");
    // The generation read just before ties the session to those credentials; no session comes back
    // when they changed in between.
    ZG_CO_TRY(const std::optional<db::SessionToken> session,
              co_await store.create_session("cli", admin->generation, std::nullopt));
    if (!session) co_return base::fail("credentials changed; retry CLI operation");
    // Held without an early return, so the session is ended even when the calls failed.
    base::Result<std::string> outcome = co_await calls(client, *session);
    base::Status ended = co_await store.end_session(session->token_hash, session->username);
    // A failed cleanup is only logged: the outcome of the calls matters more to the user and is
    // returned as it was.
    if (!ended) warn_session_cleanup_failed(ended.error());
    co_return outcome;
}

}  // namespace

// Takes its arguments by value and keeps them in its frame, since in_session() works on references
// to them until it is done.
asio::awaitable<base::Result<std::string>> run_cli_session(std::filesystem::path data_dir, net::SocketAddress address,
                                                           base::BlockingPool& pool, SessionCalls calls) {
    ZG_CO_TRY(const std::optional<db::Store> store,
              co_await open_command_store(pool, data_dir, WhenNoStore::refuse(kNoServedStore)));
    // Kept in a variable so that the store is closed on failure as well; in_session() has ended
    // its session by then, which needs the store open.
    base::Result<std::string> outcome = co_await in_session(*store, data_dir, address, pool, calls);
    co_await store->close();
    co_return outcome;
}

}  // namespace cli
