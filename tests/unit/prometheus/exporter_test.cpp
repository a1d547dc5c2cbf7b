/*
 * Sends hand-made requests through the metrics scrape handler without a running server. A fixture
 * holds the exporter and the published configuration, a small request description is turned into
 * an HTTP request, and the tests read the status and headers that come back. Together they settle
 * how path, method, peer network, token and permits decide the answer, and which changes to a
 * published configuration reach an exporter that is already set up.
 */
#include "prometheus/exporter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "model/config/document.h"
#include "server/extensions.h"

namespace {

const std::string kToken(40, 't');

// Sets up an exporter whose hooks read this object: load hands out the latest published snapshot,
// and respond counts its calls instead of rendering. The hooks capture this, so a fixture must not
// be copied or moved after construction. That pointer is also why rendered can rise while ask
// holds only a const reference.
struct Fixture {
    std::shared_ptr<const config::Snapshot> published;
    std::shared_ptr<prometheus::Exporter> exporter = std::make_shared<prometheus::Exporter>();
    int rendered = 0;

    explicit Fixture(bool with_token) {
        auto document = config::Config::default_document();
        document.prometheus.enabled = true;
        if (with_token) document.prometheus.bearer_token_env = "SCRAPE_TOKEN";
        // Copied before the document is moved away on the next line. It stays as it was at the
        // start, while publish replaces only the snapshot.
        exporter->startup = document.prometheus;
        publish(std::move(document));
        // Reads the member at each call, so whatever was published last applies to the next
        // scrape.
        exporter->load = [this] { return published; };
        exporter->respond = [this] {
            ++rendered;
            http::Response out;
            out.status = 200;
            return out;
        };
        // The token is handed over directly, so no test has to set the environment variable named
        // above.
        if (with_token) exporter->token.emplace(kToken);
    }

    // Builds a new snapshot instead of changing the old one, so anyone still holding the earlier
    // pointer keeps an unchanged configuration.
    void publish(config::Config document) {
        auto snapshot = std::make_shared<config::Snapshot>();
        snapshot->config = std::make_shared<const config::Config>(std::move(document));
        published = std::move(snapshot);
    }

    // Published configurations are const; a test edits this copy and publishes it to make a change
    // count.
    config::Config current() const { return published->config->clone(); }
};

// The defaults describe a scrape that an exporter without a token answers with 200. Each with_
// method returns a changed copy and leaves the original alone, so a table row names only what
// differs.
struct Ask {
    std::string method = "GET";
    std::string target = "/metrics";
    // With nullopt the request carries no peer address at all, which the handler refuses with 403.
    std::optional<std::string> peer = "127.0.0.1:40000";
    std::vector<std::string> authorization;

    Ask with_method(std::string m) const {
        auto a = *this;
        a.method = std::move(m);
        return a;
    }
    Ask with_target(std::string t) const {
        auto a = *this;
        a.target = std::move(t);
        return a;
    }
    Ask with_peer(std::optional<std::string> p) const {
        auto a = *this;
        a.peer = std::move(p);
        return a;
    }
    Ask with_authorization(std::vector<std::string> v) const {
        auto a = *this;
        a.authorization = std::move(v);
        return a;
    }
};

// The method and peer texts are parsed and dereferenced without a check, so rows must use ones
// that parse. Each authorization entry becomes a header field of its own, which is how a row sends
// two.
http::Response ask(const Fixture& f, const Ask& a) {
    http::Request request;
    request.method = *http::Method::parse(a.method);
    request.target = a.target;
    if (a.peer) request.extensions.insert(server::PeerAddr{*net::parse_socket_address(*a.peer)});
    for (const auto& value : a.authorization) request.headers.append(http::Token::authorization, value);
    return prometheus::scrape(*f.exporter, request);
}

// Joins repeated fields with nothing between them: a missing header reads as "", and a doubled one
// as "BearerBearer", so comparing with "Bearer" also proves that it was sent once.
std::string header(const http::Response& response, http::Token token) {
    std::string out;
    for (const auto& field : response.headers) {
        if (field.is(token)) out += std::string(field.value);
    }
    return out;
}

TEST(Scrape, StepsInOrderWithoutToken) {
    // An absolute target counts by its path, but a query, even an empty one, makes it a different
    // target. A POST to another path gives 404 and not 405, so the path is judged before the
    // method.
    const struct {
        const char* name;
        Ask ask;
        std::uint16_t status;
    } cases[] = {
        {"the configured path", Ask(), 200},
        {"absolute form", Ask().with_target("http://127.0.0.1:9191/metrics"), 200},
        {"trailing slash", Ask().with_target("/metrics/"), 404},
        {"other case", Ask().with_target("/Metrics"), 404},
        {"a query", Ask().with_target("/metrics?x=1"), 404},
        {"an empty query", Ask().with_target("/metrics?"), 404},
        {"POST of another path", Ask().with_method("POST").with_target("/other"), 404},
        {"POST", Ask().with_method("POST"), 405},
        {"HEAD", Ask().with_method("HEAD"), 405},
        {"no peer", Ask().with_peer(std::nullopt), 403},
        {"outside the networks", Ask().with_peer("10.1.2.3:5"), 403},
        {"mapped loopback", Ask().with_peer("[::ffff:127.0.0.1]:5"), 200},
        {"IPv6 loopback", Ask().with_peer("[::1]:5"), 200},
        {"IPv6 elsewhere", Ask().with_peer("[2001:db8::1]:5"), 403},
    };
    for (const auto& c : cases) {
        // Made anew for each row so that the render count starts at zero.
        Fixture f(false);
        const auto response = ask(f, c.ask);
        EXPECT_EQ(response.status, c.status) << c.name;
        // A refused request must not cost a rendering.
        EXPECT_EQ(f.rendered, c.status == 200 ? 1 : 0) << c.name;
        if (c.status == 405) {
            EXPECT_EQ(header(response, http::Token::allow), "GET") << c.name;
        }
    }
}

TEST(Scrape, BearerToken) {
    const std::string good = "Bearer " + kToken;
    std::string last_byte_wrong = good;
    // Same length, different only in the final byte: the token ends in 't', so a comparison that
    // stops early would let this through.
    last_byte_wrong.back() = 'u';
    const struct {
        const char* name;
        Ask ask;
        std::uint16_t status;
    } cases[] = {
        {"exact header", Ask().with_authorization(std::vector<std::string>{good}), 200},
        {"no header", Ask(), 401},
        {"two headers", Ask().with_authorization(std::vector<std::string>{good, good}), 401},
        {"lower-case scheme", Ask().with_authorization(std::vector<std::string>{"bearer " + kToken}), 401},
        {"two spaces", Ask().with_authorization(std::vector<std::string>{"Bearer  " + kToken}), 401},
        {"last byte wrong", Ask().with_authorization(std::vector<std::string>{last_byte_wrong}), 401},
        {"shorter token", Ask().with_authorization(std::vector<std::string>{good.substr(0, good.size() - 1)}), 401},
        {"control byte", Ask().with_authorization(std::vector<std::string>{good + "\x01"}), 401},
        {"refused network before the token",
         Ask().with_peer("10.0.0.1:1").with_authorization(std::vector<std::string>{good}), 403},
    };
    // The header has to match byte for byte and occur exactly once; even two correct copies are
    // refused. A good token does not help a peer outside the allowed networks, which gets 403.
    for (const auto& c : cases) {
        Fixture f(true);
        const auto response = ask(f, c.ask);
        EXPECT_EQ(response.status, c.status) << c.name;
        if (c.status == 401) {
            EXPECT_EQ(header(response, http::Token::www_authenticate), "Bearer") << c.name;
            EXPECT_EQ(header(response, http::Token::cache_control), "no-store") << c.name;
        }
    }
}

TEST(Scrape, TrustedNetworkBypassAppliesFromTheNextSnapshot) {
    Fixture f(true);
    // The request carries no token, so the first answer is 401. After the publish the same request
    // from loopback passes, although the exporter still holds its token.
    EXPECT_EQ(ask(f, Ask()).status, 401);
    auto document = f.current();
    document.prometheus.allow_trusted_network_without_token = true;
    f.publish(std::move(document));
    EXPECT_EQ(ask(f, Ask()).status, 200);
}

TEST(Scrape, PublishedSectionChanges) {
    const struct {
        const char* name;
        // A plain function pointer is enough because the lambdas in the rows capture nothing.
        void (*change)(config::Config&);
        const char* target;
        std::uint16_t status;
    } cases[] = {
        {"new path answers", [](config::Config& d) { d.prometheus.path = "/prom"; }, "/prom", 200},
        {"old path is gone", [](config::Config& d) { d.prometheus.path = "/prom"; }, "/metrics", 404},
        {"networks narrowed", [](config::Config& d) { d.prometheus.allowed_cidrs = {"127.0.0.2/32"}; }, "/metrics",
         403},
        {"unparsable entry skipped",
         [](config::Config& d) { d.prometheus.allowed_cidrs = {"nonsense", "127.0.0.0/8"}; }, "/metrics", 200},
        {"disabled", [](config::Config& d) { d.prometheus.enabled = false; }, "/metrics", 404},
        {"moved", [](config::Config& d) { d.prometheus.listen.port = 9192; }, "/metrics", 404},
        {"token variable named", [](config::Config& d) { d.prometheus.bearer_token_env = "OTHER"; }, "/metrics", 404},
    };
    // Each row changes one thing in the published section while the startup section stays. A new
    // path or network list takes effect at once. A section that is switched off, names another
    // port or names a token variable gets 404, even on the right path.
    for (const auto& c : cases) {
        Fixture f(false);
        auto document = f.current();
        c.change(document);
        f.publish(std::move(document));
        EXPECT_EQ(ask(f, Ask().with_target(c.target)).status, c.status) << c.name;
    }
}

TEST(Scrape, BusyWhileEveryPermitIsTaken) {
    Fixture f(false);
    std::vector<base::Semaphore::Permit> held;
    // Takes every permit there is. The results are dereferenced unchecked, so nothing else may
    // hold a permit at this point.
    for (std::size_t i = 0; i < prometheus::kScrapePermits; ++i) held.push_back(*f.exporter->permits->try_acquire());
    const auto busy = ask(f, Ask());
    EXPECT_EQ(busy.status, 429);
    EXPECT_EQ(f.rendered, 0);
    // Refusals before the permit step take none.
    EXPECT_EQ(ask(f, Ask().with_target("/x")).status, 404);
    // Destroying one held permit frees a single place, so both scrapes below have to go through it
    // in turn.
    held.pop_back();
    EXPECT_EQ(ask(f, Ask()).status, 200);
    // The permit of an answered scrape is back.
    EXPECT_EQ(ask(f, Ask()).status, 200);
}

}  // namespace
