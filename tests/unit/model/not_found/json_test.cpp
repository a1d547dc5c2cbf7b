/*
 * Fixes the JSON form of a 404 host: the documents that read, the exact refusals, the written text
 * and the round trip between them. A minimal host with just an id and a frontend is the base, and
 * tests change single members of it. Limits are not applied while reading, so empty host and
 * listener lists are accepted here and left to validation.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/write.h"
#include "model/not_found/host.h"
#include "support/json_flavours.h"

namespace {

using json_flavours::expect_reads;
using json_flavours::expect_refused;
using json_flavours::expect_round_trip;
using not_found::Host;
using pages::Kind;

const std::string kFrontend = R"("frontend":{"hosts":["edge.test"],"listener_ids":["http"]})";

Host minimal() {
    Host host;
    host.id = "edge";
    host.frontend = {{"edge.test"}, {"http"}};
    return host;
}

TEST(NotFoundHostJson, Reads) {
    // Only id and frontend: the page is the welcome page with status 404.
    expect_reads(R"({"id":"edge",)" + kFrontend + "}", minimal());
    // The list form follows the order in which the struct is written. The last two elements,
    // certificate_id and page, may be left off and then keep their defaults.
    expect_reads(R"(["edge","",true,true,true,[["edge.test"],["http"]]])", minimal());

    // A page object without keys has no status (validation gives it 404 later).
    Host empty_page = minimal();
    empty_page.page = pages::Page{};
    expect_reads(R"({"id":"edge",)" + kFrontend + R"(,"page":{}})", empty_page);

    Host full = minimal();
    full.name = "Edge";
    full.enabled = false;
    full.http2_enabled = false;
    full.certificate_id = "c";
    full.page = pages::Page{.kind = Kind::html, .status = 503, .html = "<p>x</p>"};
    expect_reads(R"({"page":{"kind":"html","status":503,"html":"<p>x</p>"},"certificate_id":"c",)" + kFrontend +
                     R"(,"http2_enabled":false,"enabled":false,"name":"Edge","id":"edge"})",
                 full);
    // An explicit null equals a missing key for certificate_id, whereas enabled and page refuse
    // null below.
    expect_reads(R"({"id":"edge",)" + kFrontend + R"(,"certificate_id":null})", minimal());
}

TEST(NotFoundHostJson, Refusals) {
    const std::string keys =
        "`id`, `name`, `enabled`, `http2_enabled`, `http3_enabled`, `frontend`, `certificate_id`, `page`";
    expect_refused<Host>("{}", "missing field `id`");
    expect_refused<Host>(R"({"id":"edge"})", "missing field `frontend`");
    expect_refused<Host>(R"({"id":"edge",)" + kFrontend + R"(,"pages":{}})",
                         "unknown field `pages`, expected one of " + keys, "pages");
    expect_refused<Host>(R"({"id":"edge",)" + kFrontend + R"(,"enabled":null})",
                         "invalid type: null, expected a boolean", "enabled");
    expect_refused<Host>(R"({"id":"edge",)" + kFrontend + R"(,"page":null})",
                         "invalid type: null, expected struct Page", "page");
    expect_refused<Host>(R"({"id":"edge",)" + kFrontend + R"(,"page":{"kind":"custom"}})",
                         "unknown variant `custom`, expected one of `welcome`, `empty`, `html`, `builtin`",
                         "page.kind");
    expect_refused<Host>(R"({"id":"edge","frontend":{"hosts":["a"]}})", "missing field `listener_ids`", "frontend");
    // The 5 is not the length of the input, which has one element. It is the index of frontend,
    // counted from 0: elements 1 to 4 have defaults, so frontend is the first one that cannot be
    // filled in.
    expect_refused<Host>(R"(["edge"])", "invalid length 5, expected struct Host with 8 elements");
    expect_refused<Host>(R"(["edge","",true,true,true,[[],[]],null,{},1])", "trailing characters", "",
                         "invalid length 9, expected fewer elements in array");
    expect_refused<Host>("7", "invalid type: integer `7`, expected struct Host");

    auto in_document =
        json::parse_tracked<std::vector<Host>>("[{\"id\":\"a\",\"frontend\":[[],[]]},\n{\"id\":\"b\",\"frontend\":7}]");
    ASSERT_FALSE(in_document);
    EXPECT_EQ(in_document.error().text(),
              "[1].frontend: invalid type: integer `7`, expected struct Frontend at line 2 column 22");
}

TEST(NotFoundHostJson, Writers) {
    // An unset certificate_id is left out of the text altogether.
    EXPECT_EQ(json::to_compact(minimal()),
              R"({"id":"edge","name":"","enabled":true,"http2_enabled":true,"http3_enabled":true,)"
              R"("frontend":{"hosts":["edge.test"],"listener_ids":["http"]},)"
              R"("page":{"kind":"welcome","status":404,"html":""}})");
    Host host = minimal();
    // An empty string still counts as set and is written, unlike an unset value.
    host.certificate_id = "";
    host.page.status.reset();
    EXPECT_EQ(json::to_compact(host),
              R"({"id":"edge","name":"","enabled":true,"http2_enabled":true,"http3_enabled":true,)"
              R"("frontend":{"hosts":["edge.test"],"listener_ids":["http"]},"certificate_id":"",)"
              R"("page":{"kind":"welcome","status":null,"html":""}})");
}

TEST(NotFoundHostJson, RoundTrips) {
    expect_round_trip(minimal());
    Host host = minimal();
    host.name = "x\ty";
    host.http3_enabled = false;
    host.certificate_id = "cert";
    // The unset status is written as null and must come back unset, not as the 404 that a host
    // without a page key gets.
    host.page = pages::Page{.kind = Kind::builtin, .status = {}, .html = "\u2028"};
    expect_round_trip(host);
    expect_round_trip(std::vector<Host>{host, minimal()});
}

}  // namespace
