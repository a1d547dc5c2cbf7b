/*
 * Carries out the certificate commands in two ways. Generating and importing work directly on the
 * "certs" directory under the data directory, on the blocking pool. Deploying and reloading
 * instead post to the running server's administration API through a local client session, then
 * turn the JSON reply into messages on standard output. Errors go back to the caller as a status,
 * and nothing is printed until the work or the request has succeeded.
 */
#include "main/tls_command.h"

#include <iostream>
#include <string>
#include <variant>

#include <boost/json.hpp>

#include "base/files.h"
#include "base/utf8.h"
#include "main/external_pem.h"
#include "main/local_admin_client.h"
#include "tls/generate.h"

namespace cli {
namespace {

// The certificate directory's work on the blocking pool. Pointers only: the callable must be
// trivially copyable (see read_config_file).
boost::asio::awaitable<base::Status> generate(const TlsGenerate& command, const std::filesystem::path& data_dir,
                                              base::BlockingPool& pool) {
    if (base::Status prepared = base::files::prepare_directory(data_dir); !prepared) co_return prepared;
    const std::filesystem::path certs = data_dir / "certs";
    // Both pointees outlive the pool call: certs lives in this coroutine's frame, and the command
    // lives in the frame of tls_command, which is suspended until this coroutine ends.
    const std::filesystem::path* directory = &certs;
    const TlsGenerate* request = &command;
    base::Status made =
        co_await pool.run([directory, request] { return tls::generate(*directory, request->name, request->hosts); });
    if (!made) co_return made;
    std::cout << "Created " << command.name << ".pem and " << command.name << ".key in " << certs.string() << ".\n"
              << "Self-signed development certificate. Add its binding in the panel TLS page.\n"
              << std::flush;
    co_return base::Status{};
}

boost::asio::awaitable<base::Status> import(const TlsImport& command, const std::filesystem::path& data_dir,
                                            base::BlockingPool& pool) {
    // The data directory is prepared first because the certificate directory lies inside it; a
    // failure here ends the command before the certificate or key is handled.
    if (base::Status prepared = base::files::prepare_directory(data_dir); !prepared) co_return prepared;
    const std::filesystem::path certs = data_dir / "certs";
    const std::filesystem::path* directory = &certs;
    const TlsImport* request = &command;
    base::Status made = co_await pool.run(
        [directory, request] { return tls::import(*directory, request->name, request->cert, request->key); });
    if (!made) co_return made;
    std::cout << "Imported " << command.name << ".pem and " << command.name
              << ".key. Add the binding in the panel TLS page.\n"
              << std::flush;
    co_return base::Status{};
}

// A member in its JSON form; null when missing.
std::string json_member(const boost::json::object& reply, std::string_view key) {
    // The value is printed as JSON, not as bare text: a string keeps its quotes and escapes, while
    // a number such as 7 prints as 7.
    const boost::json::value* member = reply.if_contains(key);
    return member == nullptr ? std::string("null") : boost::json::serialize(*member);
}

// Only a JSON true counts. A missing member, null, the number 1 or the string "true" all read as
// false, so the optional messages stay out.
bool json_true(const boost::json::object& reply, std::string_view key) {
    const boost::json::value* member = reply.if_contains(key);
    return member != nullptr && member->is_bool() && member->get_bool();
}

// The reply of a certificate endpoint as a JSON object (any other JSON value reads as one
// without members).
base::Result<boost::json::object> parse_reply(const std::string& text) {
    boost::system::error_code ec;
    boost::json::value value = boost::json::parse(text, ec);
    // The error_code overload reports malformed text here instead of throwing, so it leaves as an
    // ordinary error result.
    if (ec) return base::fail(ec.message());
    if (!value.is_object()) return boost::json::object{};
    return std::move(value.as_object());
}

base::Result<base::SecretBuffer> external_pem_on_pool(const std::filesystem::path* path, bool private_key) {
    return read_external_pem(*path, private_key);
}

// Reads both PEM files on the pool, checks them, and sends their contents, not their paths, in one
// request. The server decides whether anything changes; this side only reports its answer. The
// reads come before the session is opened, so an unreadable file fails without contacting the
// server.
boost::asio::awaitable<base::Status> deploy(const TlsDeploy& command, const std::filesystem::path& data_dir,
                                            const net::SocketAddress& admin_listen, base::BlockingPool& pool) {
    const std::filesystem::path* cert_path = &command.cert;
    const std::filesystem::path* key_path = &command.key;
    // The key is not read when the certificate fails.
    ZG_CO_TRY(const base::SecretBuffer cert,
              co_await pool.run([cert_path] { return external_pem_on_pool(cert_path, false); }));
    ZG_CO_TRY(const base::SecretBuffer key,
              co_await pool.run([key_path] { return external_pem_on_pool(key_path, true); }));
    // JSON text has to be UTF-8 and the serializer copies string bytes without checking them, so
    // both files are checked before the request is built. Separate checks let the error say which
    // file is at fault.
    if (!base::valid_utf8(cert.view())) {
        co_return base::fail(base::Error("invalid utf-8 sequence").context("external certificate PEM is not UTF-8"));
    }
    if (!base::valid_utf8(key.view())) {
        co_return base::fail(base::Error("invalid utf-8 sequence").context("external private key PEM is not UTF-8"));
    }
    // Members in ascending order of their names.
    boost::json::object request;
    // The object keeps insertion order when serialized, so the order of these three assignments is
    // the order in the body.
    request["cert_pem"] = cert.view();
    request["certificate_id"] = command.id;
    request["key_pem"] = key.view();
    std::string body = boost::json::serialize(request);
    // The JSON object holds its own copy of the key, which is wiped once it is no longer needed.
    // This must follow the serialization, which reads that same copy.
    base::wipe(std::span(reinterpret_cast<std::uint8_t*>(request["key_pem"].as_string().data()),
                         request["key_pem"].as_string().size()));
    // The body is captured by reference and moved out when the callable runs, so the callable
    // serves a single request. Both stay in this frame until the session has finished.
    auto calls = [&body](const LocalAdminClient& client,
                         const db::SessionToken& session) -> boost::asio::awaitable<base::Result<std::string>> {
        return client.api(session, http::MethodKind::post, "/api/certificates/deploy", std::move(body));
    };
    base::Result<std::string> answered = co_await run_cli_session(data_dir, admin_listen, pool, calls);
    if (!answered) co_return std::unexpected(std::move(answered.error()));
    ZG_CO_TRY(const boost::json::object reply, parse_reply(*answered));
    const boost::json::value* operation = reply.if_contains("operation");
    // A reply whose operation is missing or not a string is still reported, with "updated" as the
    // wording.
    const std::string operation_text =
        operation != nullptr && operation->is_string() ? std::string(operation->get_string()) : "updated";
    std::cout << "External certificate " << json_member(reply, "certificate_id")
              << " reconciliation: " << operation_text << " at revision " << json_member(reply, "revision") << " using "
              << json_member(reply, "cert_file") << " / " << json_member(reply, "key_file") << ".\n";
    // Without a true "changed" member the reply is reported as a match that published no revision.
    if (json_true(reply, "changed")) {
        std::cout << "New public TLS/H2/H3 handshakes use the reconciled certificate without a listener restart.\n";
    } else {
        std::cout << "Certificate material already matched the configured ZelGate generation; no revision was "
                     "published.\n";
    }
    if (json_true(reply, "administration_restart_required")) {
        std::cout << "Administration TLS selects this certificate; restart ZelGate to refresh that startup-fixed "
                     "listener.\n";
    }
    std::cout << std::flush;
    co_return base::Status{};
}

// Sends an empty JSON object, since the server reloads the files it already has configured and
// needs no certificate named. A reply that is valid JSON but not an object still counts as
// success, with the revision printed as null.
boost::asio::awaitable<base::Status> reload(const std::filesystem::path& data_dir,
                                            const net::SocketAddress& admin_listen, base::BlockingPool& pool) {
    auto calls = [](const LocalAdminClient& client,
                    const db::SessionToken& session) -> boost::asio::awaitable<base::Result<std::string>> {
        return client.api(session, http::MethodKind::post, "/api/certificates/reload", std::string("{}"));
    };
    ZG_CO_TRY(const std::string answered, co_await run_cli_session(data_dir, admin_listen, pool, calls));
    ZG_CO_TRY(const boost::json::object reply, parse_reply(answered));
    std::cout << "Reloaded configured certificate files at revision " << json_member(reply, "revision")
              << ". New public TLS/H2/H3 handshakes use the refreshed keys.\n";
    if (json_true(reply, "administration_restart_required")) {
        std::cout << "Administration TLS uses a startup-fixed listener and requires a service restart for its "
                     "selected certificate.\n";
    }
    std::cout << std::flush;
    co_return base::Status{};
}

}  // namespace

// The command, path and address are taken by value so that this frame owns them while a handler is
// suspended; the handlers keep references and pointers into them. Whatever is not one of the three
// tested alternatives runs as a reload. Only deploy and reload need the administration address,
// because the other two never contact the server.
boost::asio::awaitable<base::Status> tls_command(TlsCommand command, std::filesystem::path data_dir,
                                                 net::SocketAddress admin_listen, base::BlockingPool& pool) {
    if (const auto* request = std::get_if<TlsGenerate>(&command)) co_return co_await generate(*request, data_dir, pool);
    if (const auto* request = std::get_if<TlsImport>(&command)) co_return co_await import(*request, data_dir, pool);
    if (const auto* request = std::get_if<TlsDeploy>(&command)) {
        co_return co_await deploy(*request, data_dir, admin_listen, pool);
    }
    co_return co_await reload(data_dir, admin_listen, pool);
}

}  // namespace cli
