/*
 * Checks the rules for a 404 host: the limits on id, name, hostnames and listeners, which page
 * statuses are allowed, and the message for each refusal. Each table row starts from one valid
 * host and applies one change, so the message can be traced to that change. Validation also
 * rewrites the host, trimming names, normalising hostnames and filling in a missing status, and a
 * separate test covers those effects.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "model/not_found/host.h"
#include "support/numbered.h"

namespace {

using not_found::Host;
using pages::Kind;

Host valid_host() {
    Host host;
    host.id = "edge";
    host.frontend.hosts = {"edge.test"};
    host.frontend.listener_ids = {"http"};
    return host;
}

// Takes the host by value because validate() changes the object it checks; the caller's host stays
// as it was. An empty string means that validation passed.
std::string message_of(Host host) {
    auto status = host.validate();
    return status ? std::string() : status.error().joined();
}

// An empty status leaves the page without one, which validation later turns into 404.
void set_page(Host& host, Kind kind, std::optional<std::uint16_t> status, std::string html = {}) {
    host.page = pages::Page{.kind = kind, .status = status, .html = std::move(html)};
}

// One change to a valid host, with the message it must cause; an empty message means that the host
// must still pass.
struct Case {
    const char* name;
    std::function<void(Host&)> change;
    std::string message;
};

TEST(NotFoundHostValidation, EveryLimitAndMessage) {
    // Hostnames are compared after normalising, so "Shop.TEST." and "shop.test" count as a repeat.
    // The general page checks run before the 404 host's own status rule: html with 205 gets the
    // empty-page message, while empty with 204 passes those checks and is then refused as an
    // unsupported code. Built-in pages allow fewer codes than html, since 500 passes for html
    // alone. The size limit is 32 * 1024 = 32768 bytes, so 32769 fails even on a welcome page.
    const std::vector<Case> cases = {
        {"valid with defaults", [](Host&) {}, ""},
        {"id with - and _", [](Host& h) { h.id = "edge-1_b"; }, ""},
        {"id with a dot", [](Host& h) { h.id = "edge.1"; }, "invalid 404 host id"},
        {"empty id", [](Host& h) { h.id = ""; }, "invalid 404 host id"},
        {"id of 64 bytes", [](Host& h) { h.id = std::string(64, 'e'); }, ""},
        {"id of 65 bytes", [](Host& h) { h.id = std::string(65, 'e'); }, "invalid 404 host id"},
        {"id with a non-ASCII letter", [](Host& h) { h.id = "\xc3\xa9"; }, "invalid 404 host id"},
        {"name of 96 bytes after trimming", [](Host& h) { h.name = "  " + std::string(96, 'n') + " "; }, ""},
        {"name of 97 bytes after trimming", [](Host& h) { h.name = std::string(97, 'n'); },
         "404 host name must be 1..96 bytes without controls"},
        {"name with a tab", [](Host& h) { h.name = "a\tb"; }, "404 host name must be 1..96 bytes without controls"},
        {"name with U+0085",
         [](Host& h) {
             // The literal is split because a \x escape takes every hex digit that follows, and b
             // is one. Joined, it would be read as \x85b, which does not fit a char.
             h.name =
                 "a\xc2\x85"
                 "b";
         },
         "404 host name must be 1..96 bytes without controls"},
        {"no hostnames", [](Host& h) { h.frontend.hosts.clear(); }, "404 host requires 1..16 hostnames"},
        {"16 hostnames", [](Host& h) { h.frontend.hosts = support::numbered("h", 16); }, ""},
        {"17 hostnames", [](Host& h) { h.frontend.hosts = support::numbered("h", 17); },
         "404 host requires 1..16 hostnames"},
        {"repeat after normalising", [](Host& h) { h.frontend.hosts = {"Shop.TEST.", "shop.test"}; },
         "duplicate 404 hostname"},
        {"wildcard", [](Host& h) { h.frontend.hosts = {"*.shop.test"}; }, ""},
        {"wildcard on a single label", [](Host& h) { h.frontend.hosts = {"*.test"}; },
         "wildcard hostname requires a DNS suffix such as *.example.com"},
        {"wildcard in the middle", [](Host& h) { h.frontend.hosts = {"a.*.shop.test"}; },
         "wildcard hostname allows only one leading *."},
        {"no listeners", [](Host& h) { h.frontend.listener_ids.clear(); }, "404 host requires 1..16 named listeners"},
        {"16 listeners", [](Host& h) { h.frontend.listener_ids = support::numbered("l", 16); }, ""},
        {"17 listeners", [](Host& h) { h.frontend.listener_ids = support::numbered("l", 17); },
         "404 host requires 1..16 named listeners"},
        {"builtin 503", [](Host& h) { set_page(h, Kind::builtin, 503); }, ""},
        {"builtin 500", [](Host& h) { set_page(h, Kind::builtin, 500); },
         "application-style 404 host status must use a built-in error template"},
        {"builtin 400", [](Host& h) { set_page(h, Kind::builtin, 400); },
         "application-style 404 host status must use a built-in error template"},
        {"html 500", [](Host& h) { set_page(h, Kind::html, 500, "<p>down</p>"); }, ""},
        {"html 200", [](Host& h) { set_page(h, Kind::html, 200, "<p>ok</p>"); },
         "404 host status must use a supported error code"},
        {"html 410", [](Host& h) { set_page(h, Kind::html, 410, "<p>gone</p>"); },
         "404 host status must use a supported error code"},
        {"empty 204", [](Host& h) { set_page(h, Kind::empty, 204); },
         "404 host status must use a supported error code"},
        {"html 205 fails as a local response", [](Host& h) { set_page(h, Kind::html, 205, "x"); },
         "204, 205 and 304 require an empty page"},
        {"blank html fails as a local response", [](Host& h) { set_page(h, Kind::html, 404, "  "); },
         "HTML page cannot be blank; use empty mode"},
        {"status 600", [](Host& h) { set_page(h, Kind::welcome, 600); }, "local response status must be 200..599"},
        {"html over 32 KiB", [](Host& h) { set_page(h, Kind::welcome, 404, std::string(32769, 'x')); },
         "custom page HTML exceeds 32 KiB"},
        {"page without status gets 404", [](Host& h) { set_page(h, Kind::builtin, {}); }, ""},
    };
    for (const auto& c : cases) {
        // A fresh host for each row keeps one change from leaking into the next.
        Host host = valid_host();
        c.change(host);
        EXPECT_EQ(message_of(host), c.message) << c.name;
    }
}

TEST(NotFoundHostValidation, NormalisesInPlace) {
    Host blank = valid_host();
    // A name that is blank after trimming is not refused but replaced by the id, hence "edge"
    // below.
    blank.name = "   ";
    // Normalising lowers the case and drops the trailing dot.
    blank.frontend.hosts = {"Edge.TEST."};
    blank.page = pages::Page{};  // an empty page object: no status
    ASSERT_TRUE(blank.validate());
    EXPECT_EQ(blank.name, "edge");
    EXPECT_EQ(blank.frontend.hosts, std::vector<std::string>{"edge.test"});
    EXPECT_EQ(blank.page.status, 404);

    Host padded = valid_host();
    padded.name = "  Edge  ";
    ASSERT_TRUE(padded.validate());
    EXPECT_EQ(padded.name, "Edge");
}

// A host without a page setting already has status 404, unlike a bare Page{}, whose status stays
// unset until validation.
TEST(NotFoundHostValidation, DefaultPageIsWelcome404) {
    const Host host;
    EXPECT_EQ(host.page.kind, Kind::welcome);
    EXPECT_EQ(host.page.status, 404);
    EXPECT_EQ(host.page.html, "");
    EXPECT_TRUE(host.enabled);
    EXPECT_TRUE(host.http2_enabled);
    EXPECT_TRUE(host.http3_enabled);
    EXPECT_FALSE(host.certificate_id);
}

}  // namespace
