/*
 * Pins the rules a page must meet after it has been read, by comparing the message of each
 * validation result with the expected text. A single page is judged in two ways, as part of a page
 * set and as a local response, and the two differ mainly in the statuses they accept. Further
 * tests cover the map of error pages, and then the whole sets, which check that map before their
 * own pages. Many inputs break two rules at once, so that the expected message also fixes the
 * order of the checks.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/pages/page.h"

namespace {

using pages::Kind;
using pages::Page;

// "" means success.
std::string message_of(const base::Status& status) { return status ? std::string() : status.error().message(); }

// The status has no default here, so each call says whether there is one; {} stands for none.
Page page(Kind kind, std::optional<std::uint16_t> status, std::string html = {}) {
    return Page{.kind = kind, .status = status, .html = std::move(html)};
}

// One page with the outcome of both checks. An empty string means success, as in message_of.
struct PageCase {
    const char* name;
    Page page;
    const char* page_set;        // Page::validate
    const char* local_response;  // Page::validate_local_response
};

TEST(PageValidation, PageSetAndLocalResponseRules) {
    // A body of exactly the permitted size; one appended byte takes it over the limit.
    const std::string limit(pages::kMaxHtmlBytes, 'x');
    // The checks run in the order size, status, blankness. Status 201 with empty html shows the
    // split: a page set stops at the unsupported status, while a local response takes anything in
    // 200..599 and so goes on to the blank text. Statuses 204, 205 and 304 need the empty kind in
    // a local response; a page set knows 204 alone of these and refuses the other two outright.
    // Blank text, Unicode spaces included, matters only for the html kind.
    const std::vector<PageCase> cases = {
        {"default page", Page{}, "", ""},
        {"html at the size limit", page(Kind::welcome, {}, limit), "", ""},
        {"html one byte over, any kind", page(Kind::welcome, {}, limit + "x"), "custom page HTML exceeds 32 KiB",
         "custom page HTML exceeds 32 KiB"},
        {"size checked before status", page(Kind::html, 999, limit + "x"), "custom page HTML exceeds 32 KiB",
         "custom page HTML exceeds 32 KiB"},
        {"410 may be carried", page(Kind::builtin, 410), "", ""},
        {"200", page(Kind::welcome, 200), "", ""},
        {"204 with empty", page(Kind::empty, 204), "", ""},
        {"204 with html", page(Kind::html, 204, "<p>x</p>"), "204 requires an empty page",
         "204, 205 and 304 require an empty page"},
        {"205 with empty", page(Kind::empty, 205), "unsupported custom page status", ""},
        {"205 with builtin", page(Kind::builtin, 205), "unsupported custom page status",
         "204, 205 and 304 require an empty page"},
        {"304 with welcome", page(Kind::welcome, 304), "unsupported custom page status",
         "204, 205 and 304 require an empty page"},
        {"299", page(Kind::builtin, 299), "unsupported custom page status", ""},
        {"199", page(Kind::builtin, 199), "unsupported custom page status", "local response status must be 200..599"},
        {"599", page(Kind::builtin, 599), "unsupported custom page status", ""},
        {"600", page(Kind::builtin, 600), "unsupported custom page status", "local response status must be 200..599"},
        {"0", page(Kind::builtin, 0), "unsupported custom page status", "local response status must be 200..599"},
        {"blank html", page(Kind::html, {}, "   \n"), "HTML page cannot be blank; use empty mode",
         "HTML page cannot be blank; use empty mode"},
        {"blank html with Unicode space", page(Kind::html, 500, "\u00a0\u2003"),
         "HTML page cannot be blank; use empty mode", "HTML page cannot be blank; use empty mode"},
        {"blank text on another kind", page(Kind::builtin, 404, " "), "", ""},
        {"status checked before blankness", page(Kind::html, 201, ""), "unsupported custom page status",
         "HTML page cannot be blank; use empty mode"},
    };
    // Both checks run on the same page even if the first fails, and the case name tells which row
    // is meant.
    for (const auto& c : cases) {
        EXPECT_EQ(message_of(c.page.validate()), c.page_set) << c.name;
        EXPECT_EQ(message_of(c.page.validate_local_response()), c.local_response) << c.name;
    }
}

TEST(PageValidation, ErrorMapLimitsAndCodes) {
    pages::ErrorPages errors;
    // These eleven codes are all accepted as keys, and together they also reach the largest
    // permitted count.
    for (std::uint16_t code : {400, 401, 403, 404, 408, 413, 429, 500, 502, 503, 504}) errors[code] = Page{};
    EXPECT_TRUE(pages::validate_errors(errors));

    // A twelfth entry fails on the count before any code is looked at.
    auto twelve = errors;
    twelve[410] = Page{};
    EXPECT_EQ(message_of(pages::validate_errors(twelve)), "too many custom error pages");

    // As a key 410 is refused, although a page may carry 410 as its own status.
    EXPECT_EQ(message_of(pages::validate_errors({{410, Page{}}})), "unsupported error page code");
    EXPECT_EQ(message_of(pages::validate_errors({{0, Page{}}})), "unsupported error page code");
    // The page's own status is not compared with its key.
    EXPECT_TRUE(pages::validate_errors({{404, page(Kind::html, 200, "<p>ok</p>")}}));
    // Entries are checked in ascending code order.
    EXPECT_EQ(message_of(pages::validate_errors({{503, page(Kind::html, {}, "")}, {404, page(Kind::builtin, 299)}})),
              "unsupported custom page status");
}

TEST(PageValidation, PageSetsCheckErrorsFirst) {
    pages::VhostPages vhost;
    // Both the response and the error map are broken here. The map is reported first; each
    // following step removes the fault just reported so that the next one shows.
    vhost.response = page(Kind::html, {}, " ");
    vhost.errors[410] = Page{};
    EXPECT_EQ(message_of(vhost.validate()), "unsupported error page code");
    vhost.errors.clear();
    EXPECT_EQ(message_of(vhost.validate()), "HTML page cannot be blank; use empty mode");
    vhost.response.reset();
    // A redirect status is not among those a page set supports.
    vhost.fallback = page(Kind::builtin, 302);
    EXPECT_EQ(message_of(vhost.validate()), "unsupported custom page status");

    pages::GlobalPages global;
    // The unknown_host page is filled first, yet the fault in direct_ip is reported first: the
    // order is that of the checks, not of the assignments.
    global.unknown_host = page(Kind::html, 204, "x");
    global.direct_ip = page(Kind::builtin, 201);
    EXPECT_EQ(message_of(global.validate()), "unsupported custom page status");
    global.direct_ip.reset();
    EXPECT_EQ(message_of(global.validate()), "204 requires an empty page");
    // A set without any pages is valid.
    EXPECT_TRUE(pages::GlobalPages{}.validate());
}

TEST(PageValidation, VhostPagesCloneIsDeep) {
    pages::VhostPages original;
    original.fallback = page(Kind::html, 404, "<p>gone</p>");
    original.errors[503] = page(Kind::builtin, {});
    pages::VhostPages copy = original.clone();
    // Changes go into a nested string and into a map entry. A copy that shared either with its
    // source would alter the original too.
    copy.fallback->html = "changed";
    copy.errors[503].kind = Kind::empty;
    EXPECT_EQ(original.fallback->html, "<p>gone</p>");
    EXPECT_EQ(original.errors[503].kind, Kind::builtin);
}

}  // namespace
