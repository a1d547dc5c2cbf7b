/*
 * Turns the files linked into the program into File records, each a view of the bytes with a
 * content type. ZG_EMBEDDED declares a file's two symbols and ZG_FILE makes a view from them.
 * panel_scripts.inc is included twice under different meanings of ZG_PANEL_SCRIPT, first for the
 * symbols and then for the table rows, so one list feeds both.
 */
#include "admin/embedded.h"

// Symbols of embedded.S: the first byte of each file and the byte after its last.
#define ZG_EMBEDDED(name)                      \
    extern "C" const char zg_##name##_begin[]; \
    extern "C" const char zg_##name##_end[];
// login_html, for example, declares zg_login_html_begin and zg_login_html_end; a used name without
// such symbols fails at link time.
ZG_EMBEDDED(login_html)
ZG_EMBEDDED(panel_html)
ZG_EMBEDDED(login_js)
ZG_EMBEDDED(login_langs_json)
ZG_EMBEDDED(style_css)
ZG_EMBEDDED(favicon_svg)
ZG_EMBEDDED(langs_json)
ZG_EMBEDDED(docs_index_html)
ZG_EMBEDDED(docs_init_js)
ZG_EMBEDDED(docs_style_css)
ZG_EMBEDDED(openapi_json)
ZG_EMBEDDED(swagger_ui_bundle_js)
ZG_EMBEDDED(swagger_ui_css)
ZG_EMBEDDED(licenses_txt)
#define ZG_PANEL_SCRIPT(name, path) ZG_EMBEDDED(name)
#include "panel_scripts.inc"
#undef ZG_PANEL_SCRIPT
#undef ZG_EMBEDDED

namespace admin::embedded {

namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kScript = "text/javascript; charset=utf-8";
constexpr std::string_view kCss = "text/css; charset=utf-8";
constexpr std::string_view kJsonUtf8 = "application/json; charset=utf-8";

// The end is exclusive, so the length is a plain difference and no terminating zero is needed.
std::string_view bytes(const char* begin, const char* end) { return {begin, static_cast<std::size_t>(end - begin)}; }

}  // namespace

#define ZG_FILE(name) bytes(zg_##name##_begin, zg_##name##_end)
// A const object has internal linkage by default; the extern declarations in embedded.h are what
// let other sources link to these.
const File kLoginDocument{ZG_FILE(login_html), kHtml};
const File kPanelDocument{ZG_FILE(panel_html), kHtml};
const File kLoginScript{ZG_FILE(login_js), kScript};
const File kLoginLanguages{ZG_FILE(login_langs_json), kJsonUtf8};
const File kStyle{ZG_FILE(style_css), kCss};
const File kFavicon{ZG_FILE(favicon_svg), "image/svg+xml"};
const File kLanguages{ZG_FILE(langs_json), kJsonUtf8};
const File kDocumentationDocument{ZG_FILE(docs_index_html), kHtml};
const File kDocumentationScript{ZG_FILE(docs_init_js), kScript};
const File kDocumentationStyle{ZG_FILE(docs_style_css), kCss};
const File kOpenApi{ZG_FILE(openapi_json), "application/json"};
const File kViewerScript{ZG_FILE(swagger_ui_bundle_js), kScript};
const File kViewerStyle{ZG_FILE(swagger_ui_css), kCss};
const File kViewerLicenses{ZG_FILE(licenses_txt), "text/plain; charset=utf-8"};

std::span<const Script> panel_scripts() {
    // Static, so the returned span stays valid after the call.
    static const Script table[] = {
#define ZG_PANEL_SCRIPT(name, path) {path, {ZG_FILE(name), kScript}},
#include "panel_scripts.inc"
#undef ZG_PANEL_SCRIPT
    };
    return table;
}
#undef ZG_FILE

}  // namespace admin::embedded
