// The built-in page texts, byte for byte where a fixture holds them.

#include "pages/builtin.h"

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Binary mode keeps line ends untranslated, which the byte-for-byte comparisons need. A file that
// cannot be opened gives an empty string, not an error, so a wrong fixture path shows up as a
// mismatch in the caller.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(ZG_PAGES_FIXTURES) + "/" + name, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(BuiltinPages, NotFoundTemplateIsTheLayoutByteForByte) {
    EXPECT_EQ(pages::error_template(404), fixture("404.html"));
}

// Every template is the 404 page's layout with its own three texts, and only the 404 page ends
// with a line feed.
TEST(BuiltinPages, TemplatesShareTheLayout) {
    // The 404 fixture serves as the mould: the expected text of each other page is built from it,
    // so a layout change in one template alone fails here.
    const std::string layout = fixture("404.html");
    const auto fill = [&](std::string title, std::string heading, std::string message) {
        // Drops the last byte, the line feed that only the 404 page ends with.
        std::string out = layout.substr(0, layout.size() - 1);
        // Replaces the first match only. If the text is not in the layout, find returns npos and
        // replace throws std::out_of_range, so a fixture that no longer fits fails the test
        // instead of passing unchanged.
        const auto put = [&](const std::string& from, const std::string& to) {
            out.replace(out.find(from), from.size(), to);
        };
        // The words "404 - Not found" stand in both the title and the heading, so each search text
        // includes its tags to hit the right one.
        put("<title>404 - Not found - ZelGate</title>", "<title>" + title + "</title>");
        put("<h1>404 - Not found</h1>", "<h1>" + heading + "</h1>");
        put("<p>The requested resource was not found.</p>", "<p>" + message + "</p>");
        return out;
    };
    EXPECT_EQ(pages::welcome_document(),
              fill("ZelGate", "ZelGate is running.",
                   "This address has no application configured. Contact the administrator for access."));
    EXPECT_EQ(pages::error_template(401),
              fill("401 - Authentication required - ZelGate", "401 - Authentication required",
                   "Authentication is required to access this resource."));
    EXPECT_EQ(pages::error_template(403), fill("403 - Access denied - ZelGate", "403 - Access denied",
                                               "This request is not permitted by the site's access policy."));
    EXPECT_EQ(pages::error_template(429),
              fill("429 - Too many requests - ZelGate", "429 - Too many requests",
                   "The request rate limit was exceeded. Please try again after the indicated delay."));
    EXPECT_EQ(pages::error_template(503),
              fill("503 - Service unavailable - ZelGate", "503 - Service unavailable",
                   "The upstream service is temporarily unavailable. Please try again shortly."));
    EXPECT_EQ(pages::error_template(504),
              fill("504 - Gateway timeout - ZelGate", "504 - Gateway timeout",
                   "The upstream service did not respond in time. Please try again shortly."));
    // An empty text means that the status has no template of its own. BodyAndSizeAgree relies on
    // the same sign to choose between template and generated page.
    for (const int status : {200, 400, 500, 502}) EXPECT_TRUE(pages::error_template(status).empty()) << status;
}

TEST(BuiltinPages, GeneratedPageNamesCodeAndReason) {
    // Compared as a whole, so that any change to the markup or style is noticed; the two searches
    // after it only look at how the code and reason are filled in.
    const std::string page500 = pages::generated_page(500);
    EXPECT_EQ(page500,
              "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
              "content=\"width=device-width,initial-scale=1\"><title>500 Internal Server Error</title><style>body{"
              "font-family:system-ui,sans-serif;max-width:42rem;margin:12vh auto;padding:0 1.5rem;color:#1f2937}h1{"
              "font-size:4rem;margin:0}p{font-size:1.1rem;color:#4b5563}</style></head><body><h1>500</h1><p>Internal "
              "Server Error</p><p>ZelGate</p></body></html>");
    EXPECT_NE(pages::generated_page(299).find("<title>299 Application response</title>"), std::string::npos);
    EXPECT_NE(pages::generated_page(413).find("<p>Payload Too Large</p>"), std::string::npos);
}

TEST(BuiltinPages, GeneratedReasonPhrases) {
    // Codes without a standard phrase, here 299 and 599, get the same fallback text in the title
    // and in the paragraph.
    const std::vector<std::pair<int, std::string>> cases = {
        {200, "OK"},          {400, "Bad Request"},          {408, "Request Timeout"},
        {410, "Gone"},        {413, "Payload Too Large"},    {500, "Internal Server Error"},
        {502, "Bad Gateway"}, {299, "Application response"}, {599, "Application response"},
    };
    for (const auto& [status, reason] : cases) {
        // The table keeps plain int for easy printing, and the page function takes 16 bits; the
        // codes listed all fit.
        const std::string page = pages::generated_page(static_cast<std::uint16_t>(status));
        const std::string code = std::to_string(status);
        EXPECT_NE(page.find("<title>" + code + " " + reason + "</title>"), std::string::npos) << status;
        EXPECT_NE(page.find("<h1>" + code + "</h1><p>" + reason + "</p>"), std::string::npos) << status;
    }
}

TEST(BuiltinPages, BodyAndSizeAgree) {
    // Covers both sources of a page: 401 and 404 have templates, while 500 and 299 are generated.
    // The size is asked for separately from the text, so the two must agree to the byte or a
    // length taken from it would be wrong.
    for (const int status : {401, 404, 500, 299}) {
        const auto s = static_cast<std::uint16_t>(status);
        const std::string expected =
            pages::error_template(s).empty() ? pages::generated_page(s) : std::string(pages::error_template(s));
        EXPECT_EQ(pages::builtin_error_page_size(s), expected.size()) << status;
    }
}

}  // namespace
