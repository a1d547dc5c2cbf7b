/*
 * Holds the built-in page texts as compile-time constants and formats a page at run time for any
 * other status. Macros paste the shared layout around each page's texts by joining adjacent string
 * literals. `error_template` picks a constant by status and returns an empty view when there is
 * none. The body and size functions both branch on that emptiness, so a body and its stated length
 * come from the same choice.
 */
#include "pages/builtin.h"

#include <fmt/format.h>

#include "http/status.h"

namespace pages {
namespace {

// The shared layout, cut around its three texts: TITLE, HEADING and MESSAGE.
#define ZG_PAGE_HEAD                                                                \
    "<!doctype html>\n"                                                             \
    "<html lang=\"en\">\n"                                                          \
    "\n"                                                                            \
    "<head>\n"                                                                      \
    "    <meta charset=\"utf-8\">\n"                                                \
    "    <meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n" \
    "    <title>"
// The braces are plain CSS here because this text never passes through fmt, unlike the style in
// `generated_page`.
#define ZG_PAGE_BEFORE_HEADING                           \
    "</title>\n"                                         \
    "    <style>\n"                                      \
    "        body {\n"                                   \
    "            margin: 12vh auto;\n"                   \
    "            padding: 24px;\n"                       \
    "            max-width: 620px;\n"                    \
    "            background: #131615;\n"                 \
    "            color: #e5e9e6;\n"                      \
    "            font: 15px/1.6 system-ui, sans-serif\n" \
    "        }\n"                                        \
    "\n"                                                 \
    "        h1 {\n"                                     \
    "            font-size: 24px;\n"                     \
    "            margin: 0 0 8px\n"                      \
    "        }\n"                                        \
    "\n"                                                 \
    "        p {\n"                                      \
    "            margin: 0;\n"                           \
    "            color: #b9c3bc\n"                       \
    "        }\n"                                        \
    "    </style>\n"                                     \
    "</head>\n"                                          \
    "\n"                                                 \
    "<body>\n"                                           \
    "    <main>\n"                                       \
    "        <h1>"
#define ZG_PAGE_BEFORE_MESSAGE \
    "</h1>\n"                  \
    "        <p>"
// Stops right after `</html>`, so a page that is to end with a line feed adds one behind the
// macro.
#define ZG_PAGE_TAIL \
    "</p>\n"         \
    "    </main>\n"  \
    "</body>\n"      \
    "\n"             \
    "</html>"

// The arguments must be string literals, since only the joining of adjacent literals holds the
// pieces together. They land in the HTML unescaped, so a `<` or `&` in a text has to be written as
// an entity.
#define ZG_PAGE(title, heading, message) \
    ZG_PAGE_HEAD title ZG_PAGE_BEFORE_HEADING heading ZG_PAGE_BEFORE_MESSAGE message ZG_PAGE_TAIL

// The view covers a literal, which lives as long as the program; that is what lets a response body
// point at it without a copy.
constexpr std::string_view kWelcome =
    ZG_PAGE("ZelGate", "ZelGate is running.",
            "This address has no application configured. Contact the administrator for access.");
constexpr std::string_view kPage401 =
    ZG_PAGE("401 - Authentication required - ZelGate", "401 - Authentication required",
            "Authentication is required to access this resource.");
constexpr std::string_view kPage403 = ZG_PAGE("403 - Access denied - ZelGate", "403 - Access denied",
                                              "This request is not permitted by the site's access policy.");
// The extra literal joins the same constant, so its line feed is counted in
// `builtin_error_page_size` too.
constexpr std::string_view kPage404 =
    ZG_PAGE("404 - Not found - ZelGate", "404 - Not found", "The requested resource was not found.") "\n";
constexpr std::string_view kPage429 =
    ZG_PAGE("429 - Too many requests - ZelGate", "429 - Too many requests",
            "The request rate limit was exceeded. Please try again after the indicated delay.");
constexpr std::string_view kPage503 =
    ZG_PAGE("503 - Service unavailable - ZelGate", "503 - Service unavailable",
            "The upstream service is temporarily unavailable. Please try again shortly.");
constexpr std::string_view kPage504 =
    ZG_PAGE("504 - Gateway timeout - ZelGate", "504 - Gateway timeout",
            "The upstream service did not respond in time. Please try again shortly.");

#undef ZG_PAGE
#undef ZG_PAGE_HEAD
#undef ZG_PAGE_BEFORE_HEADING
#undef ZG_PAGE_BEFORE_MESSAGE
#undef ZG_PAGE_TAIL

}  // namespace

std::string_view welcome_document() noexcept { return kWelcome; }

// A new template needs its constant and a case here; without the case the status still gets the
// generated page.
std::string_view error_template(std::uint16_t status) noexcept {
    switch (status) {
        case 401: return kPage401;
        case 403: return kPage403;
        case 404: return kPage404;
        case 429: return kPage429;
        case 503: return kPage503;
        case 504: return kPage504;
        // Emptiness is the signal for "no template", so a template must never be empty itself.
        default: return {};
    }
}

// With the phrase "Bad Gateway", 502 gives the title "502 Bad Gateway", the heading "502" and the
// phrase as a paragraph.
std::string generated_page(std::uint16_t status) {
    std::string_view reason = http::reason_phrase(status);
    // Without this, the title would end in a bare space after the code and the paragraph would be
    // empty.
    if (reason.empty()) reason = "Application response";
    // Doubled braces are fmt's escape for a literal brace, so CSS added here must double its own.
    // The placeholders are numbered because the code and the reason each appear twice.
    return fmt::format(
        "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
        "content=\"width=device-width,initial-scale=1\"><title>{0} {1}</title><style>body{{font-family:system-ui,"
        "sans-serif;max-width:42rem;margin:12vh auto;padding:0 1.5rem;color:#1f2937}}h1{{font-size:4rem;margin:0}}"
        "p{{font-size:1.1rem;color:#4b5563}}</style></head><body><h1>{0}</h1><p>{1}</p><p>ZelGate</p></body></html>",
        status, reason);
}

// The template is handed over as a static body; the generated text is a temporary string, so it
// goes through `from_string` instead.
http::Body builtin_error_page(std::uint16_t status) {
    const std::string_view constant = error_template(status);
    return constant.empty() ? http::Body::from_string(generated_page(status)) : http::Body::from_static(constant);
}

// Without a template this formats the whole page just to measure it. The length matches the body
// because the text depends on nothing but the status.
std::size_t builtin_error_page_size(std::uint16_t status) {
    const std::string_view constant = error_template(status);
    return constant.empty() ? generated_page(status).size() : constant.size();
}

}  // namespace pages
