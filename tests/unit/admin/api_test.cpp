// The administration endpoints over a real application state: the status payload, the
// configuration envelope, replacement and section update with the token placeholder, the log
// filter, the audit page, the Basic-auth hash limits and the event stream.

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "admin/config_handlers.h"
#include "admin/handlers.h"
#include "admin/logs.h"
#include "admin/status.h"
#include "admin/streams.h"
#include "admin/body.h"
#include "logging/live.h"
#include "support/app_fixture.h"
#include "update_check/status.h"

namespace app_test {
namespace {

namespace json_ = boost::json;

// Plain copies of the response parts the tests compare. A header that is absent and a body that is
// not buffered both leave their string empty, so an empty string does not tell absent from blank.
struct Answer {
    std::uint16_t status = 0;
    std::string content_type;
    std::string body;
    std::string retry_after;
};

class AdminApiTest : public AppTest {
protected:
    // Calls the handler directly, without any routing. The target is passed on as written, which
    // lets tests send percent-encoded names, and an empty content_type sends no such header at
    // all.
    Answer call(admin::Handler handler, http::MethodKind method, std::string target, std::string body = {},
                std::string content_type = "application/json") {
        http::Request request;
        request.method = http::Method(method);
        request.target = std::move(target);
        if (!content_type.empty()) request.headers.append(http::Token::content_type, content_type);
        request.body = http::Body::from_string(std::move(body));
        // Direct calls skip whatever would normally sign the request in, so the session and the
        // body limit are put into the extensions here, before the handler runs.
        request.extensions.insert(db::Session{"hash", "csrf", "admin", 0, 0});
        request.extensions.insert(admin::BodyLimit{});
        auto response = test::run(io, handler(app, request));
        EXPECT_TRUE(response);
        Answer answer;
        answer.status = response->status;
        if (auto type = response->headers.get(http::Token::content_type)) answer.content_type = std::string(*type);
        if (auto retry = response->headers.get(http::Token::retry_after)) answer.retry_after = std::string(*retry);
        if (auto text = response->body.buffered()) answer.body = std::string(*text);
        return answer;
    }

    json_::object status() { return admin::status_payload(*app).as_object(); }
};

// The base document plus one agent with a known token. The agent is disabled, and its name repeats
// its id.
config::Config with_agent(const std::string& id, const std::string& token) {
    auto document = base_document();
    docker::Agent agent;
    agent.id = id;
    agent.name = id;
    agent.enabled = false;
    agent.endpoint = "http://127.0.0.1:9";
    agent.token = token;
    agent.base_domain = "example.test";
    // Refers to a listener that exists in the base document, which therefore needs at least one
    // endpoint.
    agent.listener_ids = {document.listeners.endpoints.front().id};
    document.docker_agents.agents.push_back(agent);
    return document;
}

TEST_F(AdminApiTest, StatusPayloadHoldsEveryMemberSorted) {
    start();
    const auto payload = status();
    // The exact counts here and below are meant to fail when a member is added or lost, so a
    // change to the payload has to be made in this test too.
    EXPECT_EQ(payload.size(), 32u);
    EXPECT_EQ(payload.at("features").as_object().size(), 58u);
    EXPECT_FALSE(payload.at("features").at("tls_enabled").as_bool());
    EXPECT_TRUE(payload.at("features").at("docker").as_bool());
    EXPECT_EQ(payload.at("project").as_string(), "ZelGate");
    EXPECT_EQ(payload.at("admin_listen").as_string(), "127.0.0.1:19090");
    // With TLS off the address is still present, as null, so readers of the payload find the key
    // in either state.
    EXPECT_TRUE(payload.at("tls_listen").is_null());
    // No exchange completed yet: a number, not null.
    EXPECT_TRUE(payload.at("metrics").at("mean_duration_ms").is_double());
    EXPECT_EQ(payload.at("metrics").as_object().size(), 37u);
    EXPECT_EQ(payload.at("cache").as_object().size(), 38u);
    EXPECT_EQ(payload.at("system").as_object().size(), 25u);
    EXPECT_EQ(payload.at("logging").at("sinks").at("queue_capacity").as_uint64(), 512u);
    EXPECT_EQ(payload.at("streams").at("active").as_array().size(), 0u);
    EXPECT_TRUE(payload.at("streams").at("metrics").as_object().empty());
    EXPECT_FALSE(payload.at("listeners").at("restart_required").as_bool());
    EXPECT_FALSE(payload.at("administration").at("restart_required").as_bool());
    EXPECT_EQ(payload.at("administration").at("desired").at("listen").as_string(), "127.0.0.1:19090");
    // Every object at every depth is written in ascending key order.
    std::function<void(const json_::value&)> sorted = [&](const json_::value& v) {
        if (v.is_array()) {
            for (const auto& e : v.as_array()) sorted(e);
        } else if (v.is_object()) {
            std::string previous;
            for (const auto& m : v.as_object()) {
                EXPECT_LT(previous, std::string(m.key()));
                previous = m.key();
                sorted(m.value());
            }
        }
    };
    // Goes through the text and back, so what is checked is the order as written.
    sorted(json_::parse(json_::serialize(payload)));
}

TEST_F(AdminApiTest, StatusShowsTheReleaseCheck) {
    start();
    // Before the first successful check the unknown members are null, not left out.
    EXPECT_EQ(json_::serialize(status().at("software_update")),
              R"({"current_version":"0.23.3","latest_version":null,"repository_url":null,"update_available":false})");
    // The repository address is given with a trailing slash and appears without it in the payload
    // below.
    auto settings =
        update_check::Config::validated("https://repo.example/zel/", "https://repo.example/release.toml", 0);
    ASSERT_TRUE(settings);
    app->update_status->configure(*settings);
    // A pre-release of a higher version counts as an update: 0.24.0-rc.1 against 0.23.3.
    app->update_status->record_success("0.24.0-rc.1");
    EXPECT_EQ(
        json_::serialize(status().at("software_update")),
        R"({"current_version":"0.23.3","latest_version":"0.24.0-rc.1","repository_url":"https://repo.example/zel",)"
        R"("update_available":true})");
}

TEST_F(AdminApiTest, StatusRestartFlagsFollowTheRunningDocument) {
    start();
    struct Case {
        const char* name;
        std::function<void(config::Config&)> change;
        const char* section;
        bool restart;
    };
    // Pairs of settings in the same section, where one takes effect at once and the other needs a
    // restart: for the exporter the path applies live, while the token variable does not. Cipher
    // suites count only with TLS in use, and the base document has it off.
    const Case cases[] = {
        {"exporter path", [](auto& d) { d.prometheus.path = "/other"; }, "prometheus", false},
        {"exporter token variable", [](auto& d) { d.prometheus.bearer_token_env = "TOKEN"; }, "prometheus", true},
        {"session days", [](auto& d) { d.administration.session_days = 9; }, "administration", false},
        {"allowed hosts", [](auto& d) { d.administration.allowed_hosts = {"panel.example"}; }, "administration", true},
        {"cipher suites without TLS", [](auto& d) { d.tls.policy.cipher_suites = {"TLS13_AES_128_GCM_SHA256"}; },
         "administration", false},
        {"listener order",
         [](auto& d) {
             // Copies the first listener with a new id, name and port, then puts it in front, so
             // the original moves to second place.
             auto second = d.listeners.endpoints.front();
             second.id = "second";
             second.name = "second";
             second.binding.address.port = 18099;
             d.listeners.endpoints.insert(d.listeners.endpoints.begin(), second);
         },
         "listeners", true},
    };
    std::uint64_t revision = 0;
    for (const auto& c : cases) {
        // Every row starts again from the base document, so it differs from the start-up state by
        // its own change alone and not by those of earlier rows.
        auto document = base_document();
        c.change(document);
        auto applied = update(revision, std::move(document));
        ASSERT_TRUE(applied) << c.name << ": " << applied.error().message;
        // An update has to name the current revision; without carrying the new one forward, the
        // next row would be refused as stale.
        revision = applied->revision;
        EXPECT_EQ(status().at(c.section).at("restart_required").as_bool(), c.restart) << c.name;
    }
    // Back to the start-up document: nothing needs a restart.
    ASSERT_TRUE(update(revision, base_document()));
    // The flags drop back to false because they compare with the document the server started with,
    // not with the previous update. The streams section is looked at only here.
    for (const char* section : {"listeners", "streams", "prometheus", "administration"})
        EXPECT_FALSE(status().at(section).at("restart_required").as_bool()) << section;
}

TEST_F(AdminApiTest, StatusTotalsCountDisabledVhostsAndRoutes) {
    auto document = base_document();
    auto on = generated_vhost("on", "on.example");
    auto off = generated_vhost("off", "off.example");
    off.enabled = false;
    auto route = [](std::string id, bool enabled) {
        vhost::PathRoute r;
        r.id = id;
        r.path_prefix = "/" + id;
        r.enabled = enabled;
        return r;
    };
    // Two routes on the enabled vhost, one of them disabled, and one enabled route on the disabled
    // vhost.
    on.routes = {route("api", true), route("old", false)};
    off.routes = {route("x", true)};
    document.vhosts = {on, off};
    start(document);
    const auto payload = status();
    EXPECT_EQ(payload.at("vhosts").as_uint64(), 2u);
    // All three routes count whatever their state, and so do the backends of the disabled vhost.
    EXPECT_EQ(payload.at("routes").as_uint64(), 3u);
    EXPECT_EQ(payload.at("backends").as_uint64(), on.backends.size() + off.backends.size());
    // Only "api" is left: "old" is disabled itself, and "x" is enabled but its vhost is not.
    EXPECT_EQ(payload.at("enabled_routes").as_uint64(), 1u);
}

TEST_F(AdminApiTest, EnvelopeWritesEverySectionAndMasksTokens) {
    // A token of 32 equal letters is easy to search for, so the check below covers the whole body
    // and not just the member where it belongs.
    start(with_agent("a1", std::string(32, 't')));
    const Answer answer = call(&admin::current_config, http::MethodKind::get, "/api/config");
    ASSERT_EQ(answer.status, 200);
    // The revision comes before the configuration, so the envelope itself is not in sorted key
    // order, unlike the status payload.
    EXPECT_TRUE(answer.body.starts_with(R"({"revision":0,"config":{"administration":)")) << answer.body;
    EXPECT_EQ(answer.body.find(std::string(32, 't')), std::string::npos);
    const auto envelope = json_::parse(answer.body);
    EXPECT_EQ(envelope.at("config").as_object().size(), 20u);
    EXPECT_EQ(envelope.at("config").at("docker_agents").at("agents").at(0).at("token").as_string(), "********");
}

TEST_F(AdminApiTest, PlaceholderKeepsTheStoredTokenAndRefusesNewAgents) {
    const std::string token(32, 't');
    start(with_agent("a1", token));
    // Sending the served document back keeps the token.
    const Answer served = call(&admin::current_config, http::MethodKind::get, "/api/config");
    auto envelope = json_::parse(served.body).as_object();
    // The document goes back exactly as served, with the placeholder where the token was.
    json_::object body{{"expected_revision", 0}, {"config", envelope.at("config")}};
    Answer replaced = call(&admin::update, http::MethodKind::put, "/api/config", json_::serialize(body));
    ASSERT_EQ(replaced.status, 200) << replaced.body;
    // The stored configuration must hold the real token; had the placeholder been saved, the agent
    // would have lost it. The answer to the update must not show the token either.
    EXPECT_EQ(app->load()->config->docker_agents.agents.at(0).token, token);
    EXPECT_EQ(replaced.body.find(token), std::string::npos);

    // A placeholder for an unknown id, whole document or section.
    auto agents = envelope.at("config").at("docker_agents");
    // Under the id "a2" the placeholder has no stored token to stand for.
    agents.at("agents").at(0).as_object()["id"] = "a2";
    // The replacement above made revision 1. With 0 here the answer would be the 409 for a stale
    // revision, before the placeholder is looked at. The path says "docker-agents" while the
    // document key is "docker_agents".
    json_::object section{{"expected_revision", 1}, {"value", agents}};
    Answer refused =
        call(&admin::update_section, http::MethodKind::put, "/api/config/docker-agents", json_::serialize(section));
    EXPECT_EQ(refused.status, 422);
    EXPECT_EQ(refused.body,
              R"({"error":"docker agent a2: the token placeholder only keeps an existing agent's token"})");
    // Puts the same agents into the whole document, so both ways of saving are held to the rule.
    envelope.at("config").as_object()["docker_agents"] = agents;
    json_::object whole{{"expected_revision", 1}, {"config", envelope.at("config")}};
    refused = call(&admin::update, http::MethodKind::put, "/api/config", json_::serialize(whole));
    EXPECT_EQ(refused.status, 422);
    // Still the revision of the first replacement, so neither refusal stored anything.
    EXPECT_EQ(app->load()->revision, 1);
}

// Fixes the order in which a section update is checked: revision first, then the section name,
// then the value.
TEST_F(AdminApiTest, SectionUpdateOrderAndNames) {
    start();
    struct Case {
        const char* name;
        std::string target;
        std::string body;
        std::uint16_t status;
        std::string text;  // a prefix of the body
    };
    // The first rows have two faults each, and the status shows which one is reported: revision 7
    // with an unknown name gives 409, the right revision with an unknown name and a bad value
    // gives 404. The names are the API's own, so document keys such as "acl_profiles" and
    // spellings in upper case are unknown.
    const Case cases[] = {
        {"stale before unknown name", "/api/config/cache_x", R"({"expected_revision":7,"value":{}})", 409,
         R"({"error":"configuration changed; reload before saving"})"},
        {"stale before invalid value", "/api/config/vhosts", R"({"expected_revision":7,"value":null})", 409, ""},
        {"unknown before invalid value", "/api/config/nope", R"({"expected_revision":0,"value":5})", 404,
         R"({"error":"unknown configuration section"})"},
        {"document key", "/api/config/acl_profiles", R"({"expected_revision":0,"value":[]})", 404, ""},
        {"document key", "/api/config/docker_agents", R"({"expected_revision":0,"value":{}})", 404, ""},
        {"document key", "/api/config/host_policies", R"({"expected_revision":0,"value":[]})", 404, ""},
        {"document key", "/api/config/server_header", R"({"expected_revision":0,"value":{}})", 404, ""},
        {"document key", "/api/config/compression", R"({"expected_revision":0,"value":{}})", 404, ""},
        {"upper case", "/api/config/TLS", R"({"expected_revision":0,"value":{}})", 404, ""},
        {"hyphens", "/api/config/not-found-hosts", R"({"expected_revision":0,"value":[]})", 404, ""},
        {"null list", "/api/config/vhosts", R"({"expected_revision":0,"value":null})", 400,
         R"({"error":"invalid vhosts configuration: )"},
        {"response without compression", "/api/config/response",
         R"({"expected_revision":0,"value":{"server_header":{},"diagnostic_headers":{}}})", 400,
         R"({"error":"invalid response configuration: missing field `compression`)"},
        {"bare listener list", "/api/config/listeners",
         R"({"expected_revision":0,"value":[{"id":"x","name":"x","binding":{"address":"127.0.0.1:1"}}]})", 400,
         R"({"error":"invalid listeners configuration: )"},
        {"missing value", "/api/config/cache", R"({"expected_revision":0})", 422,
         "Failed to deserialize the JSON body into the target type: missing field `value`"},
        {"percent-encoded name", "/api/config/%63ache", R"({"expected_revision":0,"value":{}})", 200, ""},
    };
    std::uint64_t revision = 0;
    for (const auto& c : cases) {
        std::string body = c.body;
        // A row that succeeds gets its body built with the revision reached so far, so its own
        // body text is not sent and further such rows can follow each other.
        if (c.status == 200) body = R"({"expected_revision":)" + std::to_string(revision) + R"(,"value":{}})";
        const Answer answer = call(&admin::update_section, http::MethodKind::put, c.target, body);
        EXPECT_EQ(answer.status, c.status) << c.name << " " << c.target << ": " << answer.body;
        // An empty text is a prefix of everything, so rows with "" check the status alone.
        EXPECT_TRUE(answer.body.starts_with(c.text)) << c.name << ": " << answer.body;
        if (answer.status == 200) revision = json_::parse(answer.body).at("revision").to_number<std::uint64_t>();
    }
    // Only the last row was saved: %63 decodes to the letter c, which makes the name "cache".
    EXPECT_EQ(app->load()->revision, 1);
}

TEST_F(AdminApiTest, SectionUpdateReplacesOnlyItsSections) {
    start();
    // A copy of the configuration, not a pointer to it, so it still holds the old values after the
    // update.
    const auto before = *app->load()->config;
    // One API section covers three document keys: server_header, diagnostic_headers and
    // compression. All three are sent, as a body without compression is refused in the test above.
    const Answer answer = call(&admin::update_section, http::MethodKind::put, "/api/config/response",
                               R"({"expected_revision":0,"value":{"server_header":{"mode":"custom","value":"X"},)"
                               R"("diagnostic_headers":{},"compression":{}}})");
    ASSERT_EQ(answer.status, 200) << answer.body;
    auto after = *app->load()->config;
    EXPECT_NE(after.server_header, before.server_header);
    // Undoes the single expected difference. If the documents are then equal, no other section was
    // touched, and the empty objects left the other two keys as they were.
    after.server_header = before.server_header;
    EXPECT_EQ(after, before);
}

TEST_F(AdminApiTest, ReplaceBodyRefusals) {
    start();
    struct Case {
        const char* name;
        std::string body;
        std::string content_type;
        std::uint16_t status;
        std::string prefix;
    };
    // The status tells the stages apart: 415 for the content type, 400 for text that is not JSON,
    // 422 for JSON of the wrong shape. 18446744073709551615 is the largest 64-bit value, so it is
    // read without error and refused later, as a revision overflow; that row also shows that a
    // charset parameter is accepted.
    const Case cases[] = {
        {"text/plain", R"({"expected_revision":0,"config":{}})", "text/plain", 415,
         "Expected request with `Content-Type: application/json`"},
        {"empty", "", "application/json", 400, "Failed to parse the request body as JSON: "},
        {"both missing", "{}", "application/json", 422,
         "Failed to deserialize the JSON body into the target type: missing field `expected_revision`"},
        {"negative", R"({"expected_revision":-1,"config":{}})", "application/json", 422, ""},
        {"fraction", R"({"expected_revision":1.5,"config":{}})", "application/json", 422, ""},
        {"inner unknown key", R"({"expected_revision":0,"config":{"cache":{"nope":1}}})", "application/json", 422,
         "Failed to deserialize the JSON body into the target type: config.cache."},
        {"overflow", R"({"expected_revision":18446744073709551615,"config":{}})", "application/json; charset=utf-8",
         400, R"({"error":"revision overflow"})"},
        {"stale", R"({"expected_revision":3,"config":{}})", "application/json", 409,
         R"({"error":"configuration changed; reload before saving"})"},
    };
    // No row succeeds, so the revision stays 0 and the rows do not affect each other.
    for (const auto& c : cases) {
        const Answer answer = call(&admin::update, http::MethodKind::put, "/api/config", c.body, c.content_type);
        EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
        EXPECT_TRUE(answer.body.starts_with(c.prefix)) << c.name << ": " << answer.body;
    }
}

// Sets only the members that the filter and the payload tests look at; the others keep their
// defaults. Without a backend argument the entry has none.
logging::LogEntry make_entry(std::uint64_t id, std::optional<std::string> vhost, std::uint16_t status,
                             std::string_view cache, std::string method, std::string host, std::string path,
                             std::optional<std::string> backend = std::nullopt) {
    logging::LogEntry e;
    e.id = id;
    e.vhost = std::move(vhost);
    e.status = status;
    e.cache = cache;
    e.method = std::move(method);
    e.host = std::move(host);
    e.path = std::move(path);
    e.backend = std::move(backend);
    return e;
}

// Forwards to make_entry, so its default for the backend works here too, and wraps the result as
// the shared, read-only entry that select() takes.
template <class... A>
logging::EntryPtr share(A&&... args) {
    return std::make_shared<const logging::LogEntry>(make_entry(std::forward<A>(args)...));
}

TEST(LogFilter, ReadsValidatesAndSelects) {
    // Newest first, as the hub answers.
    const std::vector<logging::EntryPtr> entries = {
        share(5, "shop", 200, "HIT", "GET", "shop.example", "/cart", "b1"),
        share(4, std::nullopt, 404, "-", "POST", "x.example", "/Get-Out"),
        share(3, "shop", 200, "MISS", "GET", "shop.example", "/"),
        share(2, "blog", 500, "BYPASS", "PUT", "blog.example", "/a", "upstream-9"),
        share(1, "shop", 200, "HIT", "GET", "shop.example", "/old"),
    };
    struct Case {
        std::string query;
        std::vector<std::uint64_t> ids;  // empty with `refused`: the expected refusal
        // 0 means accepted, 1 means that from_query refuses the text, and 400 means that it is
        // read but validate() refuses the value.
        std::uint16_t refused = 0;
    };
    // The limit is raised to at least one and counts matches, not entries looked at:
    // "vhost=shop&limit=2" gives 5 and 3. The search ignores case and covers method, host, path
    // and backend, so "get" finds entry 4 through "/Get-Out" as well as by its method-bearing
    // neighbours 5, 3 and 1. The cache value is compared by exact case.
    const Case cases[] = {
        {"", {5, 4, 3, 2, 1}},
        {"limit=0", {5}},
        {"limit=100000", {5, 4, 3, 2, 1}},
        {"status=200&cache=HIT", {5, 1}},
        {"vhost=shop&limit=2", {5, 3}},
        {"q=get", {5, 4, 3, 1}},
        {"q=get+shop.example", {5, 3, 1}},
        {"q=UPSTREAM", {2}},
        {"status=700", {}},
        {"q=" + std::string(257, 'a'), {}, 400},
        {"vhost=", {}, 400},
        {"vhost=a.b", {}, 400},
        {"cache=hit", {}, 400},
        {"status=ok", {}, 1},
        {"limit=-1", {}, 1},
        {"limit=1&limit=2", {}, 1},
        {"page=1", {}, 1},
        {"status=65536", {}, 1},
    };
    for (const auto& c : cases) {
        // Reading refuses unknown and repeated keys and numbers that do not fit: 65536 is too
        // large for a 16-bit status, while 700 fits, passes and simply matches nothing.
        auto filter = admin::LogFilter::from_query(url::parse_form(c.query));
        if (c.refused == 1) {
            EXPECT_FALSE(filter) << c.query;
            continue;
        }
        ASSERT_TRUE(filter) << c.query << ": " << filter.error();
        // Mind the reversed sense: filter is true when reading worked, while invalid is true when
        // there is an error to report.
        auto invalid = filter->validate();
        if (c.refused == 400) {
            ASSERT_TRUE(invalid) << c.query;
            EXPECT_EQ(invalid->message, "invalid log filter");
            continue;
        }
        ASSERT_FALSE(invalid) << c.query;
        std::vector<std::uint64_t> ids;
        // The ids are compared in order, so the selection has to keep the newest first order of
        // its input.
        for (const auto* e : filter->select(entries)) ids.push_back(e->id);
        EXPECT_EQ(ids, c.ids) << c.query;
    }
}

TEST_F(AdminApiTest, LogPayloadsAndLiveEntryForm) {
    start();
    const auto empty = json_::serialize(admin::logs_payload(*app));
    EXPECT_EQ(empty, R"({"capacity":4096,"dropped":0,"entries":[],"window":256})");
    // 300 entries are fewer than the capacity of 4096, so only the window of 256 cuts the answer:
    // ids 299 down to 44.
    for (std::uint64_t i = 0; i < 300; ++i) app->logs->push(make_entry(i, "v", 200, "-", "GET", "h", "/"));
    const auto payload = admin::logs_payload(*app);
    EXPECT_EQ(payload.at("entries").as_array().size(), 256u);
    EXPECT_EQ(payload.at("entries").at(0).at("id").as_uint64(), 299u);
    // The live form is not in sorted key order: it begins with vhost and route, and an entry
    // without a vhost still writes the key, as null.
    const std::string live = admin::live_entry_text(make_entry(1, std::nullopt, 200, "-", "GET", "h", "/"));
    EXPECT_TRUE(live.starts_with(R"({"vhost":null,"route":null,"cache_effective_enabled":null,)")) << live;
    // The blank line at the end is what makes an event stream client deliver the event; without
    // it, the client would wait for more lines.
    EXPECT_EQ(admin::frame_event("heartbeat", "{}"), "event: heartbeat\ndata: {}\n\n");
}

TEST_F(AdminApiTest, AuditPageIsTheNewestHundred) {
    start();
    Answer answer = call(&admin::audit, http::MethodKind::get, "/api/audit");
    EXPECT_EQ(answer.body, R"({"capacity":10000,"entries":[]})");
    // The rows are written to the database directly, with no request involved, so their number and
    // text are known exactly.
    Raw raw(db_path());
    for (int i = 0; i < 120; ++i)
        ASSERT_EQ(raw.exec("INSERT INTO admin_audit (time, actor, action, detail) VALUES (" + std::to_string(i) +
                           ", 'admin', 'test', 'row " + std::to_string(i) + "')"),
                  "");
    answer = call(&admin::audit, http::MethodKind::get, "/api/audit");
    const auto page = json_::parse(answer.body);
    const auto& rows = page.at("entries").as_array();
    // Of "row 0" to "row 119" the newest hundred are left, "row 119" first and "row 20" last.
    ASSERT_EQ(rows.size(), 100u);
    EXPECT_EQ(rows.at(0).at("detail").as_string(), "row 119");
    EXPECT_GT(rows.at(0).at("id").as_int64(), rows.at(99).at("id").as_int64());
}

TEST_F(AdminApiTest, BasicHashBoundsAndBusyLimiter) {
    start();
    // Builds the body with the JSON library, so the control characters in the passwords below
    // arrive as escapes and the policy sees them, not a parse error.
    auto body = [](std::string username, std::string password) {
        return json_::serialize(json_::object{{"username", username}, {"password", password}});
    };
    struct Case {
        std::string username;
        std::string password;
        std::uint16_t status;
        std::string error;
    };
    // A name has 1 to 128 bytes and no colon, which separates name from password in Basic
    // credentials. A password has 12 to 128 bytes: six letters é pass because each takes two bytes
    // in UTF-8. Tab, DEL and U+0085, written as C2 85, are refused as control characters although
    // those passwords are long enough.
    const Case cases[] = {
        {"Alice", std::string(12, 'p'), 200, ""},
        {std::string(128, 'u'), std::string(128, 'p'), 200, ""},
        {"bob", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 200, ""},
        {"bob", std::string(11, 'p'), 400, "auth.password_policy"},
        {"bob", std::string(129, 'p'), 400, "auth.password_policy"},
        {"bob", "tab\there-is-long", 400, "auth.password_policy"},
        {"bob", "del\x7fhere-is-long", 400, "auth.password_policy"},
        {"bob", "nel\xc2\x85here-is-long", 400, "auth.password_policy"},
        {"", std::string(12, 'p'), 400, "basic.invalid_username"},
        {"a:b", std::string(12, 'p'), 400, "basic.invalid_username"},
        {std::string(129, 'u'), std::string(12, 'p'), 400, "basic.invalid_username"},
    };
    for (const auto& c : cases) {
        const Answer answer =
            call(&admin::basic_hash, http::MethodKind::post, "/api/basic-auth/hash", body(c.username, c.password));
        EXPECT_EQ(answer.status, c.status) << c.username << " / " << c.password << ": " << answer.body;
        if (c.status == 200) {
            const auto entry = json_::parse(answer.body);
            // The name comes back as it was sent, with its capital letter.
            EXPECT_EQ(entry.at("username").as_string(), c.username);
            // Fixes the algorithm and its cost: 19456 KiB of memory, two passes and one lane. A
            // change of these settings fails here.
            EXPECT_TRUE(entry.at("password_hash").as_string().starts_with("$argon2id$v=19$m=19456,t=2,p=1$"));
        } else {
            EXPECT_EQ(answer.body, R"({"error":")" + c.error + R"("})");
        }
    }
    // Name and password are acceptable, so the unknown member "x" alone causes the refusal.
    const Answer extra = call(&admin::basic_hash, http::MethodKind::post, "/api/basic-auth/hash",
                              R"({"username":"a","password":"aaaaaaaaaaaa","x":1})");
    EXPECT_EQ(extra.status, 422);
    // Both permits held elsewhere: busy, even for a password the policy would refuse.
    auto held = app->basic_auth_permits->try_acquire(2);
    ASSERT_TRUE(held);
    // "short" would give 400 by the policy; the 429 shows that the permit is asked for first.
    const Answer busy = call(&admin::basic_hash, http::MethodKind::post, "/api/basic-auth/hash", body("bob", "short"));
    EXPECT_EQ(busy.status, 429);
    EXPECT_EQ(busy.body, R"({"error":"basic.busy"})");
    EXPECT_EQ(busy.retry_after, "60");
    // Must come before the next call, which needs a free permit; its 200 shows that the limiter
    // recovers.
    held->release();
    EXPECT_EQ(
        call(&admin::basic_hash, http::MethodKind::post, "/api/basic-auth/hash", body("bob", std::string(12, 'p')))
            .status,
        200);
    // Hashing only answers with an entry; it saves nothing to the configuration.
    EXPECT_EQ(app->load()->revision, 0);
}

// The stream timings are shared by the whole process, so they are saved before each test and put
// back after it; otherwise the short values would reach later tests.
class LiveStreamTest : public AdminApiTest {
protected:
    void SetUp() override {
        saved_ = admin::stream_timings();
        // Some tests use a token that names no session. An hour between re-checks keeps those
        // streams open while they are read, and the short keep-alive lets a quiet stream answer
        // within 30 ms.
        admin::stream_timings().session_check = std::chrono::hours(1);
        admin::stream_timings().live_keep_alive = std::chrono::milliseconds(30);
    }
    void TearDown() override { admin::stream_timings() = saved_; }

    // The next chunk of the body, or "<end>".
    std::string pull(http::BodySource& source) {
        auto frame = test::run(io, source.next());
        EXPECT_TRUE(frame && *frame);
        // The end of a stream arrives as a frame that is not data. No frame at all also reads as
        // "<end>", but has already failed the check above.
        if (!frame || !*frame || !(*frame)->is_data()) return "<end>";
        return std::string((*frame)->data);
    }

    admin::StreamTimings saved_;
};

TEST_F(LiveStreamTest, SendsNewEntriesGapsAndKeepAlivesAndFreesItsPermit) {
    start();
    // Pushed before the stream exists. It must not be sent, and the first pull below shows that by
    // giving a keep-alive.
    app->logs->push(make_entry(1, "v", 200, "-", "GET", "h", "/before"));
    auto permit = app->event_viewers->try_acquire();
    ASSERT_TRUE(permit);
    // The permit moves into the source, which holds it from here on.
    auto source = admin::live_logs_source(app, "token", std::move(*permit), std::nullopt);
    // Quiet: a keep-alive comment.
    EXPECT_EQ(pull(*source), ":\n\n");
    app->logs->push(make_entry(2, "v", 200, "-", "GET", "h", "/after"));
    const std::string log = pull(*source);
    EXPECT_TRUE(log.starts_with("event: log\ndata: {\"vhost\":\"v\",")) << log;
    EXPECT_NE(log.find(R"("id":2,)"), std::string::npos) << log;
    EXPECT_TRUE(log.ends_with("}\n\n"));
    // A reader that fell behind the live buffer learns how many it lost, then goes on.
    const std::uint64_t pushed = logging::LiveChannel::kSlots + 10;
    // Nothing is pulled meanwhile, so the reader falls behind. The buffer keeps the last kSlots
    // entries and the ten oldest, ids 100 to 109, are lost: the gap says 10 and the next entry is
    // 110.
    for (std::uint64_t i = 0; i < pushed; ++i) app->logs->push(make_entry(100 + i, "v", 200, "-", "GET", "h", "/"));
    EXPECT_EQ(pull(*source), "event: gap\ndata: {\"dropped\":10}\n\n");
    EXPECT_NE(pull(*source).find(R"("id":110,)"), std::string::npos);
    // Dropping the stream returns the permit.
    EXPECT_FALSE(app->event_viewers->try_acquire(8));
    source.reset();
    EXPECT_TRUE(app->event_viewers->try_acquire(8));
}

TEST_F(LiveStreamTest, EndsAtShutdownAndWithoutASession) {
    start();
    base::CancellationToken shutdown;
    auto permit = app->event_viewers->try_acquire();
    auto live = admin::live_logs_source(app, "token", std::move(*permit), shutdown);
    // Cancelled before the first pull, so the stream has to notice it without waiting for an entry
    // or a keep-alive.
    shutdown.cancel();
    EXPECT_EQ(pull(*live), "<end>");
    // The token names no session: the first snapshot is never sent.
    permit = app->event_viewers->try_acquire();
    // Unlike the live log above, which sent data under a token without a session, the event stream
    // looks the session up before its first chunk.
    auto events = admin::events_source(app, std::string(64, 'a'), std::move(*permit), std::nullopt);
    EXPECT_EQ(pull(*events), "<end>");
    // Both sources still exist here, so the permits were given back when the streams ended and not
    // by destroying them.
    EXPECT_TRUE(app->event_viewers->try_acquire(8)) << "an ended stream holds no permit";
}

TEST_F(LiveStreamTest, EndsAtTheFirstSessionRecheckWithoutSendingAnything) {
    start();
    // Keep-alives and heartbeats are far away: only the session re-check can end the stream.
    admin::stream_timings().session_check = std::chrono::milliseconds(20);
    admin::stream_timings().live_keep_alive = std::chrono::hours(1);
    admin::stream_timings().live_heartbeat = std::chrono::hours(1);
    auto permit = app->event_viewers->try_acquire();
    auto live = admin::live_logs_source(app, std::string(64, 'a'), std::move(*permit), std::nullopt);
    // The first chunk is already the end, about 20 ms after the start: no entry, keep-alive or
    // heartbeat comes before it.
    EXPECT_EQ(pull(*live), "<end>");
    EXPECT_TRUE(app->event_viewers->try_acquire(8));
}

}  // namespace
}  // namespace app_test
