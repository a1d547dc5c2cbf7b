#include <gtest/gtest.h>

#include <string>

#include "config/compile.h"
#include "config/validation_services.h"
#include "fixtures.h"
#include "model/config/document.h"
#include "tls/choose.h"
#include "tls/compile.h"
#include "tls/generate.h"

namespace fs = std::filesystem;
using namespace tls_test;

namespace {

// The extra text is pasted in raw before the closing brace, so it must be empty or start with a
// comma. The listener id has to match the endpoint declared in the test's configuration.
std::string vhost(const std::string& id, const std::string& host, const std::string& extra = "") {
    return R"({"id":")" + id + R"(","frontend":{"hosts":[")" + host + R"("],"listener_ids":["secure"]},)" +
           R"("backends":[{"id":"a","url":"http://127.0.0.1:3000","allow_private":true}],)" +
           R"("load_balancing":{"health_check":{"mode":"off"}})" + extra + "}";
}

// Meant for literals that parse, since the result is dereferenced unchecked.
net::SocketAddress address(const char* text) { return *net::parse_socket_address(text); }

class Choose : public ::testing::Test {
protected:
    // A failed assertion here makes GoogleTest skip the test body, so compile does not run without
    // a default pair.
    void SetUp() override { ASSERT_TRUE(tls::initialize_default(certs)); }

    // Gives null after recording a failure if the text does not compile, so callers assert the
    // snapshot before using it.
    std::shared_ptr<const config::Snapshot> compile(const std::string& text, bool with_certs = true) {
        auto document = config::Config::deserialize(text);
        EXPECT_TRUE(document);
        config::ValidationPolicy policy;
        if (with_certs) policy.certificate_dir = certs;
        policy.proxy_listen = address("127.0.0.1:8080");
        policy.admin_listen = address("127.0.0.1:9090");
        const config::ValidationOnlyServices stand_ins;
        const tls::Builder certificates;
        config::CompileServices services = stand_ins.services();
        services.tls = &certificates;
        auto snapshot = config::compile_with_active(std::move(*document), 1, policy, {policy.proxy_listen, {}}, nullptr,
                                                    {}, services);
        EXPECT_TRUE(snapshot) << (snapshot ? "" : snapshot.error().joined());
        return snapshot ? *snapshot : nullptr;
    }

    TempDir root;
    // Declared after root because its initializer uses root's path, and members are initialized in
    // declaration order.
    fs::path certs = root.path() / "certs";
};

TEST_F(Choose, ConfigurationTable) {
    const auto snapshot = compile(
        R"({"listeners":{"endpoints":[{"id":"secure","name":"S","binding":{"address":"127.0.0.1:8443","tls":true}}]},)"
        R"("vhosts":[)" +
        vhost("both", "a.shop.test") + "," + vhost("one", "b.shop.test", R"(,"http2_enabled":false)") + "]}");
    ASSERT_TRUE(snapshot);
    const auto local = address("127.0.0.1:8443");
    const auto main = std::static_pointer_cast<const tls::State>(snapshot->tls)->main();
    const auto http1 = std::static_pointer_cast<const tls::ServerConfig>(snapshot->tls_http1);
    const auto* both = snapshot->frontend("a.shop.test", local, true);
    const auto* one = snapshot->frontend("b.shop.test", local, true);
    // Stops the test before the table dereferences either frontend.
    ASSERT_TRUE(both && one && main && http1);
    auto config = [](const std::shared_ptr<const config::TlsServerConfigHandle>& h) {
        return std::static_pointer_cast<const tls::ServerConfig>(h);
    };
    struct Case {
        const char* name;
        std::optional<std::string_view> sni;
        net::SocketAddress local;
        bool listener_http2;
        std::shared_ptr<const tls::ServerConfig> expected;
    };
    // Matching ignores case and a trailing dot. The shared configurations serve names that are
    // absent, unknown or malformed, and also a known name on a socket its vhost is not bound to.
    // HTTP/2 needs consent from both sides: b.shop.test gets its HTTP/1.1 configuration even on an
    // HTTP/2 listener.
    const std::vector<Case> cases{
        {"no SNI, HTTP/1.1 listener", std::nullopt, local, false, http1},
        {"no SNI, HTTP/2 listener", std::nullopt, local, true, main},
        {"vhost with HTTP/2", "A.Shop.Test.", local, true, config(both->tls)},
        {"vhost, HTTP/1.1 listener", "a.shop.test", local, false, config(both->tls_http1)},
        {"vhost without HTTP/2", "b.shop.test", local, true, config(one->tls_http1)},
        {"unknown name", "c.shop.test", local, true, main},
        {"unknown name, HTTP/1.1 listener", "c.shop.test", local, false, http1},
        {"refused name", "bad_name.test", local, false, http1},
        {"other socket", "a.shop.test", address("127.0.0.2:8443"), false, http1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tls::choose_server_config(*snapshot, c.sni, c.local, c.listener_http2), c.expected) << c.name;
    }
    // Gives the pointer comparisons their meaning: the expected configurations really differ in
    // what they offer.
    EXPECT_TRUE(main->offers_http2());
    EXPECT_FALSE(http1->offers_http2());
    EXPECT_TRUE(config(both->tls)->offers_http2());
}

TEST_F(Choose, NoTlsStateMeansNoConfiguration) {
    const auto snapshot = compile("{}", false);
    ASSERT_TRUE(snapshot);
    EXPECT_FALSE(snapshot->tls);
    EXPECT_EQ(tls::choose_server_config(*snapshot, "a.test", address("127.0.0.1:8443"), true), nullptr);
}

}  // namespace
