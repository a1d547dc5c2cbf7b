/*
 * Checks that compiling a validated 404 host carries its id, page and protocol flags over and
 * takes the given listeners as its bindings.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/not_found/host.h"

namespace {

TEST(NotFoundCompile, CopiesPageFlagsAndBindings) {
    vhost::Listener tls;
    tls.address = net::parse_socket_address("127.0.0.1:8443").value();
    tls.tls = true;
    not_found::Host host;
    host.id = "edge";
    host.name = "Edge";
    host.frontend = {{"edge.test"}, {"tls"}};
    host.certificate_id = "c";
    host.http3_enabled = false;
    host.page = pages::Page{.kind = pages::Kind::builtin, .status = {}, .html = {}};
    // Must run before compile(): it fills the missing page status with 404, which the compiled
    // page is then expected to hold.
    ASSERT_TRUE(host.validate());
    const not_found::CompiledHost compiled = not_found::compile(host, {tls});
    EXPECT_EQ(compiled.id, "edge");
    EXPECT_EQ(compiled.bindings, std::vector<vhost::Listener>{tls});
    // The validated page: its status is always present.
    EXPECT_EQ(compiled.page, (pages::Page{.kind = pages::Kind::builtin, .status = 404, .html = {}}));
    EXPECT_TRUE(compiled.http2_enabled);
    EXPECT_FALSE(compiled.http3_enabled);
}

}  // namespace
