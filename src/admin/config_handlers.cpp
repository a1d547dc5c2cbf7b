// The configuration document: the envelope as served, the whole-document replacement and the
// section update. Docker agent tokens never leave the server: every served envelope carries the
// placeholder instead, and a placeholder sent back keeps the token of the same agent.

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>

#include "admin/config_handlers.h"
#include "admin/guard.h"
#include "admin/handlers.h"
#include "admin/responses.h"
#include "db/records.h"
#include "json/value.h"
#include "json/write.h"

namespace admin {

namespace {

// A section value read as its record; `invalid_section` when it does not read.
template <class T>
std::expected<T, ApiError> read_section(std::string_view name, const boost::json::value& value) {
    // A reading error is turned into text and wrapped with the section name, so the caller of the
    // API learns which section failed and why.
    auto read = json::from_value<T>(value);
    if (!read) return std::unexpected(invalid_section(name, read.error().text()));
    return std::move(*read);
}

// An empty result means success. The value is read completely before the target is assigned, so a
// value that does not read leaves the target as it was.
template <class T>
std::optional<ApiError> replace(std::string_view name, const boost::json::value& value, T& target) {
    auto read = read_section<T>(name, value);
    if (!read) return std::move(read.error());
    target = std::move(*read);
    return std::nullopt;
}

// Answers go through served_envelope_text, which is what masks the agent tokens; an envelope
// written directly would show them.
http::Response envelope_answer(const config::Envelope& envelope) { return json_answer(served_envelope_text(envelope)); }

// Replaces one section member of `copy` with `value` read as its record.
template <auto Member>
std::optional<ApiError> replace_member(std::string_view name, const boost::json::value& value, config::Config& copy,
                                       const config::Config&) {
    // The member is a template argument, so each table row gets its own function with the common
    // signature. The unnamed last parameter is there for that signature only.
    return replace(name, value, copy.*Member);
}

// The agents as sent, each token placeholder given back the token it stands for.
std::optional<ApiError> replace_docker_agents(std::string_view name, const boost::json::value& value,
                                              config::Config& copy, const config::Config& active) {
    // The order matters: the placeholders can be resolved only once the sent agents are in the
    // copy. A value that does not read gives 400, a placeholder for an unknown agent 422.
    if (auto failed = replace(name, value, copy.docker_agents)) return failed;
    return restore_agent_tokens(copy, active);
}

// One section of the panel for three members of the document.
std::optional<ApiError> replace_response(std::string_view name, const boost::json::value& value, config::Config& copy,
                                         const config::Config&) {
    // All three members come from one record read beforehand, so either all of them change or
    // none.
    auto read = read_section<ResponseSection>(name, value);
    if (!read) return std::move(read.error());
    copy.server_header = std::move(read->server_header);
    copy.diagnostic_headers = std::move(read->diagnostic_headers);
    copy.compression = std::move(read->compression);
    return std::nullopt;
}

// A section of the section update: its name in the path and how its value replaces the members.
struct Section {
    std::string_view name;
    // A plain function pointer, which lets the table be constexpr. `active` is passed for sections
    // that need the running values; of the rows below only "docker-agents" uses it.
    std::optional<ApiError> (*apply)(std::string_view name, const boost::json::value& value, config::Config& copy,
                                     const config::Config& active);
};

// Names are compared exactly and are those of the path, which can differ from the document's keys:
// "docker-agents" here is "docker_agents" in the envelope, while "not_found_hosts" has underscores
// in both. Compression, server header and diagnostic headers have no row of their own and are
// reached through "response". A new section of the document needs a row here and a key in
// served_envelope_text.
constexpr Section kSections[] = {
    {"listeners", &replace_member<&config::Config::listeners>},
    {"docker-agents", &replace_docker_agents},
    {"response", &replace_response},
    {"pages", &replace_member<&config::Config::pages>},
    {"cache", &replace_member<&config::Config::cache>},
    {"transform", &replace_member<&config::Config::transform>},
    {"logging", &replace_member<&config::Config::logging>},
    {"forwarding", &replace_member<&config::Config::forwarding>},
    {"headers", &replace_member<&config::Config::headers>},
    {"prometheus", &replace_member<&config::Config::prometheus>},
    {"administration", &replace_member<&config::Config::administration>},
    {"tls", &replace_member<&config::Config::tls>},
    {"vhosts", &replace_member<&config::Config::vhosts>},
    {"redirects", &replace_member<&config::Config::redirects>},
    {"not_found_hosts", &replace_member<&config::Config::not_found_hosts>},
    {"streams", &replace_member<&config::Config::streams>},
    {"acl-profiles", &replace_member<&config::Config::acl_profiles>},
    {"host-policies", &replace_member<&config::Config::host_policies>},
};

}  // namespace

// Works on its own copy, since masking overwrites the tokens and the envelope passed in has to
// keep the real ones.
std::string served_envelope_text(const config::Envelope& envelope) {
    config::Config document = envelope.config;
    // Has to come before the first write of the agents below, which prints the tokens as they
    // stand in the copy.
    mask_agent_tokens(document);
    std::string out;
    out.reserve(1024);
    json::TextWriter w(out, json::TextWriter::Style::compact);
    w.begin_object();
    w.key("revision");
    w.unsigned_integer(envelope.revision);
    w.key("config");
    // Every section, default or not, in document order.
    w.begin_object();
    w.key("administration");
    w.write(document.administration);
    w.key("logging");
    w.write(document.logging);
    w.key("prometheus");
    w.write(document.prometheus);
    w.key("listeners");
    w.write(document.listeners);
    w.key("docker_agents");
    w.write(document.docker_agents);
    w.key("streams");
    w.write(document.streams);
    w.key("redirects");
    w.write(document.redirects);
    w.key("not_found_hosts");
    w.write(document.not_found_hosts);
    w.key("cache");
    w.write(document.cache);
    w.key("transform");
    w.write(document.transform);
    w.key("pages");
    w.write(document.pages);
    w.key("compression");
    w.write(document.compression);
    w.key("server_header");
    w.write(document.server_header);
    w.key("diagnostic_headers");
    w.write(document.diagnostic_headers);
    w.key("forwarding");
    w.write(document.forwarding);
    w.key("tls");
    w.write(document.tls);
    w.key("vhosts");
    w.write(document.vhosts);
    w.key("host_policies");
    w.write(document.host_policies);
    w.key("acl_profiles");
    w.write(document.acl_profiles);
    w.key("headers");
    w.write(document.headers);
    w.end_object();
    w.end_object();
    return out;
}

// Replaces the token of every agent, whatever it holds, so the served text does not tell whether a
// token was set.
void mask_agent_tokens(config::Config& document) {
    for (auto& agent : document.docker_agents.agents) agent.token = std::string(kTokenPlaceholder);
}

// Agents are matched by id, not by position, so reordering them is fine. Changing an agent's id
// from "a" to "b" while sending the placeholder is refused, because no active agent is called "b".
// On a refusal earlier agents may already have their tokens back; both callers then drop the
// document.
std::optional<ApiError> restore_agent_tokens(config::Config& document, const config::Config& active) {
    for (auto& agent : document.docker_agents.agents) {
        // Any other text is taken as a new token and kept as sent.
        if (agent.token != kTokenPlaceholder) continue;
        const auto& known = active.docker_agents.agents;
        const auto it = std::find_if(known.begin(), known.end(), [&](const auto& a) { return a.id == agent.id; });
        if (it == known.end()) {
            return ApiError{"docker agent " + agent.id + ": the token placeholder only keeps an existing agent's token",
                            422};
        }
        agent.token = it->token;
    }
    return std::nullopt;
}

ApiError invalid_section(std::string_view section, std::string_view error) {
    return ApiError{"invalid " + std::string(section) + " configuration: " + std::string(error), 400};
}

// Pure apart from its result: the active configuration is only read, and publishing is left to the
// caller. An unknown name is answered with 404 before the configuration is cloned.
std::expected<config::Config, ApiError> apply_section(const config::Config& active, std::string_view name,
                                                      const boost::json::value& value) {
    const auto section =
        std::find_if(std::begin(kSections), std::end(kSections), [&](const Section& row) { return row.name == name; });
    if (section == std::end(kSections)) return std::unexpected(ApiError{"unknown configuration section", 404});
    config::Config copy = active.clone();
    // On failure the half-edited copy is dropped with this frame.
    if (auto failed = section->apply(name, value, copy, active)) return std::unexpected(std::move(*failed));
    return copy;
}

asio::awaitable<http::Response> current_config(std::shared_ptr<runtime::App> app, http::Request&) {
    const auto snapshot = app->load();
    config::Envelope envelope{static_cast<std::uint64_t>(snapshot->revision), snapshot->config->clone()};
    co_return envelope_answer(envelope);
}

asio::awaitable<http::Response> update(std::shared_ptr<runtime::App> app, http::Request& request) {
    const auto* session = request.extensions.get<db::Session>();
    if (!session) co_return reject(401, "auth.required");
    auto raw = co_await read_body(request);
    if (!raw) co_return raw.error().plain_answer();
    auto body = config::Update::deserialize_tracked(raw->view());
    // Cleared before the error check, so the raw text, which may contain agent tokens, is gone on
    // both paths. The parsed update is used afterwards and therefore has to own its strings.
    raw->clear();
    if (!body) co_return detail::refusal_of(body.error()).plain_answer();
    // Must run before update_as, or the placeholder itself would be stored as the token. The
    // temporary snapshot lives until the call has returned, which is enough because the tokens are
    // copied.
    if (auto refused = restore_agent_tokens(body->config, *app->load()->config)) {
        co_return std::move(*refused).into_response();
    }
    auto done = co_await app->update_as(session->username, body->expected_revision, std::move(body->config));
    if (!done) co_return api_error(std::move(done.error())).into_response();
    co_return envelope_answer(*done);
}

asio::awaitable<http::Response> update_section(std::shared_ptr<runtime::App> app, http::Request& request) {
    const auto* session = request.extensions.get<db::Session>();
    if (!session) co_return reject(401, "auth.required");
    const std::string_view path = request_path(request.target);
    constexpr std::string_view prefix = "/api/config/";
    // substr throws when its start lies beyond the end, so the start is limited to the path's
    // length. "/api/config/tls" has a prefix of 12 characters and leaves "tls"; a shorter path
    // leaves an empty name, which matches no section.
    auto name = percent_decode_segment(path.substr(std::min(path.size(), prefix.size())));
    if (!name) co_return plain_text(400, "Invalid URL: " + name.error());
    auto body = co_await read_json<SectionUpdate>(request);
    if (!body) co_return body.error().plain_answer();
    const auto snapshot = app->load();
    // Checked before the section is applied, because the new document is this snapshot plus one
    // section. The separate test for a negative revision is needed since the cast would turn -1
    // into 18446744073709551615, a number a request could also send.
    if (static_cast<std::uint64_t>(snapshot->revision) != body->expected_revision || snapshot->revision < 0) {
        co_return ApiError{"configuration changed; reload before saving", 409}.into_response();
    }
    auto copy = apply_section(*snapshot->config, *name, body->value);
    if (!copy) co_return std::move(copy.error()).into_response();
    // The expected revision goes along once more, because another change may be published between
    // the check above and this update.
    auto done = co_await app->update_as(session->username, body->expected_revision, std::move(*copy));
    if (!done) co_return api_error(std::move(done.error())).into_response();
    co_return envelope_answer(*done);
}

}  // namespace admin
